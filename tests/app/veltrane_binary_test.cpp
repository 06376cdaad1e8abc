#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/state/agents_state.h"
#include "runtime/files.h"
#include "app/under_test.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

// What a person reads of a copy that does not update itself.
constexpr const char* kNotInstalled =
    "This copy of Veltrane does not update itself: it is not the one installed from the download on the Veltrane "
    "website (a build run from its build folder, say). Install that download to get updates, or get new versions "
    "where this copy came from.";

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
  EXPECT_EQ(run.output, "The updater does not start: " + std::string(kNotInstalled) + "\n");
}

// An option the program does not know (one that only looks like a known
// one among them) is a usage error on standard error with status 2, before
// anything starts; help asked for first is still answered, and after "--"
// nothing is an option.
TEST(VeltraneBinary, AnUnknownOptionIsAUsageError) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  } cases[] = {
      {{"--check-updater=x"}, 2, "veltrane: Unknown option --check-updater=x\n"},
      {{"--check-updater2"}, 2, "veltrane: Unknown option --check-updater2\n"},
      {{"--login-item", "-x"}, 2, "veltrane: Unknown option -x\n"},
      {{"--help", "--nonsense"}, 0, ""},
      {{"--version", "--", "--nonsense"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::string command = kBinary;
    for (const auto& a : c.arguments) command += " '" + a + "'";
    command += " 2>&1 >/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string error;
    std::array<char, 256> buf{};
    while (fgets(buf.data(), buf.size(), pipe)) error += buf.data();
    int status = pclose(pipe);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.status) << c.arguments.front();
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.arguments.front();
    } else {
      EXPECT_EQ(error, c.error + "Run 'veltrane --help' to see a full list of available command line options.\n")
          << c.arguments.front();
    }
  }
}

// The application as built by the program's entry, but showing the local
// stand-in, so nothing here reaches beyond 127.0.0.1.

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

  // A launch at login keeps the window hidden but still loads the page.
  for (const char* argument : {"--login-item"}) {
    testing::standIn().reset();
    testing::writeTextFile(agentsFile, indented, 0600);
    pid_t pid = testing::startUnderTest(log, {argument});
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
    // From the build tree the updater is off, as expected there: one
    // informational line says so, no warning.
    std::istringstream lines(readText(log));
    std::vector<std::string> aboutUpdates;
    for (std::string line; std::getline(lines, line);)
      if (line.find("updat") != std::string::npos) aboutUpdates.push_back(line);
    ASSERT_LE(aboutUpdates.size(), 1u) << readText(log);
    for (const auto& line : aboutUpdates) EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
    // The way out leaves no critical behind (the menu bar, a late notice).
    EXPECT_EQ(readText(log).find("-CRITICAL **"), std::string::npos) << readText(log);
  }
  unsetenv("VELTRANE_TEST_SITE_ADDRESS");
}

