/*
 * Tests AgentSessionStarter against a scripted `claude` written into the fixture's home, plus
 * tables for its pure helpers. The script prints whatever jobs.txt holds and appends each call's
 * arguments to calls.log. So a test writes the listing, drives a coroutine to its end with
 * testing::runTask, then compares the recorded calls. Because the script only ever appends, a test
 * with several phases removes calls.log between them. The process-scanning and Codex-log tests
 * start real processes or append to real files instead of using the script.
 */
#include "agents/tools/local/agent_session_starter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "agents/tools/local/agent_config.h"
#include "support/proc_file.h"
#include "support/late_file.h"
#include "support/main_loop_helpers.h"
#include "support/test_server.h"
#include "tools_fixture.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using AgentSessionStarter::ClaudeJob;
using AgentSessionStarter::ClaudeJobs;
using AgentSessionStarter::CodexLog;
using Phase = WakeSession::Phase;
using std::nullopt;

class SessionTest : public testing::ToolsTest {
 protected:
  // A scripted `claude`: "agents" prints jobs.txt (and exits with the
  // number in status.txt, 0 without it), "stop" replaces jobs.txt with
  // after-stop.txt; every call is noted in calls.log.
  SessionTest() {
    // The home folder is written into the script as `dir`, so the script finds its files whatever
    // folder it is started from. A missing status.txt makes `cat` fail, and the `echo 0` fallback
    // then gives a zero exit.
    claude = script("bin/claude", "dir=" + path("").string() +
                                      "\necho \"$*\" >> \"$dir/calls.log\"\n"
                                      "case \"$1\" in\n"
                                      "agents) cat \"$dir/jobs.txt\"; exit $(cat \"$dir/status.txt\" 2>/dev/null || echo 0);;\n"
                                      "stop) cp \"$dir/after-stop.txt\" \"$dir/jobs.txt\";;\n"
                                      "esac");
  }
  // Overwrites the listing that `agents` prints, until a `stop` call copies after-stop.txt over
  // it.
  void jobs(const std::string& text) { testing::writeTextFile(path("jobs.txt"), text); }
  // One entry per call, oldest first; before any call the ifstream fails and the result is empty.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(path("calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::string claude;
  // Small waits and pauses keep the polling tests fast; StopAndWait copies it and shortens only
  // the gone deadline and pause.
  AgentSessionStarter::Timing quick{5.0, 5.0, 2.0, 0.01, 0.01, 8, 5.0, 30.0};
};

// The key is wrapped as a Bearer value, so "k1" becomes "Bearer k1" under VELTRANE_WORKER_AUTH.
TEST(SessionStarterTest, WorkerEnvironment) {
  EXPECT_EQ(AgentSessionStarter::workerEnvironment("k1"),
            (AgentProcess::Environment{{"VELTRANE_WORKER_AUTH", "Bearer k1"}}));
}

TEST(SessionStarterTest, JobPhaseTable) {
  Date now = std::chrono::system_clock::now();
  // The rows show the rules: "working" is running only if it started under about 30s ago (10s yes,
  // 31s or unknown no). A status of "idle" forces finished and "busy" forces running, whatever the
  // state. "blocked" waits for you and "failed" or "error" fail. The match is case-sensitive, so
  // "Working" and unknown states fall to finished.
  struct Case {
    std::optional<std::string> state, status;
    std::optional<Date> startedAt;
    Phase phase;
  } cases[] = {
      {"working", nullopt, now - 10s, Phase::running},
      {"working", nullopt, now - 31s, Phase::finished},
      {"working", nullopt, nullopt, Phase::finished},
      {"working", "idle", now - 1s, Phase::finished},
      {"done", "busy", nullopt, Phase::running},
      {nullopt, "busy", nullopt, Phase::running},
      {nullopt, nullopt, now, Phase::finished},
      {"blocked", nullopt, nullopt, Phase::waitingForYou},
      {"failed", nullopt, nullopt, Phase::failed},
      {"error", "idle", nullopt, Phase::failed},
      {"Working", nullopt, now, Phase::finished},
      {"completed", nullopt, now, Phase::finished},
  };
  // An absent state or status prints as "-" in the failure message.
  for (const auto& c : cases)
    EXPECT_EQ(AgentSessionStarter::jobPhase(c.state, c.status, c.startedAt, now), c.phase)
        << c.state.value_or("-") << "/" << c.status.value_or("-");
}

