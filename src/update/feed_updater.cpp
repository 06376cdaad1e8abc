/*
 * Runs one update session at a time. check() fetches and parses the feed on queue_ and compares
 * the newest item with the running version. If that item is newer, it downloads, verifies, unpacks
 * and self-checks the update into a staging folder beside the app folder, also on queue_, keeps it
 * in staged_ and offers it to the driver. The driver's callback leads to install() and
 * installing(), which swap the staged copy in on queue_, relaunch and quit. sessionInProgress_
 * keeps a check and an install from overlapping. weak_ handles let each coroutine see, after an
 * await, that the updater is gone.
 */
#include "update/feed_updater.h"

#include <gio/gio.h>
#include <unistd.h>

#include "runtime/awaitables.h"
#include "runtime/files.h"
#include "runtime/url.h"
#include "runtime/log.h"
#include "update/app_folder.h"
#include "update/update_archive.h"
#include "update/update_download.h"
#include "update/update_installer.h"

namespace veltrane {

FeedUpdater::FeedUpdater(Settings settings, Driver& driver, std::function<bool(const std::filesystem::path&)> relaunch,
                         std::function<void()> quit)
    : settings_(std::move(settings)), driver_(driver), relaunch_(std::move(relaunch)), quit_(std::move(quit)),
      cancel_(g_cancellable_new(), g_object_unref) {}

// Order matters: the weak handles are invalidated first, so a resuming coroutine touches no
// member. The tasks are cancelled next, then the shared cancellable, which stops a download
// running on the queue.
FeedUpdater::~FeedUpdater() {
  weak_.invalidate();
  tasks_.cancelAll();
  // A download under way stops; the queue's end then waits for its jobs,
  // for a bounded time.
  g_cancellable_cancel(cancel_.get());
}

void FeedUpdater::start() {
  started_ = true;
  // The lambda captures copies of the paths, because the job runs on the queue apart from this
  // object.
  queue_.async([folder = settings_.appFolder, cache = settings_.cacheFolder] {
    std::error_code ec;
    std::filesystem::remove_all(cache, ec);
    removeUpdateLeftovers(folder);
  });
}

void FeedUpdater::checkForUpdates() {
  // Ignored, with nothing reported, before start() or while a check or install runs.
  if (!started_ || sessionInProgress_) return;
  sessionInProgress_ = true;
  tasks_.spawn(check());
}

Task<void> FeedUpdater::check() {
  // Taken before the first await; it is tested after each await before any member is used.
  auto alive = weak_.weak();
  std::optional<std::string> failure;
  std::optional<AppcastItem> item;
  try {
    auto feedURL = Url::parse(settings_.feedURL);
    if (!feedURL || !feedURL->host) throw std::runtime_error("The update feed address is not usable.");
    // Fetched off the main loop with a cap on its length, and parsed there
    // too: a feed is small, and one that is not is refused, not read on.
    auto fetching = runOn(queue_, [url = settings_.feedURL, timeout = settings_.feedTimeoutSeconds,
                                   cancel = cancel_, site = *feedURL]() -> std::optional<AppcastItem> {
      auto body = fetchLimitedText(url, "update feed", kAppcastMaxBytes, timeout, cancel.get());
      if (!body) throw std::runtime_error(body.reason());
      // Gives nullopt when no item survives parsing; a parse failure throws and becomes the
      // failure message.
      return newestItem(parseAppcast(*body, site));
    });
    item = co_await fetching;
  } catch (const Cancelled&) {
    // Cancellation propagates instead of being reported to the driver as an updater error.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!alive) co_return;
  // For example, if the newest item is "1200" and the current version is "1200", the comparison
  // gives 0 and the driver hears updateNotFound.
  if (!failure && (!item || compareVersions(item->version, settings_.currentVersion) <= 0)) {
    sessionInProgress_ = false;
    driver_.updateNotFound();
    co_return;
  }
  if (!failure) {
    // Already unpacked by an earlier check: nothing to fetch again.
    if (!staged_ || staged_->version != item->version) {
      // Clearing staged_ at once means a readyToInstall callback for the old copy no longer
      // matches in install(). The old staging folder is removed inside the job.
      auto previous = std::exchange(staged_, nullptr);
      auto job = [settings = settings_, item = *item, previous,
                  cancel = cancel_]() -> Result<std::shared_ptr<Staged>> {
        std::error_code ec;
        if (previous) std::filesystem::remove_all(previous->staging, ec);
        if (!makeFolders(settings.cacheFolder, 0700)) return Failure{"The cache folder cannot be made."};
        auto archive = settings.cacheFolder / ("Veltrane-" + item.version + ".tar.xz");
        // Removes the downloaded archive after a failed verify, a missing staging folder, or
        // unpacking, whatever unpacking's outcome.
        auto cleanUp = [&] { std::filesystem::remove(archive, ec); };
        if (auto downloaded = downloadUpdate(item.url, archive, item.length, cancel.get()); !downloaded)
          return downloaded.failure();
        if (auto verified = verifyUpdateArchive(archive, item.length, item.edSignature, settings.publicKey);
            !verified) {
          cleanUp();
          return verified.failure();
        }
        auto staging = makeStagingFolder(settings.appFolder);
        if (!staging) {
          cleanUp();
          return Failure{"There is no room beside the application folder to unpack the update."};
        }
        auto staged = std::make_shared<Staged>(Staged{item.version, *staging, *staging / kAppFolderName});
        auto unpacked = unpackUpdateArchive(archive, *staging, kAppFolderName);
        cleanUp();
        // The self-check runs only on a successful unpack; otherwise the unpack failure is carried
        // through as the result.
        auto checked = unpacked ? checkStagedCopy(staged->copy, item.version, settings.runCheckLimit) : unpacked;
        if (!checked) {
          std::filesystem::remove_all(*staging, ec);
          return checked.failure();
        }
        return staged;
      };
      try {
        auto staging = runOn(queue_, std::move(job));
        auto made = co_await staging;
        if (made)
          staged_ = *made;
        else
          failure = made.reason();
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!alive) co_return;
    }
  }
  // The session ends before the driver is told, so the driver may start another check from within
  // its callback.
  sessionInProgress_ = false;
  if (failure) {
    driver_.updaterError(*failure);
    co_return;
  }
  auto weak = weak_.weak();
  auto staged = staged_;
  // The callback holds a weak handle and this staged copy. install() ignores it if the updater is
  // gone or a later check replaced staged_.
  driver_.readyToInstall([this, weak, staged] {
    if (weak) install(staged);
  });
}

void FeedUpdater::install(std::shared_ptr<Staged> staged) {
  // Also refuses while another session runs, so one callback invoked twice installs once.
  if (sessionInProgress_ || staged != staged_) return;
  sessionInProgress_ = true;
  tasks_.spawn(installing(std::move(staged)));
}

Task<void> FeedUpdater::installing(std::shared_ptr<Staged> staged) {
  auto alive = weak_.weak();
  auto folder = settings_.appFolder;
  auto swapping = runOn(queue_, [folder, staged] { return swapInStagedCopy(folder, staged->copy); });
  auto swapped = co_await swapping;
  if (!alive) co_return;
  sessionInProgress_ = false;
  // staged_ is cleared whether or not the swap succeeded. On failure its staging folder is removed
  // on the queue.
  staged_.reset();
  if (!swapped) {
    queue_.async([staging = staged->staging] {
      std::error_code ec;
      std::filesystem::remove_all(staging, ec);
    });
    driver_.updaterError(swapped.reason());
    co_return;
  }
  // The old copy stays in the staging folder until the new one has started
  // and clears it away.
  auto program = appFolderExecutable(folder);
  relaunch_(program);
  quit_();
}

}  // namespace veltrane
