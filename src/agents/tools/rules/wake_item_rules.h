#pragma once

#include <string>
#include <vector>

#include "agents/state/agent_records.h"

namespace veltrane {

// The rules that work on wake items: which messages an item stands for,
// merging the items of one thread, the one-line summary and the two
// prompts handed to the agent. Pure functions of the item.

// `earlierMessageIds`, then the item's own message id when it has one.
std::vector<std::string> allMessageIds(const WakeItem& item);

// One item standing for `item` and `others` (all of one thread): the fields
// of the item with the greatest inbox id, every other message id gathered
// once into `earlierMessageIds`, the earliest waiting dates, and the last
// choice made.
WakeItem merged(const WakeItem& item, const std::vector<WakeItem>& others);

// Whether the item is the first message of its conversation thread.
bool isThreadRoot(const WakeItem& item);

// The content's words on one line, cut to 60 characters and "..." when
// longer; the place when there are none.
std::string summary(const WakeItem& item);

// The prompt that starts a new agent session for the item.
std::string firstPrompt(const WakeItem& item);

// The prompt that tells a running session about the item.
std::string followUpPrompt(const WakeItem& item);

}  // namespace veltrane
