#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "agents/state/agent_records.h"
#include "agents/state/agents_state.h"
#include "agents/tools/agent_pipe.h"
#include "runtime/serial_queue.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"

namespace veltrane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void append(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << bytes;
}

class AgentPipeTest : public ::testing::Test {
 protected:
  // A fake agent: a shell script in the temporary home.
  std::string agent(const std::string& name, const std::string& body) {
    auto path = home.path() / "bin" / name;
    testing::writeTextFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path.string();
  }
  std::shared_ptr<AgentPipe> start(const std::string& body, std::map<std::string, std::string> env = {}) {
    // A script of its own each: a shell reads its script as it goes.
    auto pipe = AgentPipe::start(agent("fake-agent-" + std::to_string(started.size()), body), {"--flag", "two words"}, home.path().string(), env,
                                 "codex");
    if (pipe) started.push_back(pipe->saved().pid);
    return pipe;
  }
  // A pipe over files of our own, with no process: for the reader alone.
  std::shared_ptr<AgentPipe> readerPipe(const std::string& content) {
    fs::path out = AgentsState::logsFolder() / "reader.out";
    testing::writeTextFile(out, content, 0600);
    return std::make_shared<AgentPipe>(AgentPipe::Saved{0, (AgentsState::logsFolder() / "reader.in").string(),
                                                        out.string(), 0},
                                       "codex");
  }
  void collect(AgentPipe& pipe) {
    pipe.setOnMessage([this](const json& m) { messages.push_back(m); });
  }
  bool waitForMessages(size_t n, std::chrono::milliseconds limit = 5s) {
    return testing::runUntil([&] { return messages.size() >= n; }, limit);
  }
  void TearDown() override {
    for (pid_t pid : started)
      if (pid > 0 && exists(pid)) ::kill(pid, SIGKILL);
  }

  testing::TempHome home;
  std::vector<json> messages;
  std::vector<pid_t> started;
};

