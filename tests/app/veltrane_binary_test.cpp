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

#include <nlohmann/json.hpp>

#include "agents/state/agents_state.h"
#include "runtime/files.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"
#include "support/test_server.h"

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
  // From the build tree the program never updates itself.
  CommandRun run = runToEnd({"--check-updater"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "The updater does not start: Veltrane is not running from an application folder.\n");
}

// The application as built by the program's entry, but showing the local
// stand-in, so nothing here reaches beyond 127.0.0.1.
const std::string kUnderTest = std::string(VELTRANE_BINARY_DIR) + "/bin/veltrane_under_test";

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(VeltraneBinary, LaunchesLoadsTheSiteAndSavesTheAgentsStateOnSigterm) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs the suite under Xvfb)";
  testing::TempHome home;
  auto log = home.path() / "veltrane.log";
  auto agentsFile = home.dataHome() / "Veltrane" / "agents.json";
  // What the agents side had saved before survives a launch and a quit. The
  // file is written indented, unlike the application's own encoding, so that
  // only a save on the way out gives the expected bytes.
  AgentsState before;
  before.paused = true;
  before.connections[AgentKind::codex].workerId = "w1";
  const std::string indented = nlohmann::json::parse(before.encoded()).dump(2);
  ASSERT_NE(indented, before.encoded());
  setenv("VELTRANE_TEST_SITE_ADDRESS", testing::standIn().url().c_str(), 1);

  // An option that only looks like the self-check starts the application;
  // a launch at login keeps the window hidden but still loads the page.
  for (const char* argument : {"--check-updater=x", "--check-updater2", "--login-item"}) {
    testing::standIn().reset();
    testing::writeTextFile(agentsFile, indented, 0600);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(kUnderTest.c_str(), kUnderTest.c_str(), argument, nullptr);
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((readText(log).find("Veltrane started the agents side.") == std::string::npos ||
            testing::standIn().requests().empty()) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    ASSERT_NE(readText(log).find("Veltrane started the agents side."), std::string::npos) << readText(log);
    // The main window asked the stand-in for the site's page.
    ASSERT_FALSE(testing::standIn().requests().empty()) << argument;
    EXPECT_EQ(testing::standIn().requests().front().method, "GET");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << argument;
    kill(pid, SIGTERM);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << argument;
    EXPECT_EQ(WEXITSTATUS(status), 0) << argument;
    EXPECT_NE(readText(log).find("Veltrane stopped the agents side."), std::string::npos) << readText(log);
    // The final save happened before the process ended.
    EXPECT_EQ(readFile(agentsFile).value_or(""), before.encoded()) << argument;
    EXPECT_EQ(readText(log).find("The updater"), std::string::npos);
    // The way out leaves no critical behind (the menu bar, a late notice).
    EXPECT_EQ(readText(log).find("-CRITICAL **"), std::string::npos) << readText(log);
  }
  unsetenv("VELTRANE_TEST_SITE_ADDRESS");
}

}  // namespace
}  // namespace veltrane
