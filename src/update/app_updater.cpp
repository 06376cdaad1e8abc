/*
 * Runs the self-update cycle on the main thread. The constructor works out whether this copy may
 * update itself; start() creates the FeedUpdater and schedules a first check and repeating
 * background checks, and the FeedUpdater answers through the Driver methods. A ready copy's
 * install callback is kept while a repeating timer calls lookForMoment, which gets idle time,
 * tests isQuietMoment and asks every page about unsaved work before installNow runs it.
 * personAsked_ ties a manual check to its alert and to installing at once.
 */
#include "update/app_updater.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/app_helpers.h"
#include "platform/script_result.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/xdg_folders.h"
#include "update/app_folder.h"
#include "update/relaunch_helper.h"
#include "update/update_archive.h"
#include "update/update_public_key.h"

namespace veltrane {
namespace {

// An unset source reads as false instead of being called.
bool holds(const std::function<bool()>& test) { return test && test(); }

std::filesystem::path cacheFolder() {
  return xdgBaseFolder(XdgBase::Cache) / "Veltrane" / "updates";
}

}  // namespace

// The checks look at the disk (the program, its folder, whether that can be
// written): made here, before the application's loop runs, not at start.
AppUpdater::AppUpdater(AppIdentity identity)
    : identity_(std::move(identity)), settings_(buildSettings(&settingsProblem_)) {}

// Invalidated before any member is torn down, so idle and page answers still queued find the
// object gone and do nothing.
AppUpdater::~AppUpdater() { weak_.invalidate(); }

void AppUpdater::configure(AppUpdaterEnvironment environment) { env_ = std::move(environment); }

const std::vector<std::string>& AppUpdater::frameworkDefaultsKeys() {
  static const std::vector<std::string> keys = {
      "SUEnableAutomaticChecks",  "SUAutomaticallyUpdate",
      "SUAllowsAutomaticUpdates", "SUScheduledCheckInterval",
      "SUScheduledImpatientCheckInterval", "SUFeedURL",
      "SUSkippedVersion",         "SUSkippedMajorVersion",
      "SUSkippedMajorSubreleaseVersion",   "SUUpdateGroupIdentifier",
      "SURequireSignedFeed",      "SUSignedFeedFailureExpirationInterval"};
  return keys;
}

// The first failing check gives the message, so a build tree reports its folder even when it also
// lacks a key; empty when every check passes.
std::string AppUpdater::startProblem(const std::string& feedAddress, const std::string& publicKey,
                                     const std::optional<std::string>& buildNumber,
                                     const std::filesystem::path& executable) {
  std::error_code ec;
  if (executable.empty() || !std::filesystem::is_regular_file(executable, ec))
    return "The application file could not be found.";
  auto folder = appFolderOf(executable);
  if (!folder)
    return "This copy of Veltrane does not update itself: it is not the one installed from the download on the "
           "Veltrane website (a build run from its build folder, say). Install that download to get updates, or get "
           "new versions where this copy came from.";
  if (isSystemPackagePath(*folder)) return "Veltrane was installed by the system's package manager, which updates it.";
  auto feed = Url::parse(feedAddress);
  if (!feed || !feed->host || (feed->scheme != "https" && feed->scheme != "http"))
    return "The update feed address is not usable.";
  if (publicKey.empty()) return "This build has no update key.";
  if (!decodeUpdateKey(publicKey)) return "This build's update key is not an Ed25519 public key.";
  // Only digits pass: "1234" does, "" and "12a" do not.
  if (!buildNumber || buildNumber->empty() || buildNumber->find_first_not_of("0123456789") != std::string::npos)
    return "This build has no build number.";
  // The write test is on the folder above the application folder, not on the folder itself.
  if (access(folder->parent_path().c_str(), W_OK) != 0)
    return "The folder that holds the application cannot be written to.";
  return {};
}

// The dereferences below are reached only after startProblem came back empty, having checked the
// key, the build number and the folder; the problem text is written even when empty.
std::optional<FeedUpdater::Settings> AppUpdater::buildSettings(std::string* problem) const {
  const auto& executable = runningExecutable();
  std::string feed = identity_.siteOrigin() + "/appcast.xml";
  std::string key = buildUpdatePublicKey();
  auto buildNumber = identity_.buildNumber;
  std::string why = startProblem(feed, key, buildNumber, executable);
  if (problem) *problem = why;
  if (!why.empty()) return std::nullopt;
  FeedUpdater::Settings settings;
  settings.feedURL = feed;
  settings.publicKey = *decodeUpdateKey(key);
  settings.currentVersion = *buildNumber;
  settings.appFolder = *appFolderOf(executable);
  settings.cacheFolder = cacheFolder();
  return settings;
}

bool AppUpdater::selfCheck() {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::string problem;
  buildSettings(&problem);
  if (problem.empty()) {
    std::fputs("The updater starts.\n", stdout);
  } else {
    std::fprintf(stdout, "The updater does not start: %s\n", problem.c_str());
  }
  std::fflush(stdout);
  return problem.empty();
}

void AppUpdater::start() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (updater_) return;
  // Cleared even when the updater will not start.
  removeFrameworkDefaults();
  if (!settings_) {
    // Kept so checkNow can tell the person why.
    startProblem_ = settingsProblem_;
    // A build tree or a system package not updating itself is expected:
    // one line for whoever reads the log, not a failure.
    log::info("Self-updating is off. " + settingsProblem_);
    return;
  }
  start(*settings_);
}

