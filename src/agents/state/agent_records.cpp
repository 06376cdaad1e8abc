/*
 * Converts the agent records to and from their JSON form. Enumerations go through small text
 * tables, in both directions. Each record's keys are listed once in a `fields` template, which
 * `FieldWriter` walks to encode and `FieldReader` walks to decode. `AgentConnection` also handles
 * `approvals` and its retired keys outside that list.
 */
#include "agents/state/agent_records.h"

#include <algorithm>
#include <concepts>
#include <type_traits>

#include "agents/state/record_json.h"

namespace veltrane {

using nlohmann::json;
using namespace record_json;

namespace {

// Linear scan for the first entry whose text equals `raw`; unknown text gives nullopt, which
// `enumFrom` turns into an unreadable record.
template <class E, size_t N>
std::optional<E> fromRaw(std::string_view raw, const std::pair<E, std::string_view> (&table)[N]) {
  for (const auto& [value, text] : table)
    if (text == raw) return value;
  return std::nullopt;
}

// An enumerator missing from `table` would give empty text; each table below lists every
// enumerator of its type.
template <class E, size_t N>
std::string_view toRaw(E value, const std::pair<E, std::string_view> (&table)[N]) {
  for (const auto& [v, text] : table)
    if (v == value) return text;
  return {};
}

// These texts are what agents.json holds, so renaming one makes files written earlier unreadable.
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
    {WakeSession::Phase::starting, "starting"},
    {WakeSession::Phase::running, "running"},
    {WakeSession::Phase::waitingForYou, "waitingForYou"},
    {WakeSession::Phase::finished, "finished"},
    {WakeSession::Phase::failed, "failed"},
};

// Fails in two ways: the JSON is not a string, or its text is not in the table, e.g. "unknown
// access \"write\"".
template <class E>
E enumFrom(const json& j, std::optional<E> (*parse)(std::string_view), const char* what) {
  if (!j.is_string()) unreadable(std::string(what) + " is not a string");
  auto value = parse(j.get_ref<const std::string&>());
  if (!value) unreadable(std::string("unknown ") + what + " \"" + j.get<std::string>() + "\"");
  return *value;
}

// Lenient read for server data: a missing or non-string key gives nullopt instead of making the
// record unreadable.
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
// Merged message ids come first, then the item's own `messageId` unless already listed. The item
// id is used only when the list is still empty. Example: earlier ["m1","m2"] with messageId "m2"
// gives ["m1","m2"]; no earlier ids and no messageId with id "i7" gives ["i7"].
std::vector<std::string> messageIdsOf(const WakeItem& item) {
  std::vector<std::string> ids;
  if (item.earlierMessageIds) ids = *item.earlierMessageIds;
  if (item.item.messageId && std::find(ids.begin(), ids.end(), *item.item.messageId) == ids.end())
    ids.push_back(*item.item.messageId);
  if (ids.empty()) ids.push_back(item.item.id);
  return ids;
}

std::string_view toString(WakeSession::Phase phase) { return toRaw(phase, kPhases); }
std::optional<WakeSession::Phase> wakeSessionPhaseFromString(std::string_view raw) { return fromRaw(raw, kPhases); }

// Builds the kind's raw text, then '|', then the thread key, unchanged.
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
  // Unlike `from_json`, which throws, this builder returns nullopt for an object that is not
  // usable.
  if (!o.is_object()) return std::nullopt;
  auto id = stringIfString(o, "id");
  // An empty id is rejected like a missing one, since wake items are identified by it.
  if (!id || id->empty()) return std::nullopt;
  InboxItem item;
  item.id = *id;
  item.ticketId = stringIfString(o, "ticketId");
  item.conversationId = stringIfString(o, "conversationId");
  item.threadId = stringIfString(o, "threadId");
  item.messageId = stringIfString(o, "messageId");
  item.content = stringIfString(o, "content");
  // The handle is taken only from an object "from"; any other "from" leaves `fromHandle` absent.
  if (auto from = o.find("from"); from != o.end() && from->is_object()) item.fromHandle = stringIfString(*from, "handle");
  return item;
}

