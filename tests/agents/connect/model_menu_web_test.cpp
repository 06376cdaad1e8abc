// The model chip's commands from the stand-in page through the bridge of a
// real WebKitGTK view, and the GTK menu they pop up.
#include <gtk/gtk.h>

#include "agents/tools/local/agent_models.h"
#include "agents/wake/agent_model_menu.h"
#include "agents/wake/wake_fixture.h"
#include "base/app_helpers.h"
#include "platform/linux/gtk_popup_menus.h"
#include "site/main_window_controller.h"
#include "site/site_fakes.h"
#include "support/test_server.h"

namespace veltrane::testing {
namespace {

using platform::linux_gtk::GtkPopupMenus;

class ModelMenuWebTest : public WakeTest {
 protected:
  void SetUp() override {
    // The menu is registered as a bridge target before the site is built. It looks up the model
    // through a callback because the model is made later.
    BridgeTargets targets;
    menu = std::make_shared<AgentModelMenu>(popups, [this] { return model; });
    targets.modelMenu = menu;
    site = realSite(desktop, targets);
    // realSite returns null when there is no display; the test is then skipped.
    if (!site) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
    AgentsState state;
    state.connections[AgentKind::claude] = connection();
    seed(state);
    makeModel();
    models = AgentConfig::models(AgentKind::claude);
    // At least two claude models are needed so that a second, non-default model can be chosen.
    ASSERT_GE(models.size(), 2u);
    main = std::make_unique<MainWindowController>(*site);
    std::string url = testing::standIn().url() + "/";
    main->webView().load(url, std::chrono::seconds(60));
    // inPage can throw while the page is still loading, so a failure counts as not ready yet, and
    // the poll goes on until the document is complete and window.__post exists.
    ASSERT_TRUE(runUntil([&] {
      try {
        return inPage(main->webView(), "return document.readyState === 'complete' && !!window.__post;",
                      std::chrono::seconds(2)) == true;
      } catch (...) {
        return false;
      }
    }, std::chrono::seconds(20)));
    main->window().present();
    ASSERT_TRUE(runUntil([&] { return main->window().isVisible(); }));
  }

  // Runs the command in the page and waits for the bridge's answer.
  json post(const json& body) { return inPage(main->webView(), "return await window.__post(" + body.dump() + ");"); }
  // Posts without waiting; `answer(n)` gives the outcome later.
  void postLater(const json& body, int n) {
    // Keeps the pending promise under window.__later[n] without awaiting it.
    inPage(main->webView(), "window.__later = window.__later || {}; window.__later[" + std::to_string(n) +
                                "] = window.__post(" + body.dump() + "); return true;");
  }
  json answer(int n) { return inPage(main->webView(), "return await window.__later[" + std::to_string(n) + "];"); }
  // Attaches a then handler and lets two microtask turns pass. A promise that is still pending
  // reports false, so a menu that is still open shows up as unanswered.
  bool answered(int n) {
    return inPage(main->webView(), "let done = false; window.__later[" + std::to_string(n) +
                                       "].then(() => { done = true; }); await null; await null; return done;") == true;
  }

  static json place() {
    return {{"conversationId", "c1"}, {"threadMessageId", "m1"}, {"workerActorId", "actor-w1"}};
  }
  // The rect is where the chip sits; its width of 120 is what the menu's width is checked against.
  static json openCommand(json where = place()) {
    return {{"cmd", "openModelMenu"}, {"place", where}, {"rect", {{"x", 40}, {"y", 30}, {"width", 120}, {"height", 24}}}};
  }

  // Returns the popup GtkPopupMenus reports as showing. This can be null, or not visible, if it
  // never appears in time.
  GtkWidget* waitForMenu() {
    GtkWidget* shown = nullptr;
    runUntil([&] { return (shown = GtkPopupMenus::showing()) && gtk_widget_get_visible(shown); });
    return shown;
  }
  // The menu's line with this label.
  static GtkWidget* line(GtkWidget* shown, const std::string& title) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(shown));
    GtkWidget* found = nullptr;
    for (GList* c = children; c; c = c->next) {
      const char* text = GTK_IS_MENU_ITEM(c->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)) : nullptr;
      if (text && title == text) found = GTK_WIDGET(c->data);
    }
    g_list_free(children);
    return found;
  }
  std::string labelFor(const std::optional<std::string>& model) {
    return AgentConfig::shortLabel(AgentKind::claude, model, std::nullopt);
  }

  RecordingDesktop desktop;
  GtkPopupMenus popups;
  std::shared_ptr<AgentModelMenu> menu;
  std::vector<AgentModelChoice> models;
  std::unique_ptr<SiteServices> site;
  std::unique_ptr<MainWindowController> main;
};

