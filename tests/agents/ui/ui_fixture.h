/*
 * Shared helpers for the agents UI tests. RecordingActions logs connect-flow calls, and
 * MemoryDefaults stands in for Defaults with an in-memory map. Small builders make connections and
 * read back saved state. GTK walkers find widgets by name, gather label texts, and read or choose
 * combo box entries. The walkers recurse only through GtkContainer children, so they see the
 * widgets reachable that way from the root they are given. findToplevel searches visible top-level
 * windows with a caller's predicate.
 */
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/state/agents_state.h"
#include "agents/ui/connect_actions.h"
#include "platform/defaults.h"
#include "platform/linux/gtk_web_window.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"

namespace veltrane::testing {

// The model's own setters; the connect flow and the forms' loading are
// recorded, since they reach the site.
class RecordingActions : public ModelConnectActions {
 public:
  // One recorded connect call. Equality is defaulted so tests can compare whole vectors of calls.
  struct Connect {
    AgentKind kind;
    std::string choice;
    bool newWorker;
    bool operator==(const Connect&) const = default;
  };
  using ModelConnectActions::ModelConnectActions;
  // Records the call and ends; the model's connect is not run.
  Task<void> connect(AgentKind kind, std::string choice, bool newWorker) override {
    connects.push_back({kind, choice, newWorker});
    co_return;
  }
  Task<void> loadConnectForms(bool clearMessages) override {
    loads.push_back(clearMessages);
    // Always recorded. The model's real loading runs only when loadFromSite is set.
    if (loadFromSite) co_await ModelConnectActions::loadConnectForms(clearMessages);
  }
  Task<void> refreshFound() override {
    ++refreshes;
    co_return;
  }
  // Recorded, then the model's own (its terminal is the test's stand-in).
  void openClaudeInTerminal(const std::string& folder) override {
    terminals.push_back(folder);
    // Recorded first, so the folder is logged even if the model's call fails.
    ModelConnectActions::openClaudeInTerminal(folder);
  }
  // Recorded only; the model's disconnect is not called.
  void disconnect(AgentKind kind) override { disconnects.push_back(kind); }

  std::vector<Connect> connects;
  std::vector<bool> loads;
  std::vector<std::string> terminals;
  std::vector<AgentKind> disconnects;
  int refreshes = 0;
  // The model's own loading, from the site its dependencies name.
  bool loadFromSite = false;
};

// Keeps strings in a map. Booleans are never stored, so boolean reads always come back empty.
class MemoryDefaults : public platform::Defaults {
 public:
  std::optional<std::string> string(const std::string& key) const override {
    auto it = strings.find(key);
    // An absent key gives nullopt; a stored empty string is still returned as a value.
    return it == strings.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void setString(const std::string& key, const std::string& value) override { strings[key] = value; }
  std::optional<bool> boolean(const std::string&) const override { return std::nullopt; }
  void setBool(const std::string&, bool) override {}
  void remove(const std::string& key) override { strings.erase(key); }
  std::map<std::string, std::string> strings;
};

// Worker id and name come from one name: connection("x") gives workerId "w-x" and workerName "x".
// The folder defaults to /tmp.
inline AgentConnection connection(const std::string& workerName, const std::string& folder = "/tmp") {
  AgentConnection c;
  c.workerId = "w-" + workerName;
  c.workerName = workerName;
  c.folder = folder;
  return c;
}

inline AgentsState savedState() {
  // Drains the queue first, so the file read reflects every save queued so far.
  AgentsState::queue().drain();
  return AgentsState::load();
}

// Widgets by the names the view gives them.
inline GtkWidget* named(GtkWidget* root, const std::string& name) {
  // Depth-first, and the first match wins. A non-container root that does not match ends the
  // search.
  if (!root) return nullptr;
  // gtk_widget_get_name falls back to the type name when no name was set, so only names the view
  // gave are meant to match here.
  if (name == gtk_widget_get_name(root)) return root;
  if (GTK_IS_CONTAINER(root)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    GtkWidget* found = nullptr;
    // Stops descending once a child subtree has returned a match.
    for (GList* l = children; l && !found; l = l->next) found = named(GTK_WIDGET(l->data), name);
    // The list returned by gtk_container_get_children is the caller's to free. The widgets in it
    // are not.
    g_list_free(children);
    return found;
  }
  return nullptr;
}

inline void collectLabels(GtkWidget* root, std::vector<std::string>& out) {
  // Appends in depth-first order, with a label before anything below it.
  if (GTK_IS_LABEL(root)) out.push_back(gtk_label_get_text(GTK_LABEL(root)));
  if (GTK_IS_CONTAINER(root)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* l = children; l; l = l->next) collectLabels(GTK_WIDGET(l->data), out);
    g_list_free(children);
  }
}

inline bool showsText(GtkWidget* root, const std::string& text) {
  std::vector<std::string> labels;
  collectLabels(root, labels);
  for (const auto& l : labels)
    if (l == text) return true;
  return false;
}

inline std::vector<std::string> comboTitles(GtkWidget* combo) {
  std::vector<std::string> titles;
  auto* model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
  GtkTreeIter iter;
  for (bool ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
    gchar* text = nullptr;
    // Column 0 is read as text. A row without text becomes "", so indexes stay aligned with combo
    // positions.
    gtk_tree_model_get(model, &iter, 0, &text, -1);
    titles.push_back(text ? text : "");
    // gtk_tree_model_get returns a copy of string columns, freed here.
    g_free(text);
  }
  return titles;
}

inline std::string comboActiveTitle(GtkWidget* combo) {
  // Returns a new string, or null when nothing is active; null becomes "".
  gchar* text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Chooses the option with this title, as a person would.
inline bool chooseTitle(GtkWidget* combo, const std::string& title) {
  auto titles = comboTitles(combo);
  for (size_t i = 0; i < titles.size(); ++i)
    if (titles[i] == title) {
      // Setting the active index emits the combo's changed signal, as a person's choice would.
      gtk_combo_box_set_active(GTK_COMBO_BOX(combo), int(i));
      return true;
    }
  return false;
}

template <class Predicate>
GtkWindow* findToplevel(Predicate&& match) {
  // The window list is owned by the caller and freed below. The windows themselves are not
  // referenced.
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = windows; l && !found; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && match(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
  g_list_free(windows);
  return found;
}

}  // namespace veltrane::testing
