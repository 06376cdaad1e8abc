#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "agents/tools/local/agent_config.h"
#include "agents/tools/rules/agent_kind_rules.h"
#include "agents/ui/connect_window_controller.h"
#include "agents/wake/agent_notices.h"
#include "platform/linux/gtk_form_window.h"
#include "runtime/files.h"
#include "runtime/xdg_folders.h"
#include "support/accessibles.h"
#include "support/direct_site_requests.h"
#include "support/key_events.h"
#include "support/test_server.h"
#include "ui_fixture.h"

namespace veltrane::testing {
namespace {

using nlohmann::json;

class RecordingNotices final : public AgentNotices {
 public:
  void post(const std::string& identifier, const std::string&, const std::string&, std::function<void()>) override {
    posted.push_back(identifier);
  }
  std::vector<std::string> posted;
};

class ConnectWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
    ASSERT_TRUE(platform::linux_gtk::initializeToolkit());
    AgentsModel::Dependencies deps;
    deps.site = std::make_shared<DirectSiteRequests>(http, DirectSiteRequests::On401::reply);
    deps.http = &http;
    deps.siteURL = testing::standInSiteURL();
    deps.pageReady = [] { return true; };
    deps.notices = notices;
    // A terminal found or not; it is asked off the main loop.
    deps.openInTerminal = [terminalFound = terminalFound](const std::string&, const std::vector<std::string>&,
                                                          const AgentProcess::Environment&) {
      return terminalFound->load();
    };
    model = AgentsModel::make(std::move(deps));
    actions = std::make_unique<RecordingActions>(*model);
    makeController();
  }
  // A controller whose window, titled `title`, is made at its first show.
  void makeController(std::string title = "Claude and Codex") {
    controller.reset();
    controller = std::make_unique<ConnectWindowController>(*model, *actions, [this, title] {
      return std::make_unique<platform::linux_gtk::GtkFormWindow>(title, 540, 620, "ClaudeAndCodex", &defaults);
    });
  }
  void TearDown() override {
    controller.reset();
    if (model) model->cancelTasks();
    AgentsState::queue().drain();
  }

  GtkWidget* window() const {
    auto* w = controller->window();
    return w ? static_cast<platform::linux_gtk::GtkFormWindow*>(w)->widget() : nullptr;
  }
  // Shows the window and waits until it is drawn.
  void open() {
    controller->show();
    ASSERT_TRUE(runUntil([&] { return window() && gtk_widget_get_visible(window()); }));
    settle();
  }
  // Draws what a change asked for: the events already due run (a handler
  // the change posted among them), then the window draws its new content at
  // once instead of in its idle, which a busy loop can hold back.
  void settle() {
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    if (auto* w = controller->window()) static_cast<platform::linux_gtk::GtkFormWindow*>(w)->flush();
  }
  GtkWidget* widget(const std::string& name) { return named(window(), name); }
  // The widget that has the keyboard focus is `name`'s or inside it.
  bool focusIn(const std::string& name) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window()));
    GtkWidget* target = widget(name);
    return focus && target && (focus == target || gtk_widget_is_ancestor(focus, target));
  }
  // A change of the model, as the agents side makes it.
  void changed() {
    model->store().updateState();
    settle();
  }

  HttpClient http;
  TempHome home;
  MemoryDefaults defaults;
  std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
  std::shared_ptr<std::atomic<bool>> terminalFound = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<AgentsModel> model;
  std::unique_ptr<RecordingActions> actions;
  std::unique_ptr<ConnectWindowController> controller;
};

TEST_F(ConnectWindowTest, OneWindowHiddenOnCloseShownAgainWithAFreshRefreshAndItsSizeKept) {
  open();
  GtkWidget* first = window();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(first)), "Claude and Codex");
  EXPECT_EQ(actions->refreshes, 1);
  gtk_window_close(GTK_WINDOW(first));
  ASSERT_TRUE(runUntil([&] { return !gtk_widget_get_visible(first); }));
  open();
  EXPECT_EQ(window(), first);
  EXPECT_EQ(actions->refreshes, 2);

  gtk_window_resize(GTK_WINDOW(first), 700, 760);
  ASSERT_TRUE(runUntil([&] { return defaults.strings.count("ClaudeAndCodex") > 0; }));
  ASSERT_TRUE(runUntil([&] { return defaults.strings["ClaudeAndCodex"].ends_with(" 700 760"); }))
      << defaults.strings["ClaudeAndCodex"];
  platform::linux_gtk::GtkFormWindow again("Claude and Codex", 540, 620, "ClaudeAndCodex", &defaults);
  int width = 0, height = 0;
  gtk_window_get_default_size(GTK_WINDOW(again.widget()), &width, &height);
  EXPECT_EQ(width, 700);
  EXPECT_EQ(height, 760);
}

// The notice that offers to connect waits while the connect window is open:
// the person is already there.
TEST_F(ConnectWindowTest, NoNoticeOffersToConnectWhileTheWindowIsOpen) {
  standIn().on("GET", "/api/conversations/actors", [](const TestRequest&) {
    return TestResponse::json(200, R"({"actor":{"id":"actor-ann","handle":"ann","displayName":"Ann"}})");
  });
  model->store().found[AgentKind::claude] = {"/opt/claude", "2.1.0"};
  model->store().finishedLooking = true;
  open();
  runTask(model->refreshPersonAndOffer());
  EXPECT_TRUE(notices->posted.empty());
  EXPECT_FALSE(model->store().state.offeredConnect) << "still to be offered";

  gtk_window_close(GTK_WINDOW(window()));
  ASSERT_TRUE(runUntil([&] { return !gtk_widget_get_visible(window()); }));
  runTask(model->refreshPersonAndOffer());
  EXPECT_EQ(notices->posted, std::vector<std::string>{"agents-connect-offer"});
}

TEST_F(ConnectWindowTest, AToolNotOnThisComputerShowsSoWithTheInstallLinkOnceTheSearchEnds) {
  open();
  EXPECT_TRUE(widget("looking-claude"));
  EXPECT_FALSE(widget("missing-claude"));
  model->store().finishedLooking = true;
  changed();
  for (auto kind : kAllAgentKinds) {
    auto product = productName(kind);
    auto* missing = widget("missing-" + std::string(toString(kind)));
    ASSERT_TRUE(missing);
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(missing)), product + " is not on this computer.");
    auto* link = widget("install-" + std::string(toString(kind)));
    ASSERT_TRUE(link && GTK_IS_LINK_BUTTON(link));
    EXPECT_EQ(gtk_link_button_get_uri(GTK_LINK_BUTTON(link)), productPage(kind));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(link)), "Install " + product);
  }
}

TEST_F(ConnectWindowTest, ANewWorkerIsConnectedByTheTrimmedNameTypedAndAnEmptyNameCannotConnect) {
  model->store().found[AgentKind::claude] = {"/opt/claude", "2.1.0"};
  model->store().finishedLooking = true;
  actions->connectForms()[AgentKind::claude] =
      ConnectForm::make(AgentKind::claude, json{{"workerNames", {"Claude "}}}, "Ann", std::nullopt);
  open();
  EXPECT_TRUE(showsText(window(),
                        "Let people reach Claude in Veltrane. A message to it starts a new session on this computer."));
  EXPECT_FALSE(widget("your-worker-claude")) << "no radio group without own workers";
  auto* entry = widget("name-claude");
  ASSERT_TRUE(entry);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "Ann's Claude");
  ASSERT_TRUE(widget("name-problem-claude"));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(widget("name-problem-claude"))),
               "\"Claude\" is taken here, so your name is added.");

  gtk_entry_set_text(GTK_ENTRY(entry), "  ");
  settle();
  EXPECT_FALSE(gtk_widget_get_sensitive(widget("connect-claude")));
  gtk_entry_set_text(GTK_ENTRY(widget("name-claude")), "claude");
  settle();
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(widget("name-problem-claude"))), "\"claude\" is taken here.");
  EXPECT_TRUE(gtk_widget_get_sensitive(widget("connect-claude"))) << "a taken name may still be tried";
  gtk_entry_set_text(GTK_ENTRY(widget("name-claude")), "  Night shift ");
  settle();
  gtk_button_clicked(GTK_BUTTON(widget("connect-claude")));
  ASSERT_TRUE(runUntil([&] { return !actions->connects.empty(); }));
  EXPECT_EQ(actions->connects.front(), (RecordingActions::Connect{AgentKind::claude, "Night shift", true}));
  EXPECT_TRUE(actions->connectForms()[AgentKind::claude].edited);

  // While it connects the choice is off and a spinner stands for the button.
  model->store().rows[AgentKind::claude].connecting = true;
  changed();
  EXPECT_FALSE(widget("connect-claude"));
  EXPECT_TRUE(widget("connecting-claude"));
  EXPECT_FALSE(gtk_widget_get_sensitive(widget("choice-claude")));
}

