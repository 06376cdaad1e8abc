// Paths named in the stored files (agent-engine.json's pipe files,
// agents.json's session logs) are removed only inside our own folder.

#include <sys/wait.h>
#include <unistd.h>

#include "agents/engine/claude_stream.h"
#include "agents/engine/codex_server.h"
#include "real_engine_fixture.h"
#include "support/spawned_program.h"

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been collected.
std::int32_t endedPid() {
  pid_t pid = startProgram({"/bin/true"});
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<std::int32_t>(pid);
}

class StoredPathsTest : public RealEngineWakeTest {
 protected:
  fs::path logs() const { return AgentsState::fileURL().parent_path() / "AgentLogs"; }
  fs::path touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    writeTextFile(path, "kept\n");
    return path;
  }
};

TEST_F(StoredPathsTest, FilesOutsideOurFoldersSurviveStartAndQuit) {
  fs::create_directories(logs());
  fs::path outside = home.path() / "outside";
  // A folder of ours that is a link out of it.
  fs::create_directory_symlink(outside, logs() / "escape");
  std::vector<fs::path> decoys = {touch(outside / "codex.in"), touch(outside / "codex.out"),
                                  touch(outside / "claude.in"), touch(outside / "claude.out"),
                                  touch(outside / "session.jsonl"), touch(outside / "linked.out")};
  fs::path ownInput = touch(logs() / "live-claude-1.in");
  fs::path ownOutput = touch(logs() / "live-claude-1.out");

  std::int32_t gone = endedPid();
  CodexServer::Saved codex;
  codex.pipe = {gone, (outside / "codex.in").string(), (outside / "codex.out").string(), 0};
  ClaudeStream::Saved stray;
  stray.pipe = {gone, (outside / "claude.in").string(), (logs() / "escape" / "linked.out").string(), 0};
  ClaudeStream::Saved own;
  own.pipe = {gone, ownInput.string(), ownOutput.string(), 0};
  json engineFile = {{"codex", codex},
                     {"claudes", {{"claude|ticket:a", stray}, {"claude|ticket:b", own}}},
                     {"turns", json::object()}};
  fs::create_directories(AgentsState::fileURL().parent_path());
  writeTextFile(AgentsState::fileURL().parent_path() / "agent-engine.json", engineFile.dump());

  AgentsState seeded;
  seeded.connections[AgentKind::codex] = connection();
  WakeSession session;
  session.id = "s-1";
  session.kind = AgentKind::codex;
  session.threadKey = "ticket:t1";
  session.startedAt = std::chrono::system_clock::now() - std::chrono::seconds(5);
  session.logPath = (outside / "session.jsonl").string();
  session.pid = gone;
  seeded.sessions.push_back(session);
  seed(seeded);

  useRealEngine(fakeAgent(AgentKind::codex, json::object()));
  listenNow();
  // The session is over: its process is gone, and its log is not ours to read.
  ASSERT_TRUE(runUntil([&] { return model->store().state.sessions[0].phase == WakeSession::Phase::failed; }));
  // The engine's restore removes them on its own queue, whenever it gets
  // there: the session's end says nothing about when.
  EXPECT_TRUE(runUntil([&] { return !fs::exists(ownInput) && !fs::exists(ownOutput); }))
      << "our own pipe files of a gone process are removed";
  controller->stop();
  realEngine->stopAtQuit();

  for (const auto& decoy : decoys) EXPECT_TRUE(fs::exists(decoy)) << decoy;
}

}  // namespace
}  // namespace veltrane::testing