TEST_F(AgentPipeTest, StartRunsTheAgentDetachedWithOnlyItsPipeAndACleanSignalState) {
  // What the application has blocked or ignored must not reach the agent.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  auto oldUsr2 = signal(SIGUSR2, SIG_IGN);
  auto pipe = start(R"sh(
    fds=""
    n=0
    # (the shell itself keeps this script open; that one is not counted)
    while [ $n -lt 256 ]; do
      [ -e /proc/$$/fd/$n ] && [ "$(readlink /proc/$$/fd/$n)" != "$0" ] && fds="$fds$n "
      n=$((n + 1))
    done
    sid=$(cut -d' ' -f6 /proc/$$/stat)
    blk=$(grep SigBlk /proc/$$/status | cut -f2)
    ign=$(grep SigIgn /proc/$$/status | cut -f2)
    printf '{"pid":"%s","sid":"%s","fds":"%s","blk":"%s","ign":"%s","cwd":"%s","auth":"%s","path":"%s","args":"%s|%s"}\n' \
      $$ "$sid" "$fds" "$blk" "$ign" "$(pwd)" "$VELTRANE_WORKER_AUTH" "$PATH" "$1" "$2"
    exec cat)sh",
                    {{"VELTRANE_WORKER_AUTH", "Bearer k"}, {"PATH", "/usr/bin:/bin"}});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGUSR2, oldUsr2);
  ASSERT_TRUE(pipe);
  collect(*pipe);
  pipe->startWatching();
  ASSERT_TRUE(waitForMessages(1));

  const json& m = messages[0];
  EXPECT_EQ(m["pid"], std::to_string(pipe->saved().pid));
  EXPECT_EQ(m["sid"], m["pid"]);  // leads a session of its own
  EXPECT_EQ(m["fds"], "0 1 2 ");
  EXPECT_EQ(m["blk"], "0000000000000000");
  // glibc keeps its two internal signals (32, 33) ignored across a spawn;
  // every ordinary signal is back to its default action.
  EXPECT_EQ(std::stoull(m["ign"].get<std::string>(), nullptr, 16) & 0x7fffffffu, 0u) << m["ign"];
  EXPECT_EQ(m["cwd"], home.path().string());
  EXPECT_EQ(m["auth"], "Bearer k");
  EXPECT_EQ(m["path"], "/usr/bin:/bin");  // an extra pair replaces the clean one
  EXPECT_EQ(m["args"], "--flag|two words");

  // The files: a FIFO and the output, private, in AgentLogs, named after the pipe.
  auto saved = pipe->saved();
  EXPECT_TRUE(std::regex_match(saved.input, std::regex(".*/AgentLogs/live-codex-[0-9A-F]{8}\\.in")));
  EXPECT_EQ(saved.output, saved.input.substr(0, saved.input.size() - 3) + ".out");
  struct stat in {}, out {};
  ASSERT_EQ(stat(saved.input.c_str(), &in), 0);
  ASSERT_EQ(stat(saved.output.c_str(), &out), 0);
  EXPECT_TRUE(S_ISFIFO(in.st_mode));
  EXPECT_EQ(in.st_mode & 0777, 0600u);
  EXPECT_EQ(out.st_mode & 0777, 0600u);
  EXPECT_TRUE(AgentPipe::processIsOurs(saved));

  // Sent objects reach the agent's input as one line each (cat echoes them).
  ASSERT_TRUE(testing::runTask(pipe->send(json{{"method", "turn/start"}, {"path", "a/b"}})));
  ASSERT_TRUE(waitForMessages(2));
  EXPECT_EQ(messages[1], (json{{"method", "turn/start"}, {"path", "a/b"}}));
  EXPECT_NE(fs::file_size(saved.output), 0u);
  std::ifstream file(saved.output);
  std::string all((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(all.find(R"({"method":"turn/start","path":"a/b"})"), std::string::npos);
  pipe->stop();
}

TEST_F(AgentPipeTest, AStartThatFailsLeavesNoFiles) {
  EXPECT_FALSE(AgentPipe::start((home.path() / "no-such-agent").string(), {}, home.path().string(), {}, "claude"));
  EXPECT_FALSE(AgentPipe::start(agent("ok", "exit 0"), {}, (home.path() / "no-such-folder").string(), {}, "claude"));
  EXPECT_TRUE(fs::is_empty(AgentsState::logsFolder()));
}

TEST_F(AgentPipeTest, ReaderKeepsOnlyObjectLinesAndSkipsPatterns) {
  auto pipe = readerPipe(
      "\n"
      "  {\"lead\":1}\n"
      "[1,2]\n"
      "{not json\n"
      "{\"method\":\"item/agentMessage/delta\",\"x\":1}\n"
      "{\"ok\":1}\r\n"
      "plain words\n"
      "{\"ok\":2,\"note\":\"not \\\"method\\\":\\\"item/agentMessage/delta\\\" here\"}\n");
  // Every line that is not skipped reaches the line handler, each just
  // before its message (if it is one).
  std::vector<std::string> seen;
  pipe->setOnLine([&](std::string_view line) { seen.push_back("line " + std::string(line)); });
  pipe->setOnMessage([&](const json& m) {
    messages.push_back(m);
    seen.push_back("message " + m.dump());
  });
  pipe->setSkipping({R"("method":"item/agentMessage/delta")"});
  pipe->startWatching();
  ASSERT_TRUE(waitForMessages(2));
  testing::runFor(100ms);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (json{{"ok", 1}}));
  EXPECT_EQ(messages[1]["ok"], 2);
  std::string second = R"({"ok":2,"note":"not \"method\":\"item/agentMessage/delta\" here"})";
  EXPECT_EQ(seen, (std::vector<std::string>{"line ", "line   {\"lead\":1}", "line [1,2]", "line {not json",
                                            "line {\"ok\":1}\r", "message {\"ok\":1}", "line plain words",
                                            "line " + second, "message " + json::parse(second).dump()}));

  // Without a handler lines are still taken in; nothing is delivered.
  auto silent = readerPipe("{\"a\":1}\n{\"b\":2}\n");
  silent->startWatching();
  ASSERT_TRUE(testing::runUntil([&] { return silent->saved().read == 16; }));
  testing::runFor(50ms);
  EXPECT_EQ(messages.size(), 2u);
}

TEST_F(AgentPipeTest, DeliveryFollowsTheHandlerAndStopsOnceThePipeIsReleased) {
  // The pass has run and handed its lines to the main loop, which has not
  // turned yet: the handler set meanwhile is the one that gets them.
  auto pipe = readerPipe("{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
  std::vector<json> first;
  pipe->setOnMessage([&](const json& m) { first.push_back(m); });
  pipe->startWatching();
  pipe->queue().drain();
  std::weak_ptr<AgentPipe> weak = pipe;
  // The owner lets the pipe go while handling the first line of the batch:
  // the rest of the batch must not reach an owner that is gone.
  pipe->setOnMessage([&](const json& m) {
    messages.push_back(m);
    pipe.reset();
  });
  testing::runFor(200ms);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(weak.expired());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (json{{"a", 1}}));
}