TEST_F(ConnectWindowTest, UsingOwnWorkerConnectsTheChosenWorkerById) {
  model->store().found[AgentKind::codex] = {"/opt/codex", "0.169.0"};
  json reply = {{"workers",
                 {{{"mine", true}, {"provider", "codex"}, {"id", "w1"}, {"name", "Codex one"}},
                  {{"mine", false}, {"provider", "codex"}, {"id", "theirs"}, {"name", "Not mine"}},
                  {{"mine", true}, {"provider", "codex"}, {"id", "w2"}, {"name", "Codex two"}}}},
                {"workerNames", {"Codex one", "Codex two", "Not mine"}}};
  actions->connectForms()[AgentKind::codex] = ConnectForm::make(AgentKind::codex, reply, std::nullopt, std::nullopt);
  open();
  ASSERT_TRUE(widget("your-worker-codex"));
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget("your-worker-codex"))));
  EXPECT_FALSE(widget("name-codex"));
  auto* picker = widget("worker-codex");
  ASSERT_TRUE(picker);
  EXPECT_EQ(comboTitles(picker), (std::vector<std::string>{"Codex one", "Codex two"}));
  EXPECT_EQ(comboActiveTitle(picker), "Codex one");
  ASSERT_TRUE(chooseTitle(picker, "Codex two"));
  settle();
  gtk_button_clicked(GTK_BUTTON(widget("connect-codex")));
  ASSERT_TRUE(runUntil([&] { return !actions->connects.empty(); }));
  EXPECT_EQ(actions->connects.back(), (RecordingActions::Connect{AgentKind::codex, "w2", false}));

  // Back to a new worker: the name field returns, the picker goes.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget("new-worker-codex")), TRUE);
  settle();
  EXPECT_TRUE(widget("name-codex"));
  EXPECT_FALSE(widget("worker-codex"));
  EXPECT_FALSE(actions->connectForms()[AgentKind::codex].usesYourWorker);
}

TEST_F(ConnectWindowTest, ShowingTheWindowLoadsTheSitesWorkersIntoTheModelsForms) {
  // Read on the server's thread.
  struct Listed {
    std::mutex mutex;
    json workers = json::array({{{"mine", true}, {"provider", "Codex"}, {"id", "w1"}, {"name", "Codex one"}},
                                {{"mine", true}, {"provider", "Codex"}, {"id", "w2"}, {"name", "Codex two"}}});
  };
  auto listed = std::make_shared<Listed>();
  standIn().on("GET", "/api/connected-agents", [listed](const TestRequest&) {
    std::lock_guard lock(listed->mutex);
    return TestResponse::json(200, json{{"workers", listed->workers}, {"workerNames", json::array()}}.dump());
  });
  model->store().found[AgentKind::codex] = {"/opt/codex", "0.169.0"};
  model->store().finishedLooking = true;
  actions->loadFromSite = true;
  open();
  ASSERT_TRUE(runUntil([&] { return widget("worker-codex") != nullptr; }));
  EXPECT_EQ(comboTitles(widget("worker-codex")), (std::vector<std::string>{"Codex one", "Codex two"}));
  ASSERT_TRUE(chooseTitle(widget("worker-codex"), "Codex two"));
  settle();
  EXPECT_EQ(model->store().connectForms.at(AgentKind::codex).workerId, "w2") << "the window edits the model's form";

  // Shown again after a third worker appeared: the choice stays, the list grows.
  {
    std::lock_guard lock(listed->mutex);
    listed->workers.push_back({{"mine", true}, {"provider", "Codex"}, {"id", "w3"}, {"name", "Codex three"}});
  }
  gtk_window_close(GTK_WINDOW(window()));
  ASSERT_TRUE(runUntil([&] { return !gtk_widget_get_visible(window()); }));
  open();
  ASSERT_TRUE(runUntil([&] { return comboTitles(widget("worker-codex")).size() == 3; }));
  EXPECT_EQ(comboActiveTitle(widget("worker-codex")), "Codex two");
}

TEST_F(ConnectWindowTest, FormsThatFailedToLoadOfferTryAgain) {
  model->store().found[AgentKind::claude] = {"/opt/claude", "2.1.0"};
  model->store().rows[AgentKind::claude].message = "Sign in to Veltrane first.";
  open();
  EXPECT_TRUE(showsText(window(), "Sign in to Veltrane first."));
  // Shown as an error, not as a dim note.
  GtkStyleContext* style = gtk_widget_get_style_context(widget("message-claude"));
  EXPECT_TRUE(gtk_style_context_has_class(style, "error"));
  EXPECT_FALSE(gtk_style_context_has_class(style, "dim-label"));
  ASSERT_TRUE(widget("try-again-claude"));
  actions->loads.clear();
  gtk_button_clicked(GTK_BUTTON(widget("try-again-claude")));
  ASSERT_TRUE(runUntil([&] { return !actions->loads.empty(); }));
  EXPECT_TRUE(actions->loads.front()) << "Try again clears the rows' messages first";
}

class SettingsTest : public ConnectWindowTest {
 protected:
  void connected() {
    model->store().found[AgentKind::claude] = {"/opt/claude", "2.1.0"};
    model->store().found[AgentKind::codex] = {"/opt/codex", "0.100.0"};
    model->store().finishedLooking = true;
    model->store().state.connections[AgentKind::claude] = connection("Claude", (home.path() / "work").string());
    model->store().state.connections[AgentKind::codex] = connection("Codex", (home.path() / "work").string());
    model->store().folderOptions[AgentKind::claude] = {(home.path() / "other").string()};
    model->store().updateState();
    open();
  }
};

TEST_F(SettingsTest, EachControlWritesAgentsJson) {
  connected();
  EXPECT_EQ(comboActiveTitle(widget("folder-claude")), "~/work") << "a folder outside the options is listed first";
  EXPECT_EQ(comboTitles(widget("folder-claude")).front(), "~/work");

  struct Case {
    std::string picker;
    std::string title;
    std::function<bool(const AgentsState&)> saved;
  };
  std::vector<Case> cases = {
      {"access-claude", "Full access",
       [](const AgentsState& s) { return s.connections.at(AgentKind::claude).access == WakeAccess::fullAccess; }},
      {"folder-claude", "~/other",
       [&](const AgentsState& s) {
         return s.connections.at(AgentKind::claude).folder == (home.path() / "other").string();
       }},
      {"approvals-codex", "Approve for me",
       [](const AgentsState& s) { return s.connections.at(AgentKind::codex).approvals == WakeApprovals::autoReview; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picker);
    ASSERT_TRUE(widget(c.picker));
    ASSERT_TRUE(chooseTitle(widget(c.picker), c.title));
    ASSERT_TRUE(runUntil([&] { return c.saved(savedState()); }));
    settle();
    EXPECT_EQ(comboActiveTitle(widget(c.picker)), c.title);
  }
  EXPECT_TRUE(showsText(window(), "With full access it can change files outside this folder."));
  // The found Codex is too old for its reviewer: the explanation says so.
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(widget("approvals-explanation")))),
            "This computer has Codex 0.100.0, which can't approve for you, so anything more is refused. Update "
            "Codex to 0.140.0 or newer to use it.");

  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget("only-me-claude")), FALSE);
  ASSERT_TRUE(runUntil([&] { return !savedState().connections.at(AgentKind::claude).onlyMe; }));

  auto* models = widget("model-claude");
  ASSERT_TRUE(models);
  auto titles = comboTitles(models);
  ASSERT_GE(titles.size(), 2u);
  EXPECT_TRUE(titles.front().starts_with("Same as Claude Code"));
  ASSERT_TRUE(chooseTitle(models, titles[1]));
  ASSERT_TRUE(runUntil([&] { return savedState().connections.at(AgentKind::claude).model.has_value(); }));
  settle();
  ASSERT_TRUE(chooseTitle(widget("model-claude"), titles.front()));
  ASSERT_TRUE(runUntil([&] { return !savedState().connections.at(AgentKind::claude).model.has_value(); }));
}

// Sends one wheel notch over a control as the pointer would: to the window
// under the pointer (a combo box's inner button), from where it goes up.
GtkWidget* innerButton(GtkWidget* widget) {
  if (GTK_IS_BUTTON(widget)) return widget;
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        +[](GtkWidget* child, gpointer out) {
          auto** found = static_cast<GtkWidget**>(out);
          if (!*found) *found = innerButton(child);
        },
        &found);
  return found;
}

