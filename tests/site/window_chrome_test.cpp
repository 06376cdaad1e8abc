// The window chrome on real GTK windows and WebKitGTK views: the drag
// strip's shape, the window's style, spelling, the find bar and the offline
// cover.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/app_helpers.h"
#include "platform/linux/gtk_web_window.h"
#include "platform/linux/webkit_view.h"
#include "site/app_menu.h"
#include "site/child_window_controller.h"
#include "site/main_window_controller.h"
#include "site_fakes.h"
#include "support/site_stand_in.h"
#include "support/test_server.h"
#include "support/key_events.h"

namespace veltrane {
namespace {

using platform::DragStripShape;
using testing::inPage;
using testing::standIn;

// Each case asks DragStripShape::hits whether a window point starts a drag, with 1280 as the
// window width. Areas scale by pageZoom: the 100 by 20 area at zoom 2 covers x 0 to 200 and y 0 to
// 40, so (199, 39) drags while (201, 10) and (10, 41) do not. Holes cut into areas: the hole from
// x 100 spanning 50 catches x 120, and the small hole spanning y 10 to 30 leaves (310, 5)
// draggable.
TEST(DragStrip, WhichPointsDragTheWindow) {
  DragStripShape defaults;
  DragStripShape bar;
  // Wider than any window, so only the width passed to hits bounds it: x 1300 is past 1280 and
  // misses, though it is inside the area.
  bar.areas = {{0, 0, 100000, 28}};
  DragStripShape zoomed;
  zoomed.areas = {{0, 0, 100, 20}};
  zoomed.pageZoom = 2.0;
  DragStripShape holed;
  holed.areas = {{0, 0, 400, 40}};
  holed.holes = {{100, 0, 50, 40}, {300, 10, 20, 20}};
  DragStripShape none;
  none.areas.clear();
  // Each case names a point, the shape it is tried on and whether a drag should start there; the
  // name goes into the failure message.
  struct Case {
    const char* name;
    const DragStripShape& shape;
    double x, y;
    bool drags;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing before the page names its areas", defaults, 500, 10, false},
           {"a top bar", bar, 500, 10, true},
           {"below the bar", bar, 500, 30, false},
           {"the bar's last row", bar, 0, 27.5, true},
           {"zoomed area, far corner", zoomed, 199, 39, true},
           {"zoomed area, past its width", zoomed, 201, 10, false},
           {"zoomed area, past its height", zoomed, 10, 41, false},
           {"in an area", holed, 50, 20, true},
           {"in a hole", holed, 120, 20, false},
           {"in a small hole", holed, 310, 15, false},
           {"beside the small hole", holed, 310, 5, true},
           {"no areas", none, 10, 10, false},
           {"below the strip", holed, 10, 60, false},
           {"past the window's width", bar, 1300, 10, false},
       })
    EXPECT_EQ(c.shape.hits(c.x, c.y, 1280), c.drags) << c.name;
}

// The contrast of a text colour on a background (1 to 21).
double contrastOf(const GdkRGBA& text, const GdkRGBA& background) {
  // Relative luminance of an sRGB colour: each channel is made linear (a straight line near black,
  // a 2.4 power curve above), then weighted with green heaviest and blue lightest.
  auto luminance = [](const GdkRGBA& c) {
    auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
  };
  // The brighter luminance goes over the darker, each plus 0.05, so argument order does not
  // matter: black on white gives (1 + 0.05) / (0 + 0.05) = 21, and equal colours give 1.
  double a = luminance(text), b = luminance(background);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// The contrast of a widget's text on its background.
double contrast(GtkWidget* widget) {
  // Reads the colours the widget resolves in its normal state from every style provider in force,
  // including one added for the whole screen.
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  GdkRGBA text;
  gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &text);
  GdkRGBA* background = nullptr;
  // gtk_style_context_get hands back a newly allocated GdkRGBA for a boxed property, so it is
  // freed once read.
  gtk_style_context_get(style, GTK_STATE_FLAG_NORMAL, "background-color", &background, nullptr);
  double c = contrastOf(text, *background);
  gdk_rgba_free(background);
  return c;
}

// Under a dark desktop style the window's text (the menu bar's) stays
// readable on its background before the page tells its theme and after.
TEST(WindowStyle, TextAndBackgroundDifferUnderADarkDesktopStyle) {
  testing::RecordingDesktop desktop;
  auto site = testing::realSite(desktop);
  if (!site) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  // A dark theme: light text on a dark window.
  GtkCssProvider* darkDesktop = gtk_css_provider_new();
  // Added at settings priority, the level of desktop theme settings, so the application's own
  // style sheets outrank it as they would a real dark theme.
  gtk_css_provider_load_from_data(darkDesktop, "window { color: #eeeeec; background-color: #353535; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(darkDesktop),
                                            GTK_STYLE_PROVIDER_PRIORITY_SETTINGS);
  {
    MainWindowController main(*site);
    auto* gtk = dynamic_cast<platform::linux_gtk::GtkWebWindow*>(&main.window());
    ASSERT_TRUE(gtk);
    // The window's text must clear the same contrast floor before any theme from the page and
    // after each applyTheme call below.
    EXPECT_GT(contrast(gtk->gtkWindow()), 4.5) << "before the page tells its theme";
    // A page without a background of its own, in its default black text,
    // shows on the view's background: a browser's white, not the desktop's
    // dark window colour.
    auto* view = WEBKIT_WEB_VIEW(dynamic_cast<platform::linux_gtk::WebKitView&>(main.window().webView()).widget());
    GdkRGBA page;
    webkit_web_view_get_background_color(view, &page);
    EXPECT_GT(contrastOf({0, 0, 0, 1}, page), 4.5) << "the page's default text before the page tells its theme";
    // Channels run from 0 to 1, so a sum of 3 means all three are 1: white.
    EXPECT_EQ(page.red + page.green + page.blue, 3.0) << "white";
    main.applyTheme(false);
    EXPECT_GT(contrast(gtk->gtkWindow()), 4.5) << "a light page";
    main.applyTheme(true);
    EXPECT_GT(contrast(gtk->gtkWindow()), 4.5) << "a dark page";
    // After a dark theme the view's background is read again; text close to the dark desktop's
    // text colour must stand out on it.
    webkit_web_view_get_background_color(view, &page);
    EXPECT_GT(contrastOf({0.93, 0.93, 0.93, 1}, page), 4.5) << "a dark page's light text on its background";
  }
  gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(darkDesktop));
  g_object_unref(darkDesktop);
}