TEST_F(AgentPipeTest, ALineIsTakenInOnceWhenItsNewlineArrivesAfterAReattach) {
  auto pipe = start(R"(
    printf '{"n":1}\n{"n":'
    read -r line
    printf '2}\n'
    exec cat >/dev/null)");
  ASSERT_TRUE(pipe);
  collect(*pipe);
  pipe->startWatching();
  ASSERT_TRUE(waitForMessages(1));
  auto snap = pipe->snapshot();
  EXPECT_EQ(snap.read, 8u);                  // the partial {"n": is not counted
  EXPECT_EQ(pipe->saved().read, 13u);         // though it was read
  EXPECT_EQ(fs::file_size(snap.output), 13u);
  pipe.reset();  // the application quits: the agent goes on
  ASSERT_TRUE(exists(snap.pid));

  auto again = AgentPipe::reattach(snap, "codex");
  ASSERT_TRUE(again);
  collect(*again);
  again->startWatching();
  ASSERT_TRUE(testing::runTask(again->send(json{{"go", true}})));
  ASSERT_TRUE(waitForMessages(2));
  testing::runFor(700ms);  // past a tick: nothing is delivered twice
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], (json{{"n", 2}}));
  EXPECT_EQ(again->snapshot().read, 16u);
  again->stop();
}

TEST_F(AgentPipeTest, ReattachNeedsTheSameProcessAndBothFiles) {
  auto pipe = start("exec cat >/dev/null");
  ASSERT_TRUE(pipe);
  auto saved = pipe->saved();

  // Another program that now has the saved id (its input is not our FIFO).
  pid_t other = 0;
  char sleepPath[] = "/bin/sleep", sixty[] = "60";
  char* argv[] = {sleepPath, sixty, nullptr};
  ASSERT_EQ(posix_spawn(&other, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  started.push_back(other);
  auto reused = saved;
  reused.pid = other;

  auto dead = saved;
  dead.pid = 0;
  auto noFifo = saved;
  noFifo.input += ".gone";
  auto noOutput = saved;
  noOutput.output += ".gone";
  EXPECT_FALSE(AgentPipe::reattach(reused, "codex"));
  EXPECT_FALSE(AgentPipe::reattach(dead, "codex"));
  EXPECT_FALSE(AgentPipe::reattach(noFifo, "codex"));
  EXPECT_FALSE(AgentPipe::reattach(noOutput, "codex"));
  EXPECT_TRUE(AgentPipe::reattach(saved, "codex"));

  // Stopping a pipe whose saved id was reused signals nobody.
  AgentPipe stale(reused, "codex");
  stale.killDelay = 50ms;
  stale.stop();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(exists(other));
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);  // still running, not killed

  // Once the agent is gone, its id no longer passes.
  pipe->stop();
  ASSERT_TRUE(testing::runUntil([&] { return !exists(saved.pid); }));
  testing::writeTextFile(saved.output, "", 0600);
  EXPECT_FALSE(AgentPipe::reattach(saved, "codex"));
}

TEST_F(AgentPipeTest, SendFailsAtOnceWhenTheAgentHasExited) {
  auto pipe = start("exit 0");
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(testing::runUntil([&] { return !exists(pipe->saved().pid); }));
  // A send that waited for room would take a minute here.
  pipe->fullPause = 60s;
  EXPECT_FALSE(testing::runTask(pipe->send(json{{"a", 1}})));
  EXPECT_FALSE(testing::runTask(pipe->send(json{{"bad", "\xff"}})));  // does not serialise
}

TEST_F(AgentPipeTest, AFullFifoFailsAfterTwoSecondsAndTheNextSendEndsTheBrokenLine) {
  fs::path go = home.path() / "go";
  auto pipe = start("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\nexec cat");
  ASSERT_TRUE(pipe);
  collect(*pipe);
  pipe->startWatching();

  // The main loop goes on turning while the send waits for room.
  auto began = std::chrono::steady_clock::now();
  int turns = 0;
  guint ticking = g_timeout_add(20, [](gpointer data) -> gboolean {
    ++*static_cast<int*>(data);
    return G_SOURCE_CONTINUE;
  }, &turns);
  EXPECT_FALSE(testing::runTask(pipe->send(json{{"pad", std::string(256 * 1024, 'x')}})));
  g_source_remove(ticking);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1800ms);
  EXPECT_GE(turns, 10);

  // The agent reads again: the fragment stays a line of its own (and is
  // dropped as broken JSON); the next message arrives whole.
  testing::writeTextFile(go, "");
  ASSERT_TRUE(testing::runTask(pipe->send(json{{"after", 1}})));
  ASSERT_TRUE(testing::runTask(pipe->send(json{{"after", 2}})));
  ASSERT_TRUE(waitForMessages(2));
  testing::runFor(100ms);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (json{{"after", 1}}));
  EXPECT_EQ(messages[1], (json{{"after", 2}}));
  pipe->stop();
}

