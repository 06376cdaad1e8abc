#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_helpers.h"
#include "platform/defaults.h"
#include "platform/web_view.h"
#include "runtime/timer.h"
#include "runtime/weak_factory.h"
#include "update/feed_updater.h"
#include "update/relaunch_state.h"

namespace veltrane {

// The updater's clock; tests build it with short times.
struct AppUpdaterTiming {
  std::chrono::milliseconds firstCheckDelay{3000};
  int firstCheckTries = 10;
  std::chrono::milliseconds checkInterval{1800 * 1000};
  std::chrono::milliseconds momentInterval{30 * 1000};
  // An install waiting longer than this is overdue.
  std::chrono::milliseconds overdueAfter{86400 * 1000};
  double quietIdleSeconds = 300;
  double overdueIdleSeconds = 30;
  // The main window counts as set aside this long after the application left the front.
  std::chrono::milliseconds setAsideAfter{60 * 1000};
  std::chrono::milliseconds pageQuestionLimit{10000};
};

// What the install moment looks at, from the subsystems that know it; the
// composition root wires the real ones, tests force them.
struct InstallMomentSources {
  // The site windows' web views, in window order: asked before an install.
  std::function<std::vector<platform::WebView*>()> siteWebViews;
  // Some site web view captures the camera or the microphone.
  std::function<bool()> capturing;
  std::function<bool()> callRinging;
  std::function<bool()> turnRunning;
  std::function<bool()> mouseButtonPressed;
  // Seconds since the person's last input, answered on the main loop.
  std::function<void(std::function<void(double)>)> idleSeconds;
  std::function<bool()> downloadOpen;
  // A site window other than the main window is visible.
  std::function<bool()> otherSiteWindowVisible;
  std::function<bool()> mainWindowVisible;
  std::function<bool()> applicationIsActive;
};

struct AppUpdaterEnvironment {
  InstallMomentSources moment;
  platform::Defaults* defaults = nullptr;
  // A modal alert with only its default button.
  std::function<void(const std::string& message, const std::string& text)> showAlert;
  // The main window's state now, saved just before an install.
  std::function<RelaunchState()> windowState;
  // Ends this process through the application's normal end.
  std::function<void()> quit;
  // Starts the installed copy once this process has gone.
  std::function<bool(const std::filesystem::path&)> relaunch;
  AppUpdaterTiming timing;
};

// Keeps the application current from the site's update feed: checks in the
// background (and when the person asks), has a newer copy fetched and
// checked without asking, and installs it with a relaunch at a quiet moment,
// once no page holds unsaved work. Main thread only.
class AppUpdater final : public FeedUpdater::Driver {
 public:
  // The feed is the site's, the version the identity's.
  explicit AppUpdater(AppIdentity identity);
  ~AppUpdater() override;

  // The composition root, before `start`.
  void configure(AppUpdaterEnvironment environment);

  // For "--check-updater": one line on standard output, "The updater
  // starts." or "The updater does not start: " and why; true when it starts.
  bool selfCheck();
  // Why the updater cannot start, or empty when it can.
  static std::string startProblem(const std::string& feedAddress, const std::string& publicKey,
                                  const std::optional<std::string>& buildNumber,
                                  const std::filesystem::path& executable);
  // What this build updates from and to: the site's feed, the build's key
  // and number, the folder the program runs from.
  std::optional<FeedUpdater::Settings> buildSettings(std::string* problem) const;

  // The launch: starts the updater with the build's settings, or with `settings`.
  void start();
  void start(FeedUpdater::Settings settings);
  // "Check for Updates…"; an alert says why when the updater did not start.
  void checkNow();

  // The install moment.
  void prepareInstall(std::function<void()> install);
  void lookForMoment();
  bool isQuietMoment(bool overdue, double idleSeconds) const;
  // Asks every page whether it holds unsaved work: `done` gets whether some
  // page blocks, once, on the main loop, within `limit`.
  static void askPagesBeforeUnload(const std::vector<platform::WebView*>& views, std::chrono::milliseconds limit,
                                   std::function<void(bool blocks)> done);
  void installNow();

  // For tests.
  bool installPending() const { return static_cast<bool>(install_); }
  // Notes whether the application is in front: since when it has not been.
  void noteFront();
  FeedUpdater* updater() { return updater_.get(); }

  // The defaults keys of the update framework's own settings, removed at
  // every start and before every background check.
  static const std::vector<std::string>& frameworkDefaultsKeys();

  // FeedUpdater::Driver
  void updateNotFound() override;
  void updaterError(const std::string& message) override;
  void readyToInstall(std::function<void()> install) override;

 private:
  using Clock = std::chrono::steady_clock;
  void firstCheck(int triesLeft);
  void backgroundCheck();
  void removeFrameworkDefaults();

  AppIdentity identity_;
  // This build's settings, or why it has none, worked out when made.
  std::string settingsProblem_;
  std::optional<FeedUpdater::Settings> settings_;
  AppUpdaterEnvironment env_;
  std::unique_ptr<FeedUpdater> updater_;
  // Why the updater did not start, for the person who asks for a check.
  std::string startProblem_;
  std::function<void()> install_;
  std::optional<Clock::time_point> readySince_;
  std::optional<Clock::time_point> notInFrontSince_;
  bool personAsked_ = false;
  Timer checkTimer_;
  Timer momentTimer_;
  Timer firstCheckTimer_;
  bool looking_ = false;
  // Last, so it goes first.
  WeakFactory<AppUpdater> weak_{this};
};

}  // namespace veltrane