void wheelOver(GtkWidget* control, GdkScrollDirection direction) {
  GtkWidget* target = innerButton(control);
  ASSERT_TRUE(target);
  GdkWindow* under = gtk_button_get_event_window(GTK_BUTTON(target));
  ASSERT_TRUE(under);
  GdkEvent* wheel = gdk_event_new(GDK_SCROLL);
  wheel->scroll.window = GDK_WINDOW(g_object_ref(under));
  wheel->scroll.direction = direction;
  wheel->scroll.x = 4;
  wheel->scroll.y = 4;
  wheel->scroll.time = GDK_CURRENT_TIME;
  gdk_event_set_device(wheel, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(wheel);
  gdk_event_free(wheel);
}

// A wheel turned while the pointer passes over a setting scrolls the window
// and changes nothing: agents.json and every choice stay as they were.
TEST_F(SettingsTest, AWheelOverAnySettingChangesNothing) {
  connected();
  // The connections are saved on the state's lane: the file is compared
  // once it holds them.
  ASSERT_TRUE(runUntil([&] { return savedState() == model->store().state; }));
  auto before = readFile(AgentsState::fileURL());
  ASSERT_TRUE(before);
  auto* scroller = gtk_bin_get_child(GTK_BIN(window()));
  int reachedScroller = 0;
  g_signal_connect(scroller, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer count) -> gboolean {
                     ++*static_cast<int*>(count);
                     return FALSE;
                   }),
                   &reachedScroller);
  const std::vector<std::string> controls = {"folder-claude", "access-claude", "model-claude", "effort-claude",
                                             "only-me-claude", "folder-codex", "access-codex", "approvals-codex",
                                             "model-codex",    "effort-codex", "only-me-codex"};
  for (const auto& name : controls) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(widget(name));
    auto shown = [&] {
      auto* w = widget(name);
      return GTK_IS_COMBO_BOX(w) ? comboActiveTitle(w)
                                 : std::to_string(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)));
    };
    std::string was = shown();
    int reached = reachedScroller;
    for (auto direction : {GDK_SCROLL_DOWN, GDK_SCROLL_DOWN, GDK_SCROLL_UP}) wheelOver(widget(name), direction);
    EXPECT_EQ(reachedScroller, reached + 3) << "the wheel scrolls the window instead";
    static_cast<platform::linux_gtk::GtkFormWindow*>(controller->window())->flush();
    EXPECT_EQ(shown(), was);
  }
  EXPECT_EQ(savedState().connections.at(AgentKind::codex).approvals, WakeApprovals::never);
  EXPECT_EQ(readFile(AgentsState::fileURL()), before);
}

// Screen readers name each choice by its label, not by its value, and the
// settings line up as label–value rows.
TEST_F(SettingsTest, EachChoiceIsLabelledByItsLabel) {
  connected();
  auto labelOf = [&](const std::string& name) {
    std::string title;
    AtkObject* control = gtk_widget_get_accessible(widget(name));
    AtkRelationSet* relations = atk_object_ref_relation_set(control);
    AtkRelation* by = atk_relation_set_get_relation_by_type(relations, ATK_RELATION_LABELLED_BY);
    if (by && atk_relation_get_target(by)->len == 1) {
      auto* label = ATK_OBJECT(g_ptr_array_index(atk_relation_get_target(by), 0));
      title = atk_object_get_name(label) ? atk_object_get_name(label) : "";
      AtkRelationSet* back = atk_object_ref_relation_set(label);
      if (!atk_relation_set_contains_target(back, ATK_RELATION_LABEL_FOR, control)) title += " (not its label)";
      g_object_unref(back);
    }
    g_object_unref(relations);
    return title;
  };
  const std::vector<std::pair<std::string, std::string>> choices = {
      {"folder-codex", "Works in"},         {"access-codex", "What it may do"},
      {"approvals-codex", "When it needs more"}, {"model-codex", "Model for new chats"},
      {"effort-codex", "Thinking for new chats"}};
  for (const auto& [name, title] : choices) {
    ASSERT_TRUE(widget(name)) << name;
    EXPECT_EQ(labelOf(name), title) << name;
  }
  // The values start at one place, right of the labels; the worker's name
  // is a row of them too.
  auto left = [&](const std::string& name) {
    int x = -1, y = -1;
    gtk_widget_translate_coordinates(widget(name), window(), 0, 0, &x, &y);
    return x;
  };
  ASSERT_TRUE(runUntil([&] { return gtk_widget_get_allocated_width(widget("effort-codex")) > 1; }));
  settle();
  for (const auto& [name, title] : choices) EXPECT_EQ(left(name), left("worker-name-codex")) << name << " lines up";
  EXPECT_GT(left("worker-name-codex"), 100);

  // Not connected yet, choosing one of the person's workers.
  model->store().state.connections.erase(AgentKind::codex);
  json reply = {{"workers", {{{"mine", true}, {"provider", "codex"}, {"id", "w1"}, {"name", "Codex one"}}}},
                {"workerNames", {"Codex one"}}};
  actions->connectForms()[AgentKind::codex] = ConnectForm::make(AgentKind::codex, reply, std::nullopt, std::nullopt);
  model->store().updateState();
  ASSERT_TRUE(runUntil([&] { return widget("worker-codex") != nullptr; }));
  EXPECT_EQ(labelOf("worker-codex"), "Worker");
  EXPECT_TRUE(showsText(window(), "Worker")) << "a visible label";
}

// The chooser's and the question's answers come in a main-loop callback, as
// a click does: what they start must not block there.
void answerFromTheLoop(GtkWindow* dialog, int response) {
  GtkWidget* widget = GTK_WIDGET(g_object_ref(dialog));
  postToMain([widget, response] {
    gtk_dialog_response(GTK_DIALOG(widget), response);
    g_object_unref(widget);
  });
}

TEST_F(SettingsTest, AClaudeFolderItHasNotWorkedInIsAskedAboutFirst) {
  connected();
  // Claude has worked in a project (outside /tmp, whose folders it is never
  // taken to trust): a folder inside it is taken without a question.
  struct Project {
    std::filesystem::path path;
    Project() {
      char pattern[] = "/var/tmp/veltrane-project-XXXXXX";
      if (mkdtemp(pattern)) path = pattern;
    }
    ~Project() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } project;
  ASSERT_FALSE(project.path.empty());
  std::filesystem::create_directories(project.path / "inner");
  writeTextFile(home.path() / ".claude.json",
                json{{"projects", {{project.path.string(), {{"hasTrustDialogAccepted", true}}}}}}.dump());
  auto chosen = home.path() / "fresh";
  std::filesystem::create_directories(chosen);
  auto pick = [&](const std::string& picker) {
    settle();
    const std::string shown = comboActiveTitle(widget(picker));
    ASSERT_TRUE(chooseTitle(widget(picker), "Choose another folder\u2026"));
    GtkWindow* chooser = nullptr;
    ASSERT_TRUE(runUntil([&] {
      chooser = findToplevel([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
      return chooser != nullptr;
    }));
    settle();
    EXPECT_EQ(comboActiveTitle(widget(picker)), shown) << "the picker keeps showing the folder";
    ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), chosen.c_str()));
    ASSERT_TRUE(runUntil([&] {
      gchar* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      bool ok = selected && chosen == selected;
      g_free(selected);
      return ok;
    }));
    answerFromTheLoop(chooser, GTK_RESPONSE_ACCEPT);
  };
  auto question = [&] {
    GtkWindow* asked = nullptr;
    runUntil(
        [&] {
          asked = findToplevel([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); });
          return asked != nullptr;
        },
        std::chrono::milliseconds(2000));
    return asked;
  };
  auto folder = [&](AgentKind kind) { return savedState().connections.at(kind).folder; };

  pick("folder-claude");
  GtkWindow* asked = question();
  ASSERT_TRUE(asked);
  gchar* text = nullptr;
  g_object_get(asked, "text", &text, nullptr);
  EXPECT_STREQ(text, "Claude has not worked in this folder yet");
  g_free(text);
  answerFromTheLoop(asked, 1);  // Cancel
  ASSERT_TRUE(runUntil([&] { return !findToplevel([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); }); }));
  settle();
  EXPECT_EQ(folder(AgentKind::claude), (home.path() / "work").string());
  EXPECT_TRUE(actions->terminals.empty());

  pick("folder-claude");
  asked = question();
  ASSERT_TRUE(asked);
  answerFromTheLoop(asked, 0);  // Open in a terminal
  ASSERT_TRUE(runUntil([&] { return folder(AgentKind::claude) == chosen.string(); }));
  EXPECT_EQ(actions->terminals, std::vector<std::string>{chosen.string()});

  // No terminal to be found: the window says so where Claude's folder is
  // chosen, as an alert, and the folder stays the one Claude had.
  const std::string had = chosen.string();
  terminalFound->store(false);
  chosen = home.path() / "fresh-too";
  std::filesystem::create_directories(chosen);
  pick("folder-claude");
  asked = question();
  ASSERT_TRUE(asked);
  answerFromTheLoop(asked, 0);  // Open in a terminal
  ASSERT_TRUE(runUntil([&] {
    settle();
    return widget("message-claude") != nullptr;
  })) << "nothing said that no terminal opened";
  EXPECT_TRUE(
      std::string(gtk_label_get_text(GTK_LABEL(widget("message-claude")))).starts_with("No terminal was found"));
  EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(widget("message-claude"))), ATK_ROLE_ALERT);
  EXPECT_EQ(model->store().state.connections.at(AgentKind::claude).folder, had);
  EXPECT_EQ(comboActiveTitle(widget("folder-claude")), withHomeAsTilde(had));
  terminalFound->store(true);

  chosen = project.path / "inner";
  pick("folder-claude");
  ASSERT_TRUE(runUntil([&] { return folder(AgentKind::claude) == chosen.string(); }));
  EXPECT_FALSE(findToplevel([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); })) << "a trusted folder is not asked about";
  EXPECT_EQ(actions->terminals.size(), 2u);
  settle();
  EXPECT_FALSE(widget("message-claude")) << "a folder chosen takes the message away";

  // Codex is not asked.
  pick("folder-codex");
  ASSERT_TRUE(runUntil([&] { return folder(AgentKind::codex) == chosen.string(); }));
  EXPECT_FALSE(findToplevel([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); }));
}

