// A stand-in for the application in an application folder, for the install
// tests: it runs the real updater against the feed in VELTRANE_PROBE_FEED as
// a person's check ("Check for Updates…"), so a newer copy installs at once
// and is relaunched by the helper; up to date, it ends. Each start appends
// its folder's build number to VELTRANE_PROBE_LOG. With "--check-updater" it
// only prints its build number.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/app_helpers.h"
#include "runtime/main_loop.h"
#include "update/app_folder.h"
#include "update/app_updater.h"
#include "update/update_archive.h"
#include "update/update_public_key.h"

namespace {

class MemoryDefaults final : public veltrane::platform::Defaults {
 public:
  std::optional<std::string> string(const std::string& key) const override {
    auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : std::optional(it->second);
  }
  void setString(const std::string& key, const std::string& value) override { values_[key] = value; }
  std::optional<bool> boolean(const std::string& key) const override {
    auto v = string(key);
    return v ? std::optional(*v == "true") : std::nullopt;
  }
  void setBool(const std::string& key, bool value) override { values_[key] = value ? "true" : "false"; }
  void remove(const std::string& key) override { values_.erase(key); }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrane;
  auto folder = appFolderOf(runningExecutable());
  auto info = folder ? readAppFolderInfo(*folder) : std::nullopt;
  std::string version = info ? info->version : "none";
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--check-updater") == 0) {
      std::printf("probe %s\n", version.c_str());
      return 0;
    }
  if (const char* log = std::getenv("VELTRANE_PROBE_LOG")) {
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::string line = version + "\n";
    if (fd >= 0 && write(fd, line.data(), line.size()) < 0) return 3;
    close(fd);
  }
  const char* feed = std::getenv("VELTRANE_PROBE_FEED");
  if (!feed || !folder) return 0;
  adoptMainThread();
  AppIdentity identity = AppIdentity::fromBuild();
  identity.buildNumber = version;

  GMainLoop* loop = g_main_loop_new(nullptr, false);
  MemoryDefaults defaults;
  AppUpdaterEnvironment env;
  env.defaults = &defaults;
  env.moment.idleSeconds = [](std::function<void(double)> done) { done(1e9); };
  env.showAlert = [loop](const std::string&, const std::string&) { g_main_loop_quit(loop); };
  env.quit = [loop] { g_main_loop_quit(loop); };
  env.timing.firstCheckDelay = std::chrono::hours(1);
  AppUpdater updater(identity);
  updater.configure(env);
  FeedUpdater::Settings settings;
  settings.feedURL = feed;
  settings.publicKey = *decodeUpdateKey(buildUpdatePublicKey());
  settings.currentVersion = version;
  settings.appFolder = *folder;
  settings.cacheFolder = std::filesystem::path(std::getenv("VELTRANE_PROBE_CACHE") ? std::getenv("VELTRANE_PROBE_CACHE")
                                                                                   : "/tmp") /
                         ("veltrane-probe-" + std::to_string(getpid()));
  updater.start(settings);
  updater.checkNow();
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