// Fixture for a shown main window on a real GTK display; each test gets a fresh controller with
// the site pages served, and tests add their own routes with standIn().on.
class WindowChromeTest : public ::testing::Test {
 protected:
  // realSite gives null where there is no display, and the test is then skipped.
  void SetUp() override {
    site = testing::realSite(desktop);
    if (!site) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
    testing::serveSitePages(standIn());
    SiteWindow::Timing timing;
    // A minute between automatic retries, so within a test the offline cover only retries when its
    // button is pressed.
    timing.retryInterval = std::chrono::seconds(60);
    main = std::make_unique<MainWindowController>(*site, timing);
    main->window().present();
    // The GTK window exposes the drag strip, find bar and widgets inspected below; on any other
    // window type the cast gives null and the test stops.
    gtk = dynamic_cast<platform::linux_gtk::GtkWebWindow*>(&main->window());
    ASSERT_TRUE(gtk);
    // Waits until the window is mapped so allocations, input shape and focus reflect a window on
    // screen.
    ASSERT_TRUE(testing::runUntil([&] { return gtk_widget_get_mapped(gtk->gtkWindow()); }));
  }

  // Waits up to 20 seconds until both the view's address and the document report the page loaded;
  // a script call that throws while documents change counts as not yet.
  void load(const std::string& path) {
    main->webView().load(testing::standIn().url() + path, std::chrono::seconds(60));
    ASSERT_TRUE(testing::runUntil([&] {
      try {
        // The view names the address before the old document has gone: ask the document itself.
        std::string url = testing::standIn().url() + path;
        return main->webView().url() == url &&
               inPage(main->webView(), "return location.href === " + nlohmann::json(url).dump() +
                                           " && document.readyState === 'complete';") == true;
      } catch (...) {
        return false;
      }
    }, std::chrono::seconds(20)));
  }

  testing::RecordingDesktop desktop;
  std::unique_ptr<SiteServices> site;
  std::unique_ptr<MainWindowController> main;
  // Not owned: points into the window that main owns, valid only while main lives.
  platform::linux_gtk::GtkWebWindow* gtk = nullptr;
};

