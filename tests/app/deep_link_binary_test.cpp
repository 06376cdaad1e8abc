// "ai.veltrane.app://" links from the desktop reach the running program:
// `gio open` finds the desktop entry for the scheme, which starts a second
// instance that hands the link to the first over D-Bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/under_test.h"
#include "support/proc_file.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using testing::kUnderTest;

// The site page reports every message the application delivers to it.
constexpr const char* kReportingPage = R"HTML(<!doctype html><html><head><title>Veltrane stand-in</title></head><body><script>
window.addEventListener("veltrane:message", (e) => {
  fetch("/seen", { method: "POST", body: JSON.stringify(e.detail) });
});
</script></body></html>)HTML";

std::vector<std::string> seenDeepLinks() {
  std::vector<std::string> links;
  for (const auto& request : testing::standIn().requestsTo("/seen")) {
    auto message = nlohmann::json::parse(request.body, nullptr, false);
    if (message.is_object() && message.value("type", "") == "navigate") links.push_back(message.value("deepLink", ""));
  }
  return links;
}

bool busNameHasOwner(const std::string& name) {
  std::string command = "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                        "--method org.freedesktop.DBus.NameHasOwner '" + name + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[64] = {};
  std::string out = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
  pclose(pipe);
  return out.find("true") != std::string::npos;
}

// Instances of the program other than `primary` that the links started
// (to hand a link over). This process is their subreaper, so once `gio`
// has gone they are its own children: nothing else on the machine is looked
// at. Those that have ended are collected on the way.
std::vector<pid_t> otherInstances(pid_t primary) {
  std::vector<pid_t> found;
  std::set<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream listed(testing::readProcFile(task.path() / "children"));
    for (pid_t pid; listed >> pid;) children.insert(pid);
  }
  for (pid_t pid : children) {
    if (pid == primary) continue;
    std::string stat = testing::readProcFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
      waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    std::string cmdline = testing::readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.substr(0, cmdline.find('\0')) == kUnderTest) found.push_back(pid);
  }
  return found;
}

int gioOpen(const std::string& link) {
  std::string command = "gio open '" + link + "' >/dev/null 2>&1";
  return std::system(command.c_str());
}

TEST(DeepLinkBinary, GioOpenNavigatesTheRunningProgramsMainWindow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs the suite under Xvfb)";
  testing::TempHome home;
  // The instances the links start become this process's children when the
  // launcher that started them ends.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The desktop entry as installed, pointing at the program under test.
  std::ifstream source(std::string(VELTRANE_SOURCE_DIR) + "/resources/ai.veltrane.app.desktop");
  std::string entry((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
  ASSERT_NE(entry.find("MimeType=x-scheme-handler/ai.veltrane.app;"), std::string::npos);
  entry.replace(entry.find("Exec="), entry.find('\n', entry.find("Exec=")) - entry.find("Exec="),
                "Exec=" + kUnderTest + " %u");
  testing::writeTextFile(home.dataHome() / "applications" / "ai.veltrane.app.desktop", entry);
  testing::writeTextFile(home.configHome() / "mimeapps.list",
                         "[Default Applications]\nx-scheme-handler/ai.veltrane.app=ai.veltrane.app.desktop\n");

  testing::standIn().on("GET", "/", [](const testing::TestRequest&) {
    return testing::TestResponse::text(200, kReportingPage, "text/html; charset=utf-8");
  });
  testing::standIn().on("POST", "/seen", [](const testing::TestRequest&) { return testing::TestResponse::json(200, "{}"); });
  setenv("VELTRANE_TEST_SITE_ADDRESS", testing::standIn().url().c_str(), 1);
  auto log = home.path() / "veltrane.log";
  pid_t pid = testing::startUnderTest(log);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!busNameHasOwner("ai.veltrane.app") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(busNameHasOwner("ai.veltrane.app"));

  // Sent while the program is still starting: delivered once the page is ready.
  EXPECT_EQ(gioOpen("ai.veltrane.app://open?path=%2Fduring-start"), 0);
  ASSERT_TRUE(testing::standIn().waitForRequests(1, 30s));
  deadline = std::chrono::steady_clock::now() + 30s;
  while (seenDeepLinks().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seenDeepLinks(), std::vector<std::string>{"/during-start"});

  // Refused links change nothing; a good one after them still arrives.
  for (const char* refused : {"ai.veltrane.app://open?path=%2F%09%2Fevil.example", "ai.veltrane.app://open?path=%2F%2Fevil.example",
                              "ai.veltrane.app://open?path=inbox", "ai.veltrane.app://auth/callback?code=x"})
    gioOpen(refused);
  EXPECT_EQ(gioOpen("ai.veltrane.app://open?path=%2Finbox&path=%2Fsecond"), 0);
  deadline = std::chrono::steady_clock::now() + 30s;
  while (seenDeepLinks().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seenDeepLinks(), (std::vector<std::string>{"/during-start", "/inbox"}));

  // Every instance the links started handed its link over and ended; none
  // is left to take the application's place.
  deadline = std::chrono::steady_clock::now() + 30s;
  while (!otherInstances(pid).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(otherInstances(pid).empty());
  EXPECT_EQ(seenDeepLinks(), (std::vector<std::string>{"/during-start", "/inbox"}));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "still running";
  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  deadline = std::chrono::steady_clock::now() + 10s;
  while (busNameHasOwner("ai.veltrane.app") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(busNameHasOwner("ai.veltrane.app"));
  unsetenv("VELTRANE_TEST_SITE_ADDRESS");
}

}  // namespace
}  // namespace veltrane