// The step that opens the chooser runs from the main loop, and the chooser
// answers when the person is done: either may come after the window and its
// view have gone (closed at quit), and then does nothing.
TEST_F(SettingsTest, AFolderChoiceThatComesAfterTheViewHasGoneDoesNothing) {
  connected();
  auto chosen = home.path() / "fresh";
  std::filesystem::create_directories(chosen);
  auto turnLoop = [] {
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  };
  auto chooserOpen = [] { return findToplevel([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }); };
  auto folder = [&] { return model->store().state.connections.at(AgentKind::codex).folder; };
  const std::string before = folder();

  // Gone before the posted step runs.
  ASSERT_TRUE(chooseTitle(widget("folder-codex"), "Choose another folder\u2026"));
  controller.reset();
  turnLoop();
  EXPECT_FALSE(chooserOpen()) << "no chooser opens for a view that has gone";

  // Gone while the chooser is open.
  controller = std::make_unique<ConnectWindowController>(*model, *actions, [this] {
    return std::make_unique<platform::linux_gtk::GtkFormWindow>("Claude and Codex", 540, 620, "ClaudeAndCodex",
                                                                 &defaults);
  });
  open();
  ASSERT_TRUE(chooseTitle(widget("folder-codex"), "Choose another folder\u2026"));
  GtkWindow* chooser = nullptr;
  ASSERT_TRUE(runUntil([&] { return (chooser = chooserOpen()) != nullptr; }));
  ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), chosen.c_str()));
  controller.reset();
  if ((chooser = chooserOpen())) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  turnLoop();
  EXPECT_EQ(folder(), before);
}

// Whether Claude trusts a chosen folder is read on the configuration's lane,
// whose job nothing cancels: when the window and its view have gone by the
// time it answers, nothing is asked and nothing is set.
TEST_F(SettingsTest, AClaudeFolderCheckThatAnswersAfterTheViewHasGoneAsksNothing) {
  connected();
  auto chosen = home.path() / "fresh";
  std::filesystem::create_directories(chosen);
  const std::string before = model->store().state.connections.at(AgentKind::claude).folder;
  // The lane stays busy until the view has gone (and is let go however the
  // test ends).
  struct Held {
    std::promise<void> release;
    bool released = false;
    void letGo() {
      if (!std::exchange(released, true)) release.set_value();
    }
    ~Held() { letGo(); }
  } held;
  AgentConfig::queue().async([wait = held.release.get_future().share()] { wait.wait(); });
  auto chooserOpen = [] { return findToplevel([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }); };
  auto asked = [] { return findToplevel([](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); }); };

  ASSERT_TRUE(chooseTitle(widget("folder-claude"), "Choose another folder\u2026"));
  GtkWindow* chooser = nullptr;
  ASSERT_TRUE(runUntil([&] { return (chooser = chooserOpen()) != nullptr; }));
  ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), chosen.c_str()));
  ASSERT_TRUE(runUntil([&] {
    g_autofree gchar* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    return selected && chosen == selected;
  }));
  answerFromTheLoop(chooser, GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(runUntil([&] { return !chooserOpen(); }));
  settle();
  EXPECT_FALSE(asked()) << "the check is still waiting for the lane";

  controller.reset();
  held.letGo();
  AgentConfig::queue().drain();
  // The check's answer was posted to the main loop before this.
  bool turned = false;
  postToMain([&turned] { turned = true; });
  ASSERT_TRUE(runUntil([&] { return turned; }));
  EXPECT_FALSE(asked());
  EXPECT_TRUE(actions->terminals.empty());
  EXPECT_EQ(model->store().state.connections.at(AgentKind::claude).folder, before);
}

// A session's "Open" with no terminal to be found says so under that
// session, as an alert; once a terminal opens one, the message goes.
TEST_F(ConnectWindowTest, ASessionNoTerminalCouldOpenSaysSoUnderIt) {
  model->store().found[AgentKind::codex] = {"/opt/codex", "0.100.0"};
  model->store().finishedLooking = true;
  for (const char* id : {"s1", "s2"}) {
    WakeSession session;
    session.id = id;
    session.kind = AgentKind::codex;
    session.summary = std::string("Session ") + id;
    session.place = "#dev";
    session.folder = home.path().string();
    session.agentSessionId = std::string("th-") + id;
    session.phase = WakeSession::Phase::finished;
    model->store().state.sessions.push_back(session);
  }
  model->store().updateState();
  terminalFound->store(false);
  open();
  ASSERT_TRUE(widget("open-s2"));
  gtk_button_clicked(GTK_BUTTON(widget("open-s2")));
  ASSERT_TRUE(runUntil([&] {
    settle();
    return widget("message-s2") != nullptr;
  })) << "nothing said that no terminal opened";
  EXPECT_TRUE(std::string(gtk_label_get_text(GTK_LABEL(widget("message-s2")))).starts_with("No terminal was found"));
  EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(widget("message-s2"))), ATK_ROLE_ALERT);
  EXPECT_TRUE(gtk_widget_is_ancestor(widget("message-s2"), widget("session-s2"))) << "said under the session";
  EXPECT_FALSE(widget("message-s1"));
  EXPECT_TRUE(notices->posted.empty()) << "asked in the window, answered there";

  terminalFound->store(true);
  gtk_button_clicked(GTK_BUTTON(widget("open-s2")));
  EXPECT_TRUE(runUntil([&] {
    settle();
    return widget("message-s2") == nullptr;
  }));
}

TEST_F(SettingsTest, ConnectedStatusHeldWakeUpsSessionsAndDisconnect) {
  model->store().rows[AgentKind::claude].status = AgentsModel::ListenStatus::needsReconnect;
  WakeItem held;
  held.kind = AgentKind::claude;
  held.item.id = "i1";
  held.item.content = "Please look";
  held.place = "#general";
  model->store().state.held.push_back(held);
  WakeSession session;
  session.id = "s1";
  session.kind = AgentKind::codex;
  session.summary = "Fix the build";
  session.place = "#dev";
  session.phase = WakeSession::Phase::waitingForYou;
  model->store().state.sessions.push_back(session);
  connected();
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(widget("status-claude"))), "This connection stopped working.");
  ASSERT_TRUE(widget("reconnect-claude"));
  gtk_button_clicked(GTK_BUTTON(widget("reconnect-claude")));
  ASSERT_TRUE(runUntil([&] { return !actions->connects.empty(); }));
  EXPECT_EQ(actions->connects.back(), (RecordingActions::Connect{AgentKind::claude, "w-Claude", false}));
  EXPECT_TRUE(showsText(window(), "In #general. Could not tell who sent it."));
  EXPECT_TRUE(widget("start-i1"));
  ASSERT_TRUE(widget("open-s1"));
  EXPECT_FALSE(gtk_widget_get_sensitive(widget("open-s1"))) << "no agent session id yet";
  EXPECT_TRUE(showsText(window(), "Codex in #dev, " + ConnectView::shortTime(session.startedAt) + ". Waiting for you"));

  model->store().state.paused = true;
  changed();
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(widget("status-claude"))), "Paused");
  gtk_button_clicked(GTK_BUTTON(widget("disconnect-codex")));
  EXPECT_EQ(actions->disconnects, std::vector<AgentKind>{AgentKind::codex});
}

