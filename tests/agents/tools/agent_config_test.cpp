#include "agents/tools/local/agent_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "support/captured_log.h"
#include "support/late_file.h"
#include "support/main_loop_helpers.h"
#include "support/test_server.h"
#include "tools_fixture.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ConfigTest : public testing::ToolsTest {
 protected:
  std::string endpoint = testing::standIn().url() + "/mcp";
  // Expected section text: the server table with url and bearer header, then one approval table
  // per tool, each after a blank line; tests compare whole strings, so the tool order here must
  // match codexSection's.
  std::string section(const std::string& token) {
    std::string s = "[mcp_servers.veltrane]\nurl = \"" + endpoint + "\"\nhttp_headers = { Authorization = \"Bearer " +
                    token + "\" }\n";
    for (const char* tool : {"veltrane_me", "veltrane_channel", "veltrane_ticket", "veltrane_inbox", "veltrane_board",
                             "veltrane_artifact"})
      s += "\n[mcp_servers.veltrane.tools." + std::string(tool) + "]\napproval_mode = \"approve\"\n";
    return s;
  }
  // Files in the folder whose names begin with a dot other than `keep`.
  std::vector<std::string> leftovers(const fs::path& folder, const std::string& keep) {
    std::vector<std::string> out;
    // Every entry other than keep is collected, whatever its name, so an empty result means the
    // folder holds only the target file.
    for (auto& entry : fs::directory_iterator(folder)) {
      auto name = entry.path().filename().string();
      if (name != keep) out.push_back(name);
    }
    return out;
  }
};

// tomlString yields a double-quoted basic string with quote, backslash and newline escaped.
TEST_F(ConfigTest, QuotingAndTheSectionText) {
  EXPECT_EQ(AgentConfig::endpointURL(testing::standInSiteURL()), endpoint);
  EXPECT_EQ(AgentConfig::tomlString("http://a/b"), "\"http://a/b\"");
  EXPECT_EQ(AgentConfig::tomlString("VELTRANE_WORKER_AUTH"), "\"VELTRANE_WORKER_AUTH\"");
  EXPECT_EQ(AgentConfig::tomlString("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(AgentConfig::tomlString("\xff"), "\"\"");  // not UTF-8: the empty string
  EXPECT_EQ(AgentConfig::codexSection(testing::standInSiteURL(), "tok"), section("tok"));
}

// Existing text is kept byte for byte, CRLF included, with a newline added when missing and a
// blank line before the section; the mode becomes 0600 unless it was already stricter, as 0400
// stays.
TEST_F(ConfigTest, CodexAppendTable) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    unsigned modeBefore;
    std::string expected;  // with SECTION standing for the section
    unsigned modeAfter;
  } cases[] = {
      {"no file", std::nullopt, 0, "SECTION", 0600},
      {"no final newline", "model = \"o3\"", 0644, "model = \"o3\"\n\nSECTION", 0600},
      {"final newline", "# mine\r\nmodel = 'o3'\n", 0640, "# mine\r\nmodel = 'o3'\n\nSECTION", 0600},
      {"stricter stays", "x = 1\n", 0400, "x = 1\n\nSECTION", 0400},
      {"not UTF-8 kept", "x = \"\xff\xfe\"\n", 0666, "x = \"\xff\xfe\"\n\nSECTION", 0600},
  };
  for (const auto& c : cases) {
    // Removing .codex first means the "no file" case also needs writeCodexSection to make the
    // folder.
    fs::remove_all(path(".codex"));
    auto file = path(".codex/config.toml");
    if (c.before) testing::writeTextFile(file, *c.before, c.modeBefore);
    AgentConfig::writeCodexSection(file, testing::standInSiteURL(), "tok");
    std::string expected = c.expected;
    // "SECTION" is 7 characters long; its first occurrence is swapped for the real section text.
    expected.replace(expected.find("SECTION"), 7, section("tok"));
    EXPECT_EQ(read(file), expected) << c.name;
    EXPECT_EQ(modeOf(file), c.modeAfter) << c.name;
    EXPECT_EQ(leftovers(path(".codex"), "config.toml"), std::vector<std::string>{}) << c.name;
    // The appended text must read back as registered, or a later check would append a second copy.
    EXPECT_TRUE(AgentConfig::hasServerSection(read(file))) << c.name;
  }
}

