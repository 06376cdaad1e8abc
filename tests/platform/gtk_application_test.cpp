/*
 * Tests drive GtkPlatformApplication's run through delegates that record or act on each callback.
 * The first checks the order of delegate calls from launch, through the address given as an
 * argument, to termination, which a SIGTERM raised from a timer brings about. The second installs
 * a main menu and terminates from didFinishLaunching. A Criticals object meanwhile captures
 * critical log messages from the toolkit's domains, and it outlives the application's scope, so
 * criticals logged during teardown are caught too.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <glib.h>

#include "platform/linux/gtk_application.h"
#include "platform/main_menu.h"

namespace veltrane {
namespace {

class Recorder final : public platform::ApplicationDelegate {
 public:
  std::vector<std::string> calls;
  void willFinishLaunching() override { calls.push_back("willFinish"); }
  void didFinishLaunching() override {
    calls.push_back("didFinish");
    // Once launched and idle with no window, a SIGTERM ends the run.
    g_timeout_add(50, [](gpointer) -> gboolean {
      raise(SIGTERM);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  void shouldHandleReopen(bool) override { calls.push_back("reopen"); }
  // With false here, closing the last window does not end the run; the signal ends it.
  bool shouldTerminateAfterLastWindowClosed() override { return false; }
  void willTerminate() override { calls.push_back("willTerminate"); }
  void openURLs(const std::vector<std::string>& urls) override {
    for (const auto& u : urls) calls.push_back("open " + u);
  }
};

TEST(GtkPlatformApplication, LaunchesOpensAddressesAndTerminatesOnSigterm) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs the suite under Xvfb)";
  platform::linux_gtk::GtkPlatformApplication::Options options;
  options.applicationId = "ai.veltrane.app.test";
  options.unique = false;
  options.arguments = {"veltrane", "ai.veltrane.app://open?path=/inbox"};
  platform::linux_gtk::GtkPlatformApplication app(options);
  Recorder recorder;
  EXPECT_EQ(app.run(recorder), 0);
  // The address from the arguments reaches openURLs after didFinishLaunching, and each address is
  // recorded with an "open " prefix.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"willFinish", "didFinish",
                                                      "open ai.veltrane.app://open?path=/inbox", "willTerminate"}));
  EXPECT_FALSE(app.hasVisibleWindows());
}

// Criticals that the toolkit and GIO log while it lives.
class Criticals {
 public:
  Criticals() {
    // Each handler id is pushed in kDomains order, and the destructor relies on that order to pair
    // ids[i] with kDomains[i] when removing the handlers.
    for (const char* domain : kDomains)
      ids_.push_back(g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                                       &Criticals::record, this));
  }
  ~Criticals() {
    for (size_t i = 0; i < ids_.size(); ++i) g_log_remove_handler(kDomains[i], ids_[i]);
  }
  std::vector<std::string> messages;

 private:
  static constexpr const char* kDomains[] = {"Gtk", "GLib-GIO", "GLib", "GLib-GObject"};
  static void record(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer data) {
    // data is the Criticals passed at registration; each message is stored as "domain: message".
    static_cast<Criticals*>(data)->messages.push_back(std::string(domain) + ": " + message);
  }
  std::vector<guint> ids_;
};

class NoMenuActions final : public platform::MenuHandler {
 public:
  void perform(const std::string&, const std::optional<std::string>&) override {}
  bool isChecked(const std::string&) override { return false; }
  void setChecksChanged(std::function<void()>) override {}
};

// A run that installed the main menu, as the program's launch does, quits
// and is torn down without a critical.
TEST(GtkPlatformApplication, AQuitAfterAMenuWasInstalledLogsNoCritical) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs the suite under Xvfb)";
  Criticals criticals;
  NoMenuActions actions;
  {
    // The application lives only inside this block, so it is destroyed before the check below
    // while criticals is still recording.
    platform::linux_gtk::GtkPlatformApplication::Options options;
    options.applicationId = "ai.veltrane.app.menutest";
    options.unique = false;
    options.arguments = {"veltrane"};
    platform::linux_gtk::GtkPlatformApplication app(options);
    class WithMenu final : public platform::ApplicationDelegate {
     public:
      WithMenu(platform::linux_gtk::GtkPlatformApplication& app, platform::MenuHandler& actions)
          : app_(app), actions_(actions) {}
      void willFinishLaunching() override {}
      void didFinishLaunching() override {
        platform::MenuItem close;
        close.title = "Close";
        close.action = "close";
        close.accelerators = {"<Control>w"};
        app_.installMainMenu({{"File", {close}}}, actions_);
        // Terminating right after the install makes the quit and teardown happen with the menu in
        // place.
        app_.terminate();
      }
      void shouldHandleReopen(bool) override {}
      bool shouldTerminateAfterLastWindowClosed() override { return false; }
      void willTerminate() override {}
      void openURLs(const std::vector<std::string>&) override {}

     private:
      platform::linux_gtk::GtkPlatformApplication& app_;
      platform::MenuHandler& actions_;
    } delegate(app, actions);
    EXPECT_EQ(app.run(delegate), 0);
  }
  // GoogleTest builds the streamed text only when the expectation fails, so front() is read only
  // when there is at least one message.
  EXPECT_TRUE(criticals.messages.empty()) << criticals.messages.front();
}

}  // namespace
}  // namespace veltrane
