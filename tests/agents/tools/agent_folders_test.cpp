/*
 * Tests how AgentConfig lists recent work folders for each tool and judges whether a path lies
 * inside a folder. The claude list comes from the projects in ~/.claude.json, ranked by the
 * modification time of each project's last transcript. The codex list comes from the first line of
 * the session logs under ~/.codex/sessions. The fixture creates the folders, transcripts with
 * chosen times, and session logs.
 */
#include "agents/tools/local/agent_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tools_fixture.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FoldersTest : public testing::ToolsTest {
 protected:
  std::string folder(const std::string& relative) {
    fs::create_directories(path(relative));
    return path(relative).string();
  }
  // Turns every non-alphanumeric byte into '-', giving the per-project directory under
  // .claude/projects: /h/work/old becomes -h-work-old.
  static std::string projectKey(std::string folder) {
    for (auto& c : folder)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return folder;
  }
  // Both the access and the modification time are set to `modified`, so the ranking by transcript
  // time is under the test's control.
  void transcript(const std::string& folder, const std::string& session, time_t modified) {
    auto file = path(".claude/projects/" + projectKey(folder) + "/" + session + ".jsonl");
    testing::writeTextFile(file, "{}\n");
    timespec times[2] = {{modified, 0}, {modified, 0}};
    utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
  // A Codex log at sessions/<day path>/<name> whose first line names `cwd`.
  void codexLog(const std::string& day, const std::string& name, const std::string& cwd) {
    testing::writeTextFile(path(".codex/sessions/" + day + "/" + name),
                           json{{"type", "session_meta"}, {"payload", {{"cwd", cwd}}}}.dump() + "\n{}\n");
  }
};

// Only trusted projects whose folder exists are listed, newest transcript first; bare names a
// session with no transcript and comes last. Untrusted, gone, worktree, /tmp/ and flagless entries
// are left out, and no-flag is created so that only its missing trust flag keeps it out.
TEST_F(FoldersTest, ClaudeProjectsByTrustExistenceAndTranscriptTime) {
  std::string old = folder("work/old"), recent = folder("work/recent"), bare = folder("work/bare");
  std::string untrusted = folder("work/untrusted"), worktree = folder("work/.claude-worktrees/x/");
  json projects = {
      {old, {{"hasTrustDialogAccepted", true}, {"lastSessionId", "s-old"}}},
      {bare, {{"hasTrustDialogAccepted", true}, {"lastSessionId", "s-missing"}}},
      {recent, {{"hasTrustDialogAccepted", true}, {"lastSessionId", "s-new"}}},
      {untrusted, {{"hasTrustDialogAccepted", false}}},
      {path("work/gone").string(), {{"hasTrustDialogAccepted", true}}},
      {worktree, {{"hasTrustDialogAccepted", true}}},
      {"/tmp/", {{"hasTrustDialogAccepted", true}}},
      {path("work/no-flag").string(), json::object()},
  };
  folder("work/no-flag");
  testing::writeTextFile(path(".claude.json"), json{{"projects", projects}, {"numStartups", 3}}.dump());
  transcript(old, "s-old", 1000);
  transcript(recent, "s-new", 5000);
  EXPECT_EQ(AgentConfig::claudeFolders(), (std::vector<std::string>{recent, old, bare}));
  EXPECT_EQ(AgentConfig::defaultFolder(AgentKind::claude), recent);

  struct Case {
    std::string folder;
    bool trusted;
  } cases[] = {{old, true}, {old + "/src/deep", true}, {old + "2", false}, {untrusted, false}, {"/", false}};
  for (const auto& c : cases) EXPECT_EQ(AgentConfig::claudeTrusts(c.folder), c.trusted) << c.folder;
}

// The home is chosen only when nothing else is listed: once another trusted project appears it
// wins, even though the home's own transcript is the newest.
TEST_F(FoldersTest, TheHomeIsTheDefaultOnlyWhenNothingElseIs) {
  std::string h = home.path().string();
  EXPECT_TRUE(AgentConfig::claudeFolders().empty());
  EXPECT_TRUE(AgentConfig::codexFolders().empty());
  EXPECT_EQ(AgentConfig::defaultFolder(AgentKind::claude), h);
  EXPECT_EQ(AgentConfig::defaultFolder(AgentKind::codex), h);

  testing::writeTextFile(path(".claude.json"), json{{"projects", {{h, {{"hasTrustDialogAccepted", true}}}}}}.dump());
  EXPECT_EQ(AgentConfig::defaultFolder(AgentKind::claude), h);
  std::string project = folder("project");
  testing::writeTextFile(path(".claude.json"),
                         json{{"projects",
                               {{h, {{"hasTrustDialogAccepted", true}, {"lastSessionId", "a"}}},
                                {project, {{"hasTrustDialogAccepted", true}}}}}}
                             .dump());
  transcript(h, "a", 9000);
  EXPECT_EQ(AgentConfig::defaultFolder(AgentKind::claude), project);
}