void AppUpdater::start(FeedUpdater::Settings settings) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (updater_) return;
  // Falls back to relaunchAfterExit; the quit wrapper tolerates an unset quit.
  auto relaunch = env_.relaunch ? env_.relaunch : relaunchAfterExit;
  auto quit = env_.quit;
  updater_ = std::make_unique<FeedUpdater>(std::move(settings), *this, relaunch, [quit] {
    if (quit) quit();
  });
  updater_->start();
  // Starts the not-in-front span here when the application is not active at launch.
  noteFront();
  firstCheck(env_.timing.firstCheckTries);
  checkTimer_.start(env_.timing.checkInterval, true, [this] { backgroundCheck(); });
}

// While the updater cannot check yet, tries again firstCheckDelay later, and at zero tries left
// checks anyway: with 10 tries of 3000 ms the first check comes 3 to 33 seconds after start.
void AppUpdater::firstCheck(int triesLeft) {
  firstCheckTimer_.start(env_.timing.firstCheckDelay, false, [this, triesLeft] {
    if (!updater_) return;
    if (updater_->canCheckForUpdates() || triesLeft == 0) {
      backgroundCheck();
    } else {
      firstCheck(triesLeft - 1);
    }
  });
}

void AppUpdater::removeFrameworkDefaults() {
  if (!env_.defaults) return;
  for (const auto& key : frameworkDefaultsKeys()) env_.defaults->remove(key);
}

void AppUpdater::backgroundCheck() {
  // No check while an install waits or a session runs.
  if (!updater_ || install_ || updater_->sessionInProgress()) return;
  // The stored keys are wiped and set again to these three fixed values before each check.
  removeFrameworkDefaults();
  if (env_.defaults) {
    env_.defaults->setBool("SUEnableAutomaticChecks", true);
    env_.defaults->setBool("SUAutomaticallyUpdate", true);
    env_.defaults->setString("SUScheduledCheckInterval", "3600");
  }
  updater_->checkForUpdates();
}

void AppUpdater::checkNow() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!updater_) {
    if (env_.showAlert)
      env_.showAlert("Veltrane cannot check for updates",
                     startProblem_.empty() ? "Its updater has not started." : startProblem_);
    return;
  }
  // The next not-found or error answer then shows an alert, and a ready install runs at once
  // instead of waiting for a quiet moment.
  personAsked_ = true;
  if (install_) {
    installNow();
    return;
  }
  updater_->checkForUpdates();
}

void AppUpdater::updateNotFound() {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Background checks stay silent; the flag is cleared so one request gives one alert.
  if (!personAsked_) return;
  personAsked_ = false;
  if (env_.showAlert) env_.showAlert("Veltrane is up to date", "You have version " + identity_.version() + ".");
}

void AppUpdater::updaterError(const std::string& message) {
  VELTRANE_ASSERT_MAIN_THREAD();
  log::error("Veltrane could not update: " + message);
  if (!personAsked_) return;
  personAsked_ = false;
  if (env_.showAlert) env_.showAlert("Veltrane could not check for updates", "It will try again by itself.");
}

void AppUpdater::readyToInstall(std::function<void()> install) { prepareInstall(std::move(install)); }

void AppUpdater::noteFront() {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Set only when first seen out of front, so the span counts from when the application left it.
  if (holds(env_.moment.applicationIsActive)) {
    notInFrontSince_.reset();
  } else if (!notInFrontSince_) {
    notInFrontSince_ = Clock::now();
  }
}

void AppUpdater::prepareInstall(std::function<void()> install) {
  VELTRANE_ASSERT_MAIN_THREAD();
  install_ = std::move(install);
  readySince_ = Clock::now();
  if (personAsked_) {
    installNow();
    return;
  }
  // Also looks at once, so an already quiet moment installs without waiting a full interval.
  momentTimer_.start(env_.timing.momentInterval, true, [this] { lookForMoment(); });
  lookForMoment();
}

