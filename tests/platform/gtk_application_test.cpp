#include <gtest/gtest.h>
#include <signal.h>

#include <glib.h>

#include "platform/linux/gtk_application.h"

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
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"willFinish", "didFinish",
                                                      "open ai.veltrane.app://open?path=/inbox", "willTerminate"}));
  EXPECT_FALSE(app.hasVisibleWindows());
}

}  // namespace
}  // namespace veltrane