// The window keeps the window manager's title bar: the page is told so and
// nothing of its top is taken for dragging until it asks.
TEST_F(WindowChromeTest, ThePageKeepsItsTopAndIsToldTheWindowHasATitleBar) {
  // The page reads the title bar height from a CSS variable on the root element; zero tells it the
  // window manager draws the title bar.
  load("/");
  EXPECT_EQ(inPage(main->webView(),
                   "return getComputedStyle(document.documentElement)"
                   ".getPropertyValue('--veltrane-app-titlebar-height').trim();"),
            "0px");
  // Points within and below a 28-pixel bar; none drags because no areas have been set.
  for (double y : {1.0, 10.0, 27.0, 45.0}) EXPECT_FALSE(gtk->dragStripCatches(100, y)) << y;
  EXPECT_TRUE(main->dragStrip().areas.empty());
}

TEST_F(WindowChromeTest, TheStripsInputShapeFollowsThePagesAreasZoomAndFullScreen) {
  load("/");
  // The width of the window's content, passed to hits as the window width so both sides clip areas
  // alike.
  int width = gtk_widget_get_allocated_width(gtk_bin_get_child(GTK_BIN(gtk->gtkWindow())));
  ASSERT_GT(width, 300);
  // Rebuilds the controller's strip as a plain shape and checks, on a grid of points crossing area
  // edges, the hole and zoomed extents, that the GTK input shape agrees with hits at each point.
  auto agrees = [&](const char* name) {
    platform::DragStripShape shape;
    shape.areas.clear();
    for (const auto& a : main->dragStrip().areas) shape.areas.push_back({a.x, a.y, a.width, a.height});
    for (const auto& h : main->dragStrip().holes) shape.holes.push_back({h.x, h.y, h.width, h.height});
    shape.pageZoom = main->dragStrip().pageZoom;
    for (double y : {1.0, 15.0, 25.0, 39.0, 45.0, 60.0})
      for (double x : {1.0, 50.0, 105.0, 150.0, 199.0, 210.0, 290.0})
        EXPECT_EQ(gtk->dragStripCatches(x, y), shape.hits(x, y, width)) << name << " at " << x << "," << y;
  };
  main->setDragAreas({{0, 0, 300, 40}}, {{100, 0, 50, 40}});
  agrees("areas and a hole");
  main->webView().setZoom(1.5);
  // The zoom is set before the areas; the strip records the zoom current when the areas arrive.
  main->setDragAreas({{0, 0, 100, 20}}, {});
  EXPECT_EQ(main->dragStrip().pageZoom, 1.5);
  agrees("zoomed");
  // At zoom 1.5 the 100 by 20 area covers x 0 to 150 and y 0 to 30: (140, 25) drags, (160, 25)
  // does not.
  EXPECT_TRUE(gtk->dragStripCatches(140, 25));
  EXPECT_FALSE(gtk->dragStripCatches(160, 25));
  main->setDragAreas({}, {});
  agrees("no areas");
  EXPECT_FALSE(gtk->dragStripCatches(10, 10));

  main->webView().setZoom(1.0);
  main->setDragAreas({{0, 0, 100000, 28}}, {});
  EXPECT_TRUE(gtk->dragStripCatches(10, 10));
  // Full screen takes the strip out of the input shape; leaving restores the same areas without
  // the page sending them again.
  main->windowDidEnterFullScreen();
  EXPECT_FALSE(gtk->dragStripCatches(10, 10)) << "hidden in full screen";
  main->windowDidExitFullScreen();
  EXPECT_TRUE(gtk->dragStripCatches(10, 10));
}