namespace {

// The records' fields, each listed once in `fields` and read or written by
// the visitor given: a plain member is required, an optional one is written
// only when set and read as absent when missing or null.

template <class T>
constexpr bool isOptional = false;
// Matches only `std::optional`, so the visitors below choose the optional path at compile time.
template <class T>
constexpr bool isOptional<std::optional<T>> = true;

// Encoding visitor: an optional field is put only when set, a plain one always. An `orDefault`
// field is always written, whatever its default. `listIfAny` leaves out an empty list.
struct FieldWriter {
  json& j;
  template <class T>
  void operator()(const char* key, const T& value) {
    if constexpr (isOptional<T>)
      putIfPresent(j, key, value);
    else
      put(j, key, value);
  }
  // A field that reads with a default when missing.
  template <class T>
  void orDefault(const char* key, const T& value, const T&) {
    put(j, key, value);
  }
  template <class T>
  void listIfAny(const char* key, const std::vector<T>& value) {
    if (!value.empty()) put(j, key, value);
  }
};

// Decoding visitor: a required field must be present and of the right type, and an optional one
// reads as absent when missing or null. `orDefault` takes `fallback` when the key is missing, and
// `listIfAny` reads a missing list as empty.
struct FieldReader {
  const json& j;
  template <class T>
  void operator()(const char* key, T& value) {
    if constexpr (isOptional<T>)
      value = optional<typename T::value_type>(j, key);
    else
      value = required<T>(j, key);
  }
  template <class T>
  void orDefault(const char* key, T& value, T fallback) {
    value = record_json::orDefault<T>(j, key, std::move(fallback));
  }
  template <class T>
  void listIfAny(const char* key, std::vector<T>& value) {
    value = record_json::orDefault<std::vector<T>>(j, key, {});
  }
};

// A record type, const or not.
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Each key string serves both encoding and decoding, so changing one changes the stored format in
// both directions.
template <RecordOf<InboxItem> R, class F>
void fields(R& v, F&& f) {
  f("id", v.id);
  f("ticketId", v.ticketId);
  f("conversationId", v.conversationId);
  f("threadId", v.threadId);
  f("messageId", v.messageId);
  f("content", v.content);
  f("fromHandle", v.fromHandle);
}

template <RecordOf<AgentChatChoice> R, class F>
void fields(R& v, F&& f) {
  f("model", v.model);
  f("effort", v.effort);
}

template <RecordOf<SentChatChoice> R, class F>
void fields(R& v, F&& f) {
  f("choice", v.choice);
  f("sentAt", v.sentAt);
}

// `item` and `choice` are nested records, so an unreadable inner record makes the whole wake item
// unreadable.
template <RecordOf<WakeItem> R, class F>
void fields(R& v, F&& f) {
  f("kind", v.kind);
  f("item", v.item);
  f("threadKey", v.threadKey);
  f("place", v.place);
  f("ticketReference", v.ticketReference);
  f("from", v.from);
  f("choice", v.choice);
  f("lowMemorySince", v.lowMemorySince);
  f("keyWaitingSince", v.keyWaitingSince);
  f("earlierMessageIds", v.earlierMessageIds);
  f("earlierItemIds", v.earlierItemIds);
}

// `items` is decoded as a list of wake items, so one bad item makes the whole session unreadable.
template <RecordOf<WakeSession> R, class F>
void fields(R& v, F&& f) {
  f("id", v.id);
  f("kind", v.kind);
  f("threadKey", v.threadKey);
  f("place", v.place);
  f("summary", v.summary);
  f("folder", v.folder);
  f("startedAt", v.startedAt);
  f("agentSessionId", v.agentSessionId);
  f("pid", v.pid);
  f("logPath", v.logPath);
  f("phase", v.phase);
  f("continuing", v.continuing);
  f("endedAt", v.endedAt);
  f("idleStoppedAt", v.idleStoppedAt);
  f("engine", v.engine);
  f("startId", v.startId);
  // A session without items omits the key and reads back with an empty list.
  f.listIfAny("items", v.items);
}

template <RecordOf<AgentChat> R, class F>
void fields(R& v, F&& f) {
  f("kind", v.kind);
  f("threadKey", v.threadKey);
  f("sessionId", v.sessionId);
  f("shortId", v.shortId);
  f("folder", v.folder);
  f("model", v.model);
  f("effort", v.effort);
  f("ranModel", v.ranModel);
  f("ranEffort", v.ranEffort);
  f("ranAccess", v.ranAccess);
  f("ranWorkerId", v.ranWorkerId);
  f("lastUsed", v.lastUsed);
}

// Approvals and the retired keys are read apart (from_json below).
template <RecordOf<AgentConnection> R, class F>
void fields(R& v, F&& f) {
  f("workerId", v.workerId);
  f("workerName", v.workerName);
  f("personActorId", v.personActorId);
  f("personHandle", v.personHandle);
  f("listenerTokenId", v.listenerTokenId);
  f("sessionKeyId", v.sessionKeyId);
  f("sessionKeyWorkerId", v.sessionKeyWorkerId);
  f("workerActorId", v.workerActorId);
  f("folder", v.folder);
  f("model", v.model);
  f("effort", v.effort);
  // Missing keys get these defaults instead of making the connection unreadable.
  f.orDefault("access", v.access, WakeAccess::readAndReply);
  f.orDefault("onlyMe", v.onlyMe, true);
  f.orDefault("ready", v.ready, false);
  // Unlike `listIfAny`, `seen` is written even when empty.
  f.orDefault("seen", v.seen, std::vector<std::string>{});
  f("lastSeenId", v.lastSeenId);
}

// Resets `j` to an empty object first, so keys left over from earlier contents cannot remain.
template <class R>
void encodeFields(json& j, const R& v) {
  j = json::object();
  fields(v, FieldWriter{j});
}

// Rejects a value that is not an object before any field is read, naming `what` in the error.
template <class R>
void decodeFields(const json& j, R& v, const char* what) {
  object(j, what);
  fields(v, FieldReader{j});
}

}  // namespace

