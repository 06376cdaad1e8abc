// Pop-up windows: their shape and place, and the close round trip with the
// page, on doubles of the window and view (the real ones are in
// child_window_web_test.cpp).
#include "site/child_window_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "site_fakes.h"

namespace veltrane {
namespace {

using testing::FakeWebWindow;

class ChildWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChildWindowController::Timing timing;
    timing.closeWait = std::chrono::milliseconds(150);
    children.setTiming(timing);
  }
  void TearDown() override {
    for (auto* w : children.openWindows()) w->window().close();
    testing::runFor(std::chrono::milliseconds(20));
  }

  ChildWindowController* make(platform::WindowFeatures features = {}) {
    auto* made = children.makeWindow(nullptr, features, false);
    window = factory.made.back();
    return made;
  }

  // Closed windows are released on the next turn of the main loop, so only
  // the list of open windows may be asked after one.
  bool isOpen(ChildWindowController* child) const {
    auto open = children.openWindows();
    return std::find(open.begin(), open.end(), child) != open.end();
  }

  testing::FakeWindowFactory factory;
  testing::RecordingDesktop desktop;
  SiteServices site{{.windows = &factory, .desktop = &desktop, .defaults = nullptr, .siteURL = testing::standInSiteURL()}};
  ChildWindows children{site};
  FakeWebWindow* window = nullptr;
};

TEST_F(ChildWindowTest, FittedSizeKeepsTheScreensShapeAndTheVisibleHeight) {
  struct Case {
    double width, ratio, titleBar;
    std::optional<double> visible;
    platform::Size expected;
  };
  for (const Case& c : std::vector<Case>{
           {800, 1600.0 / 900, 28, 1040, {800, 478}},
           {800, 1600.0 / 900, 28, 400, {661, 400}},
           {800, 1600.0 / 900, 28, std::nullopt, {800, 478}},
           {1000, 4.0 / 3, 0, 1000, {1000, 750}},
           // Halves round away from zero: 5 / 2 = 2.5 -> 3.
           {5, 2, 0, std::nullopt, {5, 3}},
       })
    EXPECT_EQ(ChildWindowController::fittedSize(c.width, c.ratio, c.titleBar, c.visible), c.expected)
        << c.width << " " << c.ratio << " " << c.titleBar;
}

TEST_F(ChildWindowTest, ScreenShapeResizesOnlyForAUsableShapeAndNotInFullScreen) {
  auto* child = make();
  window->outerSize = {800, 600};
  child->screenShape(1600, 900, 28);
  EXPECT_EQ(window->outerSize, (platform::Size{800, 478}));
  EXPECT_EQ(window->aspect, 1600.0 / 900);
  EXPECT_EQ(window->aspectExtra, 28);

  // A side under a point, or a value that is not a finite number, changes
  // nothing: no infinite or negative ratio, no size from such a value.
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [w, h] : std::vector<std::pair<double, double>>{
           {0, 900}, {1600, 0}, {-1600, 900}, {1600, -900}, {1e-300, 900}, {1600, 1e-300}, {inf, 900}, {NAN, 900}}) {
    window->outerSize = {800, 600};
    child->screenShape(w, h, 28);
    EXPECT_EQ(window->outerSize, (platform::Size{800, 600})) << w << "x" << h;
    EXPECT_EQ(child->screenRatio(), 1600.0 / 900) << w << "x" << h;
  }
  // A title bar the page got wrong counts as none.
  child->screenShape(1000, 500, -40);
  EXPECT_EQ(window->outerSize, (platform::Size{800, 400}));
  child->screenShape(1000, 500, NAN);
  EXPECT_EQ(child->titleBarHeight(), 0);

  window->fullScreen = true;
  window->outerSize = {1920, 1080};
  child->screenShape(400, 400, 0);
  EXPECT_EQ(child->screenRatio(), 1.0) << "kept for later";
  EXPECT_EQ(window->outerSize, (platform::Size{1920, 1080}));
}