TEST(SessionStarterTest, JobListTable) {
  // startedAt is given in epoch milliseconds, so the rows build it from this rather than from
  // seconds.
  auto nowMs = [](Date d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d.time_since_epoch()).count();
  };
  Date now = std::chrono::system_clock::now();
  std::string fresh = std::to_string(nowMs(now - 5s));
  struct Case {
    const char* name;
    std::string output;
    // nullopt means the output could not be read as a job list at all; an empty map means a valid,
    // empty one.
    std::optional<ClaudeJobs> jobs;
  } cases[] = {
      {"banner first", "Checking jobs...\n[{\"id\":\"j1\",\"state\":\"working\",\"startedAt\":" + fresh +
                           ",\"sessionId\":\"s1\"}]\n",
       ClaudeJobs{{"j1", ClaudeJob{Phase::running, "s1"}}}},
      {"startedAt is milliseconds", "[{\"id\":\"j1\",\"state\":\"working\",\"startedAt\":" +
                                        std::to_string(nowMs(now - 40s)) + "}]",
       ClaudeJobs{{"j1", ClaudeJob{Phase::finished, nullopt}}}},
      {"no bracket", "No jobs.\n", nullopt},
      {"empty array", "[]", ClaudeJobs{}},
      {"not objects", "[1, 2]", nullopt},
      {"bad json", "[{\"id\":", nullopt},
      {"skip and replace",
       R"([{"state":"blocked"},{"id":"j","state":"blocked"},{"id":"j","state":"failed","sessionId":7},{"id":5}])",
       ClaudeJobs{{"j", ClaudeJob{Phase::failed, nullopt}}}},
  };
  // Text before the first bracket is skipped. Entries without a string id are dropped. A later
  // entry with the same id replaces an earlier one, and a non-string sessionId becomes nullopt, as
  // the "skip and replace" row shows.
  for (const auto& c : cases) EXPECT_EQ(AgentSessionStarter::jobsFromOutput(c.output, now), c.jobs) << c.name;
}

TEST_F(SessionTest, JobListingThroughTheExecutable) {
  jobs("[{\"id\":\"j1\",\"state\":\"blocked\"}]");
  // Passing true adds --all to the listing call, as the recorded calls confirm.
  auto listed = testing::runTask(AgentSessionStarter::claudeJobs(claude, true, quick));
  EXPECT_EQ(listed, (ClaudeJobs{{"j1", ClaudeJob{Phase::waitingForYou, nullopt}}}));
  // A nonzero exit makes the listing nullopt even though jobs.txt still lists j1.
  testing::writeTextFile(path("status.txt"), "2");
  EXPECT_EQ(testing::runTask(AgentSessionStarter::claudeJobs(claude, false, quick)), nullopt);
  EXPECT_EQ(calls(), (std::vector<std::string>{"agents --json --all", "agents --json"}));
}

TEST_F(SessionTest, StopAndWait) {
  // An unlisted job: no stop command.
  jobs("[{\"id\":\"other\",\"state\":\"working\"}]");
  // Only "other" is listed, so after one listing no stop is sent.
  testing::runTask(AgentSessionStarter::stopClaudeJob("j1", claude, quick));
  EXPECT_EQ(calls(), std::vector<std::string>{"agents --json"});

  // A listed job is stopped and waited for until it is gone.
  std::filesystem::remove(path("calls.log"));
  jobs("[{\"id\":\"j1\",\"state\":\"working\"}]");
  // On `stop` the script copies this empty list over jobs.txt, so the following listing no longer
  // shows j1 and the wait ends.
  testing::writeTextFile(path("after-stop.txt"), "[]");
  testing::runTask(AgentSessionStarter::stopClaudeJob("j1", claude, quick));
  EXPECT_EQ(calls(), (std::vector<std::string>{"agents --json", "stop j1", "agents --json"}));

  // A job that never goes: the wait ends at its deadline.
  std::filesystem::remove(path("calls.log"));
  jobs("[{\"id\":\"j1\",\"state\":\"working\"}]");
  auto started = std::chrono::steady_clock::now();
  auto shortWait = quick;
  shortWait.goneDeadlineSeconds = 0.3;
  shortWait.gonePauseSeconds = 0.05;
  // j1 stays listed, so only the 0.3s deadline ends the wait. At least two listings show that it
  // polled rather than gave up at once.
  testing::runTask(AgentSessionStarter::waitUntilJobGone("j1", claude, shortWait));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_GE(calls().size(), 2u);
}

