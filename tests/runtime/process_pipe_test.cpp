#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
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
#include <random>
#include <regex>
#include <thread>

#include "runtime/process_pipe.h"
#include "runtime/child_processes.h"
#include "runtime/serial_queue.h"
#include "support/main_loop_helpers.h"
#include "support/proc_file.h"
#include "support/temp_home.h"
#include "runtime/main_loop.h"

namespace veltrane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Running (an ended process that nobody has collected yet does not count).
bool exists(pid_t pid) {
  std::string text = testing::readProcFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The threads the pipes run on (named "pipe-..."), whatever else the
// process runs.
size_t pipeThreads() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.starts_with("pipe-");
  }
  return n;
}

void append(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << bytes;
}

class ProcessPipeTest : public ::testing::Test {
 protected:
  ProcessPipeTest() { fs::create_directories(files); }
  // A fake agent: a shell script in the temporary home.
  std::string agent(const std::string& name, const std::string& body) {
    auto path = home.path() / "bin" / name;
    testing::writeTextFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path.string();
  }
  // The child gets exactly `env` (with a PATH for its tools when it names none).
  std::shared_ptr<ProcessPipe> start(const std::string& body, std::map<std::string, std::string> env = {}) {
    env.emplace("PATH", "/usr/bin:/bin");
    // A script of its own each: a shell reads its script as it goes.
    auto pipe = ProcessPipe::start(agent("fake-agent-" + std::to_string(started.size()), body), {"--flag", "two words"},
                                   home.path().string(), env, "codex", files);
    if (pipe) started.push_back(pipe->saved().pid);
    return pipe;
  }
  // A pipe over files of our own, with no process: for the reader alone.
  std::shared_ptr<ProcessPipe> readerPipe(const std::string& content) {
    fs::path out = files / "reader.out";
    testing::writeTextFile(out, content, 0600);
    return std::make_shared<ProcessPipe>(ProcessPipe::Saved{0, (files / "reader.in").string(), out.string(), 0},
                                         "codex");
  }
  void collect(ProcessPipe& pipe) {
    pipe.setOnMessage([this](const json& m) { messages.push_back(m); });
  }
  // The default limit only ends a test that hangs.
  bool waitForMessages(size_t n, std::chrono::milliseconds limit = 60s) {
    return testing::runUntil([&] { return messages.size() >= n; }, limit);
  }
  void TearDown() override {
    for (pid_t pid : started)
      if (pid > 0 && exists(pid)) ::kill(pid, SIGKILL);
  }

  testing::TempHome home;
  fs::path files = home.path() / "pipes";  // where the pipes' FIFOs and output files go
  std::vector<json> messages;
  std::vector<pid_t> started;
};

TEST_F(ProcessPipeTest, StartRunsTheAgentDetachedWithOnlyItsPipeAndACleanSignalState) {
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
    printf '{"pid":"%s","sid":"%s","fds":"%s","blk":"%s","ign":"%s","cwd":"%s","auth":"%s","path":"%s","home":"%s","args":"%s|%s"}\n' \
      $$ "$sid" "$fds" "$blk" "$ign" "$(pwd)" "$PIPE_TEST_AUTH" "$PATH" "${HOME-unset}" "$1" "$2"
    exec cat)sh",
                    {{"PIPE_TEST_AUTH", "Bearer k"}, {"PATH", "/usr/bin:/sbin:/bin"}});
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
  EXPECT_EQ(m["path"], "/usr/bin:/sbin:/bin");
  EXPECT_EQ(m["home"], "unset");  // the environment given, and nothing of ours
  EXPECT_EQ(m["args"], "--flag|two words");

  // The files: a FIFO and the output, private, in the folder given, named after the pipe.
  auto saved = pipe->saved();
  EXPECT_TRUE(std::regex_match(saved.input, std::regex(files.string() + "/live-codex-[0-9A-F]{8}\\.in")));
  EXPECT_EQ(saved.output, saved.input.substr(0, saved.input.size() - 3) + ".out");
  struct stat in {}, out {};
  ASSERT_EQ(stat(saved.input.c_str(), &in), 0);
  ASSERT_EQ(stat(saved.output.c_str(), &out), 0);
  EXPECT_TRUE(S_ISFIFO(in.st_mode));
  EXPECT_EQ(in.st_mode & 0777, 0600u);
  EXPECT_EQ(out.st_mode & 0777, 0600u);
  EXPECT_TRUE(ProcessPipe::processIsOurs(saved));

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

