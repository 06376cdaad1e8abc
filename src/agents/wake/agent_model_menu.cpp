/*
 * Answers the page's model chip for one chat: its texts, the model and effort lists, a pick by id,
 * and a popup menu at the chip. Each call looks up the chat's agent kind and returns nothing when
 * the chat has none. openMenu records the chat in showing_ and posts the popup to a later
 * main-loop turn. When the popup closes, it applies the chosen line to that chat, clears showing_
 * and replies with the new chip object. A second openMenu while a menu is showing only replies
 * with the chip.
 */
#include "agents/wake/agent_model_menu.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/tools/local/agent_models.h"
#include "platform/web_view.h"
#include "runtime/main_loop.h"

namespace veltrane {

using nlohmann::json;

namespace {

// A place with a thread key gets the per-chat wording; without one, the choice applies to new
// chats.
std::string note(const ChatPlace& place) {
  return AgentsModel::threadKey(place) ? "Applies to this chat from your next message"
                                       : "Applies to new chats until you change it";
}

struct Current {
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

// Whatever the chat leaves unset is filled in from the kind's own current choice. The model is
// kept only when modelChoice finds it, and then as that entry's id, so an unknown model checks no
// line. The effort is passed on without a check.
Current currentOf(const AgentChatChoice& choice, AgentKind kind) {
  auto own = AgentConfig::currentChoice(kind);
  Current out;
  if (auto model = choice.model ? choice.model : own.model)
    if (auto found = AgentConfig::modelChoice(kind, *model)) out.model = found->id;
  out.effort = choice.effort ? choice.effort : own.effort;
  return out;
}

}  // namespace

AgentModelMenu::AgentModelMenu(platform::PopupMenus& menus, std::function<std::shared_ptr<AgentsModel>()> model)
    : menus_(menus), model_(std::move(model)) {}

std::shared_ptr<AgentsModel> AgentModelMenu::model() const { return model_(); }

json AgentModelMenu::choiceObject(AgentsModel& m, const ChatPlace& place, AgentKind kind) const {
  auto choice = m.chatChoices().chatChoice(place, kind);
  return {{"label", AgentConfig::shortLabel(kind, choice.model, choice.effort)},
          {"title", AgentConfig::longTitle(kind, choice.model, choice.effort) + ". " + note(place) + "."}};
}

std::optional<json> AgentModelMenu::modelChoice(const ChatPlace& place) {
  auto m = model();
  auto kind = m->chatChoices().chatKind(place);
  if (!kind) return std::nullopt;
  return choiceObject(*m, place, *kind);
}

std::optional<json> AgentModelMenu::menuOptions(const ChatPlace& place) {
  auto m = model();
  auto kind = m->chatChoices().chatKind(place);
  if (!kind) return std::nullopt;
  json out = choiceObject(*m, place, *kind);
  auto choice = m->chatChoices().chatChoice(place, *kind);
  json models = json::array();
  for (const auto& option : AgentConfig::models(*kind)) models.push_back({{"id", option.id}, {"title", option.title}});
  json efforts = json::array();
  for (const auto& effort : AgentConfig::efforts(*kind, choice.model))
    efforts.push_back({{"id", effort}, {"title", AgentConfig::effortTitle(effort)}});
  out["models"] = std::move(models);
  out["efforts"] = std::move(efforts);
  auto current = currentOf(choice, *kind);
  if (current.model) out["model"] = *current.model;
  if (current.effort) out["effort"] = *current.effort;
  out["note"] = note(place) + ".";
  return out;
}

// A model id wins when both are given. A value the kind does not offer is ignored, and the reply
// is the chip object as it now stands.
std::optional<json> AgentModelMenu::chooseOption(const ChatPlace& place, const std::optional<std::string>& modelId,
                                                 const std::optional<std::string>& effort) {
  auto m = model();
  auto kind = m->chatChoices().chatKind(place);
  if (!kind) return std::nullopt;
  if (modelId) {
    auto models = AgentConfig::models(*kind);
    // Exactly as listed: an id in other letter case is not a model here.
    if (std::any_of(models.begin(), models.end(), [&](const AgentModelChoice& c) { return c.id == *modelId; }))
      m->chatChoices().chooseChatModel(*modelId, place, *kind);
  } else if (effort) {
    // The effort is checked against the efforts of the chat's current model and is saved together
    // with that model.
    auto chosen = m->chatChoices().chatChoice(place, *kind).model;
    auto offered = AgentConfig::efforts(*kind, chosen);
    if (std::find(offered.begin(), offered.end(), *effort) != offered.end())
      m->chatChoices().setChatChoice(chosen, *effort, place, *kind);
  }
  return choiceObject(*m, place, *kind);
}

void AgentModelMenu::messageSent(const ChatPlace& place) { model()->chatChoices().noteMessageSent(place); }

// A section is skipped when its list is empty. A separator goes only after lines that already
// exist, and the note always ends the menu.
std::vector<AgentModelMenu::Line> AgentModelMenu::buildMenu(const ChatPlace& place, AgentKind kind) const {
  using Kind = platform::PopupMenuEntry::Kind;
  auto m = model();
  auto choice = m->chatChoices().chatChoice(place, kind);
  auto current = currentOf(choice, kind);
  std::vector<Line> lines;
  auto models = AgentConfig::models(kind);
  if (!models.empty()) {
    lines.push_back({{Kind::header, "Model", false}, {}, {}});
    for (const auto& option : models)
      lines.push_back({{Kind::choice, option.title, current.model == option.id}, option.id, {}});
  }
  auto efforts = AgentConfig::efforts(kind, choice.model);
  if (!efforts.empty()) {
    if (!lines.empty()) lines.push_back({{Kind::separator, "", false}, {}, {}});
    lines.push_back({{Kind::header, "Thinking", false}, {}, {}});
    for (const auto& effort : efforts)
      lines.push_back({{Kind::choice, AgentConfig::effortTitle(effort), current.effort == effort}, {}, effort});
  }
  if (!lines.empty()) lines.push_back({{Kind::separator, "", false}, {}, {}});
  lines.push_back({{Kind::note, note(place), false}, {}, {}});
  return lines;
}

void AgentModelMenu::openMenu(const ChatPlace& place, platform::WebView& view, PageRect rect,
                              std::function<void(std::optional<json>)> reply) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto kind = model()->chatChoices().chatKind(place);
  if (showing_ || !kind) {
    reply(modelChoice(place));
    return;
  }
  auto lines = buildMenu(place, *kind);
  // The last checked model line, if there is one, becomes the entry the popup lines up with the
  // chip.
  std::optional<size_t> aligned;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].model && lines[i].entry.checked) aligned = i;

  double zoom = view.zoom();
  platform::PopupMenuPlace at;
  at.width = zoom * rect.width;
  at.alignedEntry = aligned;
  // A current model's line sits over the chip, a little to its left; else
  // the menu hangs below the chip.
  double inset = aligned ? 14.0 : 0.0;
  // Example with zoom 2, rect y 10 and height 20: aligned gives 20 + (40 - 22) * 0.5 = 29;
  // otherwise the result is 2 * 30 = 60, the chip's bottom.
  at.y = aligned ? zoom * rect.y + (zoom * rect.height - 22.0) * 0.5 : zoom * (rect.y + rect.height);
  at.x = zoom * rect.x - inset;
  at.height = 0;
  // This is set before posting, so another openMenu before this menu closes only replies with the
  // chip.
  showing_ = Showing{place, *kind};

  std::vector<platform::PopupMenuEntry> entries;
  for (const auto& line : lines) entries.push_back(line.entry);
  // The callbacks hold a raw this and a raw view pointer. alive turns false once the destructor
  // invalidates weak_, and each callback checks it before touching self.
  auto alive = weak_.weak();
  auto* self = this;
  auto* viewPtr = &view;
  // The command's handler returns before the menu starts.
  postToMain([self, alive, viewPtr, entries = std::move(entries), at, lines = std::move(lines), place,
              reply = std::move(reply)]() mutable {
    // When the menu object has gone before the posted turn runs, the reply is still called, with
    // no result.
    if (!alive) return reply(std::nullopt);
    self->menus_.popUp(*viewPtr, std::move(entries), at,
                       [self, alive, lines = std::move(lines), place, reply](std::optional<size_t> chosen) {
                         if (!alive) return reply(std::nullopt);
                         // An absent or out-of-range index, or a cleared showing_, changes
                         // nothing. showing_ is still reset and the reply is still sent.
                         if (chosen && *chosen < lines.size() && self->showing_) {
                           const auto& line = lines[*chosen];
                           auto m = self->model();
                           ChatChoices& choices = m->chatChoices();
                           auto [shownPlace, shownKind] = *self->showing_;
                           if (line.model) {
                             choices.chooseChatModel(*line.model, shownPlace, shownKind);
                           } else if (line.effort) {
                             // An effort line keeps the chat's current model.
                             choices.setChatChoice(choices.chatChoice(shownPlace, shownKind).model, *line.effort,
                                                   shownPlace, shownKind);
                           }
                         }
                         self->showing_.reset();
                         reply(self->modelChoice(place));
                       });
  });
}

}  // namespace veltrane