TEST_F(SessionTest, WaitingForAJobsSession) {
  jobs("[{\"id\":\"j1\",\"state\":\"working\"}]");
  // The job never gets a sessionId, so polling runs out; the test expects eight listings, the
  // first with --all.
  EXPECT_EQ(testing::runTask(AgentSessionStarter::waitForJobSession("j1", claude, quick)), nullopt);
  EXPECT_EQ(calls().size(), 8u);
  EXPECT_EQ(calls().front(), "agents --json --all");

  std::filesystem::remove(path("calls.log"));
  jobs("[{\"id\":\"j1\",\"state\":\"working\",\"sessionId\":\"s-9\"}]");
  // A sessionId in the first listing ends the wait after a single call.
  EXPECT_EQ(testing::runTask(AgentSessionStarter::waitForJobSession("j1", claude, quick)), "s-9");
  EXPECT_EQ(calls().size(), 1u);
}

TEST(SessionStarterTest, InteractiveProcessLines) {
  // A line counts when it names claude with `attach <job>`, or `--resume <session>` without --bg
  // or stream-json input. An empty job never matches. A trailing \r is tolerated. The match is a
  // plain substring, so "s1x" contains "s1" and U+2028 does not split lines.
  struct Case {
    const char* lines;
    std::string job;
    std::optional<std::string> session;
    bool found;
  } cases[] = {
      {"/usr/bin/claude --resume s1\n", "", "s1", true},
      {"node claude --resume s1 --bg\n", "j1", "s1", false},
      {"claude --input-format stream-json --resume s1\n", "", "s1", false},
      {"/bin/claude attach j1\r\n", "j1", nullopt, true},
      {"other attach j1 --resume s1\n", "j1", "s1", false},
      {"claude attach j1\n", "", nullopt, false},
      {"vim notes\u2028claude --resume s1x\n", "", "s1", true},  // plain substring test
  };
  for (const auto& c : cases)
    EXPECT_EQ(AgentSessionStarter::hasInteractiveProcessIn(c.lines, c.job, c.session), c.found) << c.lines;
}