// A held message's failure tells the person to try again below: a screen
// reader reads it before the Start button it points to, and Tab goes from
// it to that button, not on into the next section.
TEST_F(SettingsTest, AFailureThatPointsBelowComesBeforeTheStartButton) {
  WakeItem held;
  held.kind = AgentKind::claude;
  held.item.id = "i1";
  held.item.content = "Please look";
  held.place = "#general";
  model->store().state.held.push_back(held);
  const std::string failure = "Claude could not start a session. You can try again below.";
  model->store().rows[AgentKind::claude].message = failure;
  connected();

  auto tree = accessibleTreeOf("Claude and Codex");
  std::vector<std::string> claude;
  for (const auto& seen : accessiblesUnder(tree, "panel", productName(AgentKind::claude)))
    if (seen.name == failure || seen.role == "push button") claude.push_back(seen.role + ": " + seen.name);
  EXPECT_EQ(claude, (std::vector<std::string>{"alert: " + failure, "push button: Start", "push button: Disconnect"}));

  GtkWidget* message = widget("message-claude");
  ASSERT_TRUE(message);
  gtk_widget_grab_focus(message);
  ASSERT_EQ(gtk_window_get_focus(GTK_WINDOW(window())), message);
  pressKey(window(), GDK_KEY_Tab);
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window()));
  EXPECT_EQ(focus, widget("start-i1")) << "Tab went to " << (focus ? gtk_widget_get_name(focus) : "nothing");
}

// As a screen reader hears the window over AT-SPI: a connection that stops
// working is said as it changes, and so is its coming back after Reconnect;
// a redraw that leaves a connection as it was says nothing, and neither
// does the other connection, which did not change.
TEST_F(SettingsTest, AScreenReaderHearsEachChangeOfAConnectionOnce) {
  HeardAlerts heard;
  ASSERT_TRUE(runUntil([&] { return heard.listening(); }));
  connected();
  // The accessibility bus tells this process of the listener only after a
  // while. A failure of Codex's, an alert already, is shown anew until one
  // is heard; from then on every alert is.
  const std::string probe = "Veltrane could not connect Codex";
  auto isProbe = [&](const std::string& name) { return name.starts_with(probe); };
  bool reached = false;
  for (int i = 0; i < 60 && !reached; ++i) {
    model->store().rows[AgentKind::codex].message = probe + " (" + std::to_string(i) + ").";
    changed();
    reached = runUntil([&] { return std::ranges::any_of(heard.names(), isProbe); }, std::chrono::seconds(1));
  }
  ASSERT_TRUE(reached) << "no alert of the window was heard";
  size_t from = heard.names().size();

  model->store().rows[AgentKind::claude].status = AgentsModel::ListenStatus::needsReconnect;
  changed();
  EXPECT_TRUE(heard.waitFor("This connection stopped working."));
  ASSERT_TRUE(widget("reconnect-claude"));
  gtk_button_clicked(GTK_BUTTON(widget("reconnect-claude")));
  ASSERT_TRUE(runUntil([&] { return !actions->connects.empty(); }));
  // Redraws while it reconnects: a spinner for the button, then nothing
  // new; the state stays as it was.
  model->store().rows[AgentKind::claude].connecting = true;
  changed();
  changed();
  model->store().rows[AgentKind::claude].connecting = false;
  model->store().rows[AgentKind::claude].status = AgentsModel::ListenStatus::listening;
  changed();
  EXPECT_TRUE(heard.waitFor("Listening"));

  // Alerts are heard in the order they show: once this last one is, every
  // one before it has been.
  model->store().rows[AgentKind::codex].message = probe + " (the last).";
  changed();
  ASSERT_TRUE(heard.waitFor(probe + " (the last)."));
  auto names = heard.names();
  std::vector<std::string> said;
  for (size_t i = from; i < names.size(); ++i)
    if (!isProbe(names[i])) said.push_back(names[i]);
  EXPECT_EQ(said, (std::vector<std::string>{"This connection stopped working.", "Listening"}));
}

// As a keyboard and a screen reader use the window: ticking "Only I can wake
// it" off (Codex, reviewer on) brings its warning; nothing else is made anew,
// and the check box keeps the focus.
TEST_F(ConnectWindowTest, ASettingChangedKeepsTheControlsAndTheFocus) {
  model->store().found[AgentKind::claude] = {"/opt/claude", "2.1.0"};
  model->store().found[AgentKind::codex] = {"/opt/codex", "0.150.0"};
  model->store().finishedLooking = true;
  model->store().state.connections[AgentKind::claude] = connection("Claude", (home.path() / "work").string());
  auto codex = connection("Codex", (home.path() / "work").string());
  codex.approvals = WakeApprovals::autoReview;
  model->store().state.connections[AgentKind::codex] = codex;
  model->store().updateState();
  open();

  GtkWidget* toggle = widget("only-me-codex");
  ASSERT_TRUE(toggle);
  ASSERT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle)));
  gtk_widget_grab_focus(toggle);
  std::set<AtkObject*> before;
  collectAccessibles(gtk_widget_get_accessible(window()), before);
  ASSERT_GT(before.size(), 40u);
  EXPECT_FALSE(widget("codex-warning"));

  gtk_button_clicked(GTK_BUTTON(toggle));
  ASSERT_TRUE(runUntil([&] { return !savedState().connections.at(AgentKind::codex).onlyMe; }));
  settle();
  ASSERT_TRUE(widget("codex-warning")) << "the warning for anyone waking it";
  EXPECT_EQ(widget("only-me-codex"), toggle);
  EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(toggle)));
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window())), toggle);
  std::set<AtkObject*> after;
  collectAccessibles(gtk_widget_get_accessible(window()), after);
  size_t gone = 0;
  for (AtkObject* kept : before) gone += after.count(kept) ? 0 : 1;
  EXPECT_EQ(gone, 0u) << "accessible objects removed by one change";
  EXPECT_LE(after.size(), before.size() + 4) << "only the warning is new";
}

class KeyboardTest : public ConnectWindowTest {
 protected:
  // Both agents found and not connected yet, each with its connect form:
  // two sections with the same controls.
  void bothToConnect() {
    for (auto kind : kAllAgentKinds) {
      model->store().found[kind] = {"/opt/" + std::string(toString(kind)), "2.1.0"};
      actions->connectForms()[kind] = ConnectForm::make(kind, json{{"workerNames", json::array()}}, "Ann", std::nullopt);
    }
    model->store().finishedLooking = true;
    open();
  }
};

// Every mnemonic of the window is its own, so Alt and the letter of
// Connect connect the first agent instead of only moving the focus between
// the two Connect buttons.
TEST_F(KeyboardTest, EveryMnemonicIsItsOwnAndConnectsLetterConnects) {
  bothToConnect();
  std::vector<guint> keys;
  collectMnemonics(window(), keys);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(std::set<guint>(keys.begin(), keys.end()).size(), keys.size()) << "a mnemonic repeats";

  guint connect = gtk_label_get_mnemonic_keyval(GTK_LABEL(gtk_bin_get_child(GTK_BIN(widget("connect-claude")))));
  ASSERT_NE(connect, guint(GDK_KEY_VoidSymbol));
  pressKey(window(), connect, GDK_MOD1_MASK);
  ASSERT_TRUE(runUntil([&] { return !actions->connects.empty(); }));
  EXPECT_EQ(actions->connects.front().kind, AgentKind::claude);
}