void AppUpdater::lookForMoment() {
  VELTRANE_ASSERT_MAIN_THREAD();
  // looking_ keeps a second look from starting while an idle or page answer is pending; each path
  // of decide clears it while the object lives.
  if (!install_ || !readySince_ || looking_) return;
  noteFront();
  // Example: an install ready for 25 hours against a one-day limit is overdue and needs only
  // overdueIdleSeconds of idle.
  bool overdue = Clock::now() - *readySince_ > env_.timing.overdueAfter;
  looking_ = true;
  auto alive = weak_.weak();
  auto decide = [this, alive, overdue](double idle) {
    if (!alive) return;
    if (!install_ || !isQuietMoment(overdue, idle)) {
      looking_ = false;
      return;
    }
    // Overdue or not, a page that holds unsaved work still holds the install.
    auto views = env_.moment.siteWebViews ? env_.moment.siteWebViews() : std::vector<platform::WebView*>{};
    askPagesBeforeUnload(views, env_.timing.pageQuestionLimit, [this, alive](bool blocks) {
      if (!alive) return;
      looking_ = false;
      if (!blocks && install_) installNow();
    });
  };
  if (env_.moment.idleSeconds) {
    env_.moment.idleSeconds(decide);
  } else {
    // Without an idle source the idle time is 0, so only checks that need no idle time can pass.
    decide(0);
  }
}

// Capture, a ringing call, a running turn or a pressed button always block; an overdue install
// then needs only the short idle; otherwise a download or another visible site window blocks, a
// hidden main window or one out of front for setAsideAfter allows, and else quietIdleSeconds of
// idle is needed. Example: main window visible and in front, 200 s idle, not overdue: false.
bool AppUpdater::isQuietMoment(bool overdue, double idleSeconds) const {
  VELTRANE_ASSERT_MAIN_THREAD();
  const auto& m = env_.moment;
  if (holds(m.capturing)) return false;
  if (holds(m.callRinging)) return false;
  if (holds(m.turnRunning)) return false;
  if (holds(m.mouseButtonPressed)) return false;
  if (overdue) return idleSeconds >= env_.timing.overdueIdleSeconds;
  if (holds(m.downloadOpen) || holds(m.otherSiteWindowVisible)) return false;
  if (!holds(m.mainWindowVisible)) return true;
  if (notInFrontSince_ && Clock::now() - *notInFrontSince_ >= env_.timing.setAsideAfter) return true;
  return idleSeconds >= env_.timing.quietIdleSeconds;
}

void AppUpdater::askPagesBeforeUnload(const std::vector<platform::WebView*>& views, std::chrono::milliseconds limit,
                                      std::function<void(bool blocks)> done) {
  // Answered on the main loop even with no views, so done never runs inside this call.
  if (views.empty()) {
    postToMain([done = std::move(done)] { done(false); });
    return;
  }
  struct Asking {
    size_t left = 0;
    bool answered = false;
    bool blocks = false;
    std::unique_ptr<Timer> deadline = std::make_unique<Timer>();
    std::function<void(bool)> done;
  };
  auto asking = std::make_shared<Asking>();
  asking->left = views.size();
  asking->done = std::move(done);
  // Runs once, whether the last page answers or the deadline fires first; later answers see
  // answered and stop.
  auto finish = [](const std::shared_ptr<Asking>& a) {
    if (a->answered) return;
    a->answered = true;
    // Dropping the timer also drops the reference its handler holds.
    a->deadline.reset();
    postToMain([done = std::move(a->done), blocks = a->blocks] { done(blocks); });
  };
  asking->deadline->start(limit, false, [asking, finish] { finish(asking); });
  static const std::string script =
      "return (() => { const asking = new Event('beforeunload', { cancelable: true }); "
      "window.dispatchEvent(asking); return asking.defaultPrevented; })();";
  // Each page gets a cancelable beforeunload event; a handler that prevents it makes the script
  // return true.
  for (auto* view : views) {
    view->callAsyncFunction(script, nlohmann::json::object(), "", [asking, finish](platform::ScriptResult result) {
      if (asking->answered) return;
      // A failed call or a non-boolean answer counts as not blocking.
      if (result.ok && result.value.is_boolean() && result.value.get<bool>()) asking->blocks = true;
      if (--asking->left == 0) finish(asking);
    });
  }
}

void AppUpdater::installNow() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!install_) return;
  // install_ is emptied first, so backgroundCheck and a second installNow see nothing pending.
  auto install = std::exchange(install_, nullptr);
  momentTimer_.stop();
  readySince_.reset();
  // Saved just before the install so the relaunched copy can restore the main window; skipped
  // without defaults or a windowState source.
  if (env_.defaults && env_.windowState) RelaunchState::save(*env_.defaults, env_.windowState());
  install();
}

}  // namespace veltrane
