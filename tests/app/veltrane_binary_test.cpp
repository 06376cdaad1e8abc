#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "agents/state/agents_state.h"
#include "runtime/files.h"
#include "support/temp_home.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
const std::string kBinary = std::string(VELTRANE_BINARY_DIR) + "/bin/veltrane";

struct CommandRun {
  int status = -1;
  std::string output;
};

CommandRun runToEnd(const std::vector<std::string>& args) {
  std::string command = kBinary;
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>/dev/null";
  CommandRun run;
  FILE* pipe = popen(command.c_str(), "r");
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), pipe)) run.output += buf.data();
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(VeltraneBinary, CheckUpdaterPrintsOneLineAndExits) {
  CommandRun run = runToEnd({"--check-updater"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "The updater starts.\n");
}

bool hasDisplay() { return std::getenv("DISPLAY") != nullptr; }

// Starts the real application with its output in a file; it is not unique
// here (a private session bus per test run keeps it apart from others).
TEST(VeltraneBinary, RunsWithoutAWindowAndStopsTheAgentsSideOnSigterm) {
  if (!hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs the suite under Xvfb)";
  testing::TempHome home;
  auto log = home.path() / "veltrane.log";
  auto agentsFile = home.dataHome() / "Veltrane" / "agents.json";
  // What the agents side had saved before survives a launch and a quit.
  AgentsState before;
  before.paused = true;
  before.connections[AgentKind::codex].workerId = "w1";
  testing::writeTextFile(agentsFile, before.encoded(), 0600);
  for (const char* argument : {"--check-updater=x", "--check-updater2"}) {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(kBinary.c_str(), kBinary.c_str(), argument, nullptr);
      _exit(127);
    }
    auto readLog = [&] {
      std::ifstream in(log);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (readLog().find("Veltrane started the agents side.") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    ASSERT_NE(readLog().find("Veltrane started the agents side."), std::string::npos) << readLog();
    // Still running with no window open.
    std::this_thread::sleep_for(200ms);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0);
    kill(pid, SIGTERM);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << argument;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(readLog().find("Veltrane stopped the agents side."), std::string::npos) << readLog();
    // The final save happened before the process ended.
    auto state = AgentsState::decode(readFile(agentsFile).value_or(""));
    EXPECT_TRUE(state.paused);
    ASSERT_EQ(state.connections.count(AgentKind::codex), 1u);
    EXPECT_EQ(state.connections.at(AgentKind::codex).workerId, "w1");
    EXPECT_EQ(readLog().find("The updater"), std::string::npos);
  }
}

}  // namespace
}  // namespace veltrane