// After Connect, whatever came of it, the focus is where the button was: on
// the control that now stands there (the first setting once connected, the
// button again after a failure, or Try again), never at the top of the
// window nor in the other agent's section.
TEST_F(KeyboardTest, AfterConnectTheFocusIsWhereTheButtonWas) {
  bothToConnect();
  struct Case {
    const char* outcome;
    std::function<void()> apply;
    std::string focused;
  } cases[] = {
      {"connected",
       [&] {
         model->store().state.connections[AgentKind::claude] = connection("Claude", (home.path() / "work").string());
       },
       "folder-claude"},
      {"failed", [&] { model->store().rows[AgentKind::claude].message = "Veltrane could not connect Claude."; },
       "connect-claude"},
      {"failed, the form to load again",
       [&] {
         model->store().rows[AgentKind::claude].message = "Sign in to Veltrane first.";
         actions->connectForms().erase(AgentKind::claude);
       },
       "try-again-claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    model->store().state.connections.erase(AgentKind::claude);
    model->store().rows[AgentKind::claude] = {};
    actions->connectForms()[AgentKind::claude] =
        ConnectForm::make(AgentKind::claude, json{{"workerNames", json::array()}}, "Ann", std::nullopt);
    changed();
    ASSERT_TRUE(widget("connect-claude"));
    gtk_widget_grab_focus(widget("connect-claude"));
    gtk_button_clicked(GTK_BUTTON(widget("connect-claude")));
    // While it connects a spinner stands for the button: nothing takes its
    // focus meanwhile.
    model->store().rows[AgentKind::claude].connecting = true;
    changed();
    ASSERT_FALSE(widget("connect-claude"));
    EXPECT_FALSE(focusIn("connect-codex"));

    model->store().rows[AgentKind::claude].connecting = false;
    c.apply();
    changed();
    EXPECT_TRUE(focusIn(c.focused)) << "the focus is on "
                                    << (gtk_window_get_focus(GTK_WINDOW(window()))
                                            ? gtk_widget_get_name(gtk_window_get_focus(GTK_WINDOW(window())))
                                            : "nothing");
  }
}

// The label beside a field's value or control.
GtkWidget* fieldLabel(GtkWidget* value) {
  GtkWidget* row = value ? gtk_widget_get_parent(value) : nullptr;
  if (!row || !GTK_IS_BOX(row)) return nullptr;
  g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(row));
  return children && GTK_IS_LABEL(children->data) ? GTK_WIDGET(children->data) : nullptr;
}

// Every label with a mnemonic under `root` whose letter leads nowhere a
// person can work: no control, or one that cannot take the focus.
void collectLettersToNowhere(GtkWidget* root, std::vector<std::string>& out) {
  if (GTK_IS_LABEL(root) && gtk_label_get_mnemonic_keyval(GTK_LABEL(root)) != GDK_KEY_VoidSymbol) {
    GtkWidget* to = gtk_label_get_mnemonic_widget(GTK_LABEL(root));
    if (!to || !gtk_widget_get_can_focus(GTK_IS_COMBO_BOX(to) ? innerButton(to) : to))
      out.push_back(gtk_label_get_text(GTK_LABEL(root)));
  }
  if (GTK_IS_CONTAINER(root)) {
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* l = children; l; l = l->next) collectLettersToNowhere(GTK_WIDGET(l->data), out);
  }
}

// Only a label of a control gets a mnemonic: the "Worker" beside a
// connected worker's name (a value) has none, and Codex's "Worker" choice
// further down, with the same text, has the letter and takes the focus.
TEST_F(KeyboardTest, OnlyTheLabelOfAControlHasAMnemonic) {
  model->store().found[AgentKind::claude] = {"/opt/claude", "2.1.0"};
  model->store().found[AgentKind::codex] = {"/opt/codex", "0.150.0"};
  model->store().finishedLooking = true;
  model->store().state.connections[AgentKind::claude] = connection("Night shift", (home.path() / "work").string());
  json reply = {{"workers", {{{"mine", true}, {"provider", "codex"}, {"id", "w1"}, {"name", "Codex one"}}}},
                {"workerNames", {"Codex one"}}};
  actions->connectForms()[AgentKind::codex] = ConnectForm::make(AgentKind::codex, reply, std::nullopt, std::nullopt);
  model->store().updateState();
  open();

  std::vector<std::string> nowhere;
  collectLettersToNowhere(window(), nowhere);
  EXPECT_TRUE(nowhere.empty()) << "a letter that leads to no control: " << nowhere.front();
  GtkWidget* value = fieldLabel(widget("worker-name-claude"));
  ASSERT_TRUE(value);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(value)), "Worker");
  EXPECT_EQ(gtk_label_get_mnemonic_keyval(GTK_LABEL(value)), guint(GDK_KEY_VoidSymbol));

  GtkWidget* choice = fieldLabel(widget("worker-codex"));
  ASSERT_TRUE(choice);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(choice)), "Worker");
  guint letter = gtk_label_get_mnemonic_keyval(GTK_LABEL(choice));
  ASSERT_NE(letter, guint(GDK_KEY_VoidSymbol)) << "the choice has the label's letter";
  pressKey(window(), letter, GDK_MOD1_MASK);
  EXPECT_TRUE(focusIn("worker-codex"));
}

// The window opens with the focus on its first control, also when the
// controls come only after the agents were looked for; never on the pane
// that holds them, which has no name to read.
TEST_F(KeyboardTest, TheFocusStartsOnTheFirstControl) {
  open();
  ASSERT_TRUE(widget("looking-claude"));
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window()));
  EXPECT_FALSE(focus) << "on " << G_OBJECT_TYPE_NAME(focus) << " before there is a control";

  model->store().found[AgentKind::claude] = {"/opt/claude", "2.1.0"};
  model->store().finishedLooking = true;
  actions->connectForms()[AgentKind::claude] =
      ConnectForm::make(AgentKind::claude, json{{"workerNames", json::array()}}, "Ann", std::nullopt);
  changed();
  EXPECT_TRUE(focusIn("name-claude"));
  // As a screen reader says it: the control and its name.
  focus = gtk_window_get_focus(GTK_WINDOW(window()));
  ASSERT_TRUE(focus);
  AtkObject* said = gtk_widget_get_accessible(focus);
  EXPECT_EQ(atk_object_get_role(said), ATK_ROLE_TEXT);
  EXPECT_STREQ(atk_object_get_name(said), "Worker name");
}

// The name of a new worker is a field a screen reader names ("Worker name",
// from its label, not only a prompt inside it) and a mnemonic reaches.
TEST_F(KeyboardTest, TheWorkerNameFieldIsNamedAndHasAMnemonic) {
  model->store().found[AgentKind::claude] = {"/opt/claude", "2.1.0"};
  model->store().finishedLooking = true;
  json reply = {{"workers", {{{"mine", true}, {"provider", "claude"}, {"id", "w1"}, {"name", "Claude one"}}}},
                {"workerNames", {"Claude one"}}};
  actions->connectForms()[AgentKind::claude] = ConnectForm::make(AgentKind::claude, reply, "Ann", std::nullopt);
  actions->connectForms()[AgentKind::claude].usesYourWorker = false;
  open();
  ASSERT_TRUE(widget("name-claude"));

  auto tree = accessibleTreeOf("Claude and Codex");
  std::vector<std::string> claude;
  for (const auto& seen : accessiblesUnder(tree, "panel", productName(AgentKind::claude)))
    if (seen.role == "text" || seen.role == "radio button") claude.push_back(seen.role + ": " + seen.name);
  EXPECT_EQ(claude, (std::vector<std::string>{"radio button: New worker", "text: Worker name",
                                              "radio button: Use a worker I made"}));

  GtkWidget* label = fieldLabel(widget("name-claude"));
  ASSERT_TRUE(label);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Worker name");
  guint letter = gtk_label_get_mnemonic_keyval(GTK_LABEL(label));
  ASSERT_NE(letter, guint(GDK_KEY_VoidSymbol));
  gtk_widget_grab_focus(widget("new-worker-claude"));
  pressKey(window(), letter, GDK_MOD1_MASK);
  EXPECT_TRUE(focusIn("name-claude"));
}

// Disconnect pressed with the keyboard: the section shows the connect
// choice in its place, and the focus goes to the chosen radio button, as
// Tab would, not to the one that is not chosen.
TEST_F(KeyboardTest, AfterDisconnectTheFocusIsOnTheChosenRadio) {
  model->store().found[AgentKind::claude] = {"/opt/claude", "2.1.0"};
  model->store().finishedLooking = true;
  model->store().state.connections[AgentKind::claude] = connection("Night shift", (home.path() / "work").string());
  json reply = {{"workers", {{{"mine", true}, {"provider", "claude"}, {"id", "w1"}, {"name", "Claude one"}}}},
                {"workerNames", {"Claude one"}}};
  actions->connectForms()[AgentKind::claude] = ConnectForm::make(AgentKind::claude, reply, "Ann", std::nullopt);
  ASSERT_TRUE(actions->connectForms()[AgentKind::claude].usesYourWorker);
  model->store().updateState();
  open();
  ASSERT_TRUE(widget("disconnect-claude"));
  gtk_widget_grab_focus(widget("disconnect-claude"));
  pressKey(window(), GDK_KEY_space, GdkModifierType(0), true);
  ASSERT_TRUE(runUntil([&] { return !actions->disconnects.empty(); }));
  EXPECT_EQ(actions->disconnects.front(), AgentKind::claude);
  model->store().state.connections.erase(AgentKind::claude);
  changed();

  ASSERT_TRUE(widget("your-worker-claude"));
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget("your-worker-claude"))));
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window()));
  EXPECT_EQ(focus, widget("your-worker-claude")) << "the focus is on " << (focus ? gtk_widget_get_name(focus) : "nothing");
}