// Picking the second model in the menu answers the pending open with its label and stores it as
// the chat's choice.
TEST_F(ModelMenuWebTest, AChoiceInTheMenuIsStoredAndAnswered) {
  postLater(openCommand(), 1);
  GtkWidget* shown = waitForMenu();
  ASSERT_TRUE(shown);
  GtkWidget* second = line(shown, models[1].title);
  ASSERT_TRUE(second);
  // The menu is at least as wide as the chip's rect.
  EXPECT_GE(gtk_widget_get_allocated_width(shown), 120);
  // As a click does: the menu ends first, then the item runs.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(shown), second, TRUE);

  json outcome = answer(1);
  EXPECT_EQ(outcome["result"]["label"], labelFor(models[1].id)) << outcome.dump();
  // The choice is stored for this place and kind.
  EXPECT_EQ(model->chatChoices().chatChoice(*ChatPlace::fromPayload(place()), AgentKind::claude).model, models[1].id);
  EXPECT_FALSE(menu->showing());
  EXPECT_EQ(GtkPopupMenus::showing(), nullptr);
  EXPECT_EQ(std::count(pageMessages.begin(), pageMessages.end(), json{{"type", "modelChoiceChanged"}}), 1);
}

// A second open while a menu is up is answered at once with the current label and opens no menu.
// Closing the first menu answers it with the unchanged label and stores nothing.
TEST_F(ModelMenuWebTest, ASecondOpenWhileOneShowsAnswersAtOnceAndClosingChoosesNothing) {
  postLater(openCommand(), 1);
  GtkWidget* shown = waitForMenu();
  ASSERT_TRUE(shown);
  json second = post(openCommand());
  EXPECT_EQ(second["result"]["label"], labelFor(std::nullopt)) << second.dump();
  EXPECT_EQ(GtkPopupMenus::showing(), shown) << "one menu at a time";
  // The first open stays pending while its menu is showing.
  EXPECT_FALSE(answered(1));

  // Deactivating closes the menu without activating any item.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(shown));
  json first = answer(1);
  EXPECT_EQ(first["result"]["label"], labelFor(std::nullopt));
  EXPECT_TRUE(model->store().state.chats.empty());
  EXPECT_FALSE(menu->showing());
}

// The options list the claude models in order. A pick that matches no model id changes nothing,
// and a place without a worker actor gets a null result for every command.
TEST_F(ModelMenuWebTest, OptionsPicksAndPlacesWithoutAnAgent) {
  json options = post({{"cmd", "modelMenuOptions"}, {"place", place()}})["result"];
  ASSERT_TRUE(options.is_object()) << options.dump();
  json ids = json::array();
  for (const auto& m : options["models"]) ids.push_back(m["id"]);
  json expected = json::array();
  for (const auto& m : models) expected.push_back(m.id);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(options["note"], "Applies to this chat from your next message.");
  EXPECT_EQ(options["label"], labelFor(std::nullopt));

  // A model id in other letter case is not one of the models.
  std::string shouted = models[1].id;
  // The char is cast to unsigned char before std::toupper, because passing a negative char is
  // undefined.
  for (auto& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Makes sure the id has letters to change, or the case test would prove nothing.
  ASSERT_NE(shouted, models[1].id);
  json pick = post({{"cmd", "chooseModelOption"}, {"place", place()}, {"pick", {{"model", shouted}}}});
  EXPECT_EQ(pick["result"]["label"], labelFor(std::nullopt));
  EXPECT_TRUE(model->store().state.chats.empty());

  pick = post({{"cmd", "chooseModelOption"}, {"place", place()}, {"pick", {{"model", models[1].id}}}});
  EXPECT_EQ(pick["result"]["label"], labelFor(models[1].id));
  EXPECT_EQ(post({{"cmd", "modelChoice"}, {"place", place()}})["result"]["label"], labelFor(models[1].id));

  // A chat of no connected agent: nothing, and no menu.
  json nowhere = {{"conversationId", "c9"}, {"threadMessageId", "m9"}};
  for (const char* cmd : {"modelChoice", "modelMenuOptions"})
    EXPECT_EQ(post({{"cmd", cmd}, {"place", nowhere}}), json({{"result", nullptr}})) << cmd;
  EXPECT_EQ(post({{"cmd", "chooseModelOption"}, {"place", nowhere}, {"pick", {{"model", models[0].id}}}}),
            json({{"result", nullptr}}));
  EXPECT_EQ(post(openCommand(nowhere)), json({{"result", nullptr}}));
  EXPECT_EQ(GtkPopupMenus::showing(), nullptr);
}

}  // namespace
}  // namespace veltrane::testing