void to_json(json& j, const InboxItem& v) { encodeFields(j, v); }
void from_json(const json& j, InboxItem& v) { decodeFields(j, v, "inbox item"); }
void to_json(json& j, const AgentChatChoice& v) { encodeFields(j, v); }
void from_json(const json& j, AgentChatChoice& v) { decodeFields(j, v, "chat choice"); }
void to_json(json& j, const SentChatChoice& v) { encodeFields(j, v); }
void from_json(const json& j, SentChatChoice& v) { decodeFields(j, v, "sent chat choice"); }
void to_json(json& j, const WakeItem& v) { encodeFields(j, v); }
void from_json(const json& j, WakeItem& v) { decodeFields(j, v, "wake item"); }
void to_json(json& j, const WakeSession& v) { encodeFields(j, v); }
void from_json(const json& j, WakeSession& v) { decodeFields(j, v, "wake session"); }
void to_json(json& j, const AgentChat& v) { encodeFields(j, v); }
void from_json(const json& j, AgentChat& v) { decodeFields(j, v, "chat"); }

// `approvals` is written here because it is read leniently in `from_json` and not through
// `fields`.
void to_json(json& j, const AgentConnection& v) {
  encodeFields(j, v);
  put(j, "approvals", v.approvals);
}

void from_json(const json& j, AgentConnection& v) {
  decodeFields(j, v, "connection");
  // A value this build does not know (or of the wrong type) falls back to
  // the safe choice rather than losing the connection.
  v.approvals = WakeApprovals::never;
  if (auto it = j.find("approvals"); it != j.end() && it->is_string())
    v.approvals = wakeApprovalsFromString(it->get_ref<const std::string&>()).value_or(WakeApprovals::never);
  // Read after the listed fields, so a retired key that is present replaces `model` or `effort`.
  // `to_json` never writes these keys, so the next save drops them.
  if (auto dmModel = optional<std::string>(j, AgentConnection::RetiredKeys::dmModel)) v.model = dmModel;
  if (auto dmEffort = optional<std::string>(j, AgentConnection::RetiredKeys::dmEffort)) v.effort = dmEffort;
}

}  // namespace veltrane