// A FIFO, /dev/zero or a file far too large in place of each stored file:
// the application starts, says what it set aside, and quits on SIGTERM.
TEST(VeltraneBinary, StoredFilesThatCannotBeReadSafelyAreSetAsideAndTheApplicationRuns) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs the suite under Xvfb)";
  setenv("VELTRANE_TEST_SITE_ADDRESS", testing::standIn().url().c_str(), 1);
  struct Form {
    const char* name;
    void (*make)(const std::filesystem::path&);
  };
  const Form forms[] = {
      {"fifo", [](const std::filesystem::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
      {"zero", [](const std::filesystem::path& f) { std::filesystem::create_symlink("/dev/zero", f); }},
      {"oversize",
       [](const std::filesystem::path& f) {
         testing::writeTextFile(f, "{", 0600);
         std::filesystem::resize_file(f, 64u << 20);  // sparse: costs no disk
       }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    testing::TempHome home;
    auto log = home.path() / "veltrane.log";
    auto data = home.dataHome() / "Veltrane";
    auto defaults = home.configHome() / "Veltrane" / "defaults.ini";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(defaults.parent_path());
    for (const auto& file : {data / "agents.json", defaults}) form.make(file);
    pid_t pid = testing::startUnderTest(log);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (readText(log).find("Veltrane started the agents side.") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    std::string text = readText(log);
    EXPECT_NE(text.find("Veltrane started the agents side."), std::string::npos) << text;
    EXPECT_NE(text.find("could not read agents.json"), std::string::npos) << text;
    EXPECT_NE(text.find("could not read " + defaults.string()), std::string::npos) << text;
    kill(pid, SIGTERM);
    int status = 0;
    deadline = std::chrono::steady_clock::now() + 30s;
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    if (kill(pid, 0) == 0 && waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "SIGTERM did not end the application";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const char* stem : {"agents.unreadable-", "defaults.unreadable-"}) {
      size_t aside = 0;
      for (const auto& folder : {data, defaults.parent_path()})
        for (const auto& entry : std::filesystem::directory_iterator(folder))
          aside += entry.path().filename().string().starts_with(stem);
      EXPECT_EQ(aside, 1u) << stem;
    }
  }
  unsetenv("VELTRANE_TEST_SITE_ADDRESS");
}

// Single instance rests on the session bus. A second copy that reaches no
// bus finds the agents' folder locked by the first: it runs without its
// agents side and reads, tidies and saves none of the folder's files.
TEST(VeltraneBinary, ASecondCopyWithoutABusLeavesTheAgentsFolderToTheFirst) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs the suite under Xvfb)";
  testing::TempHome home;
  auto data = home.dataHome() / "Veltrane";
  auto agentsFile = data / "agents.json";
  setenv("VELTRANE_TEST_SITE_ADDRESS", testing::standIn().url().c_str(), 1);
  auto waitForLine = [](const std::filesystem::path& log, const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (readText(log).find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    return readText(log).find(line) != std::string::npos;
  };

  auto firstLog = home.path() / "first.log";
  pid_t first = testing::startUnderTest(firstLog);
  ASSERT_TRUE(waitForLine(firstLog, "Veltrane started the agents side.")) << readText(firstLog);
  // The first copy's engine makes its state file and AgentLogs on its
  // lanes a moment later (under load, well after the line above): what the
  // folder holds is compared once they are there.
  auto settled = std::chrono::steady_clock::now() + 30s;
  while (!(std::filesystem::exists(data / "agent-engine.json") && std::filesystem::exists(data / "AgentLogs")) &&
         std::chrono::steady_clock::now() < settled)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(data / "agent-engine.json") && std::filesystem::exists(data / "AgentLogs"))
      << readText(firstLog);

  // What only a second agents side would change: agents.json as the first
  // copy keeps it (indented: a save of the second would compact it), and a
  // temporary that looks left over but belongs to a save of the first.
  AgentsState state;
  state.paused = true;
  state.connections[AgentKind::codex].workerId = "w1";
  const std::string indented = nlohmann::json::parse(state.encoded()).dump(2);
  testing::writeTextFile(agentsFile, indented, 0600);
  auto pending = data / ".agents.json.Ab12Cd";
  testing::writeTextFile(pending, "{}", 0600);
  std::vector<std::string> namesBefore;
  for (const auto& entry : std::filesystem::directory_iterator(data)) namesBefore.push_back(entry.path().filename().string());
  std::sort(namesBefore.begin(), namesBefore.end());

  // No bus for the second copy: the toolkit then runs it as a copy of its own.
  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string busBefore = bus ? bus : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-bus").string()).c_str(), 1);
  auto secondLog = home.path() / "second.log";
  size_t pagesAsked = testing::standIn().requests().size();
  pid_t second = testing::startUnderTest(secondLog);
  if (bus)
    setenv("DBUS_SESSION_BUS_ADDRESS", busBefore.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string without = "Veltrane runs without its agents side: another copy of Veltrane holds ";
  EXPECT_TRUE(waitForLine(secondLog, without)) << readText(secondLog);
  // The second copy shows the site too, then quits normally.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (testing::standIn().requests().size() <= pagesAsked && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  int status = testing::endUnderTest(second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(secondLog);
  std::string said = readText(secondLog);
  size_t once = said.find(without);
  EXPECT_TRUE(once != std::string::npos && said.find(without, once + 1) == std::string::npos) << said;
  EXPECT_EQ(said.find("Veltrane started the agents side."), std::string::npos) << said;

  EXPECT_EQ(readFile(agentsFile).value_or(""), indented);
  EXPECT_TRUE(std::filesystem::exists(pending));
  std::vector<std::string> namesAfter;
  for (const auto& entry : std::filesystem::directory_iterator(data))
    namesAfter.push_back(entry.path().filename().string());
  std::sort(namesAfter.begin(), namesAfter.end());
  EXPECT_EQ(namesAfter, namesBefore);

  // The first copy still runs its agents side, and quits as it always does.
  ASSERT_EQ(waitpid(first, &status, WNOHANG), 0);
  status = testing::endUnderTest(first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readText(firstLog);
  EXPECT_NE(readText(firstLog).find("Veltrane stopped the agents side."), std::string::npos);
  unsetenv("VELTRANE_TEST_SITE_ADDRESS");
}

}  // namespace
}  // namespace veltrane
