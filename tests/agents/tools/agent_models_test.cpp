/*
 * Tests how AgentConfig reads model and effort choices. Labels use ~/.claude/settings.json, the
 * codex model list comes from ~/.codex/models_cache.json through a memo keyed on the file's
 * modification time, and top-level values are read from ~/.codex/config.toml line by line.
 */
#include "agents/tools/local/agent_models.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "tools_fixture.h"

namespace veltrane {
namespace {

using std::nullopt;

class ModelsTest : public testing::ToolsTest {
 protected:
  // Wraps the array in the cache's object and sets the file's modification time, which is the key
  // the memo checks.
  void writeCache(const std::string& models, time_t modified) {
    auto file = path(".codex/models_cache.json");
    testing::writeTextFile(file, "{\"fetched_at\":\"x\",\"models\":" + models + "}");
    timespec times[2] = {{modified, 0}, {modified, 0}};
    utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
};

// A missing model or effort falls back to settings.json (sonnet, high). Claude ids match by family
// whatever their case, so CLAUDE-OPUS-4-1 is Opus, and xhigh reads Extra high. An unknown codex id
// is shown as it is, and with no effort no suffix follows.
TEST_F(ModelsTest, LabelsAndTitles) {
  testing::writeTextFile(path(".claude/settings.json"), R"({"model": "sonnet", "effortLevel": "high"})");
  struct Case {
    AgentKind kind;
    std::optional<std::string> model, effort;
    const char* label;
    const char* title;
  } cases[] = {
      {AgentKind::claude, "opus", "xhigh", "Opus \u00B7 Extra high", "Opus with extra high thinking"},
      {AgentKind::claude, nullopt, nullopt, "Sonnet \u00B7 High", "Sonnet with high thinking"},
      {AgentKind::claude, "haiku", "max", "Haiku \u00B7 Max", "Haiku with max thinking"},
      {AgentKind::claude, "CLAUDE-OPUS-4-1", "medium", "Opus \u00B7 Medium", "Opus with medium thinking"},
      {AgentKind::codex, "gpt-unknown", nullopt, "gpt-unknown", "gpt-unknown"},
      {AgentKind::codex, nullopt, "low", "Default model \u00B7 Low", "The default model with low thinking"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentConfig::shortLabel(c.kind, c.model, c.effort), c.label);
    EXPECT_EQ(AgentConfig::longTitle(c.kind, c.model, c.effort), c.title);
  }
  std::filesystem::remove(path(".claude/settings.json"));
  EXPECT_EQ(AgentConfig::shortLabel(AgentKind::claude, nullopt, nullopt), "Default model");
  EXPECT_EQ(AgentConfig::longTitle(AgentKind::claude, nullopt, nullopt), "The default model");
}

// Only listed entries with a slug are offered, named by display_name or else by the slug. A
// non-string effort is dropped, while a level that is not an object empties that model's efforts.
// A model that is not listed still gets low and high.
TEST_F(ModelsTest, CodexCacheEntriesAndItsMemo) {
  EXPECT_TRUE(AgentConfig::models(AgentKind::codex).empty());
  EXPECT_TRUE(AgentConfig::efforts(AgentKind::codex, "gpt-5").empty());

  writeCache(R"([
    {"slug": "gpt-5", "display_name": "GPT-5", "visibility": "list",
     "supported_reasoning_levels": [{"effort": "low"}, {"effort": 3}, {"effort": "high"}]},
    {"slug": "hidden", "visibility": "hide"},
    {"slug": "plain", "visibility": "list"},
    {"display_name": "no slug", "visibility": "list"},
    {"slug": "odd-levels", "visibility": "list", "supported_reasoning_levels": [{"effort": "low"}, "high"]},
    {}
  ])",
             1000);
  std::vector<AgentModelChoice> expected = {
      {"gpt-5", "GPT-5", {"low", "high"}}, {"plain", "plain", {}}, {"odd-levels", "odd-levels", {}}};
  EXPECT_EQ(AgentConfig::models(AgentKind::codex), expected);
  EXPECT_EQ(AgentConfig::efforts(AgentKind::codex, "plain"), std::vector<std::string>{});
  EXPECT_EQ(AgentConfig::efforts(AgentKind::codex, "not-listed"), (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(AgentConfig::modelChoice(AgentKind::codex, "GPT-5"), nullopt);  // exact identifiers only

  // Same modification time: the memo answers without reading.
  writeCache(R"([{"slug": "other", "visibility": "list"}])", 1000);
  EXPECT_EQ(AgentConfig::models(AgentKind::codex), expected);
  // A rewrite with a new time is read again.
  writeCache(R"([{"slug": "other", "visibility": "list"}])", 2000);
  EXPECT_EQ(AgentConfig::models(AgentKind::codex), (std::vector<AgentModelChoice>{{"other", "other", {}}}));
  // A cache whose models are not all objects offers none.
  writeCache(R"([{"slug": "other", "visibility": "list"}, 7])", 3000);
  EXPECT_TRUE(AgentConfig::models(AgentKind::codex).empty());
}

// Only keys before the first table header count, and they must match exactly. Both quote styles
// are unwrapped, trailing comments and commented-out lines are ignored, and a stray non-TOML line
// does not spoil an earlier answer.
TEST_F(ModelsTest, TopLevelTomlValues) {
  struct Case {
    const char* name;
    const char* toml;
    const char* key;
    std::optional<std::string> expected;
  } cases[] = {
      {"quoted", "model = \"gpt-5\"\n", "model", "gpt-5"},
      {"literal string and comment", "model = 'o3' # fast\n", "model", "o3"},
      {"only under a table", "[profiles.fast]\nmodel = \"gpt-5\"\n", "model", nullopt},
      {"before a table", "model = \"a\"\n[profiles.x]\nmodel = \"b\"\n", "model", "a"},
      {"longer key does not answer", "model_reasoning_effort = \"high\"\n", "model", nullopt},
      {"the longer key itself", "model_reasoning_effort = \"high\"\n", "model_reasoning_effort", "high"},
      {"commented out", "# model = \"x\"\n", "model", nullopt},
      {"not TOML: line reading", "model = \"gpt-5\"\nthis is not toml\n", "model", "gpt-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentConfig::topLevelValue(c.key, c.toml), c.expected) << c.name;

  testing::writeTextFile(path(".codex/config.toml"),
                         "model = \"gpt-5\"\nmodel_reasoning_effort = \"xhigh\"\n[mcp_servers.x]\nurl = \"u\"\n");
  EXPECT_EQ(AgentConfig::currentChoice(AgentKind::codex), (AgentConfig::CurrentChoice{"gpt-5", "xhigh"}));
  // A claude model that is not a string gives no model, but the effort is still kept.
  testing::writeTextFile(path(".claude/settings.json"), R"({"model": 4, "effortLevel": "low"})");
  EXPECT_EQ(AgentConfig::currentChoice(AgentKind::claude), (AgentConfig::CurrentChoice{nullopt, "low"}));
}

// Claude offers the same five efforts for any model. The capitalised Sonnet finds the entry whose
// id is sonnet, whereas codex needs the exact id.
TEST_F(ModelsTest, ClaudeEfforts) {
  std::vector<std::string> all = {"low", "medium", "high", "xhigh", "max"};
  EXPECT_EQ(AgentConfig::efforts(AgentKind::claude, nullopt), all);
  EXPECT_EQ(AgentConfig::efforts(AgentKind::claude, "some-other-model"), all);
  EXPECT_EQ(AgentConfig::models(AgentKind::claude).size(), 4u);
  EXPECT_EQ(AgentConfig::modelChoice(AgentKind::claude, "Sonnet")->id, "sonnet");
}

}  // namespace
}  // namespace veltrane