TEST_F(AgentPipeTest, StopRemovesTheFilesAtOnceAndKillsOnlyAnAgentThatStays) {
  auto stubborn = start("trap '' TERM\necho '{\"ready\":1}'\nwhile :; do sleep 0.05; done");
  auto polite = start("echo '{\"ready\":2}'\nexec sleep 60");
  ASSERT_TRUE(stubborn && polite);
  for (auto* pipe : {stubborn.get(), polite.get()}) {
    pipe->killDelay = 500ms;
    collect(*pipe);
    pipe->startWatching();
  }
  ASSERT_TRUE(waitForMessages(2));  // both are past their set-up
  auto s = stubborn->saved();
  auto p = polite->saved();
  stubborn->stop();
  polite->stop();
  for (const auto& saved : {s, p}) {
    EXPECT_FALSE(fs::exists(saved.input));
    EXPECT_FALSE(fs::exists(saved.output));
  }
  EXPECT_FALSE(testing::runTask(stubborn->send(json{{"a", 1}})));
  ASSERT_TRUE(testing::runUntil([&] { return !exists(p.pid); }, 2s));  // SIGTERM was enough
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(exists(s.pid));  // ignores SIGTERM, and the delay has not passed
  EXPECT_TRUE(testing::runUntil([&] { return !exists(s.pid); }, 3s));
}

TEST_F(AgentPipeTest, AnOverlongPartialLineIsDropped) {
  std::string big = "{\"big\":\"" + std::string(AgentPipe::kMaxPartial + 2 * AgentPipe::kChunkSize, 'x') + "\"}\n{\"after\":1}\n";
  auto pipe = readerPipe(big);
  collect(*pipe);
  pipe->startWatching();
  ASSERT_TRUE(waitForMessages(1, 20s));
  testing::runFor(100ms);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (json{{"after", 1}}));
  EXPECT_EQ(pipe->snapshot().read, big.size());
}

TEST_F(AgentPipeTest, WatchingTwiceMakesOneWatcherAndFileEventsAreFast) {
  auto pipe = readerPipe("");
  pipe->tickInterval = 60s;  // only file events can deliver quickly
  collect(*pipe);
  size_t before = threadCount();
  pipe->startWatching();
  pipe->startWatching();
  EXPECT_EQ(threadCount(), before + 1);
  pipe->queue().drain();
  append(pipe->saved().output, "{\"a\":1}\n");
  ASSERT_TRUE(waitForMessages(1, 2s));
  testing::runFor(100ms);
  EXPECT_EQ(messages.size(), 1u);

  // An output file that cannot be watched (it is not there yet): the tick
  // alone finds its lines.
  fs::path later = AgentsState::logsFolder() / "later.out";
  AgentPipe ticking(AgentPipe::Saved{0, "", later.string(), 0}, "claude");
  ticking.tickInterval = 100ms;
  collect(ticking);
  ticking.startWatching();
  ticking.queue().drain();
  testing::writeTextFile(later, "{\"b\":2}\n", 0600);
  ASSERT_TRUE(waitForMessages(2, 2s));
  EXPECT_EQ(messages[1], (json{{"b", 2}}));
}

TEST_F(AgentPipeTest, StoppingEndsTheWatcherEvenWhenNoDescriptorsWereLeft) {
  auto pipe = readerPipe("");
  pipe->tickInterval = 50ms;
  collect(*pipe);
  // Out of descriptors while watching starts: no wake-up descriptor and no
  // file events; the tick alone drives the reader.
  // The same path once with descriptors to spare: the sanitizers' checks
  // need a descriptor the first time they meet a type.
  {
    AgentPipe warm(pipe->saved(), "codex");
    warm.startWatching();
  }  // released: stops watching, removes nothing
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  pipe->startWatching();
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  append(pipe->saved().output, "{\"a\":1}\n");
  ASSERT_TRUE(waitForMessages(1, 2s));

  auto stopped = std::async(std::launch::async, [&] { pipe->stop(); });
  ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready) << "the watcher could not be stopped";
}

TEST(AgentPipeSavedTest, StoredWithItsFourKeysInOrder) {
  AgentPipe::Saved saved{4242, "/a/live-codex-1A2B3C4D.in", "/a/live-codex-1A2B3C4D.out", 5000000000ull};
  nlohmann::ordered_json ordered = saved;
  EXPECT_EQ(ordered.dump(),
            R"({"pid":4242,"input":"/a/live-codex-1A2B3C4D.in","output":"/a/live-codex-1A2B3C4D.out","read":5000000000})");
  EXPECT_EQ(json::parse(ordered.dump()).get<AgentPipe::Saved>(), saved);
  for (const char* bad : {R"({"pid":1,"input":"i","output":"o"})", R"({"pid":1.5,"input":"i","output":"o","read":0})",
                          R"({"pid":1,"input":"i","output":"o","read":-1})", R"({"pid":1,"input":2,"output":"o","read":0})"})
    EXPECT_THROW(json::parse(bad).get<AgentPipe::Saved>(), UnreadableRecord) << bad;
}

}  // namespace
}  // namespace veltrane