// Writing through a symlink edits the target file, keeps the link itself, tightens the target to
// 0600 and leaves no stray file beside the target.
TEST_F(ConfigTest, ALinkedConfigurationKeepsItsLink) {
  testing::writeTextFile(path("dotfiles/codex.toml"), "model = \"o3\"\n", 0644);
  fs::create_directories(path(".codex"));
  fs::create_symlink("../dotfiles/codex.toml", path(".codex/config.toml"));
  AgentConfig::writeCodexSection(path(".codex/config.toml"), testing::standInSiteURL(), "tok");
  EXPECT_TRUE(fs::is_symlink(path(".codex/config.toml")));
  EXPECT_EQ(read(path("dotfiles/codex.toml")), "model = \"o3\"\n\n" + section("tok"));
  EXPECT_EQ(modeOf(path("dotfiles/codex.toml")), 0600u);
  EXPECT_EQ(leftovers(path("dotfiles"), "codex.toml"), std::vector<std::string>{});
}

// The token goes through a link only into a file of the person's that is
// there; anything else (nothing, a folder, a FIFO, a device, another
// person's file) is left as it is, and the log says it was a link; so is a
// configuration that is no plain file or far too large.
TEST_F(ConfigTest, TheTokenIsWrittenOnlyIntoAnExistingFileOfTheirs) {
  // Log lines are counted per case: each refused write must add exactly one.
  testing::captureLog();
  auto config = path(".codex/config.toml");
  struct Case {
    const char* name;
    std::function<void()> make;
    // link marks cases reached through a symlink, whose log line must carry the link wording; the
    // two plain cases must not.
    bool link = true;
  };
  const Case cases[] = {
      {"dangling link", [&] { fs::create_symlink("../elsewhere/config.toml", config); }},
      {"link to another's file", [&] {
         if (geteuid() == 0) {
           // Root may write anywhere: only the owner check stands in the way.
           testing::writeTextFile(path("elsewhere/theirs.toml"), "model = \"o3\"\n", 0644);
           // Handing the file to another uid makes the owner check, not write permission, the
           // reason for refusal.
           ASSERT_EQ(chown(path("elsewhere/theirs.toml").c_str(), 65534, 65534), 0);
           fs::create_symlink("../elsewhere/theirs.toml", config);
         } else {
           fs::create_symlink("/etc/passwd", config);  // root's
         }
       }},
      {"link to a folder", [&] {
         fs::create_directories(path("elsewhere"));
         fs::create_symlink("../elsewhere", config);
       }},
      {"link to a FIFO", [&] {
         fs::create_directories(path("elsewhere"));
         ASSERT_EQ(mkfifo(path("elsewhere/fifo").c_str(), 0600), 0);
         fs::create_symlink("../elsewhere/fifo", config);
       }},
      {"link to a device", [&] { fs::create_symlink("/dev/null", config); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(config.c_str(), 0600), 0); }, false},
      {"far too large", [&] {
         testing::writeTextFile(config, "model = \"o3\"\n", 0600);
         // 64u << 20 is 67108864 bytes; resizing pads the small file with zeros into a plain file
         // far beyond any configuration size.
         fs::resize_file(config, 64u << 20);
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path(".codex"));
    fs::remove_all(path("elsewhere"));
    fs::create_directories(path(".codex"));
    c.make();
    // Type and size are recorded so the refused write can be shown to have changed neither; size
    // stays 0 for non-regular targets, so file_size is never asked of a FIFO or folder.
    auto before = fs::symlink_status(config).type();
    auto size = fs::is_regular_file(config) ? fs::file_size(config) : 0;
    size_t logged = testing::capturedLog().size();
    EXPECT_THROW(AgentConfig::writeCodexSection(config, testing::standInSiteURL(), "tok"), AgentConfig::Failure);
    EXPECT_EQ(fs::symlink_status(config).type(), before);
    if (size) {
      EXPECT_EQ(fs::file_size(config), size);
    }
    auto lines = testing::capturedLog();
    ASSERT_EQ(lines.size(), logged + 1);
    EXPECT_EQ(lines.back().find("which is not an existing file of yours") != std::string::npos, c.link) << lines.back();
    // Nothing may be created at the dangling link's target.
    EXPECT_FALSE(fs::exists(path("elsewhere/config.toml")));
    EXPECT_EQ(leftovers(path(".codex"), "config.toml"), std::vector<std::string>{});
    // After each refusal the Codex check still finds no registration.
    EXPECT_FALSE(testing::runTask(AgentConfig::isSetUp(AgentKind::codex, "/unused")));
  }
}

