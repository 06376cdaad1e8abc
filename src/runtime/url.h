#pragma once

#include <optional>
#include <string>

namespace veltrane {

// A parsed absolute URL. Components keep their text as written (no
// normalisation), so comparisons are of text, as the site test needs.
struct Url {
  std::string text;
  std::string scheme;
  std::optional<std::string> host;
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  static std::optional<Url> parse(const std::string& text);
};

// The path (at least "/"), query and fragment of an address, as a page of
// the site is opened by them; "/" for text that is no address.
std::string pathQueryAndFragment(const std::string& url);

}  // namespace veltrane