TEST_F(ChildWindowTest, PlacementFromThePagesFeatures) {
  make();
  EXPECT_TRUE(window->centered);
  EXPECT_FALSE(window->movedTo);
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(window->title, "Veltrane");

  platform::WindowFeatures features;
  features.x = 10;
  features.y = 20;
  features.width = 400;
  features.height = 300;
  auto* placed = children.makeWindow(nullptr, {}, true);
  window = factory.made.back();
  EXPECT_FALSE(window->visible) << "shown once the engine gives the features";
  window->screen = platform::ScreenArea{100, 50, 1920, 1080};
  placed->readyToShow(features);
  EXPECT_EQ(window->outerSize, (platform::Size{400, 300}));
  EXPECT_EQ(window->movedTo, std::pair(110.0, 70.0)) << "20 below the top of the first screen";
  EXPECT_TRUE(window->visible);

  window->view.pageTitle = "Call";
  placed->titleChanged();
  EXPECT_EQ(window->title, "Call");
  window->view.pageTitle.reset();
  placed->titleChanged();
  EXPECT_EQ(window->title, "Veltrane");
}

TEST_F(ChildWindowTest, CloseRoundTrip) {
  platform::ScriptResult yes{true, true, ""}, no{true, false, ""}, failed{false, nullptr, "boom"},
      other{true, "yes", ""};
  // The page's answer to the first close request, and whether the window
  // closes at once.
  for (auto [answer, closes] : std::vector<std::pair<platform::ScriptResult, bool>>{
           {no, true}, {failed, true}, {other, true}, {yes, false}}) {
    auto* child = make();
    window->view.scriptAnswers = {answer};
    window->performClose();
    EXPECT_EQ(!isOpen(child), closes) << answer.value.dump() << answer.error;
    if (!closes) {
      // The page asks the person: neither the timer nor a second request
      // closes it without asking again.
      testing::runFor(std::chrono::milliseconds(300));
      EXPECT_TRUE(isOpen(child));
      window->view.scriptAnswers = {yes};
      window->performClose();
      EXPECT_TRUE(isOpen(child)) << "asked again, and the page said it handles it";
      EXPECT_TRUE(window->view.scriptAnswers.empty()) << "the page was asked again";
      child->webViewDidClose();
      EXPECT_FALSE(isOpen(child)) << "the page closes it itself";
    }
  }

  // A page that never answers: closed after the wait, or at once by a second request.
  auto* hanging = make();
  window->view.holdScripts = true;
  window->performClose();
  EXPECT_TRUE(isOpen(hanging));
  ASSERT_TRUE(testing::runUntil([&] { return !isOpen(hanging); }, std::chrono::seconds(5)));
  auto* impatient = make();
  window->view.holdScripts = true;
  window->performClose();
  window->performClose();
  EXPECT_FALSE(isOpen(impatient));
  // The late answer of the page changes nothing.
  window->view.heldScripts.front()({true, true, ""});
  EXPECT_EQ(window->closes, 1);
}

TEST_F(ChildWindowTest, AnEmptyPopUpGoesAwayWhenItsNavigationIsHandedOff) {
  auto* empty = make();
  auto* shown = make();
  auto* shownWindow = window;
  shownWindow->view.shownPage = true;
  for (auto* child : {empty, shown}) {
    platform::NavigationAction action;
    action.url = "https://example.invalid/";
    action.target = platform::TargetFrame::main;
    EXPECT_EQ(child->decideNavigation(action), platform::PolicyDecision::cancel);
  }
  testing::runFor(std::chrono::milliseconds(20));
  EXPECT_FALSE(isOpen(empty));
  EXPECT_TRUE(isOpen(shown));
  EXPECT_EQ(children.openWindows(), std::vector<ChildWindowController*>{shown});
}

}  // namespace
}  // namespace veltrane