// Spelling is checked while typing: the context menu of a misspelled word
// in a text field offers the dictionary's guesses.
TEST_F(WindowChromeTest, AMisspelledWordInATextFieldGetsGuesses) {
  load("/");
  auto* view = dynamic_cast<platform::linux_gtk::WebKitView*>(&main->webView());
  ASSERT_TRUE(view);
  GtkWidget* web = view->widget();
  // Builds a large editable field, types a misspelled word and a correct one, selects the first
  // seven characters (the misspelled word) and returns that word's centre in page coordinates.
  auto point = inPage(main->webView(), R"JS(
    const field = document.createElement('div');
    field.contentEditable = 'true';
    field.style.cssText = 'position:fixed;left:20px;top:120px;width:500px;font:32px sans-serif;z-index:99999;background:#fff';
    document.body.appendChild(field);
    field.focus();
    document.execCommand('insertText', false, 'wrnogly spelt ');
    const range = document.createRange();
    range.setStart(field.firstChild, 0);
    range.setEnd(field.firstChild, 7);
    // The menu offers guesses for the selected word (a right click does not
    // move the caret on this desktop).
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    const r = range.getBoundingClientRect();
    return {x: r.left + r.width / 2, y: r.top + r.height / 2};
  )JS");
  struct Menu {
    bool shown = false;
    bool guesses = false;
  } menu;
  // The handler gets a pointer to the local menu, so it is disconnected before the test returns.
  gulong handler = g_signal_connect(
      web, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* items, GdkEvent*, WebKitHitTestResult*, gpointer data) -> gboolean {
        auto* seen = static_cast<Menu*>(data);
        // Guesses appear as items whose stock action is a spelling guess; one is enough.
        for (GList* l = webkit_context_menu_get_items(items); l; l = l->next)
          if (webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)) ==
              WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS)
            seen->guesses = true;
        seen->shown = true;
        return TRUE;  // not shown on the screen
      }),
      &menu);
  // A right click on the word, as the pointer sends it.
  auto rightClick = [&] {
    menu = {};
    GdkWindow* surface = gtk_widget_get_window(web);
    double x = point["x"].get<double>(), y = point["y"].get<double>();
    // A widget without its own GdkWindow gets events in its parent's window coordinates, so its
    // allocation offset is added.
    if (!gtk_widget_get_has_window(web)) {
      GtkAllocation at;
      gtk_widget_get_allocation(web, &at);
      x += at.x;
      y += at.y;
    }
    // Press and release are built by hand with the secondary button and fed straight to GTK's
    // dispatch; freeing an event drops its window reference, so one is taken for each.
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* click = gdk_event_new(type);
      click->button.window = GDK_WINDOW(g_object_ref(surface));
      click->button.button = GDK_BUTTON_SECONDARY;
      click->button.x = x;
      click->button.y = y;
      click->button.time = GDK_CURRENT_TIME;
      gdk_event_set_device(click, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
      gtk_main_do_event(click);
      gdk_event_free(click);
    }
    return testing::runUntil([&] { return menu.shown; }, std::chrono::seconds(10));
  };
  ASSERT_TRUE(rightClick());
  EXPECT_TRUE(menu.guesses) << "the word is marked and has guesses";

  // The menu's "Check Spelling While Typing" switches the engine's checking.
  ChildWindows children(*site);
  AppMenu appMenu(*site, children, {});
  // The first toggle turns the engine-wide checking and the menu's check mark off; the second
  // turns it back on so later tests start with checking enabled.
  appMenu.perform("toggleContinuousSpellChecking", std::nullopt);
  EXPECT_FALSE(platform::linux_gtk::WebKitView::spellChecking());
  EXPECT_FALSE(appMenu.isChecked("toggleContinuousSpellChecking"));
  appMenu.perform("toggleContinuousSpellChecking", std::nullopt);
  EXPECT_TRUE(platform::linux_gtk::WebKitView::spellChecking());
  g_signal_handler_disconnect(web, handler);
}