// Any TOML form that names the veltrane server table counts, including dotted keys, a quoted key,
// inline tables and spaced headers; comments, longer names and the word only as a value do not.
TEST_F(ConfigTest, RecognisingTheServerSection) {
  struct Case {
    const char* text;
    bool registered;
  } cases[] = {
      {"[mcp_servers.veltrane]\n", true},
      {"  [mcp_servers.veltrane.tools.veltrane_me]\n", true},
      {"[mcp_servers.\"veltrane\"]\n", true},
      {"[other]\n\tmcp_servers.veltrane.url = \"x\"\n", true},
      {"model = 1\r\n[mcp_servers.veltrane]", true},
      // Forms a TOML reader sees: appending after them would break the file.
      {"[mcp_servers]\nveltrane = { url = \"x\" }\n", true},
      {"mcp_servers = { veltrane = { url = \"x\" } }\n", true},
      {"[ mcp_servers . veltrane ]\n", true},
      {"[mcp_servers]\nveltraneX = { url = \"x\" }\n", false},
      {"# [mcp_servers.veltrane]\n", false},
      {"[mcp_servers.veltraneX]\n", false},
      {"[mcp_servers.other]\nurl = \"veltrane\"\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentConfig::hasServerSection(c.text), c.registered) << c.text;
}

TEST_F(ConfigTest, CodexRegistrationThroughTheTaskForm) {
  // A tool path that is never there is enough for the Codex branch of both calls.
  EXPECT_FALSE(testing::runTask(AgentConfig::isSetUp(AgentKind::codex, "/unused")));
  testing::runTask(AgentConfig::setUp(AgentKind::codex, "/unused", testing::standInSiteURL(), "tok"));
  EXPECT_TRUE(testing::runTask(AgentConfig::isSetUp(AgentKind::codex, "/unused")));
}

// The Codex configuration is read and written on the configuration queue,
// not on the main loop.
TEST_F(ConfigTest, TheCodexBranchReadsTheConfigurationOffTheMainLoop) {
  testing::LateFile late(path(".codex/config.toml"), section("tok"), AgentConfig::queue());
  ASSERT_TRUE(late.made());
  bool done = false;
  bool registered = false;
  // The coroutine writes through pointers to locals; this is sound because runUntil waits for done
  // before they go out of scope.
  auto checking = [](bool* done, bool* registered) -> Task<void> {
    *registered = co_await AgentConfig::isSetUp(AgentKind::codex, "/unused");
    *done = true;
  };
  spawn(checking(&done, &registered));
  late.started();
  // The check is spawned before late.started(), and late.turned() then shows the read went through
  // AgentConfig::queue().
  ASSERT_TRUE(testing::runUntil([&] { return done; }, std::chrono::seconds(10)));
  EXPECT_TRUE(late.turned());
  EXPECT_TRUE(registered);
}

TEST_F(ConfigTest, ClaudeRegistrationThroughAFake) {
  struct Case {
    const char* name;
    std::string body;
    bool saved;
  } cases[] = {
      {"done", "exit 0", true},
      {"already there", "echo 'MCP server veltrane already exists in user config' >&2; exit 1", true},
      {"other failure", "echo 'invalid configuration' >&2; exit 1", false},
      {"time-out", "exec sleep 30", false},
  };
  // With these quick limits the "exec sleep 30" cases fail on time-out well before the sleep ends.
  AgentConfig::ConfigLimits quick{0.5};
  for (const auto& c : cases) {
    fs::remove(path("args.log"));
    // Each argument on a line of its own, and the standard input, for checking.
    std::string claude = script("bin/claude", "for a in \"$@\"; do echo \"$a\" >> " + path("args.log").string() +
                                                  "; done\ncat > " + path("stdin.log").string() + "\n" + c.body);
    bool saved = true;
    try {
      // setUp throws Failure with notSaved for other failures and time-outs, while an "already
      // exists" message with exit 1 still counts as saved.
      testing::runTask(AgentConfig::setUp(AgentKind::claude, claude, testing::standInSiteURL(), "tok", quick));
    } catch (const AgentConfig::Failure& failure) {
      saved = false;
      EXPECT_EQ(failure.which(), AgentConfig::Failure::Case::notSaved);
    }
    EXPECT_EQ(saved, c.saved) << c.name;
    // The object carries the token: it comes on the standard input, never
    // in the arguments, and its file is gone afterwards.
    EXPECT_EQ(read(path("args.log")), "mcp\nadd-json\n--scope\nuser\nveltrane\n-\n") << c.name;
    std::string object = read(path("stdin.log"));
    // The text on stdin escapes slashes, yet parses to the same object with the plain endpoint.
    EXPECT_NE(object.find("\"url\":\"http:\\/\\/127.0.0.1:"), std::string::npos) << object;  // slashes escaped
    EXPECT_EQ(json::parse(object),
              (json{{"type", "http"}, {"url", endpoint}, {"headers", {{"Authorization", "Bearer tok"}}}}));
    // Draining the queue lets any queued cleanup finish before the sessions folder is listed.
    AgentConfig::queue().drain();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(home.dataHome() / "Veltrane" / "AgentSessions"))
      left.push_back(entry.path().filename().string());
    // The streamed message is only built on failure, so front() is never called on an empty list.
    EXPECT_TRUE(left.empty()) << left.front();
  }
  struct Test {
    std::string body;
    bool registered;
  } tests[] = {{"[ \"$1 $2 $3\" = 'mcp get veltrane' ]", true}, {"exit 1", false}, {"exec sleep 30", false}};
  for (const auto& t : tests) {
    std::string claude = script("bin/claude", t.body);
    EXPECT_EQ(testing::runTask(AgentConfig::isSetUp(AgentKind::claude, claude, quick)), t.registered) << t.body;
  }
}

TEST_F(ConfigTest, PerWorkerClaudeFile) {
  auto file = AgentConfig::sessionMCPConfigURL("wk_12-ab\u00E9");
  EXPECT_EQ(file.filename(), "mcp-wk12ab\u00E9.json");
  EXPECT_EQ(file.parent_path(), home.dataHome() / "Veltrane" / "AgentSessions");

  EXPECT_EQ(AgentConfig::writeSessionMCPConfig(testing::standInSiteURL(), "wk_12-ab\u00E9", "key-1"), file.string());
  // A second write with another key returns the same path and replaces the contents, so only key-2
  // remains.
  EXPECT_EQ(AgentConfig::writeSessionMCPConfig(testing::standInSiteURL(), "wk_12-ab\u00E9", "key-2"), file.string());
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(json::parse(read(file)),
            (json{{"mcpServers",
                   {{"veltrane", {{"type", "http"}, {"url", endpoint}, {"headers", {{"Authorization", "Bearer key-2"}}}}}}}}));
  // Unlike the object sent to claude on stdin, the file keeps slashes unescaped.
  EXPECT_EQ(read(file).find("\\/"), std::string::npos);  // slashes unescaped
  EXPECT_EQ(leftovers(file.parent_path(), file.filename().string()), std::vector<std::string>{});

  AgentConfig::removeSessionMCPConfig("wk_12-ab\u00E9");
  EXPECT_FALSE(fs::exists(file));
  AgentConfig::removeSessionMCPConfig("wk_12-ab\u00E9");  // missing: no error

  // An older folder that others could read is made private.
  fs::permissions(file.parent_path(), fs::perms(0755));
  // Writing any worker's file tightens the shared folder back to 0700.
  AgentConfig::writeSessionMCPConfig(testing::standInSiteURL(), "w", "k");
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
}

// Each wake writes the worker's file: the same bytes in a private file of
// ours are left in place (no new file, no sync); anything else is replaced.
TEST_F(ConfigTest, PerWorkerClaudeFileIsRewrittenOnlyWhenItDiffers) {
  auto file = AgentConfig::sessionMCPConfigURL("w-1");
  // lstat reads the entry itself, not a link's target; 0 stands for no entry, and a changed inode
  // shows the file was replaced rather than kept.
  auto inode = [&] {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  struct Case {
    const char* name;
    std::function<void()> change;  // after a first write of key-1
    const char* key;
    bool keptInPlace;
  } cases[] = {
      {"unchanged", [] {}, "key-1", true},
      {"another key", [] {}, "key-2", false},
      {"readable by others", [&] { fs::permissions(file, fs::perms(0644)); }, "key-1", false},
      {"edited", [&] { testing::writeTextFile(file, "{}"); }, "key-1", false},
      {"a link to a copy",
       [&] {
         fs::copy_file(file, file.string() + ".copy");
         fs::remove(file);
         fs::create_symlink(file.string() + ".copy", file);
       },
       "key-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    fs::remove(file.string() + ".copy");
    AgentConfig::writeSessionMCPConfig(testing::standInSiteURL(), "w-1", "key-1");
    c.change();
    auto before = inode();
    EXPECT_EQ(AgentConfig::writeSessionMCPConfig(testing::standInSiteURL(), "w-1", c.key), file.string());
    EXPECT_EQ(inode() == before, c.keptInPlace);
    // After every case the path is a plain 0600 file, never a link, holding the case's key.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(json::parse(read(file))["mcpServers"]["veltrane"]["headers"]["Authorization"],
              std::string("Bearer ") + c.key);
  }
}

TEST_F(ConfigTest, CodexOverridesWithAndWithoutTheAppsCache) {
  // Without a cache the overrides are four "-c" pairs: endpoint url, an empty http_headers table,
  // env_http_headers naming VELTRANE_WORKER_AUTH, and one fixed app disabled.
  std::vector<std::string> fixed = {
      "-c", "mcp_servers.veltrane.url=\"" + endpoint + "\"",
      "-c", "mcp_servers.veltrane.http_headers={Authorization=\"\"}",
      "-c", "mcp_servers.veltrane.env_http_headers={Authorization=\"VELTRANE_WORKER_AUTH\"}",
      "-c", "apps.fvji_xnu_1v1g5g66n09z5z7243j2u0t52rp61v4c.enabled=false",
  };
  EXPECT_EQ(AgentConfig::codexOverrides(testing::standInSiteURL()), fixed);

  auto cache = path(".codex/cache/codex_apps_tools");
  // Cache entries count only with a string id of ASCII letters, digits, "_" or "-" and a name
  // containing veltrane in any case; a file holding any non-object tool or no valid JSON
  // contributes nothing, and asdk_app_1, found twice, is listed once.
  testing::writeTextFile(cache / "a.json", R"({"tools": [
      {"connector_id": "asdk_app_1", "connector_name": "Veltrane Work"},
      {"connector_id": "asdk_app_2", "connector_name": "Calendar"},
      {"connector_id": "bad id", "connector_name": "veltrane"},
      {"connector_id": "asdk_\u00e9", "connector_name": "veltrane"},
      {"connector_id": "", "connector_name": "veltrane"},
      {"connector_id": 5, "connector_name": "veltrane"},
      {"connector_id": "asdk_app_3"}
  ]})");
  testing::writeTextFile(cache / "b.json", R"({"tools": [{"connector_id": "asdk_app_1", "connector_name": "VELTRANE"},
      {"connector_id": "asdk-app_4", "connector_name": "my veltrane"}]})");
  testing::writeTextFile(cache / "c.json", R"({"tools": [{"connector_id": "asdk_app_5", "connector_name": "veltrane"}, 1]})");
  testing::writeTextFile(cache / "d.json", "not json");
  auto apps = AgentConfig::connectorAppsToDisable();
  // The fixed app stays first; the cache ids follow the folder's listing order, so only those are
  // sorted.
  std::sort(apps.begin() + 1, apps.end());  // files are taken in the order the folder lists them
  EXPECT_EQ(apps, (std::vector<std::string>{"fvji_xnu_1v1g5g66n09z5z7243j2u0t52rp61v4c", "asdk-app_4", "asdk_app_1"}));
  // 12 is the fixed 8 words plus one "-c" pair for each of the two cache apps.
  EXPECT_EQ(AgentConfig::codexOverrides(testing::standInSiteURL()).size(), 12u);
}

}  // namespace
}  // namespace veltrane
