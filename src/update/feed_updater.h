#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/serial_queue.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "runtime/weak_factory.h"
#include "update/appcast.h"

typedef struct _GCancellable GCancellable;

namespace veltrane {

// Finds, fetches and installs updates of an application folder: reads the
// update feed, downloads the newest newer archive into the cache folder,
// checks its length and signature before anything is unpacked, unpacks it
// beside the folder, and when told to install swaps the two folders in one
// step and relaunches through the helper. It shows nothing: what it finds
// goes to its driver, on the main loop.
class FeedUpdater {
 public:
  struct Settings {
    std::string feedURL;
    std::vector<unsigned char> publicKey;
    std::string currentVersion;
    std::filesystem::path appFolder;
    std::filesystem::path cacheFolder;
    // How long the unpacked program may take to answer its self-check.
    std::chrono::milliseconds runCheckLimit{10000};
    double feedTimeoutSeconds = 60;
  };

  class Driver {
   public:
    virtual ~Driver() = default;
    virtual void updateNotFound() = 0;
    virtual void updaterError(const std::string& message) = 0;
    // A newer copy is unpacked and checked; `install` swaps it in and relaunches.
    virtual void readyToInstall(std::function<void()> install) = 0;
  };

  // `relaunch` starts the installed copy once this process has gone (the
  // relaunch helper); `quit` ends this process through its normal end.
  FeedUpdater(Settings settings, Driver& driver, std::function<bool(const std::filesystem::path&)> relaunch,
              std::function<void()> quit);
  ~FeedUpdater();
  FeedUpdater(const FeedUpdater&) = delete;
  FeedUpdater& operator=(const FeedUpdater&) = delete;

  // Removes what earlier updates left beside the folder.
  void start();
  bool canCheckForUpdates() const { return started_ && !sessionInProgress_; }
  bool sessionInProgress() const { return sessionInProgress_; }
  void checkForUpdates();

  const Settings& settings() const { return settings_; }

 private:
  struct Staged {
    std::string version;
    std::filesystem::path staging;  // the folder unpacked into
    std::filesystem::path copy;     // staging / "Veltrane"
  };
  Task<void> check();
  void install(std::shared_ptr<Staged> staged);
  Task<void> installing(std::shared_ptr<Staged> staged);

  Settings settings_;
  Driver& driver_;
  std::function<bool(const std::filesystem::path&)> relaunch_;
  std::function<void()> quit_;
  bool started_ = false;
  bool sessionInProgress_ = false;
  std::shared_ptr<Staged> staged_;
  // Shared with the queue's jobs, which may outlive the updater.
  std::shared_ptr<GCancellable> cancel_;
  SerialLane queue_{"ai.veltrane.updates"};
  TaskScope tasks_;
  // Last, so it goes first.
  WeakFactory<FeedUpdater> weak_{this};
};

}  // namespace veltrane
