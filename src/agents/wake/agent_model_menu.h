#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "agents/wake/agents_model.h"
#include "platform/popup_menu.h"
#include "base/bridge_targets.h"
#include "runtime/weak_factory.h"

namespace veltrane {

// The page's model chip: its texts, the lists behind it, a pick, and the
// menu popped up at the chip. Main thread only.
class AgentModelMenu final : public ModelMenuTarget {
 public:
  // `model` gives the agents model at each call.
  AgentModelMenu(platform::PopupMenus& menus, std::function<std::shared_ptr<AgentsModel>()> model);
  ~AgentModelMenu() override { weak_.invalidate(); }

  std::optional<nlohmann::json> modelChoice(const ChatPlace& place) override;
  std::optional<nlohmann::json> menuOptions(const ChatPlace& place) override;
  std::optional<nlohmann::json> chooseOption(const ChatPlace& place, const std::optional<std::string>& model,
                                             const std::optional<std::string>& effort) override;
  void openMenu(const ChatPlace& place, platform::WebView& view, PageRect rect,
                std::function<void(std::optional<nlohmann::json>)> reply) override;
  void messageSent(const ChatPlace& place) override;

  // The chat whose menu is on screen.
  struct Showing {
    ChatPlace place;
    AgentKind kind;
  };
  const std::optional<Showing>& showing() const { return showing_; }

  // A menu line and what choosing it picks.
  struct Line {
    platform::PopupMenuEntry entry;
    std::optional<std::string> model;
    std::optional<std::string> effort;
  };
  // The menu of a chat: models, then thinking efforts, then the note.
  std::vector<Line> buildMenu(const ChatPlace& place, AgentKind kind) const;

 private:
  std::shared_ptr<AgentsModel> model() const;
  nlohmann::json choiceObject(AgentsModel& model, const ChatPlace& place, AgentKind kind) const;

  platform::PopupMenus& menus_;
  std::function<std::shared_ptr<AgentsModel>()> model_;
  std::optional<Showing> showing_;
  // Lets a menu's late closing know whether this object is still there.
  // Last, so it goes first.
  WeakFactory<AgentModelMenu> weak_{this};
};

}  // namespace veltrane
