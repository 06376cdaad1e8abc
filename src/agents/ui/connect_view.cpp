/*
 * Builds the connect window as a tree of platform::FormNode values read from the agents model's
 * store: one section per agent kind, then a recent-sessions section when there are any. Form edits
 * go through ConnectActions, while connection settings are written straight into the store's state
 * and followed by updateState. Handlers that can fire after the window is gone (the posted folder
 * chooser, the chooser's answer, the claude trust read and its question) check a weak reference
 * before touching the view. Work that takes time is spawned into tasks_ rather than awaited inside
 * a handler.
 */
#include "agents/ui/connect_view.h"

#include <langinfo.h>

#include <cstdlib>
#include <ctime>
#include <string_view>

#include "agents/tools/local/agent_config.h"
#include "agents/tools/local/agent_folders.h"
#include "agents/tools/rules/agent_kind_rules.h"
#include "agents/tools/local/agent_models.h"
#include "agents/tools/rules/wake_item_rules.h"
#include "runtime/awaitables.h"
#include "runtime/main_loop.h"
#include "runtime/xdg_folders.h"

namespace veltrane {

namespace {

using Node = platform::FormNode;
using Type = Node::Type;

// A text node: `secondary` marks explanatory text under a control, and fixed captions leave `key`
// empty.
Node label(std::string text, bool secondary = false, std::string key = {}) {
  Node n;
  n.type = Type::label;
  n.text = std::move(text);
  n.secondary = secondary;
  n.key = std::move(key);
  return n;
}

// The letter of each control, reached with Alt: fixed, so that the same keys
// do the same thing whatever else the window shows, and no two controls of
// different names share one (the same control in both agents' sections, or
// a session's Open, has its letter at its first place only).
namespace letter {
// Each letter appears once in this list, so a new control needs a letter not already here, or two
// controls would share one Alt key.
constexpr char connect = 'c', tryAgain = 't', newWorker = 'n', workerName = 'a', yourWorker = 'u', worker = 'k',
               reconnect = 'r', folder = 'i', access = 'w', approvals = 'e', model = 'm', effort = 'h', onlyMe = 'l',
               start = 's', disconnect = 'd', open = 'o';
}  // namespace letter

// With `enabled` false the button is shown but cannot be pressed, as with Connect while the form
// has no choice, or Open for a session without an agent session id.
Node button(std::string key, std::string title, char mnemonic, std::function<void()> action, bool enabled = true) {
  Node n;
  n.type = Type::button;
  n.key = std::move(key);
  n.text = std::move(title);
  n.mnemonic = mnemonic;
  n.onActivate = std::move(action);
  n.enabled = enabled;
  return n;
}

// The base of every other builder here: a node with a type and an optional key, and every other
// field left at its default.
Node of(Type type, std::string key = {}) {
  Node n;
  n.type = type;
  n.key = std::move(key);
  return n;
}

// The change handler gets the chosen option's value (its first field), not its title, and every
// caller passes `selected` as such a value too.
Node picker(std::string key, std::vector<Node::Option> options, std::string selected,
            std::function<void(const std::string&)> changed) {
  Node n = of(Type::picker, std::move(key));
  n.options = std::move(options);
  n.selected = std::move(selected);
  n.onText = std::move(changed);
  return n;
}

// A label–value row of the settings grid; the label names the control.
Node labelled(std::string title, char mnemonic, Node control) {
  // The control is the field's only child, so the title and mnemonic belong to that one control.
  Node n = of(Type::field);
  n.text = std::move(title);
  n.mnemonic = mnemonic;
  n.children = {std::move(control)};
  return n;
}

// kindKey("connect", kind) gives "connect-" followed by toString(kind), so the same control in the
// two agents' sections gets two distinct keys.
std::string kindKey(std::string_view what, AgentKind kind) { return std::string(what) + "-" + std::string(toString(kind)); }

// Titles for the access picker; the empty string after the switch is reached only by a value
// outside the cases listed.
std::string accessLabel(WakeAccess access) {
  switch (access) {
    case WakeAccess::readAndReply: return "Read and reply";
    case WakeAccess::editFolder: return "Edit this folder";
    case WakeAccess::fullAccess: return "Full access";
  }
  return {};
}

// This is only quoted in the approvals explanation; whether the found version falls short is
// decided by effectiveApprovals.
constexpr const char* kMinimumReviewerVersion = "0.140.0";

}  // namespace

// Keeps pointers or references to the model, the actions and the window, so all three must outlive
// the view. `redraw` runs after each form edit and before the folder chooser opens.
ConnectView::ConnectView(AgentsModel& model, ConnectActions& actions, platform::FormWindow& window,
                         std::function<void()> redraw)
    : model_(&model), actions_(actions), window_(window), redraw_(std::move(redraw)) {}

// A copy of the kind's row, or a default row when the store has none yet, so callers can read
// message, connecting and status without checking the lookup.
AgentsModel::Row ConnectView::row(AgentKind kind) const {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto it = model_->store().rows.find(kind);
  return it == model_->store().rows.end() ? AgentsModel::Row{} : it->second;
}

// The whole tree is rebuilt from the store. Sections follow the order of kAllAgentKinds, and the
// sessions section is left out while state.sessions is empty.
Node ConnectView::build() {
  VELTRANE_ASSERT_MAIN_THREAD();
  Node root = of(Type::column, "connect-view");
  for (auto kind : kAllAgentKinds) {
    Node section = of(Type::section, kindKey("section", kind));
    section.text = productName(kind);
    section.children.push_back(agentRow(kind));
    root.children.push_back(std::move(section));
  }
  if (!model_->store().state.sessions.empty()) {
    Node section = of(Type::section, "sessions");
    section.text = "Recent sessions";
    for (const auto& session : model_->store().state.sessions) section.children.push_back(sessionRow(session));
    root.children.push_back(std::move(section));
  }
  return root;
}

// Picks one of four parts. A stored connection gives the settings part; a found agent gives the
// connect form; when looking has finished without finding one, an install link shows; otherwise a
// spinner shows while looking. Only the last three are followed here by the row's problem, because
// connectedPart places it itself.
Node ConnectView::agentRow(AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  Node column = of(Type::column);
  auto product = productName(kind);
  // A connection's part places its message itself, above what it points to.
  if (auto c = model_->store().state.connections.find(kind); c != model_->store().state.connections.end()) {
    column.children.push_back(connectedPart(kind, c->second));
    return column;
  }
  if (model_->store().found.count(kind)) {
    column.children.push_back(connectPart(kind));
  } else if (model_->store().finishedLooking) {
    column.children.push_back(label(product + " is not on this computer.", true, kindKey("missing", kind)));
    Node link = of(Type::link, kindKey("install", kind));
    link.text = "Install " + product;
    link.uri = productPage(kind);
    column.children.push_back(std::move(link));
  } else {
    column.children.push_back(of(Type::spinner, kindKey("looking", kind)));
  }
  if (auto message = problem(kind)) column.children.push_back(std::move(*message));
  return column;
}

// What went wrong (a failed connect, say) is an error to see, not a note.
std::optional<Node> ConnectView::problem(AgentKind kind) const {
  // With no message on the row, or no row at all, nothing is shown.
  auto message = row(kind).message;
  if (!message) return std::nullopt;
  Node problem = label(*message, false, kindKey("message", kind));
  problem.error = true;
  return problem;
}

// The forms table decides the state. A form for the kind shows the choice and Connect. No form but
// a message means loading failed, so Try again reloads the forms with messages cleared. Neither
// means the forms are still loading.
Node ConnectView::connectPart(AgentKind kind) {
  Node part = of(Type::column);
  auto name = agentName(kind);
  part.children.push_back(
      label("Let people reach " + name + " in Veltrane. A message to it starts a new session on this computer.", true));
  // While connecting, the choice is disabled and a spinner replaces Connect, so no second connect
  // can start from this part.
  auto connecting = row(kind).connecting;
  auto& forms = actions_.connectForms();
  if (auto f = forms.find(kind); f != forms.end()) {
    Node choice = connectChoice(kind, f->second);
    choice.enabled = !connecting;
    part.children.push_back(std::move(choice));
    Node line = of(Type::row);
    line.children.push_back(of(Type::spacer));
    if (connecting) {
      line.children.push_back(of(Type::spinner, kindKey("connecting", kind)));
    } else {
      auto chosen = f->second.choice();
      // The handler looks up the form again instead of using `chosen`, because the form may have
      // been edited since this tree was built. If it has no choice by then, Connect does nothing.
      // `chosen` only decides whether the button starts out enabled.
      line.children.push_back(button(
          kindKey("connect", kind), "Connect", letter::connect,
          [this, kind] {
            auto it = actions_.connectForms().find(kind);
            if (it == actions_.connectForms().end()) return;
            auto chosenNow = it->second.choice();
            if (!chosenNow) return;
            // Spawned into tasks_ so that the click handler returns at once.
            tasks_.spawn(actions_.connect(kind, chosenNow->value, chosenNow->newWorker));
          },
          chosen.has_value()));
    }
    part.children.push_back(std::move(line));
  } else if (row(kind).message) {
    Node line = of(Type::row);
    line.children.push_back(button(kindKey("try-again", kind), "Try again", letter::tryAgain,
                                   [this] { tasks_.spawn(actions_.loadConnectForms(true)); }));
    line.children.push_back(of(Type::spacer));
    part.children.push_back(std::move(line));
  } else {
    part.children.push_back(of(Type::spinner, kindKey("loading", kind)));
  }
  return part;
}

// Every form edit passes through here: the table's own form is changed, marked edited, reported
// through formsChanged, and the window is redrawn. A kind whose form is no longer in the table is
// left untouched.
void ConnectView::editForm(AgentKind kind, const std::function<void(ConnectForm&)>& edit) {
  auto& forms = actions_.connectForms();
  auto it = forms.find(kind);
  if (it == forms.end()) return;
  edit(it->second);
  it->second.edited = true;
  actions_.formsChanged();
  redraw_();
}

// With no workers of the user's own, only the new-worker fields show. Otherwise two radios
// carrying the same `uri` offer the two ways, and only the fields under the checked one are built:
// the name entry, or a picker of the user's workers.
Node ConnectView::connectChoice(AgentKind kind, const ConnectForm& form) {
  Node choice = of(Type::column, kindKey("choice", kind));
  auto newWorkerFields = [&](Node& into) {
    Node entry = of(Type::entry, kindKey("name", kind));
    entry.text = form.name;
    // Each change of text goes through editForm, so the form is marked edited and the window is
    // redrawn as the name is typed.
    entry.onText = [this, kind](const std::string& text) { editForm(kind, [&](ConnectForm& f) { f.name = text; }); };
    // A shown label names the field for a screen reader and carries its
    // mnemonic (a prompt inside it is only a description, and goes as
    // the name is typed).
    into.children.push_back(labelled("Worker name", letter::workerName, std::move(entry)));
    // Shown under the entry for as long as the form reports a problem with the name.
    if (auto problem = form.nameProblem()) into.children.push_back(label(*problem, true, kindKey("name-problem", kind)));
  };
  if (form.yourWorkers.empty()) {
    choice.children.push_back(label("New worker"));
    newWorkerFields(choice);
    return choice;
  }
  auto radio = [&](std::string key, std::string title, char mnemonic, bool value) {
    Node r = of(Type::radio, std::move(key));
    r.text = std::move(title);
    r.mnemonic = mnemonic;
    r.uri = kindKey("connect-as", kind);
    r.checked = form.usesYourWorker == value;
    r.onToggle = [this, kind, value](bool on) {
      // Only the radio turned on writes to the form; an off toggle changes nothing.
      if (on) editForm(kind, [&](ConnectForm& f) { f.usesYourWorker = value; });
    };
    return r;
  };
  choice.children.push_back(radio(kindKey("new-worker", kind), "New worker", letter::newWorker, false));
  if (!form.usesYourWorker) newWorkerFields(choice);
  choice.children.push_back(radio(kindKey("your-worker", kind), "Use a worker I made", letter::yourWorker, true));
  if (form.usesYourWorker) {
    std::vector<Node::Option> options;
    // Each option pairs the worker's id (the value handed back and stored in workerId) with its
    // name (the title shown).
    for (const auto& worker : form.yourWorkers) options.push_back({worker.id, worker.name});
    choice.children.push_back(labelled("Worker", letter::worker,
                                       picker(kindKey("worker", kind), std::move(options), form.workerId,
                                              [this, kind](const std::string& id) {
                                                editForm(kind, [&](ConnectForm& f) { f.workerId = id; });
                                              })));
  }
  choice.children.push_back(label("Only yours. A teammate's never shows here.", true));
  return choice;
}

// Paused overrides every listen status. A kind with no row reads as stopped, which gives "Not
// listening".
std::string ConnectView::statusText(const AgentsModel& model, AgentKind kind) {
  if (model.store().state.paused) return "Paused";
  auto it = model.store().rows.find(kind);
  auto status = it == model.store().rows.end() ? AgentsModel::ListenStatus::stopped : it->second.status;
  switch (status) {
    case AgentsModel::ListenStatus::stopped: return "Not listening";
    case AgentsModel::ListenStatus::listening: return "Listening";
    case AgentsModel::ListenStatus::cannotReach: return "Cannot reach Veltrane. Trying again.";
    case AgentsModel::ListenStatus::needsReconnect: return "This connection stopped working.";
  }
  return {};
}

// The part runs in this order: worker name, status line, settings, the row's problem, the held
// items, and then Disconnect. The problem comes just before the held lines, so it is read before
// their Start buttons.
Node ConnectView::connectedPart(AgentKind kind, const AgentConnection& connection) {
  Node part = of(Type::column);
  part.children.push_back(labelled("Worker", 0, label(connection.workerName, false, kindKey("worker-name", kind))));
  Node status = of(Type::row);
  auto r = row(kind);
  // Connect (or Reconnect) stops the listener and starts it again before it
  // ends: "Not listening" meanwhile is a step of it, not the connection's
  // state, and is neither shown nor said; a spinner stands for it.
  bool starting = r.connecting && !model_->store().state.paused && r.status == AgentsModel::ListenStatus::stopped;
  if (!starting) {
    // A change of the connection's state (it stopped working, it listens
    // again) is said as it happens, as a failure to connect is.
    Node state = label(statusText(*model_, kind), false, kindKey("status", kind));
    state.announced = true;
    status.children.push_back(std::move(state));
  }
  // A spinner replaces Reconnect both while starting and while a reconnect of a broken connection
  // is under way. The button shows only when the connection is broken and nothing is connecting.
  bool needsReconnect = r.status == AgentsModel::ListenStatus::needsReconnect;
  if (starting || (needsReconnect && r.connecting)) {
    status.children.push_back(of(Type::spinner, kindKey("reconnecting", kind)));
  } else if (needsReconnect) {
    // Copied into the handler because `connection` refers into the store's connections, and the
    // handler runs after this build has returned. Reconnect connects this same worker again, with
    // newWorker false.
    auto workerId = connection.workerId;
    status.children.push_back(button(kindKey("reconnect", kind), "Reconnect", letter::reconnect,
                                     [this, kind, workerId] { tasks_.spawn(actions_.connect(kind, workerId, false)); }));
  }
  part.children.push_back(std::move(status));
  settings(part, kind, connection);
  // A message held after a failure is told of above its line ("You can try
  // again below"): read first, and Tab goes from it on to the line's Start.
  if (auto message = problem(kind)) part.children.push_back(std::move(*message));
  // Held items of other kinds are skipped, and each one of this kind gets its own row keyed by its
  // item id.
  for (const auto& item : model_->store().state.held) {
    if (item.kind != kind) continue;
    Node line = of(Type::row, "held-" + item.item.id);
    Node text = of(Type::column);
    text.children.push_back(label(summary(item)));
    // When the sender is unknown, the second line says so instead of naming someone.
    text.children.push_back(label(item.from ? *item.from + " in " + item.place
                                            : "In " + item.place + ". Could not tell who sent it.",
                                  true));
    line.children.push_back(std::move(text));
    line.children.push_back(of(Type::spacer));
    // The Start handler holds a weak reference to the model rather than `this`, so a press after
    // the model is gone does nothing. It captures a copy of the held item, which stays valid when
    // the held list changes.
    std::weak_ptr<AgentsModel> weak = model_->weak_from_this();
    line.children.push_back(button("start-" + item.item.id, "Start", letter::start, [weak, item] {
      if (auto model = weak.lock()) model->wake().startHeld(item);
    }));
    part.children.push_back(std::move(line));
  }
  auto product = productName(kind);
  part.children.push_back(
      label("Disconnecting stops messages from starting sessions. " + product + " keeps its own Veltrane setup.", true));
  part.children.push_back(button(kindKey("disconnect", kind), "Disconnect", letter::disconnect,
                                 [this, kind] { actions_.disconnect(kind); }));
  return part;
}

// The options are the kind's known folders, with the current folder put first when it is missing
// from that list, each shown through withHomeAsTilde. A last entry has the value kChooseOther. For
// example, a current folder "/w" with known folders ["/a"] gives "/w", "/a", then the chooser
// entry.
Node ConnectView::folderPicker(AgentKind kind, const std::string& folder) {
  std::vector<std::string> list;
  if (auto it = model_->store().folderOptions.find(kind); it != model_->store().folderOptions.end()) list = it->second;
  if (std::find(list.begin(), list.end(), folder) == list.end()) list.insert(list.begin(), folder);
  std::vector<Node::Option> options;
  for (const auto& path : list) options.push_back({path, withHomeAsTilde(path)});
  options.push_back({kChooseOther, "Choose another folder\u2026", true});
  return labelled("Works in", letter::folder, picker(kindKey("folder", kind), std::move(options), folder,
                                     [this, kind](const std::string& value) {
                                       // Any real folder goes straight to setFolder.
                                       if (value != kChooseOther) {
                                         actions_.setFolder(value, kind);
                                         return;
                                       }
                                       // The picker shows the folder again; the chooser and any
                                       // question run after this change handler has returned.
                                       redraw_();
                                       // The weak handle lets the posted call do nothing if the
                                       // view is gone by the time the main loop runs it.
                                       postToMain([this, alive = weak_.weak(), kind] {
                                         if (alive) chooseFolder(kind);
                                       });
                                     }));
}

void ConnectView::chooseFolder(AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // The chooser and the question may answer after the view has gone.
  window_.chooseFolder("Choose", [this, alive = weak_.weak(), kind](std::optional<std::string> path) {
    // A late answer, a cancelled chooser, or an empty path changes nothing. Kinds other than
    // claude take the folder at once.
    if (!alive || !path || path->empty()) return;
    if (kind != AgentKind::claude) {
      actions_.setFolder(*path, kind);
      return;
    }
    // Whether Claude trusts it is read from ~/.claude.json: on the
    // configuration's lane, never in the chooser's answer on the main loop.
    tasks_.spawn(askAboutClaudeFolder(alive, *path));
  });
}

// Reads the trust flag on AgentConfig::queue(), then either sets the folder or asks whether to
// open it in a terminal. Only the weak reference is held across the await, never a plain `this`.
Task<void> ConnectView::askAboutClaudeFolder(WeakRef<ConnectView> weak, std::string chosen) {
  auto reading = runOn(AgentConfig::queue(), [chosen] { return AgentConfig::claudeTrusts(chosen); });
  bool trusted = co_await reading;
  // The read is not cancelled with the view's scope, and the window (with
  // its view) may have gone while it waited.
  ConnectView* self = weak.get();
  if (!self) co_return;
  if (trusted) {
    self->actions_.setFolder(chosen, AgentKind::claude);
    co_return;
  }
  // The answer handler also holds only the weak reference, since the question can be answered
  // after the view is gone.
  self->window_.ask("Claude has not worked in this folder yet",
                    "Claude asks you once before it works in a new folder. Open it in a terminal and say yes, then "
                    "messages can start sessions there.",
                    {"Open in a terminal", "Cancel"}, [weak, chosen](int answer) {
                      ConnectView* view = weak.get();
                      // Answer 0 is the first button, "Open in a terminal"; Cancel or any other
                      // answer leaves the folder as it was.
                      if (!view || answer != 0) return;
                      // The folder becomes Claude's once a terminal has it.
                      view->actions_.openClaudeInTerminal(chosen);
                    });
}

// Unlike form edits, settings edits change the store's state directly and then call updateState. A
// kind with no connection is ignored.
void ConnectView::editConnection(AgentKind kind, const std::function<void(AgentConnection&)>& edit) {
  auto it = model_->store().state.connections.find(kind);
  if (it == model_->store().state.connections.end()) return;
  edit(it->second);
  model_->store().updateState();
}

void ConnectView::settings(Node& part, AgentKind kind, const AgentConnection& connection) {
  auto product = productName(kind);
  part.children.push_back(folderPicker(kind, connection.folder));

  std::vector<Node::Option> access;
  for (auto a : {WakeAccess::readAndReply, WakeAccess::editFolder, WakeAccess::fullAccess})
    access.push_back({std::string(toString(a)), accessLabel(a)});
  part.children.push_back(labelled(
      "What it may do", letter::access,
      picker(kindKey("access", kind), std::move(access), std::string(toString(connection.access)),
             [this, kind](const std::string& value) {
               if (auto a = wakeAccessFromString(value))
                 editConnection(kind, [&](AgentConnection& c) { c.access = *a; });
             })));

  // The approvals that actually apply. This is the saved choice, except for the codex kind once
  // codex is found, where effectiveApprovals may give a different value for the found version.
  // That difference chooses the update explanation below.
  auto effective = connection.approvals;
  std::optional<FoundAgent> codex;
  if (auto f = model_->store().found.find(AgentKind::codex); f != model_->store().found.end()) codex = f->second;
  if (kind == AgentKind::codex && codex) effective = effectiveApprovals(codex->version, connection.approvals);
  if (kind == AgentKind::codex) {
    part.children.push_back(label(codexDescription(connection.access, effective), false, "codex-description"));
    // The approvals choice is offered only below full access.
    if (connection.access != WakeAccess::fullAccess) {
      std::vector<Node::Option> approvals = {{std::string(toString(WakeApprovals::never)), "Refuse it"},
                                             {std::string(toString(WakeApprovals::autoReview)), "Approve for me"}};
      // The picker shows the saved choice even when the effective one differs; the explanation
      // under it says why.
      part.children.push_back(labelled(
          "When it needs more", letter::approvals,
          picker("approvals-codex", std::move(approvals), std::string(toString(connection.approvals)),
                 [this, kind](const std::string& value) {
                   if (auto a = wakeApprovalsFromString(value))
                     editConnection(kind, [&](AgentConnection& c) { c.approvals = *a; });
                 })));
      // The first match wins: the found version overriding the saved choice, then a saved
      // autoReview, then plain refusal.
      std::string explanation;
      if (codex && effective != connection.approvals)
        explanation = "This computer has Codex " + codex->version +
                      ", which can't approve for you, so anything more is refused. Update Codex to " +
                      kMinimumReviewerVersion + " or newer to use it.";
      else if (connection.approvals == WakeApprovals::autoReview)
        explanation =
            "Codex's automatic reviewer allows or refuses each step that needs more. Nobody is asked: a session "
            "started by a message has no one to ask.";
      else
        explanation = "Anything more is refused, and Codex is told so.";
      part.children.push_back(label(explanation, true, "approvals-explanation"));
    }
    part.children.push_back(label("These apply to every session a message starts, from its next message.", true));
  }

  // The agent's own current model and effort label the "Same as" entries. Their empty value stands
  // for no override of this connection.
  auto current = AgentConfig::currentChoice(kind);
  std::string sameModel = "Same as " + product;
  if (current.model) {
    // A model id known to AgentConfig shows its title; an unknown id shows as the raw id.
    auto match = AgentConfig::modelChoice(kind, *current.model);
    sameModel += " (" + (match ? match->title : *current.model) + ")";
  }
  std::vector<Node::Option> models = {{"", sameModel}};
  for (const auto& m : AgentConfig::models(kind)) models.push_back({m.id, m.title});
  part.children.push_back(labelled(
      "Model for new chats", letter::model,
      picker(kindKey("model", kind), std::move(models), connection.model.value_or(""),
             [this, kind](const std::string& value) {
               // The empty value maps back to nullopt, which means no model of the connection's
               // own.
               actions_.setModel(value.empty() ? std::nullopt : std::optional<std::string>(value), kind);
             })));

  std::string sameEffort = "Same as " + product;
  if (current.effort) sameEffort += " (" + AgentConfig::effortTitle(*current.effort) + ")";
  std::vector<Node::Option> efforts = {{"", sameEffort}};
  // The effort choices depend on the connection's model, so changing the model can change this
  // list.
  for (const auto& e : AgentConfig::efforts(kind, connection.model)) efforts.push_back({e, AgentConfig::effortTitle(e)});
  part.children.push_back(labelled(
      "Thinking for new chats", letter::effort,
      picker(kindKey("effort", kind), std::move(efforts), connection.effort.value_or(""),
             [this, kind](const std::string& value) {
               actions_.setEffort(value.empty() ? std::nullopt : std::optional<std::string>(value), kind);
             })));

  // The claude kind gets this note only at full access.
  if (kind == AgentKind::claude && connection.access == WakeAccess::fullAccess)
    part.children.push_back(label("With full access it can change files outside this folder.", true));

  Node onlyMe = of(Type::toggle, kindKey("only-me", kind));
  onlyMe.text = "Only I can wake it";
  onlyMe.mnemonic = letter::onlyMe;
  onlyMe.checked = connection.onlyMe;
  // The toggle writes onlyMe straight into the connection through editConnection.
  onlyMe.onToggle = [this, kind](bool on) { editConnection(kind, [&](AgentConnection& c) { c.onlyMe = on; }); };
  part.children.push_back(std::move(onlyMe));
  // The warning is given the effective approvals, not the saved ones, along with onlyMe and the
  // access, and shows only when codexWarning returns text.
  if (kind == AgentKind::codex)
    if (auto warning = codexWarning(effective, connection.onlyMe, connection.access)) {
      Node w = label(*warning, false, "codex-warning");
      w.warning = true;
      part.children.push_back(std::move(w));
    }
}

// Returns an empty string only for a value outside the listed phases.
std::string ConnectView::phaseText(WakeSession::Phase phase) {
  switch (phase) {
    case WakeSession::Phase::starting: return "Starting";
    case WakeSession::Phase::running: return "Running";
    case WakeSession::Phase::waitingForYou: return "Waiting for you";
    case WakeSession::Phase::finished: return "Finished";
    case WakeSession::Phase::failed: return "Stopped with a problem";
  }
  return {};
}

std::string ConnectView::shortTime(Date date) {
  std::time_t t = std::chrono::system_clock::to_time_t(date);
  std::tm local{};
  localtime_r(&t, &local);
  // The locale's own time format tells whether it counts hours to twelve.
  std::string_view format = nl_langinfo(T_FMT);
  bool twelve = format.find("%p") != std::string_view::npos || format.find("%r") != std::string_view::npos ||
                format.find("%I") != std::string_view::npos || format.find("%l") != std::string_view::npos;
  char text[64] = {};
  std::strftime(text, sizeof text, twelve ? "%I:%M %p" : "%H:%M", &local);
  std::string out = text;
  // Only a twelve-hour time drops its leading zero: "09:05 PM" becomes "9:05 PM", while a 24-hour
  // "09:05" stays as it is.
  if (twelve && out.size() > 1 && out.front() == '0') out.erase(out.begin());
  return out;
}

// The second line joins the agent's name, the place, the start time and the phase, for example "…
// in general, 9:05 PM. Running".
Node ConnectView::sessionRow(const WakeSession& session) {
  VELTRANE_ASSERT_MAIN_THREAD();
  Node line = of(Type::row, "session-" + session.id);
  Node text = of(Type::column);
  text.children.push_back(label(session.summary));
  text.children.push_back(label(agentName(session.kind) + " in " + session.place + ", " +
                                    shortTime(session.startedAt) + ". " + phaseText(session.phase),
                                true));
  // Why "Open" did nothing, under the session it was pressed for.
  if (const auto& message = model_->store().sessionMessage; message && message->sessionId == session.id) {
    Node problem = label(message->text, false, "message-" + session.id);
    problem.error = true;
    text.children.push_back(std::move(problem));
  }
  line.children.push_back(std::move(text));
  line.children.push_back(of(Type::spacer));
  // Open is enabled only once the session has an agent session id. The handler captures a copy of
  // the session, not a reference into the store.
  line.children.push_back(button("open-" + session.id, "Open", letter::open,
                                 [this, session] { actions_.openSession(session); },
                                 session.agentSessionId.has_value()));
  return line;
}

}  // namespace veltrane
