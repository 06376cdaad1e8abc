#include "platform/linux/gtk_web_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>

#include "support/main_loop_helpers.h"

namespace veltrane {
namespace {

class MemoryDefaults final : public platform::Defaults {
 public:
  std::map<std::string, std::string> values;
  std::optional<std::string> string(const std::string& key) const override {
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  void setString(const std::string& key, const std::string& value) override { values[key] = value; }
  std::optional<bool> boolean(const std::string&) const override { return std::nullopt; }
  void setBool(const std::string&, bool) override {}
  void remove(const std::string& key) override { values.erase(key); }
};

GtkWindow* visibleWindowTitled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(l->data));
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && text && title == text) found = GTK_WINDOW(l->data);
  }
  g_list_free(windows);
  return found;
}

TEST(GtkWebWindow, AWindowWithAnAutosaveNameComesBackAtItsLastSize) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  MemoryDefaults defaults;
  platform::WebViewConfiguration configuration;
  configuration.pageHandlerName = "veltraneMac";
  platform::linux_gtk::GtkWebWindowFactory factory(&defaults);
  {
    auto window = factory.makeWindow(configuration, {800, 600}, {400, 300});
    window->setTitle("sized");
    window->setFrameAutosaveName("SizedWindow");
    window->present();
    GtkWindow* gtkWindow = visibleWindowTitled("sized");
    ASSERT_TRUE(gtkWindow);
    gtk_window_resize(gtkWindow, 700, 500);
    ASSERT_TRUE(testing::runUntil([&] { return defaults.values.count("VeltraneWindowSize SizedWindow") > 0; }));
    EXPECT_EQ(defaults.values["VeltraneWindowSize SizedWindow"], "700x500");
  }
  auto again = factory.makeWindow(configuration, {800, 600}, {400, 300});
  again->setTitle("again");
  again->setFrameAutosaveName("SizedWindow");
  again->present();
  GtkWindow* gtkWindow = visibleWindowTitled("again");
  ASSERT_TRUE(gtkWindow);
  int width = 0, height = 0;
  gtk_window_get_size(gtkWindow, &width, &height);
  EXPECT_EQ(width, 700);
  EXPECT_EQ(height, 500);

  // An unusable saved size is ignored: the window keeps its own size.
  for (const char* saved : {"-5x99999999", "0x500", "700x200000", "wide"}) {
    defaults.values["VeltraneWindowSize Other"] = saved;
    auto other = factory.makeWindow(configuration, {800, 600}, {400, 300});
    other->setTitle("other");
    other->setFrameAutosaveName("Other");
    other->present();
    GtkWindow* otherWindow = visibleWindowTitled("other");
    ASSERT_TRUE(otherWindow) << saved;
    gtk_window_get_size(otherWindow, &width, &height);
    EXPECT_EQ(width, 800) << saved;
    EXPECT_EQ(height, 600) << saved;
  }
}

TEST(GtkWebWindow, ReturnPressesTryAgainOnTheOfflineCover) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  platform::WebViewConfiguration configuration;
  configuration.pageHandlerName = "veltraneMac";
  platform::linux_gtk::GtkWebWindowFactory factory;
  auto window = factory.makeWindow(configuration, {800, 600}, {400, 300});
  window->setTitle("offline");
  window->present();
  GtkWindow* gtkWindow = visibleWindowTitled("offline");
  ASSERT_TRUE(gtkWindow);
  int retries = 0;
  window->showOfflineCover([&] { ++retries; });

  GdkEvent* press = gdk_event_new(GDK_KEY_PRESS);
  press->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(gtkWindow))));
  press->key.keyval = GDK_KEY_Return;
  press->key.time = GDK_CURRENT_TIME;
  gdk_event_set_device(press, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  GdkKeymapKey* keys = nullptr;
  int count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_Return, &keys,
                                        &count) &&
      count > 0)
    press->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gtk_widget_event(GTK_WIDGET(gtkWindow), press);
  gdk_event_free(press);
  // A button pressed from the keyboard shows itself pressed for a moment first.
  EXPECT_TRUE(testing::runUntil([&] { return retries > 0; }, std::chrono::seconds(2)));
  EXPECT_EQ(retries, 1);
}

}  // namespace
}  // namespace veltrane