// As a screen reader reads the window over AT-SPI: each section from its
// title down, in the order the Tab key goes, and a failure to connect as an
// alert, which a screen reader says as it shows.
TEST_F(KeyboardTest, AScreenReaderReadsEachSectionDownAndHearsAFailure) {
  model->store().found[AgentKind::claude] = {"/opt/claude", "2.1.0"};
  model->store().found[AgentKind::codex] = {"/opt/codex", "0.150.0"};
  model->store().finishedLooking = true;
  model->store().state.connections[AgentKind::claude] = connection("Night shift", (home.path() / "work").string());
  actions->connectForms()[AgentKind::codex] =
      ConnectForm::make(AgentKind::codex, json{{"workerNames", json::array()}}, "Ann", std::nullopt);
  model->store().rows[AgentKind::codex].message = "Veltrane could not connect Codex.";
  model->store().updateState();
  open();
  auto tree = accessibleTreeOf("Claude and Codex");
  // The named objects of a section, in reading order, with their roles.
  auto read = [&](const std::string& section) {
    std::vector<std::string> out;
    for (const auto& seen : accessiblesUnder(tree, "panel", section))
      if (!seen.name.empty() && seen.role != "menu item" && seen.role != "menu")
        out.push_back(seen.role + ": " + seen.name);
    return out;
  };
  auto claude = read(productName(AgentKind::claude));
  auto at = [&](const std::string& what) {
    return std::find(claude.begin(), claude.end(), what) - claude.begin();
  };
  ASSERT_FALSE(claude.empty());
  EXPECT_EQ(claude.front(), "heading: " + productName(AgentKind::claude));
  const std::vector<std::string> down = {"label: Worker", "label: Night shift", "label: Works in",
                                         "label: What it may do", "check box: Only I can wake it",
                                         "push button: Disconnect"};
  for (size_t i = 0; i < down.size(); ++i) {
    ASSERT_LT(at(down[i]), std::ptrdiff_t(claude.size())) << down[i] << " is not read";
    if (i > 0) {
      EXPECT_LT(at(down[i - 1]), at(down[i])) << down[i - 1] << " is read after " << down[i];
    }
  }
  // Each label is read just before its control.
  EXPECT_TRUE(claude[size_t(at("label: Works in")) + 1].starts_with("combo box: ")) << claude[size_t(at("label: Works in")) + 1];

  auto codex = read(productName(AgentKind::codex));
  EXPECT_EQ(codex.back(), "alert: Veltrane could not connect Codex.") << "the failure is last in its section";
  EXPECT_EQ(std::count(codex.begin(), codex.end(), "alert: Veltrane could not connect Codex."), 1);
}

// A window taller than its view, as a keyboard and a screen reader use it:
// Tab down to a session's Open brings it into view, and a message that
// answers what the person did (Alt and Open's letter, with no terminal to
// be found) scrolls into view under the session though the focus stays
// above. Checked as a screen reader is told (showing, and inside the
// pane's view) and by the scroll bar.
TEST_F(SettingsTest, TheFocusAndAnAnswerToThePersonScrollIntoView) {
  WakeSession session;
  session.id = "s1";
  session.kind = AgentKind::codex;
  session.summary = "Fix the build";
  session.place = "#dev";
  session.folder = home.path().string();
  session.agentSessionId = std::string("th-1");
  session.phase = WakeSession::Phase::finished;
  model->store().state.sessions.push_back(session);
  terminalFound->store(false);
  connected();

  GtkWidget* scroller = gtk_bin_get_child(GTK_BIN(window()));
  ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(scroller));
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(gtk_bin_get_child(GTK_BIN(scroller))));
  GtkAdjustment* bar = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  ASSERT_TRUE(runUntil([&] {
    return gtk_adjustment_get_upper(bar) - gtk_adjustment_get_page_size(bar) > 100;
  })) << "the content fits its view; nothing to scroll";
  auto inView = [&](const std::string& name) {
    GtkWidget* w = widget(name);
    int x = 0, y = 0;
    if (!w || !gtk_widget_translate_coordinates(w, content, 0, 0, &x, &y)) return false;
    // The scroll bar counts from the top of the pane's content.
    GtkAllocation at;
    gtk_widget_get_allocation(content, &at);
    y += at.y;
    double top = gtk_adjustment_get_value(bar);
    return y >= top && y + gtk_widget_get_allocated_height(w) <= top + gtk_adjustment_get_page_size(bar);
  };
  // The object of this role and name as a screen reader finds it, and
  // whether it lies inside the pane's view.
  auto seen = [&](const std::string& role, const std::string& prefix) {
    auto places = accessiblePlacesOf("Claude and Codex");
    PlacedAccessible view, found;
    for (const auto& p : places) {
      if (p.role == "viewport" && view.role.empty()) view = p;
      if (p.role == role && p.name.starts_with(prefix)) found = p;
    }
    bool inside = !view.role.empty() && found.y >= view.y && found.y + found.height <= view.y + view.height;
    return std::pair{found, inside};
  };

  ASSERT_TRUE(focusIn("folder-claude"));
  // The focus goes to the session's Open as Tab would take it there. (Tab
  // itself is not pressed: with other tests' windows on the same display, a
  // synthesised Tab now and then leaves the focus on a picker's button.)
  gtk_widget_grab_focus(widget("open-s1"));
  ASSERT_TRUE(focusIn("open-s1"));
  EXPECT_TRUE(runUntil([&] { return inView("open-s1"); }, std::chrono::seconds(10)))
      << "scrolled to " << gtk_adjustment_get_value(bar) << " of "
      << gtk_adjustment_get_upper(bar) - gtk_adjustment_get_page_size(bar);
  // Whether Open has the focus is asked of the window above (focusIn): a
  // screen reader's "focused" also needs the window to be the active one,
  // which another test's window on the same display can take meanwhile.
  auto [open, openInside] = seen("push button", "Open");
  EXPECT_TRUE(open.showing) << "the focused Open is not showing";
  EXPECT_TRUE(openInside) << "Open at " << open.y << " is outside the view";

  // Back at the top; the session is out of view.
  gtk_widget_grab_focus(widget("folder-claude"));
  ASSERT_TRUE(runUntil([&] { return inView("folder-claude"); }, std::chrono::seconds(10)));
  ASSERT_FALSE(inView("session-s1"));
  guint letter = gtk_label_get_mnemonic_keyval(GTK_LABEL(gtk_bin_get_child(GTK_BIN(widget("open-s1")))));
  ASSERT_NE(letter, guint(GDK_KEY_VoidSymbol));
  pressKey(window(), letter, GDK_MOD1_MASK);
  ASSERT_TRUE(runUntil([&] {
    settle();
    return widget("message-s1") != nullptr;
  })) << "nothing said that no terminal opened";
  EXPECT_TRUE(runUntil([&] { return inView("message-s1"); }, std::chrono::seconds(10)))
      << "the message is not scrolled into view";
  auto [message, messageInside] = seen("alert", "No terminal");
  EXPECT_TRUE(message.showing) << "the message is not showing";
  EXPECT_TRUE(messageInside) << "the message at " << message.y << " is outside the view";
  EXPECT_TRUE(focusIn("folder-claude")) << "the focus stays where it was";
}