TEST_F(ProcessPipeTest, AStartThatFailsLeavesNoFiles) {
  EXPECT_FALSE(ProcessPipe::start((home.path() / "no-such-agent").string(), {}, home.path().string(), {}, "claude", files));
  EXPECT_FALSE(
      ProcessPipe::start(agent("ok", "exit 0"), {}, (home.path() / "no-such-folder").string(), {}, "claude", files));
  EXPECT_TRUE(fs::is_empty(files));
}

TEST_F(ProcessPipeTest, ReaderKeepsOnlyObjectLinesAndSkipsPatterns) {
  auto pipe = readerPipe(
      "\n"
      "  {\"lead\":1}\n"
      "[1,2]\n"
      "{not json\n"
      "{\"method\":\"item/agentMessage/delta\",\"x\":1}\n"
      "{\"method\":\"turn/started\",\"params\":{\"method\":\"turn/diff/updated\"}}\n"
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
  // Patterns sharing a beginning are looked for wherever it occurs, not
  // only at its first place in the line.
  pipe->setSkipping({R"("method":"item/agentMessage/delta")", R"("method":"turn/diff/updated")"});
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

TEST_F(ProcessPipeTest, DeliveryFollowsTheHandlerAndStopsOnceThePipeIsReleased) {
  // The pass has run and handed its lines to the main loop, which has not
  // turned yet: the handler set meanwhile is the one that gets them.
  auto pipe = readerPipe("{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
  std::vector<json> first;
  pipe->setOnMessage([&](const json& m) { first.push_back(m); });
  pipe->startWatching();
  AllowBlockingForQuit blocking;  // the test waits for the lane on purpose
  pipe->queue().drain();
  std::weak_ptr<ProcessPipe> weak = pipe;
  // The owner lets the pipe go while handling the first line of the batch:
  // the rest of the batch must not reach an owner that is gone.
  pipe->setOnMessage([&](const json& m) {
    messages.push_back(m);
    pipe.reset();
  });
  ASSERT_TRUE(testing::runUntil([&] { return weak.expired(); }));
  testing::runFor(50ms);
  EXPECT_TRUE(first.empty());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (json{{"a", 1}}));
}

TEST_F(ProcessPipeTest, ALineIsTakenInOnceWhenItsNewlineArrivesAfterAReattach) {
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

  auto again = ProcessPipe::reattach(snap, "codex");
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

std::string numberedLines(int from, int to) {
  std::string text;
  for (int n = from; n < to; ++n) text += "{\"n\":" + std::to_string(n) + "}\n";
  return text;
}

TEST_F(ProcessPipeTest, ASnapshotCountsOnlyLinesHandedToTheHandler) {
  // Released after lines were read but before they reached the main loop,
  // then released again half-way through: a pipe taken up from each
  // snapshot goes on exactly where handling stopped.
  auto pipe = readerPipe(numberedLines(0, 1000));
  std::vector<int> numbers;
  auto handle = [&](ProcessPipe& p) { p.setOnMessage([&](const json& m) { numbers.push_back(m["n"].get<int>()); }); };
  handle(*pipe);
  pipe->startWatching();
  AllowBlockingForQuit blocking;  // the test waits for the lane on purpose
  pipe->queue().drain();
  EXPECT_GT(pipe->saved().read, 0u);
  auto snap = pipe->snapshot();
  EXPECT_EQ(snap.read, 0u);
  pipe.reset();

  pipe = std::make_shared<ProcessPipe>(snap, "codex");
  handle(*pipe);
  pipe->startWatching();
  ASSERT_TRUE(testing::runUntil([&] { return numbers.size() >= 300; }));
  snap = pipe->snapshot();
  pipe.reset();
  testing::runFor(50ms);  // slices still posted are dropped, not handled

  pipe = std::make_shared<ProcessPipe>(snap, "codex");
  // Line by line this time: the offset counts the same way.
  pipe->setOnLine([&](std::string_view line) { numbers.push_back(json::parse(line)["n"].get<int>()); });
  pipe->startWatching();
  ASSERT_TRUE(testing::runUntil([&] { return numbers.size() >= 1000; }));
  testing::runFor(50ms);
  ASSERT_EQ(numbers.size(), 1000u);
  for (int n = 0; n < 1000; ++n) ASSERT_EQ(numbers[static_cast<size_t>(n)], n);
  EXPECT_EQ(pipe->snapshot().read, fs::file_size(snap.output));
}

TEST_F(ProcessPipeTest, ABacklogIsReadAndHandedOverInBoundedSlices) {
  // 24 MiB waiting in the file: reading keeps only a few slices ahead of
  // the handler, and no main-loop turn hands over more than those.
  std::string backlog;
  std::string pad(80, 'x');
  for (int n = 0; backlog.size() < (24u << 20); ++n) backlog += "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + pad + "\"}\n";
  auto pipe = readerPipe(backlog);
  size_t total = static_cast<size_t>(std::count(backlog.begin(), backlog.end(), '\n'));
  const std::uint64_t ahead = ProcessPipe::kChunkSize + ProcessPipe::kSlicesWaiting * ProcessPipe::kSliceBytes;
  size_t handled = 0, inThisTurn = 0, mostInATurn = 0;
  std::uint64_t mostAhead = 0;
  pipe->setOnLine([&](std::string_view) {
    ++handled;
    ++inThisTurn;
    mostAhead = std::max(mostAhead, pipe->saved().read - pipe->snapshot().read);
  });
  pipe->startWatching();
  // Ten seconds under the thread sanitizer on a quiet machine, nearly a
  // minute under a load of 30 on 8 cores: the limit only ends a hang.
  auto limit = std::chrono::steady_clock::now() + 240s;
  while (handled < total && std::chrono::steady_clock::now() < limit) {
    inThisTurn = 0;
    g_main_context_iteration(nullptr, TRUE);
    mostInATurn = std::max(mostInATurn, inThisTurn);
  }
  ASSERT_EQ(handled, total);
  EXPECT_LE(mostInATurn, ProcessPipe::kSlicesWaiting * ProcessPipe::kSliceLines);
  EXPECT_LE(mostAhead, ahead);
  EXPECT_EQ(pipe->snapshot().read, backlog.size());
}

TEST_F(ProcessPipeTest, AnOwnerKilledAtRandomMomentsHandlesEveryLineOnce) {
  // An agent writes numbered lines, some split across writes; its owner (a
  // process of its own) saves the snapshot with what it handled with each
  // message, from inside its handler or just after it, and is killed at
  // random moments, again and again. The last line, which lets an owner end,
  // waits for the test's kills, so however the machine's load stretches the
  // moments, no owner can finish before it has been killed kKills times.
  fs::path output = files / "numbers.out";
  fs::path state = home.path() / "owner-state";
  testing::writeTextFile(output, "", 0600);
  constexpr int kLines = 3000;
  constexpr int kKills = 30;
  std::atomic<bool> written{false};
  std::atomic<bool> killedEnough{false};
  std::thread writer([&] {
    std::mt19937 random(7);
    int fd = ::open(output.c_str(), O_WRONLY | O_APPEND);
    for (int n = 0; n <= kLines; ++n) {
      if (n == kLines)
        while (!killedEnough) std::this_thread::sleep_for(1ms);
      std::string line = "{\"n\":" + std::to_string(n < kLines ? n : -1) + "}\n";
      size_t split = random() % 3 == 0 ? 1 + random() % (line.size() - 1) : line.size();
      ASSERT_EQ(::write(fd, line.data(), split), static_cast<ssize_t>(split));
      if (split < line.size()) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
        ASSERT_EQ(::write(fd, line.data() + split, line.size() - split), static_cast<ssize_t>(line.size() - split));
      }
      if (n % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
    ::close(fd);
    written = true;
  });

  auto runOwner = [&](int round) {
    pid_t pid = 0;
    std::string program = PROCESS_PIPE_OWNER;
    std::string mode = round % 2 ? "line" : "json";
    std::string saving = round % 4 < 2 ? "inside" : "after";
    char* argv[] = {program.data(), const_cast<char*>(state.c_str()), const_cast<char*>(output.c_str()),
                    mode.data(), saving.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  std::mt19937 random(11);
  int kills = 0;
  bool finished = false;
  for (int round = 0; !finished && (kills < kKills || !written); ++round) {
    pid_t owner = runOwner(round);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + random() % 30));
    ::kill(owner, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(owner, &status, 0), owner);
    if (WIFSIGNALED(status)) {
      if (++kills == kKills) killedEnough = true;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      finished = true;
    }
  }
  writer.join();
  if (!finished) {
    pid_t owner = runOwner(1);
    auto limit = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(owner, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(10ms);
    if (ended == 0) ::kill(owner, SIGKILL);
    ASSERT_TRUE(ended == owner && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the last owner did not finish";
  }

  std::ifstream in(state);
  std::uint64_t read = 0;
  in >> read;
  std::vector<long> handled;
  for (long n; in >> n;) handled.push_back(n);
  EXPECT_EQ(read, fs::file_size(output));
  ASSERT_EQ(handled.size(), static_cast<size_t>(kLines + 1));
  for (int n = 0; n < kLines; ++n) ASSERT_EQ(handled[static_cast<size_t>(n)], n) << "in order, each once";
  EXPECT_EQ(handled.back(), -1);
}

TEST_F(ProcessPipeTest, ReattachNeedsTheSameProcessAndBothFiles) {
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
  EXPECT_FALSE(ProcessPipe::reattach(reused, "codex"));
  EXPECT_FALSE(ProcessPipe::reattach(dead, "codex"));
  EXPECT_FALSE(ProcessPipe::reattach(noFifo, "codex"));
  EXPECT_FALSE(ProcessPipe::reattach(noOutput, "codex"));
  EXPECT_TRUE(ProcessPipe::reattach(saved, "codex"));

  // Stopping a pipe whose saved id was reused signals nobody.
  ProcessPipe stale(reused, "codex");
  stale.killDelay = 50ms;
  stale.stop();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(exists(other));
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0);  // still running, not killed

  // Once the agent is gone, its id no longer passes.
  pipe->stop();
  ASSERT_TRUE(testing::runUntil([&] { return !exists(saved.pid); }));
  testing::writeTextFile(saved.output, "", 0600);
  EXPECT_FALSE(ProcessPipe::reattach(saved, "codex"));
}

TEST_F(ProcessPipeTest, SendFailsAtOnceWhenTheAgentHasExited) {
  auto pipe = start("exit 0");
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(testing::runUntil([&] { return !exists(pipe->saved().pid); }));
  // A send that waited for room would take a minute here.
  pipe->fullPause = 60s;
  EXPECT_FALSE(testing::runTask(pipe->send(json{{"a", 1}})));
  EXPECT_FALSE(testing::runTask(pipe->send(json{{"bad", "\xff"}})));  // does not serialise
}

TEST_F(ProcessPipeTest, AFullFifoFailsAfterTwoSecondsAndTheNextSendEndsTheBrokenLine) {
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

TEST_F(ProcessPipeTest, StopEndsTheWholeGroupAndKillsOnlyWhatStays) {
  // Each agent starts a helper of its own; the stubborn one and its helper
  // ignore SIGTERM.
  auto stubborn = start(R"(trap '' TERM
    sh -c 'trap "" TERM; while :; do sleep 0.05; done' &
    echo "{\"ready\":1,\"helper\":$!}"
    while :; do sleep 0.05; done)");
  auto polite = start(R"(sleep 60 &
    echo "{\"ready\":2,\"helper\":$!}"
    exec sleep 60)");
  ASSERT_TRUE(stubborn && polite);
  for (auto* pipe : {stubborn.get(), polite.get()}) {
    pipe->killDelay = 500ms;
    collect(*pipe);
    pipe->startWatching();
  }
  ASSERT_TRUE(waitForMessages(2));  // both are past their set-up
  pid_t helper[3] = {};
  for (const auto& m : messages) helper[m["ready"].get<int>()] = m["helper"].get<pid_t>();
  auto s = stubborn->saved();
  auto p = polite->saved();
  stubborn->stop();
  polite->stop();
  for (const auto& saved : {s, p}) {
    EXPECT_FALSE(fs::exists(saved.input));
    EXPECT_FALSE(fs::exists(saved.output));
  }
  EXPECT_TRUE(exists(s.pid));  // ignores SIGTERM: SIGKILL follows the delay
  EXPECT_TRUE(exists(helper[1]));
  EXPECT_FALSE(testing::runTask(stubborn->send(json{{"a", 1}})));
  // SIGTERM was enough for the polite agent and its helper.
  EXPECT_TRUE(testing::runUntil([&] { return !exists(p.pid) && !exists(helper[2]); }, 20s));
  EXPECT_TRUE(testing::runUntil([&] { return !exists(s.pid) && !exists(helper[1]); }, 20s));
  EXPECT_TRUE(testing::runUntil([&] { return ChildProcesses::pendingStops() == 0; }, 20s));
}

TEST_F(ProcessPipeTest, AStopStillEndsInSIGKILLWhenTheApplicationQuitsFirst) {
  AllowBlockingForQuit quitting;  // stands in for the application's quit
  auto stubborn = start("trap '' TERM\necho '{\"ready\":1}'\nwhile :; do sleep 0.05; done");
  ASSERT_TRUE(stubborn);
  stubborn->killDelay = 1h;  // far beyond the application's life
  collect(*stubborn);
  stubborn->startWatching();
  ASSERT_TRUE(waitForMessages(1));
  pid_t pid = stubborn->saved().pid;
  stubborn->stop();
  stubborn.reset();
  EXPECT_EQ(ChildProcesses::pendingStops(), 1);
  // What the quit path does: a bounded wait, then SIGKILL to what is left.
  EXPECT_FALSE(ChildProcesses::finishPendingStopsBeforeQuit(200ms));
  EXPECT_EQ(ChildProcesses::pendingStops(), 0);
  EXPECT_TRUE(testing::runUntil([&] { return !exists(pid); }, 20s));
}

TEST_F(ProcessPipeTest, AnOverlongPartialLineIsDropped) {
  std::string big = "{\"big\":\"" + std::string(ProcessPipe::kMaxPartial + 2 * ProcessPipe::kChunkSize, 'x') + "\"}\n{\"after\":1}\n";
  auto pipe = readerPipe(big);
  collect(*pipe);
  pipe->startWatching();
  // Reading past more than 32 MiB takes seconds under the thread sanitizer,
  // many times that on a loaded machine: this limit only ends a hang.
  ASSERT_TRUE(waitForMessages(1, 150s));
  testing::runFor(100ms);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], (json{{"after", 1}}));
  EXPECT_EQ(pipe->snapshot().read, big.size());
}

TEST_F(ProcessPipeTest, PipesShareTheirThreadsAndFileEventsNeedNoTick) {
  auto pipe = readerPipe("");
  pipe->tickInterval = 60s;  // only file events can deliver before the test's limit
  collect(*pipe);
  pipe->startWatching();
  pipe->startWatching();  // a second call changes nothing
  AllowBlockingForQuit blocking;  // the test waits for the lane on purpose
  pipe->queue().drain();
  size_t shared = pipeThreads();
  EXPECT_GT(shared, 0u);
  append(pipe->saved().output, "{\"a\":1}\n");
  ASSERT_TRUE(waitForMessages(1, 30s));
  testing::runFor(100ms);
  EXPECT_EQ(messages.size(), 1u);

  // Twenty more pipes, watching, reading and sending, add no thread.
  std::vector<std::shared_ptr<ProcessPipe>> more;
  for (int i = 0; i < 20; ++i) {
    fs::path out = files / ("more-" + std::to_string(i) + ".out");
    testing::writeTextFile(out, "{\"more\":" + std::to_string(i) + "}\n", 0600);
    more.push_back(std::make_shared<ProcessPipe>(ProcessPipe::Saved{0, "", out.string(), 0}, "claude"));
    collect(*more.back());
    more.back()->startWatching();
  }
  EXPECT_FALSE(testing::runTask(more[0]->send(json{{"no", "reader"}})));
  ASSERT_TRUE(waitForMessages(21));
  EXPECT_EQ(pipeThreads(), shared);

  // An output file that cannot be watched (it is not there yet): the tick
  // alone finds its lines.
  fs::path later = files / "later.out";
  ProcessPipe ticking(ProcessPipe::Saved{0, "", later.string(), 0}, "claude");
  ticking.tickInterval = 100ms;
  collect(ticking);
  ticking.startWatching();
  ticking.queue().drain();
  testing::writeTextFile(later, "{\"b\":2}\n", 0600);
  ASSERT_TRUE(waitForMessages(22));
  EXPECT_EQ(messages.back(), (json{{"b", 2}}));
}

TEST_F(ProcessPipeTest, StoppingEndsTheWatcherEvenWhenNoDescriptorsWereLeft) {
  auto pipe = readerPipe("");
  pipe->tickInterval = 50ms;
  collect(*pipe);
  // Out of descriptors while watching starts: no wake-up descriptor and no
  // file events; the tick alone drives the reader.
  // The same path once with descriptors to spare: the sanitizers' checks
  // need a descriptor the first time they meet a type.
  {
    ProcessPipe warm(pipe->saved(), "codex");
    warm.startWatching();
  }  // released: stops watching, removes nothing
  {
    // A whole round of another pipe (watch, deliver, stop), so that what the
    // shared reader and watcher threads meet below was met here already.
    auto warm = readerPipe("");
    warm->tickInterval = 50ms;
    collect(*warm);
    warm->startWatching();
    append(warm->saved().output, "{\"warm\":1}\n");
    ASSERT_TRUE(waitForMessages(1));
    warm->stop();
    messages.clear();
  }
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
  ASSERT_TRUE(waitForMessages(1));

  auto stopped = std::async(std::launch::async, [&] { pipe->stop(); });
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the watcher could not be stopped";
}

TEST(ProcessPipeSavedTest, StoredWithItsFourKeysInOrder) {
  ProcessPipe::Saved saved{4242, "/a/live-codex-1A2B3C4D.in", "/a/live-codex-1A2B3C4D.out", 5000000000ull};
  nlohmann::ordered_json ordered = saved;
  EXPECT_EQ(ordered.dump(),
            R"({"pid":4242,"input":"/a/live-codex-1A2B3C4D.in","output":"/a/live-codex-1A2B3C4D.out","read":5000000000})");
  EXPECT_EQ(json::parse(ordered.dump()).get<ProcessPipe::Saved>(), saved);
  for (const char* bad : {R"({"pid":1,"input":"i","output":"o"})", R"({"pid":1.5,"input":"i","output":"o","read":0})",
                          R"({"pid":1,"input":"i","output":"o","read":-1})", R"({"pid":1,"input":2,"output":"o","read":0})"})
    EXPECT_THROW(json::parse(bad).get<ProcessPipe::Saved>(), ProcessPipe::UnreadableSaved) << bad;
}

}  // namespace
}  // namespace veltrane