TEST_F(WindowChromeTest, FindBarSearchesAsYouTypeAndGivesTheFocusBack) {
  // Two matches for a case-blind search, with ids a and b, and a non-matching paragraph between
  // them.
  standIn().on("GET", "/app/text", [](const testing::TestRequest&) {
    return testing::TestResponse::text(200, "<!doctype html><body><p id=a>apple</p><p>pear</p><p id=b>Apple</p></body>",
                                       "text/html");
  });
  load("/app/text");
  main->showFindBar();
  GtkWidget* field = gtk->findField();
  ASSERT_TRUE(field);
  EXPECT_TRUE(gtk->findBarShown());
  // The window's own focus widget: whether the window itself is the active
  // one depends on the other test windows sharing the display.
  ASSERT_TRUE(testing::runUntil([&] { return gtk_window_get_focus(GTK_WINDOW(gtk->gtkWindow())) == field; }));

  // The id of the element holding the selection's start: the anchor is usually a text node, so its
  // parent's id comes first; empty when nothing is selected.
  auto selected = [&] { return inPage(main->webView(), "const s = getSelection(); return s.rangeCount ? s.anchorNode.parentNode.id || s.anchorNode.id || '' : '';"); };
  gtk_entry_set_text(GTK_ENTRY(field), "zzz");
  ASSERT_TRUE(testing::runUntil([&] { return gtk->findNotFoundShown(); })) << "no match says so";
  // Setting the entry's text searches as typed; upper case still finds the lower-case first match,
  // a.
  gtk_entry_set_text(GTK_ENTRY(field), "APPLE");
  ASSERT_TRUE(testing::runUntil([&] { return !gtk->findNotFoundShown(); })) << "case does not matter";
  ASSERT_TRUE(testing::runUntil([&] { return selected() == "a"; })) << selected();
  // Return steps from a to b and then wraps to a; Shift+Return and the controller's next and
  // previous calls move the same way.
  testing::pressKey(field, GDK_KEY_Return);
  ASSERT_TRUE(testing::runUntil([&] { return selected() == "b"; })) << "Return finds the next match";
  testing::pressKey(field, GDK_KEY_Return);
  ASSERT_TRUE(testing::runUntil([&] { return selected() == "a"; })) << "and wraps around";
  testing::pressKey(field, GDK_KEY_Return, GDK_SHIFT_MASK);
  ASSERT_TRUE(testing::runUntil([&] { return selected() == "b"; })) << "Shift+Return goes back";
  main->findNextMatch();
  ASSERT_TRUE(testing::runUntil([&] { return selected() == "a"; }));
  main->findPreviousMatch();
  ASSERT_TRUE(testing::runUntil([&] { return selected() == "b"; }));
  gtk_entry_set_text(GTK_ENTRY(field), "zzz");
  ASSERT_TRUE(testing::runUntil([&] { return gtk->findNotFoundShown(); }));
  // Emptying the field hides the not-found note rather than reporting no match.
  gtk_entry_set_text(GTK_ENTRY(field), "");
  ASSERT_TRUE(testing::runUntil([&] { return !gtk->findNotFoundShown(); })) << "an empty field hides the note";

  gtk_entry_set_text(GTK_ENTRY(field), "pear");
  // Escape closes the bar and returns focus to the web view, recognised by its registered GObject
  // type name.
  testing::pressKey(field, GDK_KEY_Escape);
  EXPECT_FALSE(gtk->findBarShown());
  auto* pageWidget = gtk_window_get_focus(GTK_WINDOW(gtk->gtkWindow()));
  ASSERT_TRUE(pageWidget);
  EXPECT_TRUE(g_type_is_a(G_OBJECT_TYPE(pageWidget), g_type_from_name("WebKitWebView"))) << "the page has the focus again";

  main->showFindBar();
  // Reopening keeps the last text and selects all four characters, so typing replaces it.
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(field)), "pear") << "the old text stays";
  int start = 0, end = 0;
  EXPECT_TRUE(gtk_editable_get_selection_bounds(GTK_EDITABLE(field), &start, &end));
  EXPECT_EQ(end - start, 4) << "selected whole";
}

TEST_F(WindowChromeTest, OfflineCoverOnAServerErrorUntilARetrySucceeds) {
  std::atomic<bool> busy{true};
  // The server counts a request as it comes and answers it after: a retry
  // is over once it was refused, not once it came.
  std::atomic<size_t> refused{0};
  // Refuses with 503 while busy is set, counting each refusal before answering, and serves a page
  // once it is cleared.
  standIn().on("GET", "/app/busy", [&busy, &refused](const testing::TestRequest&) {
    if (busy) {
      ++refused;
      return testing::TestResponse::text(503, "busy");
    }
    return testing::TestResponse::text(200, "<html><body>back</body></html>", "text/html");
  });
  // A full-width strip set before the load, checked below to still catch points while the cover is
  // up.
  main->setDragAreas({{0, 0, 100000, 28}}, {});
  main->webView().load(testing::standIn().url() + "/app/busy", std::chrono::seconds(60));
  ASSERT_TRUE(testing::runUntil([&] { return main->window().offlineCoverShown(); }));
  // Refusals so far; with the minute-long retry interval a new one can only come from the key
  // press below.
  size_t tries = refused;
  // The cover's button has the focus: Return presses it.
  testing::pressKey(gtk_window_get_focus(GTK_WINDOW(gtk->gtkWindow())), GDK_KEY_Return);
  ASSERT_TRUE(testing::runUntil([&] { return refused > tries; }));
  EXPECT_TRUE(main->window().offlineCoverShown()) << "still failing";
  // The strip stays above the cover, so the window can still be moved.
  EXPECT_TRUE(gtk->dragStripCatches(10, 10));
  busy = false;
  // A successful answer is not counted in refused, so the server's own request log measures the
  // next try.
  tries = standIn().requestsTo("/app/busy").size();
  testing::pressKey(gtk_window_get_focus(GTK_WINDOW(gtk->gtkWindow())), GDK_KEY_Return);
  // The successful retry takes the cover down, and the log shows the request that did it.
  ASSERT_TRUE(testing::runUntil([&] { return !main->window().offlineCoverShown(); }));
  EXPECT_GT(standIn().requestsTo("/app/busy").size(), tries);
}

}  // namespace
}  // namespace veltrane