// Logs are read newest first, the later day directory before the earlier and rollout-2 before
// rollout-1, and each folder is kept at its first sighting. notes.txt is not read, so c comes from
// an older log; /tmp/x and the gone folder are dropped.
TEST_F(FoldersTest, CodexSessionsNewestFirstOncePerFolder) {
  std::string a = folder("code/a"), b = folder("code/b"), c = folder("code/c");
  codexLog("2025/12/01", "rollout-1.jsonl", a);
  codexLog("2025/12/02", "rollout-1.jsonl", b);
  codexLog("2025/12/02", "rollout-2.jsonl", a);
  codexLog("2025/12/02", "notes.txt", c);
  codexLog("2025/11/30", "rollout-1.jsonl", c);
  codexLog("2025/11/30", "rollout-2.jsonl", "/tmp/x");
  codexLog("2024/01/01", "rollout-1.jsonl", path("code/gone").string());
  EXPECT_EQ(AgentConfig::codexFolders(), (std::vector<std::string>{a, b, c}));
  EXPECT_EQ(AgentConfig::defaultFolder(AgentKind::codex), a);
}

// The default walk stops before the forty-second log; with 42 as the first limit it reaches the
// good one.
TEST_F(FoldersTest, CodexWalkLimits) {
  // 41 logs of folders that are gone, then one good one: never reached.
  std::string good = folder("code/good");
  codexLog("2024/01/01", "rollout-0.jsonl", good);
  for (int i = 0; i < 41; ++i) codexLog("2025/01/01", "rollout-" + std::to_string(100 + i) + ".jsonl", "/gone");
  EXPECT_TRUE(AgentConfig::codexFolders().empty());
  EXPECT_EQ(AgentConfig::codexFolders({42, 8, 1048576}), std::vector<std::string>{good});

  // At most 8 folders.
  fs::remove_all(path(".codex"));
  for (int i = 0; i < 10; ++i) codexLog("2025/02/01", "rollout-" + std::to_string(i) + ".jsonl", folder("p/" + std::to_string(i)));
  auto found = AgentConfig::codexFolders();
  ASSERT_EQ(found.size(), 8u);
  // With the list capped at eight, the folder of the highest-named log, p/9, comes first.
  EXPECT_EQ(found.front(), path("p/9").string());
}

// sessionFolder needs a first line that ends in a line feed, parses as JSON and has a string
// payload.cwd; no type key is required. A first line longer than the default limit fails.
TEST_F(FoldersTest, TheFirstLineOfASessionLog) {
  std::string cwd = folder("x");
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain", json{{"payload", {{"cwd", cwd}}}}.dump() + "\n", cwd},
      {"no line feed", json{{"payload", {{"cwd", cwd}}}}.dump(), std::nullopt},
      {"cwd not text", R"({"payload": {"cwd": 1}})" "\n", std::nullopt},
      {"not JSON", "garbage\n", std::nullopt},
      {"first line too long",
       json{{"payload", {{"cwd", cwd}}}, {"pad", std::string(1048576, 'x')}}.dump() + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::writeTextFile(path("log.jsonl"), c.text);
    EXPECT_EQ(AgentConfig::sessionFolder(path("log.jsonl").string()), c.expected) << c.name;
  }
  EXPECT_EQ(AgentConfig::sessionFolder(path("absent.jsonl").string()), std::nullopt);
  // Just inside the limit: the line feed is the last byte read.
  std::string line = json{{"payload", {{"cwd", cwd}}}}.dump();
  testing::writeTextFile(path("log.jsonl"), line + "\n");
  // The limit counts the line feed: line.size() + 1 bytes reach it, and line.size() bytes do not.
  EXPECT_EQ(AgentConfig::sessionFolder(path("log.jsonl").string(), line.size() + 1), cwd);
  EXPECT_EQ(AgentConfig::sessionFolder(path("log.jsonl").string(), line.size()), std::nullopt);
}

struct InsideCase {
  const char* path;  // under the test's home
  bool inside;
};

// A path is judged by where it lands: .. escapes, a sibling sharing the prefix is outside, a path
// through the up link to the home is outside unless it re-enters AgentLogs, and a subfolder that
// does not exist yet is inside. The folder itself is never inside it, and neither is a relative
// path or any path when the folder is empty.
TEST_F(FoldersTest, InsideAFolderIsJudgedWhereThePathReallyIs) {
  fs::path base = path("AgentLogs");
  fs::create_directories(base / "sub");
  fs::create_directories(path("AgentLogs-other"));
  fs::create_directory_symlink(home.path(), base / "up");
  fs::create_symlink("/etc/passwd", base / "link");
  const InsideCase cases[] = {
      {"AgentLogs/a.out", true},
      {"AgentLogs/sub/a.out", true},
      {"AgentLogs/not-yet/a.out", true},
      {"AgentLogs/link", true},  // the link itself is ours, not what it names
      {"AgentLogs", false},
      {"AgentLogs/", false},
      {"AgentLogs/.", false},
      {"AgentLogs/../x.out", false},
      {"AgentLogs/sub/../../x.out", false},
      {"AgentLogs-other/a.out", false},
      {"AgentLogs/up/x.out", false},
      {"AgentLogs/up/AgentLogs/a.out", true},
      {"x.out", false},
  };
  for (const auto& c : cases) {
    std::string full = path(c.path).string();
    EXPECT_EQ(AgentConfig::isInsideFolder(full, base.string()), c.inside) << c.path;
  }
  EXPECT_FALSE(AgentConfig::isInsideFolder("AgentLogs/a.out", base.string())) << "a relative path";
  EXPECT_FALSE(AgentConfig::isInsideFolder("/etc/passwd", base.string()));
  EXPECT_FALSE(AgentConfig::isInsideFolder((base / "a.out").string(), ""));
}

}  // namespace
}  // namespace veltrane
