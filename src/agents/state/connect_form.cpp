/*
 * Builds the form for connecting one agent kind from a server reply: it keeps only worker entries
 * marked as the person's own whose provider name fits the kind, and collects the taken worker
 * names in folded form. make picks a suggested name and carries over an edited previous form,
 * keeping its worker only while it is still listed. useNewWorker adds a just-created worker and
 * selects it. nameProblem and choice check the typed name and turn the form into either an
 * existing worker id or a new name.
 */
#include "agents/state/connect_form.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace veltrane {

namespace {

using nlohmann::json;

// The cast to unsigned char keeps isspace defined for bytes above 127; an all-space text leaves
// begin not before end and yields "".
std::string trimmed(const std::string& text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), space);
  auto end = std::find_if_not(text.rbegin(), text.rend(), space).base();
  return begin < end ? std::string(begin, end) : std::string();
}

// Folded text is the key of takenNames, so names compare without case and surrounding space;
// lowering is done byte by byte.
std::string folded(const std::string& text) {
  std::string out = trimmed(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

bool matchesWorkerName(const std::string& name, AgentKind kind) {
  std::string lower = name;
  // Only valid UTF-8 is lowered with GLib; other text is matched as it came.
  if (g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    gchar* folded = g_utf8_strdown(name.data(), static_cast<gssize>(name.size()));
    lower = folded;
    g_free(folded);
  }
  // Any name containing "chatgpt" is refused, whatever the kind.
  if (lower.find("chatgpt") != std::string::npos) return false;
  // Words are runs of letters: "gpt-5" holds the word "gpt", "gpts" does not.
  std::string word;
  auto endsGpt = [&] { return word == "gpt"; };
  if (g_utf8_validate(lower.data(), static_cast<gssize>(lower.size()), nullptr)) {
    // Letters are gathered into the current word; at each non-letter a word equal to "gpt" refuses
    // the name. For example, "gpt-5" ends the word "gpt" at '-'.
    for (const char* p = lower.data(); p < lower.data() + lower.size(); p = g_utf8_next_char(p)) {
      if (g_unichar_isalpha(g_utf8_get_char(p))) {
        word.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
        continue;
      }
      if (endsGpt()) return false;
      word.clear();
    }
  }
  // The last word has no non-letter after it, as in "my gpt".
  if (endsGpt()) return false;
  switch (kind) {
    case AgentKind::claude: return lower.find("claude") != std::string::npos;
    case AgentKind::codex: return lower.find("codex") != std::string::npos || lower.find("openai") != std::string::npos;
  }
  return false;
}

std::optional<ConnectForm::Worker> ConnectForm::Worker::fromJSON(const json& entry, AgentKind kind) {
  // The entry is kept only when "mine" is the boolean true, the provider fits the kind and "id" is
  // a string; the name defaults to the kind's agent name.
  if (!entry.is_object() || entry.empty()) return std::nullopt;
  auto mine = entry.find("mine");
  if (mine == entry.end() || !mine->is_boolean() || !mine->get<bool>()) return std::nullopt;
  std::string provider;
  if (auto p = entry.find("provider"); p != entry.end() && p->is_string()) provider = p->get<std::string>();
  if (!matchesWorkerName(provider, kind)) return std::nullopt;
  auto id = entry.find("id");
  if (id == entry.end() || !id->is_string()) return std::nullopt;
  Worker worker{id->get<std::string>(), agentName(kind)};
  if (auto n = entry.find("name"); n != entry.end() && n->is_string()) worker.name = n->get<std::string>();
  return worker;
}

ConnectForm ConnectForm::make(AgentKind kind, const json& reply, const std::optional<std::string>& person,
                              const std::optional<ConnectForm>& previous) {
  ConnectForm form;
  form.kind = kind;
  if (reply.is_object()) {
    if (auto w = reply.find("workers"); w != reply.end() && w->is_array())
      for (const auto& entry : *w)
        if (auto worker = Worker::fromJSON(entry, kind)) form.yourWorkers.push_back(*worker);
    if (auto n = reply.find("workerNames"); n != reply.end() && n->is_array())
      for (const auto& name : *n)
        if (name.is_string()) form.takenNames.insert(folded(name.get<std::string>()));
  }
  form.suggestedName = agentName(kind);
  // With a person known, e.g. "Ann", a taken agent name becomes "Ann's " plus the agent name.
  if (person && form.takenNames.count(folded(form.suggestedName))) form.suggestedName = *person + "'s " + agentName(kind);
  auto firstId = form.yourWorkers.empty() ? std::string() : form.yourWorkers.front().id;
  // An edited form keeps its name; its worker choice stands only while some workers remain, and
  // its id falls back to the first listed.
  if (previous && previous->edited) {
    form.name = previous->name;
    form.usesYourWorker = previous->usesYourWorker && !form.yourWorkers.empty();
    bool listed = std::any_of(form.yourWorkers.begin(), form.yourWorkers.end(),
                              [&](const Worker& w) { return w.id == previous->workerId; });
    form.workerId = listed ? previous->workerId : firstId;
    form.edited = true;
  } else {
    form.name = form.suggestedName;
    form.usesYourWorker = !form.yourWorkers.empty();
    form.workerId = firstId;
  }
  return form;
}

void ConnectForm::useNewWorker(const std::string& id, const std::string& newName) {
  Worker worker{id, newName};
  // Workers are compared whole, so the same id and name is not added twice.
  if (std::find(yourWorkers.begin(), yourWorkers.end(), worker) == yourWorkers.end()) yourWorkers.push_back(worker);
  takenNames.insert(folded(newName));
  usesYourWorker = true;
  workerId = id;
  edited = true;
}

std::optional<std::string> ConnectForm::nameProblem() const {
  auto trimmedName = trimmed(name);
  if (takenNames.count(folded(trimmedName))) return "\"" + trimmedName + "\" is taken here.";
  // This fires when the suggested name was changed because the plain agent name is taken.
  if (trimmedName == suggestedName && suggestedName != agentName(kind))
    return "\"" + agentName(kind) + "\" is taken here, so your name is added.";
  return std::nullopt;
}

std::optional<ConnectForm::Choice> ConnectForm::choice() const {
  // The first field of Choice is true for a new worker named by the trimmed text, and false for an
  // existing worker's id.
  if (usesYourWorker) {
    if (workerId.empty()) return std::nullopt;
    return Choice{false, workerId};
  }
  auto trimmedName = trimmed(name);
  if (trimmedName.empty()) return std::nullopt;
  return Choice{true, trimmedName};
}

}  // namespace veltrane
