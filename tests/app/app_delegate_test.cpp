/*
 * Tests AppDelegate's launch sequence and event forwarding, and the command-line helpers.
 * RecordingServices logs each AppServices call by name. The launch tests check the exact order of
 * calls and that steps after the main window wait for afterMainWindowShown. They also check that a
 * quit before then starts none of those steps, and that a move that takes over stops after
 * moveToApplications. The argument tests check what counts as an option, what is answered on the
 * terminal and which arguments reach the application.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/command_line.h"
#include "base/launch_arguments.h"
#include "runtime/awaitables.h"
#include "support/main_loop_helpers.h"

namespace veltrane {
namespace {

// Records each call of the launch sequence by name.
class RecordingServices final : public AppServices {
 public:
  std::vector<std::string> calls;
  // What moveToApplications returns; when true, the launch is expected to stop after that step.
  bool moveTakesOver = false;

  void takeAgentsFolder() override { calls.push_back("agentsFolder"); }
  void makeNotificationsCentreDelegate() override { calls.push_back("notificationsDelegate"); }
  void installMessageSound() override { calls.push_back("installSound"); }
  void registerURLHandler() override { calls.push_back("urlHandler"); }
  bool moveToApplications() override {
    calls.push_back("moveToApplications");
    return moveTakesOver;
  }
  void startUpdater() override { calls.push_back("updater"); }
  void installMouseReleaseGuard() override { calls.push_back("mouseGuard"); }
  void installMainMenu() override { calls.push_back("mainMenu"); }
  void launchMainWindow() override { calls.push_back("mainWindow"); }
  void makePushRegistrationAndNotifications() override { calls.push_back("push"); }
  void requestNotificationPermissionAtLaunch() override { calls.push_back("permission"); }
  void beginPowerActivity() override { calls.push_back("power"); }
  // "agentsTaskMade" is logged when the task is made, and "agentsStarted" only when its body runs.
  // The expected orders place statusItem between the two.
  Task<void> startAgents() override {
    calls.push_back("agentsTaskMade");
    return run();
  }
  void installStatusItem() override { calls.push_back("statusItem"); }
  // Held until the test shows the window, when `holdUntilShown`.
  void afterMainWindowShown(std::function<void()> next) override {
    // Holding keeps the continuation so a test can run it later, as the window showing, or after a
    // quit.
    if (holdUntilShown)
      held = std::move(next);
    else
      next();
  }
  bool holdUntilShown = false;
  std::function<void()> held;
  void showMainWindow() override { calls.push_back("showMainWindow"); }
  void stopAgents() override { calls.push_back("stopAgents"); }
  void openURL(const std::string& url) override { calls.push_back("open " + url); }
  void storeDeviceToken(const std::string& hex) override { calls.push_back("token " + hex); }
  void ensurePushRegistration() override { calls.push_back("ensurePush"); }
  void remoteNotification(const nlohmann::json& info) override { calls.push_back("remote " + info.dump()); }

 private:
  Task<void> run() {
    calls.push_back("agentsStarted");
    co_return;
  }
};

TEST(AppDelegate, LaunchRunsInOrderAndTheAgentsStartAfterTheStatusItem) {
  RecordingServices services;
  AppDelegate delegate(services);
  delegate.willFinishLaunching();
  delegate.didFinishLaunching();
  // Waits up to 2s for the agents task's body to be the last call logged.
  testing::runUntil([&] { return services.calls.back() == "agentsStarted"; }, std::chrono::seconds(2));
  EXPECT_EQ(services.calls,
            (std::vector<std::string>{"agentsFolder", "notificationsDelegate", "installSound", "urlHandler",
                                      "moveToApplications",
                                      "updater", "mouseGuard", "mainMenu", "mainWindow", "push", "permission",
                                      "power", "agentsTaskMade", "statusItem", "agentsStarted"}));
}

// What follows the main window waits until it shows, in the same order; a
// quit before then starts none of it.
TEST(AppDelegate, TheLaunchGoesOnOnceTheMainWindowShows) {
  // Runs once with the window shown and once with a quit before it.
  for (bool quitFirst : {false, true}) {
    SCOPED_TRACE(quitFirst ? "quit before the window showed" : "window shown");
    RecordingServices services;
    services.holdUntilShown = true;
    AppDelegate delegate(services);
    delegate.willFinishLaunching();
    delegate.didFinishLaunching();
    testing::runFor(std::chrono::milliseconds(20));
    // After 20ms the launch has stopped at mainWindow, with its continuation held.
    ASSERT_EQ(services.calls.back(), "mainWindow");
    ASSERT_TRUE(services.held);
    if (quitFirst) delegate.willTerminate();
    services.calls.clear();
    // The log is cleared first so only calls made by the continuation are compared.
    services.held();
    if (quitFirst) {
      testing::runFor(std::chrono::milliseconds(20));
      EXPECT_TRUE(services.calls.empty());
      continue;
    }
    testing::runUntil([&] { return !services.calls.empty() && services.calls.back() == "agentsStarted"; },
                      std::chrono::seconds(2));
    EXPECT_EQ(services.calls, (std::vector<std::string>{"push", "permission", "power", "agentsTaskMade", "statusItem",
                                                        "agentsStarted"}));
  }
}

TEST(AppDelegate, AMoveThatTakesOverStopsTheLaunchAfterItsFirstStep) {
  RecordingServices services;
  services.moveTakesOver = true;
  AppDelegate delegate(services);
  delegate.willFinishLaunching();
  delegate.didFinishLaunching();
  testing::runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(services.calls,
            (std::vector<std::string>{"agentsFolder", "notificationsDelegate", "installSound", "urlHandler",
                                      "moveToApplications"}));
}

// Both reopen calls show the main window, and the token bytes 0x0A, 0xFF are logged as "0aff". A
// failed registration asks for ensurePush, and willTerminate stops the agents.
TEST(AppDelegate, ReopenTerminateURLsAndPush) {
  RecordingServices services;
  AppDelegate delegate(services);
  delegate.shouldHandleReopen(true);
  delegate.shouldHandleReopen(false);
  EXPECT_FALSE(delegate.shouldTerminateAfterLastWindowClosed());
  delegate.openURLs({"ai.veltrane.app://open?path=/a", "ai.veltrane.app://open?path=/b"});
  const std::uint8_t token[] = {0x0A, 0xFF};
  delegate.didRegisterForRemoteNotifications(token);
  delegate.didFailToRegisterForRemoteNotifications();
  delegate.didReceiveRemoteNotification({{"veltraneCallId", "c1"}});
  delegate.willTerminate();
  // A second start brings the window up whether one shows or not (it may be
  // minimized or behind others).
  EXPECT_EQ(services.calls, (std::vector<std::string>{"showMainWindow", "showMainWindow", "open ai.veltrane.app://open?path=/a",
                                                      "open ai.veltrane.app://open?path=/b", "token 0aff", "ensurePush",
                                                      "remote {\"veltraneCallId\":\"c1\"}", "stopAgents"}));
  std::vector<std::uint8_t> longToken(32, 0x01);
  // Two hex digits per byte: 32 bytes give 64 characters.
  EXPECT_EQ(AppDelegate::deviceTokenText(longToken).size(), 64u);
}

// Only an argument after the program name and exactly equal to "--check-updater" selects the
// self-check.
TEST(LaunchArguments, OnlyAnExactArgumentSelectsTheSelfCheck) {
  struct Case {
    std::vector<std::string> args;
    bool checkUpdater;
  } cases[] = {
      {{"veltrane"}, false},
      {{"veltrane", "--check-updater"}, true},
      {{"veltrane", "x", "--check-updater"}, true},
      {{"veltrane", "--check-updater=x"}, false},
      {{"veltrane", "--check-updater2"}, false},
      {{"--check-updater"}, false},  // the program's own name is not an argument
  };
  for (const auto& c : cases) EXPECT_EQ(hasCheckUpdaterArgument(c.args), c.checkUpdater) << c.args.back();
  EXPECT_TRUE(hasLoginItemArgument({"veltrane", "--login-item"}));
  // Keeps the program name and the link, and drops both "--login-item" and "--check-updater=x".
  EXPECT_EQ(applicationArguments({"veltrane", "--login-item", "ai.veltrane.app://open?path=/x", "--check-updater=x"}),
            (std::vector<std::string>{"veltrane", "ai.veltrane.app://open?path=/x"}));
}

// After "--" nothing is an option: no usage error, none of our options, no
// help or version answered on the terminal, and every argument goes to the
// application as a link (one that starts with "-" in the form the
// application object does not take for an option).
TEST(LaunchArguments, AfterTheSeparatorEveryArgumentIsALink) {
  // Classifies the terminal answer: none for nullopt, usage when it starts with "Usage: ",
  // otherwise version.
  enum Answer { none, usage, version };
  struct Case {
    std::vector<std::string> args;
    bool usageError;
    bool loginItem;
    bool checkUpdater;
    std::vector<std::string> forTheApplication;
    Answer answer = none;
  } cases[] = {
      {{"veltrane", "--", "-x"}, false, false, false, {"veltrane", "./-x"}},
      {{"veltrane", "-x"}, true, false, false, {"veltrane"}},
      {{"veltrane", "--login-item", "--", "--login-item", "ai.veltrane.app://open?path=/x"},
       false, true, false, {"veltrane", "./--login-item", "ai.veltrane.app://open?path=/x"}},
      {{"veltrane", "--", "--check-updater"}, false, false, false, {"veltrane", "./--check-updater"}},
      {{"veltrane", "--", "--"}, false, false, false, {"veltrane", "./--"}},
      {{"veltrane", "--"}, false, false, false, {"veltrane"}},
      {{"veltrane", "--", "--version"}, false, false, false, {"veltrane", "./--version"}},
      {{"veltrane", "--", "--help"}, false, false, false, {"veltrane", "./--help"}},
      {{"veltrane", "--", "ai.veltrane.app://open", "-h"}, false, false, false,
       {"veltrane", "ai.veltrane.app://open", "./-h"}},
      {{"veltrane", "--version", "--", "--help"}, false, false, false, {"veltrane", "./--help"}, version},
      {{"veltrane", "-h", "--", "--version"}, false, false, false, {"veltrane", "./--version"}, usage},
  };
  for (const auto& c : cases) {
    std::string line;
    // Joins the arguments into one line so each case's trace shows them.
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto answer = terminalAnswer(c.args, AppIdentity::fromBuild());
    EXPECT_EQ(!answer ? none : answer->starts_with("Usage: ") ? usage : version, c.answer) << answer.value_or("");
    EXPECT_EQ(usageError(c.args).has_value(), c.usageError);
    EXPECT_EQ(hasLoginItemArgument(c.args), c.loginItem);
    EXPECT_EQ(hasCheckUpdaterArgument(c.args), c.checkUpdater);
    EXPECT_EQ(applicationArguments(c.args), c.forTheApplication);
  }
}

}  // namespace
}  // namespace veltrane