TEST_F(SessionTest, InteractiveProcessScanSeesRealProcesses) {
  // Named claude so the process scan sees it by name; it only sleeps.
  std::string fake = script("apps/claude", "sleep 30");
  auto start = [&](std::vector<std::string> args) {
    args.insert(args.begin(), fake);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A group of its own, so its `sleep` ends with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child lead a new group with its own pid, so kill(-pid) at the end also
    // reaches its `sleep`.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, fake.c_str(), nullptr, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    return pid;
  };
  // Random ids keep real claude processes on the machine from matching.
  std::string job = "job-" + randomUUID();
  std::string session = "session-" + randomUUID();
  EXPECT_FALSE(testing::runTask(AgentSessionStarter::hasInteractiveProcess(job, session)));
  pid_t background = start({"--resume", session, "--bg"});
  // A background resume (--bg) is not an interactive process.
  EXPECT_FALSE(testing::runTask(AgentSessionStarter::hasInteractiveProcess(job, session)));
  pid_t attached = start({"attach", job});
  // An `attach <job>` process counts even with no session given.
  EXPECT_TRUE(testing::runTask(AgentSessionStarter::hasInteractiveProcess(job, nullopt)));
  pid_t resumed = start({"--resume", session});
  // A plain resume counts even with an empty job.
  EXPECT_TRUE(testing::runTask(AgentSessionStarter::hasInteractiveProcess("", session)));
  for (pid_t pid : {background, attached, resumed}) {
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  // Another user's claude is not ours to count (where the test may start
  // a process as another user at all).
  if (geteuid() == 0) {
    std::string other = "session-" + randomUUID();
    // exec -a sets the sleep's whole argv[0] to this text, so its cmdline starts with "claude
    // --resume".
    std::string command = "exec -a 'claude --resume " + other + "' sleep 30";
    char setpriv[] = "/usr/bin/setpriv", uid[] = "--reuid=65534", gid[] = "--regid=65534", groups[] = "--clear-groups",
         bash[] = "/bin/bash", dashC[] = "-c";
    char* argv[] = {setpriv, uid, gid, groups, bash, dashC, command.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The flag with the default group 0 gives the child its own group, which kill(-pid) at the end
    // relies on.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, setpriv, nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    // Started as that user and shown as claude before the scan runs.
    auto shown = [&] {
      std::string text = testing::readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
      return text.starts_with("claude --resume");
    };
    ASSERT_TRUE(testing::runUntil(shown, 30s));
    // The process looks like a matching resume but runs as user 65534, so it must not count.
    EXPECT_FALSE(testing::runTask(AgentSessionStarter::hasInteractiveProcess("", other)));
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

TEST_F(SessionTest, CodexLogIsReadIncrementally) {
  auto log = path("codex.jsonl");
  auto append = [&](const std::string& text) {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << text;
  };
  std::string started = R"({"type":"thread.started","thread_id":"th-1"})";
  std::string partial = R"({"type":"turn.fai)";
  // The last complete line names an event only in its text: it is parsed and passed over.
  std::string complete = started + "\n" + "not json at all\n" + R"({"type":"item.completed","text":"turn.completed"})" + "\n";
  // The file ends in a partial line with no newline yet.
  append(complete + partial);

  // The first read yields thread th-1 and both flags false, with the offset at the start of the
  // partial line. The non-JSON line is skipped, and "turn.completed" inside a text field sets
  // nothing.
  CodexLog first = testing::runTask(AgentSessionStarter::readCodexLog(log.string(), CodexLog{}));
  std::uint64_t atPartial = complete.size();
  EXPECT_EQ(first, (CodexLog{"th-1", false, false, atPartial}));
  // Nothing new: nothing changes.
  EXPECT_EQ(testing::runTask(AgentSessionStarter::readCodexLog(log.string(), first)), first);

  // These six bytes finish the partial line as turn.failed, which sets both flags and moves the
  // offset past the now-complete line.
  append("led\"}\n");
  CodexLog second = testing::runTask(AgentSessionStarter::readCodexLog(log.string(), first));
  EXPECT_EQ(second, (CodexLog{"th-1", true, true, atPartial + partial.size() + 6}));

  // A thread.started without thread_id clears the thread id, and the offset reaches the end of the
  // file.
  append(R"({"type":"turn.completed"})" "\n" R"({"type":"thread.started"})" "\n");
  CodexLog third = testing::runTask(AgentSessionStarter::readCodexLog(log.string(), second));
  EXPECT_EQ(third, (CodexLog{nullopt, true, true, std::filesystem::file_size(log)}));

  CodexLog missing{"kept", true, false, 5};
  // A missing file returns the state passed in, unchanged.
  EXPECT_EQ(testing::runTask(AgentSessionStarter::readCodexLog(path("absent").string(), missing)), missing);
}

TEST_F(SessionTest, CodexLogLinesLongerThanAChunk) {
  auto log = path("long.jsonl");
  // A single 3 MiB line, larger than one read chunk, must still be parsed whole.
  std::string big = R"({"type":"thread.started","thread_id":"big","pad":")" + std::string(3 * 1048576, 'x') + "\"}";
  testing::writeTextFile(log, big + "\n");
  CodexLog read = AgentSessionStarter::readCodexLogBlocking(log.string(), CodexLog{});
  // The offset includes the trailing newline, hence +1.
  EXPECT_EQ(read, (CodexLog{"big", false, false, big.size() + 1}));
}

TEST_F(SessionTest, TerminalCommandVariants) {
  WakeSession codex;
  codex.kind = AgentKind::codex;
  codex.agentSessionId = "th-1";
  WakeSession claudeSession = codex;
  claudeSession.kind = AgentKind::claude;
  claudeSession.agentSessionId = "j1";
  AgentChat chat;
  chat.sessionId = "s-1";
  AgentChat noSession;
  AgentSessionStarter::Identity identity{"wk-1", "key-1"};
  std::string mcpFile = AgentConfig::sessionMCPConfigURL("wk-1").string();
  // j1 is listed as blocked, so claude sessions below attach to it until the listing is emptied.
  jobs("[{\"id\":\"j1\",\"state\":\"blocked\"}]");

  auto command = [&](const WakeSession& s, std::optional<AgentChat> c, std::optional<AgentSessionStarter::Identity> i) {
    return testing::runTask(
        AgentSessionStarter::terminalCommand(testing::standInSiteURL(), s, std::move(c), claude, std::move(i), quick));
  };
  using TC = AgentSessionStarter::TerminalCommand;
  std::vector<std::string> overrides = AgentConfig::codexOverrides(testing::standInSiteURL());
  std::vector<std::string> codexWith = {claude, "resume", "th-1"};
  codexWith.insert(codexWith.end(), overrides.begin(), overrides.end());

  WakeSession noId = codex;
  noId.agentSessionId.reset();
  // Without an agentSessionId there is nothing to resume, so no command is made.
  EXPECT_EQ(command(noId, chat, identity), nullopt);
  // Without an identity, Codex resumes plainly, with no overrides and no environment.
  EXPECT_EQ(command(codex, chat, nullopt), (TC{{claude, "resume", "th-1"}, {}}));
  // With an identity, the Codex overrides are appended and the worker key travels in the
  // environment.
  EXPECT_EQ(command(codex, nullopt, identity), (TC{codexWith, {{"VELTRANE_WORKER_AUTH", "Bearer key-1"}}}));
  // A listed job is attached to, whatever the chat holds.
  EXPECT_EQ(command(claudeSession, chat, identity), (TC{{claude, "attach", "j1"}, {}}));

  // Once j1 is no longer listed, the chat's session is resumed instead of attached.
  jobs("[]");
  EXPECT_EQ(command(claudeSession, chat, nullopt), (TC{{claude, "--resume", "s-1"}, {}}));
  // With no identity, no per-worker MCP file is written.
  EXPECT_FALSE(std::filesystem::exists(mcpFile));
  // With an identity, the per-worker MCP config is written with the bearer key and passed by path.
  EXPECT_EQ(command(claudeSession, chat, identity), (TC{{claude, "--resume", "s-1", "--mcp-config", mcpFile}, {}}));
  EXPECT_NE(read(mcpFile).find("Bearer key-1"), std::string::npos);
  // A chat without a session, or no chat at all, still attaches to j1 even though it is unlisted.
  EXPECT_EQ(command(claudeSession, noSession, identity), (TC{{claude, "attach", "j1"}, {}}));
  EXPECT_EQ(command(claudeSession, nullopt, identity), (TC{{claude, "attach", "j1"}, {}}));

  // The per-worker file cannot be written: resumed without it.
  std::filesystem::remove_all(path(".local/share/Veltrane/AgentSessions"));
  // A file where the sessions folder should be makes the MCP write fail.
  testing::writeTextFile(path(".local/share/Veltrane/AgentSessions"), "a file in the folder's place");
  EXPECT_EQ(command(claudeSession, chat, identity), (TC{{claude, "--resume", "s-1"}, {}}));
}

// The Codex command scans Codex's apps cache on the configuration queue,
// not on the main loop.
TEST_F(SessionTest, TheTerminalCommandScansTheAppsCacheOffTheMainLoop) {
  testing::LateFile late(path(".codex/cache/codex_apps_tools/a.json"),
                         R"({"tools": [{"connector_id": "asdk_app_9", "connector_name": "veltrane"}]})",
                         AgentConfig::queue());
  ASSERT_TRUE(late.made());
  WakeSession codex;
  codex.kind = AgentKind::codex;
  codex.agentSessionId = "th-1";
  std::optional<AgentSessionStarter::TerminalCommand> command;
  bool done = false;
  auto making = [](WakeSession s, std::string path, std::optional<AgentSessionStarter::TerminalCommand>* out,
                   bool* done) -> Task<void> {
    std::optional<AgentSessionStarter::Identity> identity = AgentSessionStarter::Identity{"wk-1", "key-1"};
    auto command = AgentSessionStarter::terminalCommand(testing::standInSiteURL(), s, std::nullopt, path, identity);
    *out = co_await command;
    *done = true;
  };
  spawn(making(codex, claude, &command, &done));
  late.started();
  // runUntil drives the main loop until the spawned coroutine sets done, for at most ten seconds.
  ASSERT_TRUE(testing::runUntil([&] { return done; }, std::chrono::seconds(10)));
  EXPECT_TRUE(late.turned());
  ASSERT_TRUE(command);
  // The last override disables the app named in the cache file, which shows the cache was read.
  EXPECT_EQ(command->command.back(), "apps.asdk_app_9.enabled=false");
}

}  // namespace
}  // namespace veltrane
