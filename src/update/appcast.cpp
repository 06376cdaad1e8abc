/*
 * Turns an RSS update feed into a list of release items and picks the newest one. parseAppcast
 * refuses an oversized feed or any document type, parses the text with libxml2 with network access
 * off, and walks rss/channel/item elements, passing each item to parseItem. An item that fails its
 * checks is logged and dropped, so one bad item never spoils the feed. parseItem reads the build
 * number and short version from kAppcastNamespace and the archive from the first un-namespaced
 * enclosure. It keeps only items with a digits-only version, a positive length, a signature, and
 * an http(s) address on the same origin as downloadsFrom.
 */
#include "update/appcast.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "runtime/log.h"
#include "runtime/url.h"
#include "update/app_folder.h"

namespace veltrane {
namespace {

// With no namespace given, only an element in no namespace matches, so a prefixed element bound to
// any namespace is not taken for an rss, channel, item or enclosure.
bool named(const xmlNode* node, const char* name, const char* ns = nullptr) {
  if (node->type != XML_ELEMENT_NODE || std::strcmp(reinterpret_cast<const char*>(node->name), name) != 0)
    return false;
  if (!ns) return node->ns == nullptr || node->ns->href == nullptr;
  return node->ns && node->ns->href && std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0;
}

std::string textOf(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  // Trims spaces, tabs, CR and LF at both ends, so "\n  1234 \n" gives "1234"; empty or
  // whitespace-only content gives "".
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::string> attribute(const xmlNode* node, const char* name, const char* ns = nullptr) {
  // xmlGetNoNsProp reads only an attribute in no namespace. An absent attribute gives nullopt; the
  // libxml copy is freed once it is in a std::string.
  xmlChar* value = ns ? xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(ns))
                      : xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return std::nullopt;
  std::string text = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return text;
}

bool allDigits(const std::string& text) {
  // At most 18 digits keeps std::stoull from overflowing: 999999999999999999 is below 2^64 (about
  // 1.8e19). The empty string fails here.
  return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The item, or the reason it cannot be used.
std::optional<AppcastItem> parseItem(const xmlNode* item, const Url& downloadsFrom, std::string& why) {
  AppcastItem out;
  bool sawEnclosure = false;
  for (const xmlNode* child = item->children; child; child = child->next) {
    if (named(child, "version", kAppcastNamespace)) {
      out.version = textOf(child);
    } else if (named(child, "shortVersionString", kAppcastNamespace)) {
      out.shortVersion = textOf(child);
    } else if (named(child, "enclosure") && !sawEnclosure) {
      sawEnclosure = true;
      out.url = attribute(child, "url").value_or("");
      auto length = attribute(child, "length").value_or("");
      if (!allDigits(length)) {
        why = "its length is not a whole number";
        return std::nullopt;
      }
      // allDigits has already passed, so this cannot throw. "0" does get here and is refused
      // below.
      out.length = std::stoull(length);
      out.edSignature = attribute(child, "edSignature", kAppcastNamespace).value_or("");
    }
  }
  // A missing version element leaves the field empty, which fails here.
  if (!allDigits(out.version)) {
    why = "its version is not a whole number";
    return std::nullopt;
  }
  if (!sawEnclosure) {
    why = "it has no enclosure";
    return std::nullopt;
  }
  auto url = Url::parse(out.url);
  if (!url || !url->host || (url->scheme != "https" && url->scheme != "http")) {
    why = "its address is not usable";
    return std::nullopt;
  }
  // Same scheme, host and port: an archive over plain http, or from anywhere
  // else than the site, is not taken even though its signature is checked.
  if (url->scheme != downloadsFrom.scheme || url->host != downloadsFrom.host || url->port != downloadsFrom.port) {
    why = "its address is not on " + downloadsFrom.scheme + "://" + downloadsFrom.host.value_or("");
    return std::nullopt;
  }
  if (out.length == 0) {
    why = "its length is zero";
    return std::nullopt;
  }
  if (out.edSignature.empty()) {
    why = "it has no signature";
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::vector<AppcastItem> parseAppcast(const std::string& xml, const Url& downloadsFrom) {
  // Checked before any search or parse, so an oversized body costs nothing more.
  if (xml.size() > kAppcastMaxBytes) throw std::runtime_error("The update feed is too long.");
  // The feed is data only: no document type, so no entity can be declared,
  // expanded or fetched. The text is read as UTF-8 whatever it declares, so
  // no other encoding can hide a declaration from this search.
  if (xml.find("<!DOCTYPE") != std::string::npos || xml.find("<!ENTITY") != std::string::npos)
    throw std::runtime_error("The update feed declares a document type, which a feed has no use for.");
  // The unique_ptr frees the document on every exit, including each throw below. XML_PARSE_NONET
  // stops libxml from fetching anything, and the other two flags keep its messages off stderr.
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "appcast.xml", "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  // A second check, on the parsed tree, catches any internal or external subset libxml recorded
  // despite the text search.
  if (doc && (doc->intSubset || doc->extSubset))
    throw std::runtime_error("The update feed declares a document type, which a feed has no use for.");
  if (!doc) throw std::runtime_error("The update feed is not an XML document.");
  xmlNode* rss = xmlDocGetRootElement(doc.get());
  if (!rss || !named(rss, "rss")) throw std::runtime_error("The update feed is not an RSS feed.");
  std::vector<AppcastItem> items;
  // Every channel is scanned. Text and comment nodes between elements fail named and are skipped.
  for (xmlNode* channel = rss->children; channel; channel = channel->next) {
    if (!named(channel, "channel")) continue;
    for (xmlNode* node = channel->children; node; node = node->next) {
      if (!named(node, "item")) continue;
      std::string why;
      if (auto item = parseItem(node, downloadsFrom, why)) {
        items.push_back(std::move(*item));
      } else {
        // Items that fail are logged and skipped, so the result may be empty without this being an
        // error.
        log::error("Veltrane skipped an update feed item: " + why + ".");
      }
    }
  }
  return items;
}

// Only a strictly higher version replaces the current best, so among equal versions the first
// wins. An empty list gives nullopt, and the winner is returned by value.
std::optional<AppcastItem> newestItem(const std::vector<AppcastItem>& items) {
  const AppcastItem* best = nullptr;
  for (const auto& item : items)
    if (!best || compareVersions(item.version, best->version) > 0) best = &item;
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace veltrane
