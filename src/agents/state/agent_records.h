#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/agent_kind.h"
#include "runtime/date.h"

// The shared value types of the agents side and their JSON form in
// agents.json. Every record is a plain value compared field by field.
//
// JSON rules common to all of them: keys are the field names; an optional
// field is written only when it holds a value and reads as absent when its
// key is missing or null; a missing required key, a value of the wrong JSON
// type or an unknown enumeration text makes the record unreadable (decoding
// throws `UnreadableRecord`), and with it every record that holds it. Dates
// are numbers of seconds since 2001-01-01 00:00:00 UTC.
//
// Conversions use nlohmann's hooks: `nlohmann::json j = record;` and
// `j.get<WakeItem>()`.

namespace veltrane {

struct UnreadableRecord : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a woken agent may do.
enum class WakeAccess { readAndReply, editFolder, fullAccess };
// What Codex does when a step needs more than the access allows.
enum class WakeApprovals { never, autoReview };

std::string_view toString(WakeAccess access);
std::optional<WakeAccess> wakeAccessFromString(std::string_view raw);
std::string_view toString(WakeApprovals approvals);
std::optional<WakeApprovals> wakeApprovalsFromString(std::string_view raw);

// The kind's raw value, "|", the thread key: the key of a remembered chat.
std::string chatKey(AgentKind kind, std::string_view threadKey);

// One entry of the server's inbox.
struct InboxItem {
  std::string id;
  std::optional<std::string> ticketId;
  std::optional<std::string> conversationId;
  std::optional<std::string> threadId;
  std::optional<std::string> messageId;
  std::optional<std::string> content;
  std::optional<std::string> fromHandle;

  // From one inbox object as the server sends it: none without a non-empty
  // text "id"; other texts are taken only when they are strings, and
  // `fromHandle` only from an object "from" with a string "handle".
  static std::optional<InboxItem> fromJSON(const nlohmann::json& object);

  bool operator==(const InboxItem&) const = default;
};

// A chat's chosen model and effort; either may be absent.
struct AgentChatChoice {
  std::optional<std::string> model;
  std::optional<std::string> effort;

  bool operator==(const AgentChatChoice&) const = default;
};

// A chat choice with the time it was sent.
struct SentChatChoice {
  AgentChatChoice choice;
  Date sentAt;

  bool operator==(const SentChatChoice&) const = default;
};

// One pending reason to wake an agent; identified by `item.id`. The rules
// that merge items and make prompts of them live with the agent tools.
struct WakeItem {
  AgentKind kind = AgentKind::claude;
  InboxItem item;
  std::string threadKey;
  std::string place;
  std::optional<std::string> ticketReference;
  std::optional<std::string> from;
  std::optional<AgentChatChoice> choice;
  std::optional<Date> lowMemorySince;
  std::optional<Date> keyWaitingSince;
  std::optional<std::vector<std::string>> earlierMessageIds;
  // The inbox items merged into this one: decided with it, whichever file
  // holds it after a kill.
  std::optional<std::vector<std::string>> earlierItemIds;

  bool operator==(const WakeItem&) const = default;
};

// The messages a wake item answers: those merged into it, then its own (its
// id when it names no message).
std::vector<std::string> messageIdsOf(const WakeItem& item);

// One agent session started for a wake or a chat; identified by `id`.
// An engine session is `starting` from the moment its start is on disk
// until the engine has taken it up; `startId` names that start in both
// agents.json and agent-engine.json, and `items` are the messages the
// session answers (its start's and those steered into it), kept until it
// ends: a failed end holds them for the person, whichever run it ends in.
struct WakeSession {
  enum class Phase { starting, running, waitingForYou, finished, failed };

  std::string id;
  AgentKind kind = AgentKind::claude;
  std::string threadKey;
  std::string place;
  std::string summary;
  std::string folder;
  Date startedAt;
  std::optional<std::string> agentSessionId;
  std::optional<std::int32_t> pid;
  std::optional<std::string> logPath;
  Phase phase = Phase::running;
  std::optional<WakeItem> continuing;
  std::optional<Date> endedAt;
  std::optional<Date> idleStoppedAt;
  std::optional<bool> engine;  // run by the agent engine
  std::optional<std::string> startId;
  std::vector<WakeItem> items;  // written only when there are any

  bool operator==(const WakeSession&) const = default;
};

std::string_view toString(WakeSession::Phase phase);
std::optional<WakeSession::Phase> wakeSessionPhaseFromString(std::string_view raw);

// One remembered chat per agent kind and thread; identified by `key()`.
struct AgentChat {
  AgentKind kind = AgentKind::claude;
  std::string threadKey;
  std::optional<std::string> sessionId;
  std::optional<std::string> shortId;
  std::optional<std::string> folder;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> ranModel;
  std::optional<std::string> ranEffort;
  std::optional<WakeAccess> ranAccess;
  std::optional<std::string> ranWorkerId;
  Date lastUsed;

  std::string key() const { return chatKey(kind, threadKey); }
  bool operator==(const AgentChat&) const = default;
};

// The link of one agent kind to its worker in the web application.
// Reading fills defaults: access readAndReply, approvals never (also for an
// unknown or ill-typed value), onlyMe true, ready false, seen empty; the
// retired keys "dmModel" and "dmEffort", when present, replace model and
// effort and are never written.
struct AgentConnection {
  std::string workerId;
  std::string workerName;
  std::string personActorId;
  std::string personHandle;
  std::optional<std::string> listenerTokenId;
  std::optional<std::string> sessionKeyId;
  std::optional<std::string> sessionKeyWorkerId;
  std::optional<std::string> workerActorId;
  std::string folder;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  WakeAccess access = WakeAccess::readAndReply;
  WakeApprovals approvals = WakeApprovals::never;
  bool onlyMe = true;
  bool ready = false;
  std::vector<std::string> seen;
  std::optional<std::string> lastSeenId;

  struct RetiredKeys {
    static constexpr const char* dmModel = "dmModel";
    static constexpr const char* dmEffort = "dmEffort";
  };

  bool operator==(const AgentConnection&) const = default;
};

void to_json(nlohmann::json& j, AgentKind kind);
void from_json(const nlohmann::json& j, AgentKind& kind);
void to_json(nlohmann::json& j, WakeAccess access);
void from_json(const nlohmann::json& j, WakeAccess& access);
void to_json(nlohmann::json& j, WakeApprovals approvals);
void from_json(const nlohmann::json& j, WakeApprovals& approvals);
void to_json(nlohmann::json& j, WakeSession::Phase phase);
void from_json(const nlohmann::json& j, WakeSession::Phase& phase);

void to_json(nlohmann::json& j, const InboxItem& v);
void from_json(const nlohmann::json& j, InboxItem& v);
void to_json(nlohmann::json& j, const AgentChatChoice& v);
void from_json(const nlohmann::json& j, AgentChatChoice& v);
void to_json(nlohmann::json& j, const SentChatChoice& v);
void from_json(const nlohmann::json& j, SentChatChoice& v);
void to_json(nlohmann::json& j, const WakeItem& v);
void from_json(const nlohmann::json& j, WakeItem& v);
void to_json(nlohmann::json& j, const WakeSession& v);
void from_json(const nlohmann::json& j, WakeSession& v);
void to_json(nlohmann::json& j, const AgentChat& v);
void from_json(const nlohmann::json& j, AgentChat& v);
void to_json(nlohmann::json& j, const AgentConnection& v);
void from_json(const nlohmann::json& j, AgentConnection& v);

}  // namespace veltrane
