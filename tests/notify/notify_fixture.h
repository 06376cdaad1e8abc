#pragma once

// The pieces the notification tests share: a registered application on the
// private session bus, the notification service double, the main window on
// doubles of the window and view, and recording doubles of the sound player.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>

#include "../site/site_fakes.h"
#include "base/app_helpers.h"
#include "notification_service_double.h"
#include "platform/linux/gio_notification_center.h"
#include "platform/linux/key_file_defaults.h"
#include "site/main_window_controller.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace veltrane::testing {

class RecordingSoundPlayer final : public platform::SoundPlayer {
 public:
  struct Log {
    std::vector<std::string> events;
  };
  struct RecordingSound final : platform::Sound {
    std::shared_ptr<Log> log;
    std::string name;
    void play() override { log->events.push_back("play " + name); }
    void stop() override { log->events.push_back("stop " + name); }
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  bool missing = false;
  std::unique_ptr<platform::Sound> open(const std::string& path, bool looping) override {
    log->events.push_back(std::string(looping ? "open looping " : "open ") + std::filesystem::path(path).filename().string());
    if (missing) return nullptr;
    auto sound = std::make_unique<RecordingSound>();
    sound->log = log;
    sound->name = std::filesystem::path(path).filename().string();
    return sound;
  }
  std::vector<std::string>& events() { return log->events; }
};

// The registered application, the default one: made once for the process
// and never taken down, like the private bus. GIO's notification backend
// outlives an application that goes (each notification it keeps holds it),
// and when the notification service then leaves the bus, the backend drops
// its own last reference while it frees its list and frees the list a
// second time. An application that stays holds the backend's last
// reference, so a test's service double may come and go.
class RegisteredApplication {
 public:
  RegisteredApplication() {
    static GApplication* shared = [] {
      GApplication* app = g_application_new("ai.veltrane.NotifyTests", G_APPLICATION_NON_UNIQUE);
      g_application_register(app, nullptr, nullptr);
      g_application_set_default(app);
      return app;
    }();
    app_ = shared;
  }
  GApplication* get() const { return app_; }

 private:
  GApplication* app_;
};

// The main window on doubles, with site services of its own.
struct MainOnDoubles {
  FakeWindowFactory factory;
  RecordingDesktop desktop;
  SiteServices site;
  std::unique_ptr<MainWindowController> main;

  explicit MainOnDoubles(BridgeTargets targets = {}, platform::Defaults* defaults = nullptr)
      : site({.windows = &factory, .desktop = &desktop, .defaults = defaults, .targets = std::move(targets), .siteURL = testing::standInSiteURL()}) {
    main = std::make_unique<MainWindowController>(site);
  }
  // The bridge's targets and defaults from now on.
  void use(BridgeTargets targets, platform::Defaults* defaults) {
    site.setTargets(std::move(targets));
    site.setDefaults(defaults);
  }
  // The main window as its owner hands it out.
  MainPageAccess access() {
    return [this]() -> MainPage& { return *main; };
  }
  ExistingMainPage existing() {
    return [this]() -> MainPage* { return main.get(); };
  }
  FakeWebWindow& window() { return *factory.made.front(); }
  FakeWebView& view() { return window().view; }
  // The page finished loading the site: ready.
  void pageLoaded() {
    view().currentURL = testing::standIn().url() + "/";
    main->didFinish();
  }
  // Messages delivered to the page, as the JSON they carried.
  std::vector<nlohmann::json> delivered() {
    std::vector<nlohmann::json> out;
    for (const auto& script : view().evaluated) {
      auto start = script.find("deliver(");
      auto end = script.rfind("); undefined");
      if (start == std::string::npos || end == std::string::npos) continue;
      out.push_back(nlohmann::json::parse(script.substr(start + 8, end - start - 8)));
    }
    return out;
  }
};

}  // namespace veltrane::testing
