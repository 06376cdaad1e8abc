// The agents window as a keyboard and a screen reader use it: a setting
// changed keeps every control and accessible object where it was.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <set>

#include "agents/ui/connect_window_controller.h"
#include "platform/linux/gtk_form_window.h"
#include "support/direct_site_requests.h"
#include "ui_fixture.h"
#include "support/accessibles.h"

namespace veltrane::testing {
namespace {

// Builds the model on a direct site client, with actions recorded by RecordingActions, and a
// controller whose window is made at its first show, its size kept in in-memory defaults.
class ConnectWindowAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display GTK cannot start, so the test is skipped instead of failing.
    if (!hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
    ASSERT_TRUE(platform::linux_gtk::initializeToolkit());
    AgentsModel::Dependencies deps;
    deps.site = std::make_shared<DirectSiteRequests>(http, DirectSiteRequests::On401::reply);
    deps.http = &http;
    deps.siteURL = standInSiteURL();
    deps.pageReady = [] { return true; };
    model = AgentsModel::make(std::move(deps));
    actions = std::make_unique<RecordingActions>(*model);
    controller = std::make_unique<ConnectWindowController>(*model, *actions, [this] {
      return std::make_unique<platform::linux_gtk::GtkFormWindow>("Claude and Codex", 540, 620, "ClaudeAndCodex",
                                                                   &defaults);
    });
  }
  // Releases the window first, then cancels the model's tasks and drains the state's queue, so
  // their work ends with the test.
  void TearDown() override {
    controller.reset();
    if (model) model->cancelTasks();
    AgentsState::queue().drain();
  }
  auto* formWindow() { return static_cast<platform::linux_gtk::GtkFormWindow*>(controller->window()); }
  GtkWidget* widget(const std::string& name) { return named(formWindow()->widget(), name); }
  void settle() {
    // Runs at most 1000 pending events without blocking, then has the window draw at once instead
    // of in its idle.
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    formWindow()->flush();
  }

  // Members are destroyed in reverse order, so http outlives the model and controller that hold
  // it.
  HttpClient http;
  TempHome home;
  MemoryDefaults defaults;
  std::shared_ptr<AgentsModel> model;
  std::unique_ptr<RecordingActions> actions;
  std::unique_ptr<ConnectWindowController> controller;
};

// Ticking "Only I can wake it" off (Codex, reviewer on) brings its warning;
// nothing else is made anew, and the check box keeps the focus.
TEST_F(ConnectWindowAccessTest, ASettingChangedKeepsTheControlsAndTheFocus) {
  // Both tools are found and connected to the same work folder, Codex with its reviewer approving
  // for it.
  model->store().found[AgentKind::claude] = {"/opt/claude", "2.1.0"};
  model->store().found[AgentKind::codex] = {"/opt/codex", "0.150.0"};
  model->store().finishedLooking = true;
  model->store().state.connections[AgentKind::claude] = connection("Claude", (home.path() / "work").string());
  auto codex = connection("Codex", (home.path() / "work").string());
  codex.approvals = WakeApprovals::autoReview;
  model->store().state.connections[AgentKind::codex] = codex;
  model->store().updateState();
  controller->show();
  ASSERT_TRUE(runUntil([&] { return controller->window() && controller->window()->isVisible(); }));
  settle();

  GtkWidget* toggle = widget("only-me-codex");
  ASSERT_TRUE(toggle);
  ASSERT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle)));
  gtk_widget_grab_focus(toggle);
  std::set<AtkObject*> before;
  // Objects are compared by pointer: a control rebuilt by the redraw would leave its old object
  // missing from the set taken after.
  collectAccessibles(gtk_widget_get_accessible(formWindow()->widget()), before);
  ASSERT_GT(before.size(), 40u);
  EXPECT_FALSE(widget("codex-warning"));

  // The wait is on the saved agents file, so the change has gone through the model before the
  // drawing is checked.
  gtk_button_clicked(GTK_BUTTON(toggle));
  ASSERT_TRUE(runUntil([&] { return !savedState().connections.at(AgentKind::codex).onlyMe; }));
  settle();
  ASSERT_TRUE(widget("codex-warning")) << "the warning for anyone waking it";
  EXPECT_EQ(widget("only-me-codex"), toggle);
  EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle)));
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(formWindow()->widget())), toggle);
  std::set<AtkObject*> after;
  collectAccessibles(gtk_widget_get_accessible(formWindow()->widget()), after);
  size_t gone = 0;
  for (AtkObject* kept : before) gone += after.count(kept) ? 0 : 1;
  EXPECT_EQ(gone, 0u) << "accessible objects removed by one change";
  // The warning may add at most four objects; more would mean something else was made anew.
  EXPECT_LE(after.size(), before.size() + 4) << "only the warning is new";
}

}  // namespace
}  // namespace veltrane::testing
