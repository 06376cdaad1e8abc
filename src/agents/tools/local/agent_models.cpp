/*
 * Supplies the models and thinking efforts offered for Claude and Codex, the model and effort each
 * agent defaults to, and the labels shown for a choice. Claude's list is a fixed table, while
 * Codex's is parsed from the JSON model cache in the home folder and kept in a mutex-guarded memo
 * keyed by the file's modification time. currentChoice reads Claude's settings JSON or Codex's
 * config TOML, whose top-level keys come from topLevelValue with a line-scan fallback when the
 * TOML does not parse. modelChoice, efforts and the labels build on these, filling a missing model
 * or effort from currentChoice.
 */
#include "agents/tools/local/agent_models.h"

#include <glib.h>
#include <sys/stat.h>

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "agents/tools/local/agent_process.h"
#include "agents/tools/rules/agent_text.h"
#include "runtime/files.h"
#include "runtime/main_loop.h"

namespace veltrane::AgentConfig {
namespace {

using nlohmann::json;

// Shared by every Claude model, and also what efforts offers for Claude when the model cannot be
// matched.
const std::vector<std::string> kClaudeEfforts = {"low", "medium", "high", "xhigh", "max"};

// A function-local static, so the table is built once on first use with thread-safe
// initialisation.
const std::vector<AgentModelChoice>& claudeModels() {
  static const std::vector<AgentModelChoice> table = {
      {"fable", "Fable", kClaudeEfforts},
      {"opus", "Opus", kClaudeEfforts},
      {"sonnet", "Sonnet", kClaudeEfforts},
      {"haiku", "Haiku", kClaudeEfforts},
  };
  return table;
}

// The Codex model cache as last read, keyed by the file's modification time,
// so the menus that ask often do not parse it again.
struct Memo {
  // Guards both fields below; the lookup and the store each take it, but parsing happens outside
  // it.
  std::mutex mutex;
  // Empty until a successful parse of a file whose stat succeeded, so the first call always reads
  // the file.
  std::optional<timespec> modified;
  std::vector<AgentModelChoice> models;
};

Memo& memo() {
  static Memo m;
  return m;
}

// timespec has no operator==; the nanoseconds are compared too, so a rewrite within the same
// second still invalidates the memo.
bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// An entry is kept only when "visibility" equals "list" and "slug" is a string; the title falls
// back to the slug. Efforts are taken only when every level is an object, so [{"effort":"low"},
// "x"] yields no efforts at all rather than just "low".
std::optional<AgentModelChoice> codexEntry(const json& model) {
  if (!model.is_object() || model.empty()) return std::nullopt;
  auto visibility = model.find("visibility");
  auto slug = model.find("slug");
  if (visibility == model.end() || *visibility != "list" || slug == model.end() || !slug->is_string())
    return std::nullopt;
  AgentModelChoice choice;
  choice.id = slug->get<std::string>();
  auto name = model.find("display_name");
  choice.title = name != model.end() && name->is_string() ? name->get<std::string>() : choice.id;
  auto levels = model.find("supported_reasoning_levels");
  if (levels != model.end() && levels->is_array()) {
    bool allObjects = true;
    for (auto& level : *levels) allObjects = allObjects && level.is_object();
    if (allObjects)
      for (auto& level : *levels)
        if (auto effort = level.find("effort"); effort != level.end() && effort->is_string())
          choice.efforts.push_back(effort->get<std::string>());
  }
  return choice;
}

std::vector<AgentModelChoice> codexModels() {
  // The connect window and the model menu still ask on the main thread,
  // where the cache's modification time is looked at, and the file read
  // when it changed.
  AllowBlockingUntilMoved notYetMoved;
  std::string path = AgentProcess::homeFolder() + "/.codex/models_cache.json";
  std::optional<timespec> modified;
  struct stat st {};
  // When stat fails, modified stays empty: the file is still read, but the result is neither
  // compared with nor stored in the memo.
  if (stat(path.c_str(), &st) == 0) modified = st.st_mtim;

  auto& m = memo();
  {
    std::lock_guard lock(m.mutex);
    // Both times must exist and match; the cached vector is copied out while the lock is held.
    if (modified && m.modified && sameTime(*modified, *m.modified)) return m.models;
  }
  // Two callers that miss at once may both parse the file; the later store wins, and both get the
  // same content.
  std::optional<std::string> text = readFile(path);
  if (!text) return {};
  // With exceptions off, malformed JSON yields a discarded value, which fails the object check
  // below.
  json root = json::parse(*text, nullptr, false);
  if (!root.is_object()) return {};
  auto list = root.find("models");
  if (list == root.end() || !list->is_array()) return {};
  // A single non-object entry rejects the whole list, unlike entries that codexEntry merely skips.
  for (auto& model : *list)
    if (!model.is_object()) return {};
  std::vector<AgentModelChoice> out;
  for (auto& model : *list)
    if (auto choice = codexEntry(model)) out.push_back(std::move(*choice));
  // The early returns above never reach this point, so an unreadable or malformed cache is read
  // again on the next call.
  if (modified) {
    std::lock_guard lock(m.mutex);
    m.modified = modified;
    m.models = out;
  }
  return out;
}

// The reading of a text that is not valid TOML: the first
// "key = value" line before any table, with spaces and quotes stripped.
std::optional<std::string> topLevelLine(const std::string& key, const std::string& text) {
  for (auto& raw : AgentText::lines(text)) {
    auto line = AgentText::trimSpacesAndTabs(raw);
    // A table header ends the search, so keys inside tables are never returned.
    if (line.starts_with("[")) return std::nullopt;
    auto eq = line.find('=');
    // The starts_with test is only a quick filter; the exact key comparison below keeps "model"
    // from matching "model_reasoning_effort".
    if (!line.starts_with(key) || eq == std::string_view::npos) continue;
    if (AgentText::trimSpacesAndTabs(line.substr(0, eq)) != key) continue;
    auto value = line.substr(eq + 1);
    auto first = value.find_first_not_of(" \"");
    // For `model = "gpt"` the value is ` "gpt"`, first is 2 and last is 4, giving "gpt"; a value
    // made only of spaces and quotes yields an empty string rather than nothing.
    if (first == std::string_view::npos) return std::string();
    auto last = value.find_last_not_of(" \"");
    return std::string(value.substr(first, last - first + 1));
  }
  return std::nullopt;
}

// The model and effort are resolved independently, so an explicit effort can pair with the
// configured model; currentChoice reads the settings file on every call, even when both are given.
// For Claude with "claude-opus-4" and "xhigh", this gives "Opus · Extra high" or "Opus with extra
// high thinking"; an unmatched id is shown as it stands.
std::string label(AgentKind kind, const std::optional<std::string>& model, const std::optional<std::string>& effort,
                  bool longForm) {
  CurrentChoice current = currentChoice(kind);
  auto m = model ? model : current.model;
  auto e = effort ? effort : current.effort;
  std::string text;
  if (!m) {
    text = longForm ? "The default model" : "Default model";
  } else {
    auto found = modelChoice(kind, *m);
    text = found ? found->title : *m;
  }
  if (e) {
    std::string title = effortTitle(*e);
    if (longForm) {
      text += " with " + AgentText::lowerCased(title) + " thinking";
    } else {
      text += " \u00B7 " + title;
    }
  }
  return text;
}

}  // namespace

// Codex leaves the switch and falls through to the cache, which may be empty.
std::vector<AgentModelChoice> models(AgentKind kind) {
  switch (kind) {
    case AgentKind::claude: return claudeModels();
    case AgentKind::codex: break;
  }
  return codexModels();
}

// A missing file, unparsable JSON, or non-string values leave the corresponding fields empty.
CurrentChoice currentChoice(AgentKind kind) {
  // The connect window and the model menu still ask on the main thread.
  AllowBlockingUntilMoved notYetMoved;
  std::string home = AgentProcess::homeFolder();
  CurrentChoice choice;
  switch (kind) {
    case AgentKind::claude: {
      auto text = readFile(home + "/.claude/settings.json");
      if (!text) return choice;
      json root = json::parse(*text, nullptr, false);
      if (!root.is_object()) return choice;
      if (auto m = root.find("model"); m != root.end() && m->is_string()) choice.model = m->get<std::string>();
      if (auto e = root.find("effortLevel"); e != root.end() && e->is_string()) choice.effort = e->get<std::string>();
      return choice;
    }
    case AgentKind::codex: break;
  }
  auto text = readFile(home + "/.codex/config.toml");
  if (!text) return choice;
  // topLevelValue ignores the same keys set inside a table such as a profile.
  choice.model = topLevelValue("model", *text);
  choice.effort = topLevelValue("model_reasoning_effort", *text);
  return choice;
}

// A key whose value is a number or boolean yields nothing; only a parse error falls back to the
// line scan.
std::optional<std::string> topLevelValue(const std::string& key, const std::string& text) {
  // A real TOML reading, so comments, literal strings and escapes read as
  // Codex reads them; a file Codex could not read either falls back to lines.
  try {
    toml::table table = toml::parse(text);
    auto* node = table.get(key);
    if (!node) return std::nullopt;
    if (auto s = node->value<std::string>()) return *s;
    return std::nullopt;
  } catch (const toml::parse_error&) {
    return topLevelLine(key, text);
  }
}

// The exact comparison is case-sensitive. Only when it fails does Claude try substrings of the
// lower-cased name, in table order (fable, opus, sonnet, haiku), so the first id contained in the
// name wins.
std::optional<AgentModelChoice> modelChoice(AgentKind kind, const std::string& model) {
  auto list = models(kind);
  for (auto& choice : list)
    if (choice.id == model) return choice;
  switch (kind) {
    case AgentKind::claude: break;  // its names grow dates and suffixes: a name that contains an id is that model
    case AgentKind::codex: return std::nullopt;
  }
  std::string lower = AgentText::lowerCased(model);
  for (auto& choice : list)
    if (lower.find(choice.id) != std::string::npos) return choice;
  return std::nullopt;
}

// A matched model's efforts are returned even when its list is empty. Without a match, Claude gets
// the full effort list, and Codex gets the first cached model's efforts, or nothing when the cache
// is empty.
std::vector<std::string> efforts(AgentKind kind, const std::optional<std::string>& model) {
  auto m = model ? model : currentChoice(kind).model;
  if (m)
    if (auto found = modelChoice(kind, *m)) return found->efforts;
  switch (kind) {
    case AgentKind::claude: return kClaudeEfforts;
    case AgentKind::codex: break;
  }
  auto list = models(kind);
  return list.empty() ? std::vector<std::string>{} : list.front().efforts;
}

std::string effortTitle(const std::string& effort) {
  if (effort == "xhigh") return "Extra high";
  if (effort.empty()) return effort;
  // The first character upper-cased, the rest unchanged.
  auto first = std::min<std::size_t>(g_utf8_skip[static_cast<unsigned char>(effort[0])], effort.size());
  if (!g_utf8_validate(effort.data(), static_cast<gssize>(first), nullptr)) return effort;
  // For "medium", first is 1 and the result is "M" + "edium"; the upper-cased copy is freed when
  // it goes out of scope.
  g_autofree gchar* upper = g_utf8_strup(effort.data(), static_cast<gssize>(first));
  std::string out = std::string(upper) + effort.substr(first);
  return out;
}

std::string shortLabel(AgentKind kind, const std::optional<std::string>& model,
                       const std::optional<std::string>& effort) {
  return label(kind, model, effort, false);
}

std::string longTitle(AgentKind kind, const std::optional<std::string>& model,
                      const std::optional<std::string>& effort) {
  return label(kind, model, effort, true);
}

}  // namespace veltrane::AgentConfig
