// The small windows of the application belong to its main window: over it,
// as dialogs that the window manager neither minimises nor maximises.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/linux/gtk_desktop.h"
#include "platform/linux/gtk_main_menu.h"
#include "platform/linux/gtk_web_window.h"
#include "support/main_loop_helpers.h"

namespace veltrane {
namespace {

// Returns the first visible toplevel the predicate accepts, stopping at the first match;
// g_list_free releases only the list, since GTK does not reference the windows in it.
GtkWindow* shownToplevel(const std::function<bool(GtkWindow*)>& wanted) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l && !found; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && wanted(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
  g_list_free(windows);
  return found;
}

TEST(OwnedDialogs, TheSignInWaitAndTheAboutWindowBelongToTheMainWindow) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit());
  // A plain window with the main window's role stands in as the owner that each dialog below must
  // be transient for.
  GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_role(GTK_WINDOW(main), "VeltraneMainWindow");
  gtk_widget_show(main);

  platform::linux_gtk::GtkDesktop desktop;
  // Held until waiting.reset() near the end, so the waiting window stays open through the checks.
  auto waiting = desktop.showWaitingWindow("Waiting for your browser\u2026", [] {});
  platform::linux_gtk::GtkMainMenu::showAbout("Veltrane", "1.0 (1)");
  struct Case {
    const char* what;
    std::function<bool(GtkWindow*)> is;
  } cases[] = {
      {"waiting", [](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); }},
      {"about", [](GtkWindow* w) { return GTK_IS_ABOUT_DIALOG(w); }},
  };
  // Each dialog is found by its type, then checked for its owner, the dialog type hint and a fixed
  // size, and hidden afterwards.
  for (const auto& c : cases) {
    GtkWindow* dialog = shownToplevel(c.is);
    ASSERT_TRUE(dialog) << c.what;
    EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(main)) << c.what;
    EXPECT_EQ(gtk_window_get_type_hint(dialog), GDK_WINDOW_TYPE_HINT_DIALOG) << c.what;
    EXPECT_FALSE(gtk_window_get_resizable(dialog)) << c.what;
    gtk_widget_hide(GTK_WIDGET(dialog));
  }
  waiting.reset();
  // The main window is destroyed last, after the waiting window has been released.
  gtk_widget_destroy(main);
}

// An alert asked for again while it is still open (a second "Check for
// Updates…") comes to the front; a different one, or the same after it was
// answered, is a new alert.
TEST(OwnedDialogs, TheSameAlertAskedAgainWhileOpenIsNotStacked) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit());
  platform::linux_gtk::GtkDesktop desktop;
  // Collects the visible message dialogs whose "text" property equals the message; g_object_get
  // hands back a copy that g_free releases, and a null text never matches.
  auto alerts = [](const char* message) {
    std::vector<GtkWindow*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
      if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      gchar* text = nullptr;
      g_object_get(l->data, "text", &text, nullptr);
      if (text && std::string(text) == message) found.push_back(GTK_WINDOW(l->data));
      g_free(text);
    }
    g_list_free(windows);
    return found;
  };
  desktop.showAlert("Veltrane cannot check for updates", "Why not.");
  // Asking with the same title and body while the first is open leaves one dialog, while a
  // different body at 574 makes a second.
  desktop.showAlert("Veltrane cannot check for updates", "Why not.");
  EXPECT_EQ(alerts("Veltrane cannot check for updates").size(), 1u);
  desktop.showAlert("Veltrane cannot check for updates", "Another reason.");
  EXPECT_EQ(alerts("Veltrane cannot check for updates").size(), 2u);
  // Answering each with OK must remove every one of them from the visible toplevels.
  for (GtkWindow* open : alerts("Veltrane cannot check for updates")) gtk_dialog_response(GTK_DIALOG(open), GTK_RESPONSE_OK);
  EXPECT_TRUE(alerts("Veltrane cannot check for updates").empty());
  // Once answered, the same title and body opens a fresh alert, which the last line answers so
  // that it closes.
  desktop.showAlert("Veltrane cannot check for updates", "Why not.");
  auto again = alerts("Veltrane cannot check for updates");
  ASSERT_EQ(again.size(), 1u) << "answered, it can be asked again";
  gtk_dialog_response(GTK_DIALOG(again.front()), GTK_RESPONSE_OK);
}

}  // namespace
}  // namespace veltrane
