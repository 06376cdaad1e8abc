#include "agents/state/agent_records.h"

#include "agents/state/record_json.h"

namespace veltrane {

using nlohmann::json;
using namespace record_json;

namespace {

template <class E, size_t N>
std::optional<E> fromRaw(std::string_view raw, const std::pair<E, std::string_view> (&table)[N]) {
  for (const auto& [value, text] : table)
    if (text == raw) return value;
  return std::nullopt;
}

template <class E, size_t N>
std::string_view toRaw(E value, const std::pair<E, std::string_view> (&table)[N]) {
  for (const auto& [v, text] : table)
    if (v == value) return text;
  return {};
}

constexpr std::pair<WakeAccess, std::string_view> kAccess[] = {
    {WakeAccess::readAndReply, "readAndReply"},
    {WakeAccess::editFolder, "editFolder"},
    {WakeAccess::fullAccess, "fullAccess"},
};
constexpr std::pair<WakeApprovals, std::string_view> kApprovals[] = {
    {WakeApprovals::never, "never"},
    {WakeApprovals::autoReview, "autoReview"},
};
constexpr std::pair<WakeSession::Phase, std::string_view> kPhases[] = {
    {WakeSession::Phase::running, "running"},
    {WakeSession::Phase::waitingForYou, "waitingForYou"},
    {WakeSession::Phase::finished, "finished"},
    {WakeSession::Phase::failed, "failed"},
};

template <class E>
E enumFrom(const json& j, std::optional<E> (*parse)(std::string_view), const char* what) {
  if (!j.is_string()) unreadable(std::string(what) + " is not a string");
  auto value = parse(j.get_ref<const std::string&>());
  if (!value) unreadable(std::string("unknown ") + what + " \"" + j.get<std::string>() + "\"");
  return *value;
}

std::optional<std::string> stringIfString(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string_view toString(WakeAccess access) { return toRaw(access, kAccess); }
std::optional<WakeAccess> wakeAccessFromString(std::string_view raw) { return fromRaw(raw, kAccess); }
std::string_view toString(WakeApprovals approvals) { return toRaw(approvals, kApprovals); }
std::optional<WakeApprovals> wakeApprovalsFromString(std::string_view raw) { return fromRaw(raw, kApprovals); }
std::string_view toString(WakeSession::Phase phase) { return toRaw(phase, kPhases); }
std::optional<WakeSession::Phase> wakeSessionPhaseFromString(std::string_view raw) { return fromRaw(raw, kPhases); }

std::string chatKey(AgentKind kind, std::string_view threadKey) {
  std::string key(toString(kind));
  key += '|';
  key += threadKey;
  return key;
}

// Enumerations: their raw text.

void to_json(json& j, AgentKind kind) { j = std::string(toString(kind)); }
void from_json(const json& j, AgentKind& kind) { kind = enumFrom<AgentKind>(j, agentKindFromString, "agent kind"); }
void to_json(json& j, WakeAccess access) { j = std::string(toString(access)); }
void from_json(const json& j, WakeAccess& access) {
  access = enumFrom<WakeAccess>(j, wakeAccessFromString, "access");
}
void to_json(json& j, WakeApprovals approvals) { j = std::string(toString(approvals)); }
void from_json(const json& j, WakeApprovals& approvals) {
  approvals = enumFrom<WakeApprovals>(j, wakeApprovalsFromString, "approvals");
}
void to_json(json& j, WakeSession::Phase phase) { j = std::string(toString(phase)); }
void from_json(const json& j, WakeSession::Phase& phase) {
  phase = enumFrom<WakeSession::Phase>(j, wakeSessionPhaseFromString, "phase");
}

// InboxItem

std::optional<InboxItem> InboxItem::fromJSON(const json& o) {
  if (!o.is_object()) return std::nullopt;
  auto id = stringIfString(o, "id");
  if (!id || id->empty()) return std::nullopt;
  InboxItem item;
  item.id = *id;
  item.ticketId = stringIfString(o, "ticketId");
  item.conversationId = stringIfString(o, "conversationId");
  item.threadId = stringIfString(o, "threadId");
  item.messageId = stringIfString(o, "messageId");
  item.content = stringIfString(o, "content");
  if (auto from = o.find("from"); from != o.end() && from->is_object()) item.fromHandle = stringIfString(*from, "handle");
  return item;
}

void to_json(json& j, const InboxItem& v) {
  j = json::object();
  put(j, "id", v.id);
  putIfPresent(j, "ticketId", v.ticketId);
  putIfPresent(j, "conversationId", v.conversationId);
  putIfPresent(j, "threadId", v.threadId);
  putIfPresent(j, "messageId", v.messageId);
  putIfPresent(j, "content", v.content);
  putIfPresent(j, "fromHandle", v.fromHandle);
}

void from_json(const json& j, InboxItem& v) {
  object(j, "inbox item");
  v.id = required<std::string>(j, "id");
  v.ticketId = optional<std::string>(j, "ticketId");
  v.conversationId = optional<std::string>(j, "conversationId");
  v.threadId = optional<std::string>(j, "threadId");
  v.messageId = optional<std::string>(j, "messageId");
  v.content = optional<std::string>(j, "content");
  v.fromHandle = optional<std::string>(j, "fromHandle");
}

// AgentChatChoice, SentChatChoice

void to_json(json& j, const AgentChatChoice& v) {
  j = json::object();
  putIfPresent(j, "model", v.model);
  putIfPresent(j, "effort", v.effort);
}

void from_json(const json& j, AgentChatChoice& v) {
  object(j, "chat choice");
  v.model = optional<std::string>(j, "model");
  v.effort = optional<std::string>(j, "effort");
}

void to_json(json& j, const SentChatChoice& v) {
  j = json::object();
  put(j, "choice", v.choice);
  put(j, "sentAt", v.sentAt);
}

void from_json(const json& j, SentChatChoice& v) {
  object(j, "sent chat choice");
  v.choice = required<AgentChatChoice>(j, "choice");
  v.sentAt = required<Date>(j, "sentAt");
}

// WakeItem

void to_json(json& j, const WakeItem& v) {
  j = json::object();
  put(j, "kind", v.kind);
  put(j, "item", v.item);
  put(j, "threadKey", v.threadKey);
  put(j, "place", v.place);
  putIfPresent(j, "ticketReference", v.ticketReference);
  putIfPresent(j, "from", v.from);
  putIfPresent(j, "choice", v.choice);
  putIfPresent(j, "lowMemorySince", v.lowMemorySince);
  putIfPresent(j, "keyWaitingSince", v.keyWaitingSince);
  putIfPresent(j, "earlierMessageIds", v.earlierMessageIds);
}

void from_json(const json& j, WakeItem& v) {
  object(j, "wake item");
  v.kind = required<AgentKind>(j, "kind");
  v.item = required<InboxItem>(j, "item");
  v.threadKey = required<std::string>(j, "threadKey");
  v.place = required<std::string>(j, "place");
  v.ticketReference = optional<std::string>(j, "ticketReference");
  v.from = optional<std::string>(j, "from");
  v.choice = optional<AgentChatChoice>(j, "choice");
  v.lowMemorySince = optional<Date>(j, "lowMemorySince");
  v.keyWaitingSince = optional<Date>(j, "keyWaitingSince");
  v.earlierMessageIds = optional<std::vector<std::string>>(j, "earlierMessageIds");
}

// WakeSession

void to_json(json& j, const WakeSession& v) {
  j = json::object();
  put(j, "id", v.id);
  put(j, "kind", v.kind);
  put(j, "threadKey", v.threadKey);
  put(j, "place", v.place);
  put(j, "summary", v.summary);
  put(j, "folder", v.folder);
  put(j, "startedAt", v.startedAt);
  putIfPresent(j, "agentSessionId", v.agentSessionId);
  putIfPresent(j, "pid", v.pid);
  putIfPresent(j, "logPath", v.logPath);
  put(j, "phase", v.phase);
  putIfPresent(j, "continuing", v.continuing);
  putIfPresent(j, "endedAt", v.endedAt);
  putIfPresent(j, "idleStoppedAt", v.idleStoppedAt);
  putIfPresent(j, "engine", v.engine);
}

void from_json(const json& j, WakeSession& v) {
  object(j, "wake session");
  v.id = required<std::string>(j, "id");
  v.kind = required<AgentKind>(j, "kind");
  v.threadKey = required<std::string>(j, "threadKey");
  v.place = required<std::string>(j, "place");
  v.summary = required<std::string>(j, "summary");
  v.folder = required<std::string>(j, "folder");
  v.startedAt = required<Date>(j, "startedAt");
  v.agentSessionId = optional<std::string>(j, "agentSessionId");
  v.pid = optional<std::int32_t>(j, "pid");
  v.logPath = optional<std::string>(j, "logPath");
  v.phase = required<WakeSession::Phase>(j, "phase");
  v.continuing = optional<WakeItem>(j, "continuing");
  v.endedAt = optional<Date>(j, "endedAt");
  v.idleStoppedAt = optional<Date>(j, "idleStoppedAt");
  v.engine = optional<bool>(j, "engine");
}

// AgentChat

void to_json(json& j, const AgentChat& v) {
  j = json::object();
  put(j, "kind", v.kind);
  put(j, "threadKey", v.threadKey);
  putIfPresent(j, "sessionId", v.sessionId);
  putIfPresent(j, "shortId", v.shortId);
  putIfPresent(j, "folder", v.folder);
  putIfPresent(j, "model", v.model);
  putIfPresent(j, "effort", v.effort);
  putIfPresent(j, "ranModel", v.ranModel);
  putIfPresent(j, "ranEffort", v.ranEffort);
  putIfPresent(j, "ranAccess", v.ranAccess);
  putIfPresent(j, "ranWorkerId", v.ranWorkerId);
  put(j, "lastUsed", v.lastUsed);
}

void from_json(const json& j, AgentChat& v) {
  object(j, "chat");
  v.kind = required<AgentKind>(j, "kind");
  v.threadKey = required<std::string>(j, "threadKey");
  v.sessionId = optional<std::string>(j, "sessionId");
  v.shortId = optional<std::string>(j, "shortId");
  v.folder = optional<std::string>(j, "folder");
  v.model = optional<std::string>(j, "model");
  v.effort = optional<std::string>(j, "effort");
  v.ranModel = optional<std::string>(j, "ranModel");
  v.ranEffort = optional<std::string>(j, "ranEffort");
  v.ranAccess = optional<WakeAccess>(j, "ranAccess");
  v.ranWorkerId = optional<std::string>(j, "ranWorkerId");
  v.lastUsed = required<Date>(j, "lastUsed");
}

// AgentConnection

void to_json(json& j, const AgentConnection& v) {
  j = json::object();
  put(j, "workerId", v.workerId);
  put(j, "workerName", v.workerName);
  put(j, "personActorId", v.personActorId);
  put(j, "personHandle", v.personHandle);
  putIfPresent(j, "listenerTokenId", v.listenerTokenId);
  putIfPresent(j, "sessionKeyId", v.sessionKeyId);
  putIfPresent(j, "sessionKeyWorkerId", v.sessionKeyWorkerId);
  putIfPresent(j, "workerActorId", v.workerActorId);
  put(j, "folder", v.folder);
  putIfPresent(j, "model", v.model);
  putIfPresent(j, "effort", v.effort);
  put(j, "access", v.access);
  put(j, "approvals", v.approvals);
  put(j, "onlyMe", v.onlyMe);
  put(j, "ready", v.ready);
  put(j, "seen", v.seen);
  putIfPresent(j, "lastSeenId", v.lastSeenId);
}

void from_json(const json& j, AgentConnection& v) {
  object(j, "connection");
  v.workerId = required<std::string>(j, "workerId");
  v.workerName = required<std::string>(j, "workerName");
  v.personActorId = required<std::string>(j, "personActorId");
  v.personHandle = required<std::string>(j, "personHandle");
  v.listenerTokenId = optional<std::string>(j, "listenerTokenId");
  v.sessionKeyId = optional<std::string>(j, "sessionKeyId");
  v.sessionKeyWorkerId = optional<std::string>(j, "sessionKeyWorkerId");
  v.workerActorId = optional<std::string>(j, "workerActorId");
  v.folder = required<std::string>(j, "folder");
  v.model = optional<std::string>(j, "model");
  v.effort = optional<std::string>(j, "effort");
  v.access = orDefault<WakeAccess>(j, "access", WakeAccess::readAndReply);
  // A value this build does not know (or of the wrong type) falls back to
  // the safe choice rather than losing the connection.
  v.approvals = WakeApprovals::never;
  if (auto it = j.find("approvals"); it != j.end() && it->is_string())
    v.approvals = wakeApprovalsFromString(it->get_ref<const std::string&>()).value_or(WakeApprovals::never);
  v.onlyMe = orDefault<bool>(j, "onlyMe", true);
  v.ready = orDefault<bool>(j, "ready", false);
  v.seen = orDefault<std::vector<std::string>>(j, "seen", {});
  v.lastSeenId = optional<std::string>(j, "lastSeenId");
  if (auto dmModel = optional<std::string>(j, AgentConnection::RetiredKeys::dmModel)) v.model = dmModel;
  if (auto dmEffort = optional<std::string>(j, AgentConnection::RetiredKeys::dmEffort)) v.effort = dmEffort;
}

}  // namespace veltrane