// The letter of each control, as a screen reader says it with the control
// ("<Alt>i"), is the same for the same window whatever came before it in
// the run: opened so, or reached by connecting, disconnecting, or an
// agent's form coming late. Where the same control shows in both sections
// (Connect), the first section's has the letter, whichever came first.
TEST_F(KeyboardTest, EachControlKeepsItsLetterWhateverCameBefore) {
  WakeSession session;
  session.id = "s1";
  session.kind = AgentKind::codex;
  session.summary = "Fix the build";
  session.place = "#dev";
  session.agentSessionId = std::string("th-1");
  model->store().state.sessions.push_back(session);
  const std::string folder = (home.path() / "work").string();
  auto found = [&](AgentKind kind) { model->store().found[kind] = {"/opt/" + std::string(toString(kind)), "2.1.0"}; };
  auto form = [&](AgentKind kind) {
    found(kind);
    model->store().state.connections.erase(kind);
    actions->connectForms()[kind] = ConnectForm::make(kind, json{{"workerNames", json::array()}}, "Ann", std::nullopt);
  };
  auto connect = [&](AgentKind kind) {
    found(kind);
    actions->connectForms().erase(kind);
    model->store().state.connections[kind] = connection(std::string(toString(kind)), folder);
  };
  auto claude = AgentKind::claude, codex = AgentKind::codex;
  // Each step leads to the state it names.
  struct Step {
    std::string state;
    std::function<void()> apply;
  };
  struct History {
    const char* how;
    std::vector<Step> steps;
  };
  std::vector<History> histories = {
      {"opened so", {{"claude connected", [&] { connect(claude), form(codex); }}}},
      {"Claude connected while open",
       {{"both to connect", [&] { form(claude), form(codex); }}, {"claude connected", [&] { connect(claude); }}}},
      {"Codex disconnected while open",
       {{"both connected", [&] { connect(claude), connect(codex); }}, {"claude connected", [&] { form(codex); }}}},
      {"Codex's form first",
       {{"codex to connect", [&] { form(codex); }},
        {"both to connect", [&] { form(claude); }},
        {"claude connected", [&] { connect(claude); }}}},
  };
  // Each state's controls with their keys, by what they are and their
  // place among the controls of that name.
  std::map<std::string, std::map<std::string, std::string>> letters;
  std::map<std::string, std::string> seenFirstIn;
  // Each history has a window of its own, as a run of the application has;
  // the windows before stay until the end (the accessibility bus keeps
  // asking after the objects of a window that has gone).
  std::vector<std::unique_ptr<ConnectWindowController>> earlier;
  for (const auto& history : histories) {
    SCOPED_TRACE(history.how);
    if (controller->window()) earlier.push_back(std::move(controller));
    makeController(history.how);
    model->store().state.connections.clear();
    actions->connectForms().clear();
    model->store().found.clear();
    model->store().finishedLooking = false;
    bool opened = false;
    for (const auto& step : history.steps) {
      SCOPED_TRACE(step.state);
      step.apply();
      model->store().finishedLooking = true;
      if (!opened) {
        model->store().updateState();
        open();
        opened = true;
      } else {
        changed();
      }
      std::map<std::string, std::string> keys;
      std::map<std::string, int> count;
      std::set<std::string> given;
      for (const auto& seen : accessiblePlacesOf(history.how)) {
        if (seen.role != "push button" && seen.role != "combo box" && seen.role != "text" &&
            seen.role != "radio button" && seen.role != "check box")
          continue;
        std::string what = seen.role + ": " + (seen.label.empty() ? seen.name : seen.label);
        keys[what + " #" + std::to_string(++count[what])] = seen.keys;
        if (!seen.keys.empty()) {
          EXPECT_TRUE(given.insert(seen.keys).second) << seen.keys << " leads to two controls";
        }
      }
      ASSERT_FALSE(keys.empty());
      if (step.state == "claude connected") {
        EXPECT_FALSE(keys["combo box: Works in #1"].empty()) << "Works in has no letter";
        EXPECT_FALSE(keys["combo box: What it may do #1"].empty()) << "What it may do has no letter";
      }
      if (step.state == "both to connect") {
        EXPECT_FALSE(keys["push button: Connect #1"].empty()) << "Claude's Connect has no letter";
        EXPECT_EQ(keys["push button: Connect #2"], "") << "Codex's Connect has Claude's letter too";
      }
      auto [known, fresh] = letters.emplace(step.state, keys);
      if (fresh) {
        seenFirstIn[step.state] = history.how;
        continue;
      }
      for (const auto& [control, key] : keys)
        EXPECT_EQ(key, known->second[control])
            << control << " has another letter than when " << seenFirstIn[step.state];
    }
  }
}

// A window of the test's own that shows alerts of this process until one
// is heard: the accessibility bus tells the process of a listener only
// after a while, and from then on every alert is heard, in the order shown.
class AlertProbe {
 public:
  AlertProbe() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Probe");
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show_all(window_);
  }
  ~AlertProbe() { gtk_widget_destroy(window_); }
  // Shows a new alert named `name`.
  void show(const std::string& name) {
    GtkWidget* label = gtk_label_new(name.c_str());
    atk_object_set_role(gtk_widget_get_accessible(label), ATK_ROLE_ALERT);
    gtk_box_pack_start(GTK_BOX(box_), label, FALSE, FALSE, 0);
    gtk_widget_show(label);
  }
  // Shows alerts until one is heard.
  bool reach(const HeardAlerts& heard) {
    for (int i = 0; i < 60; ++i) {
      std::string name = "Probe " + std::to_string(next_++);
      show(name);
      if (heard.waitFor(name, std::chrono::seconds(1))) return true;
    }
    return false;
  }
  // Shows one more and waits until it is heard: every alert shown before
  // it has been heard by then.
  bool mark(const HeardAlerts& heard) {
    std::string name = "Probe " + std::to_string(next_++);
    show(name);
    return heard.waitFor(name);
  }
  static bool isProbe(const std::string& name) { return name.starts_with("Probe "); }

 private:
  GtkWidget* window_;
  GtkWidget* box_;
  int next_ = 0;
};

// As a screen reader hears the window: a connection's state is not said
// when the window opens (the first time or again), only as it changes while
// the window is open; and the "Not listening" that Connect and Reconnect
// pass through on the way to "Listening" is neither said nor shown.
TEST_F(SettingsTest, AConnectionsStateIsSaidWhenItChangesNotWhenTheWindowOpens) {
  HeardAlerts heard;
  ASSERT_TRUE(runUntil([&] { return heard.listening(); }));
  AlertProbe probe;
  ASSERT_TRUE(probe.reach(heard)) << "no alert of this process was heard";
  size_t from = heard.names().size();
  auto saidSince = [&] {
    auto names = heard.names();
    std::vector<std::string> said;
    for (size_t i = from; i < names.size(); ++i)
      if (!AlertProbe::isProbe(names[i])) said.push_back(names[i]);
    return said;
  };

  for (auto kind : kAllAgentKinds) model->store().rows[kind].status = AgentsModel::ListenStatus::listening;
  connected();
  ASSERT_STREQ(gtk_label_get_text(GTK_LABEL(widget("status-claude"))), "Listening");
  ASSERT_TRUE(probe.mark(heard));
  EXPECT_EQ(saidSince(), std::vector<std::string>{}) << "said as the window opened";

  gtk_window_close(GTK_WINDOW(window()));
  ASSERT_TRUE(runUntil([&] { return !gtk_widget_get_visible(window()); }));
  open();
  ASSERT_TRUE(probe.mark(heard));
  EXPECT_EQ(saidSince(), std::vector<std::string>{}) << "said as the window opened again";

  // What the connection's state shows after each drawing.
  std::vector<std::string> shown;
  auto step = [&](AgentKind kind, const std::function<void(AgentsModel::Row&)>& change) {
    change(model->store().rows[kind]);
    changed();
    GtkWidget* state = widget("status-" + std::string(toString(kind)));
    shown.push_back(state ? gtk_label_get_text(GTK_LABEL(state)) : "");
  };
  using Status = AgentsModel::ListenStatus;
  // Heard `count` times since the window opened. (A state is heard only
  // while its label is there to be asked about.)
  auto heardTimes = [&](const std::string& name, long count) {
    return runUntil([&] {
      auto said = saidSince();
      return std::count(said.begin(), said.end(), name) >= count;
    }, std::chrono::seconds(30));
  };
  // Claude stops working, and Reconnect brings it back: the connect flow
  // stops the listener and starts it again.
  step(AgentKind::claude, [](auto& row) { row.status = Status::needsReconnect; });
  EXPECT_TRUE(heardTimes("This connection stopped working.", 1));
  step(AgentKind::claude, [](auto& row) { row.connecting = true; });
  step(AgentKind::claude, [](auto& row) { row.status = Status::stopped; });
  step(AgentKind::claude, [](auto& row) { row.status = Status::listening; });
  step(AgentKind::claude, [](auto& row) { row.connecting = false; });
  EXPECT_TRUE(heardTimes("Listening", 1));
  // Codex is connected anew from its form.
  model->store().state.connections.erase(AgentKind::codex);
  actions->connectForms()[AgentKind::codex] =
      ConnectForm::make(AgentKind::codex, json{{"workerNames", json::array()}}, "Ann", std::nullopt);
  step(AgentKind::codex, [](auto& row) { row.status = Status::stopped; });
  step(AgentKind::codex, [](auto& row) { row.connecting = true; });
  model->store().state.connections[AgentKind::codex] = connection("Codex", (home.path() / "work").string());
  actions->connectForms().erase(AgentKind::codex);
  step(AgentKind::codex, [](auto&) {});
  step(AgentKind::codex, [](auto& row) { row.status = Status::listening; });
  step(AgentKind::codex, [](auto& row) { row.connecting = false; });
  EXPECT_TRUE(heardTimes("Listening", 2));

  ASSERT_TRUE(probe.mark(heard));
  EXPECT_EQ(saidSince(), (std::vector<std::string>{"This connection stopped working.", "Listening", "Listening"}));
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "Not listening"), 0) << "shown while connecting";
  EXPECT_EQ(shown.back(), "Listening");
}

}  // namespace
}  // namespace veltrane::testing
