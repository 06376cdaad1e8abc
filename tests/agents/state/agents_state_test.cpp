#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "agents/state/agents_state.h"
#include "base/app_helpers.h"
#include "runtime/files.h"
#include "runtime/serial_queue.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

namespace veltrane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

Date at(double referenceSeconds) { return fromReferenceSeconds(referenceSeconds); }

// One of every record with every optional field set.
AgentsState fullState() {
  AgentsState s;
  AgentConnection c;
  c.workerId = "w1";
  c.workerName = "Codex on laptop";
  c.personActorId = "a1";
  c.personHandle = "ann";
  c.listenerTokenId = "lt";
  c.sessionKeyId = "sk";
  c.sessionKeyWorkerId = "w1";
  c.workerActorId = "wa";
  c.folder = "/home/ann/src";
  c.model = "gpt-5";
  c.effort = "high";
  c.access = WakeAccess::editFolder;
  c.approvals = WakeApprovals::autoReview;
  c.onlyMe = false;
  c.ready = true;
  c.seen = {"i1", "i2"};
  c.lastSeenId = "i2";
  s.connections[AgentKind::codex] = c;
  c.workerId = "w2";
  s.connections[AgentKind::claude] = c;

  WakeItem item;
  item.kind = AgentKind::codex;
  item.item = {"i3", "t1", "c1", "th1", "m1", "Please look", "bob"};
  item.threadKey = "ticket:t1";
  item.place = "ticket T-1";
  item.ticketReference = "T-1";
  item.from = "bob";
  item.choice = AgentChatChoice{"gpt-5", std::nullopt};
  item.lowMemorySince = at(1000.5);
  item.keyWaitingSince = at(2000.25);
  item.earlierMessageIds = std::vector<std::string>{"m0"};
  s.held = {item};
  s.waiting = {item, item};
  s.heldForAgent = {"i3"};
  s.retriedForAgent = {"i3"};

  WakeSession session;
  session.id = "s1";
  session.kind = AgentKind::claude;
  session.threadKey = "ticket:t1";
  session.place = "ticket T-1";
  session.summary = "Please look";
  session.folder = "/home/ann/src";
  session.startedAt = at(700000000.125);
  session.agentSessionId = "abc";
  session.pid = 4242;
  session.logPath = "/tmp/log";
  session.phase = WakeSession::Phase::waitingForYou;
  session.continuing = item;
  session.endedAt = at(700000100);
  session.idleStoppedAt = at(700000200);
  session.engine = true;
  s.sessions = {session};

  s.paused = true;
  s.offeredConnect = true;
  AgentChat chat;
  chat.kind = AgentKind::codex;
  chat.threadKey = "ticket:t1";
  chat.sessionId = "sess";
  chat.shortId = "ab12";
  chat.folder = "/f";
  chat.model = "m";
  chat.effort = "e";
  chat.ranModel = "rm";
  chat.ranEffort = "re";
  chat.ranAccess = WakeAccess::fullAccess;
  chat.ranWorkerId = "w1";
  chat.lastUsed = at(5);
  s.rememberChat(chat);
  s.nextChats["codex|ticket:t1"] = AgentChatChoice{std::nullopt, "low"};
  s.sentChoices["codex|ticket:t1"] = {SentChatChoice{AgentChatChoice{"m", "e"}, at(9)}};
  return s;
}

TEST(AgentsStateTest, EveryRecordRoundTripsWithItsKeys) {
  AgentsState s = fullState();
  json j = json::parse(s.encoded());
  EXPECT_EQ(AgentsState::decode(s.encoded()), s);

  // The kind-keyed table is an alternating array; the others are objects.
  ASSERT_TRUE(j["connections"].is_array());
  ASSERT_EQ(j["connections"].size(), 4u);
  EXPECT_TRUE(j["chats"].contains("codex|ticket:t1"));
  EXPECT_EQ(j["sessions"][0]["phase"], "waitingForYou");
  EXPECT_EQ(j["sessions"][0]["startedAt"], 700000000.125);
  EXPECT_EQ(j["chats"]["codex|ticket:t1"]["ranAccess"], "fullAccess");

  auto keys = [](const json& o) {
    std::set<std::string> out;
    for (const auto& [k, v] : o.items()) out.insert(k);
    return out;
  };
  EXPECT_EQ(keys(j), (std::set<std::string>{"connections", "sessions", "held", "waiting", "paused",
                                            "offeredConnect", "chats", "nextChats", "sentChoices",
                                            "heldForAgent", "retriedForAgent"}));
  EXPECT_EQ(keys(j["connections"][1]),
            (std::set<std::string>{"workerId", "workerName", "personActorId", "personHandle", "listenerTokenId",
                                   "sessionKeyId", "sessionKeyWorkerId", "workerActorId", "folder", "model",
                                   "effort", "access", "approvals", "onlyMe", "ready", "seen", "lastSeenId"}));
  EXPECT_EQ(keys(j["held"][0]), (std::set<std::string>{"kind", "item", "threadKey", "place", "ticketReference",
                                                       "from", "choice", "lowMemorySince", "keyWaitingSince",
                                                       "earlierMessageIds"}));
  EXPECT_EQ(keys(j["held"][0]["item"]), (std::set<std::string>{"id", "ticketId", "conversationId", "threadId",
                                                               "messageId", "content", "fromHandle"}));
  EXPECT_EQ(keys(j["sessions"][0]).size(), 15u);
  EXPECT_EQ(keys(j["chats"]["codex|ticket:t1"]).size(), 12u);
  EXPECT_EQ(keys(j["sentChoices"]["codex|ticket:t1"][0]), (std::set<std::string>{"choice", "sentAt"}));
}

TEST(AgentsStateTest, EmptyStateAndSparseRecords) {
  json empty = json::parse(AgentsState{}.encoded());
  EXPECT_EQ(empty, json::parse(R"({"connections":[],"sessions":[],"held":[],"waiting":[],"paused":false,
      "offeredConnect":false,"chats":{},"nextChats":{},"sentChoices":{}})"));
  EXPECT_EQ(AgentsState::decode("{}"), AgentsState{});

  // Absent optional fields are left out, never written as null.
  WakeItem item;
  item.item.id = "i";
  WakeSession session;
  session.continuing = item;
  json ji = item, js = session;
  EXPECT_FALSE(ji.contains("choice"));
  EXPECT_EQ(ji["item"], json::parse(R"({"id":"i"})"));
  EXPECT_FALSE(js.contains("engine"));
  EXPECT_FALSE(js.contains("pid"));
  EXPECT_EQ(js["startedAt"].get<double>(), toReferenceSeconds(Date{}));

  // One Codex link: an array of two, the raw value then the record.
  AgentsState s;
  s.connections[AgentKind::codex] = AgentConnection{};
  json j = json::parse(s.encoded());
  ASSERT_EQ(j["connections"].size(), 2u);
  EXPECT_EQ(j["connections"][0], "codex");
  EXPECT_TRUE(j["connections"][1].is_object());

  // Null reads as absent; a date 0 is the reference date.
  auto read = json::parse(R"({"kind":"codex","threadKey":"t","ticketReference":null,"lastUsed":0})").get<AgentChat>();
  EXPECT_EQ(read.lastUsed, at(0));
  EXPECT_EQ(toReferenceSeconds(read.lastUsed), 0.0);
}

// The ids of messages held for their agent: left out when there are none
// (so a file without them, an older one, reads the same), and only the
// newest kept of a list longer than the cap.
TEST(AgentsStateTest, HeldForAgentIdsAreOptionalAndBounded) {
  json j = json::parse(AgentsState{}.encoded());
  EXPECT_FALSE(j.contains("heldForAgent"));
  EXPECT_FALSE(j.contains("retriedForAgent"));

  json ids = json::array();
  for (size_t i = 0; i < AgentsState::kHeldForAgentCap + 5; ++i) ids.push_back("id-" + std::to_string(i));
  AgentsState read = AgentsState::decode(json{{"heldForAgent", ids}, {"retriedForAgent", {"a"}}}.dump());
  ASSERT_EQ(read.heldForAgent.size(), AgentsState::kHeldForAgentCap);
  EXPECT_EQ(read.heldForAgent.front(), "id-5");
  EXPECT_EQ(read.heldForAgent.back(), ids.back());
  EXPECT_EQ(read.retriedForAgent, std::vector<std::string>{"a"});
  EXPECT_THROW(AgentsState::decode(R"({"heldForAgent":[1]})"), UnreadableRecord);
}

TEST(AgentsStateTest, ConnectionDefaultsAndRetiredKeys) {
  const std::string required =
      R"("workerId":"w","workerName":"n","personActorId":"p","personHandle":"h","folder":"/f")";
  auto connection = [&](const std::string& more) {
    return json::parse("{" + required + more + "}").get<AgentConnection>();
  };
  AgentConnection bare = connection("");
  EXPECT_EQ(bare.access, WakeAccess::readAndReply);
  EXPECT_EQ(bare.approvals, WakeApprovals::never);
  EXPECT_TRUE(bare.onlyMe);
  EXPECT_FALSE(bare.ready);
  EXPECT_TRUE(bare.seen.empty());

  EXPECT_EQ(connection(R"(,"approvals":"askAlways")").approvals, WakeApprovals::never);
  EXPECT_EQ(connection(R"(,"approvals":7)").approvals, WakeApprovals::never);
  EXPECT_EQ(connection(R"(,"approvals":"autoReview")").approvals, WakeApprovals::autoReview);
  EXPECT_THROW(connection(R"(,"access":"everything")"), UnreadableRecord);
  EXPECT_THROW(connection(R"(,"onlyMe":"yes")"), UnreadableRecord);

  AgentConnection retired = connection(R"(,"model":"b","dmModel":"a","dmEffort":"h")");
  EXPECT_EQ(retired.model, "a");
  EXPECT_EQ(retired.effort, "h");
  json written = retired;
  EXPECT_EQ(written["model"], "a");
  EXPECT_EQ(written["effort"], "h");
  EXPECT_FALSE(written.contains("dmModel"));
  EXPECT_FALSE(written.contains("dmEffort"));
  EXPECT_EQ(connection(R"(,"model":"b")").model, "b");
}

TEST(AgentsStateTest, UnreadableValuesMakeTheWholeStateUnreadable) {
  const char* cases[] = {
      R"({"connections":[{"workerId":"w"}]})",                       // key without value
      R"({"connections":{"codex":{}}})",                              // object form is not accepted
      R"({"connections":["gemini",{"workerId":"w","workerName":"n","personActorId":"p","personHandle":"h","folder":"/f"}]})",
      R"({"connections":["codex",{"workerId":"w","workerName":"n","personActorId":"p","personHandle":"h","folder":"/f","access":"root"}]})",
      R"({"sessions":[{"id":"s"}]})",                                 // required keys missing
      R"({"chats":{"codex|t":{"kind":"codex","threadKey":"t","lastUsed":"2024-01-01"}}})",  // date not a number
      R"({"paused":1})",
      R"({"held":[{"kind":"codex","item":{"id":"i"},"threadKey":"t","place":"p","choice":{"model":3}}]})",
      R"([])",
      R"(not json)",
  };
  for (const char* text : cases) EXPECT_THROW(AgentsState::decode(text), UnreadableRecord) << text;

  // A whole pair and then a kind without its record.
  json pairs = json(fullState())["connections"];
  ASSERT_EQ(pairs.size() % 2, 0u);
  pairs.push_back("claude");
  EXPECT_THROW(AgentsState::decode(json{{"connections", pairs}}.dump()), UnreadableRecord);

  // A saved pid is a 32-bit one: a larger number is refused, never cut down
  // to another process's pid.
  json session = fullState().sessions[0];
  for (json pid : {json(4294967297LL), json(2147483648LL), json(-2147483649LL), json(18446744073709551615ULL),
                   json(18446744071562067968ULL), json(1e10), json(2.5)}) {
    session["pid"] = pid;
    EXPECT_THROW(AgentsState::decode(json{{"sessions", {session}}}.dump()), UnreadableRecord) << pid;
  }
  for (json pid : {json(2147483647), json(-2147483647 - 1)}) {
    session["pid"] = pid;
    EXPECT_EQ(AgentsState::decode(json{{"sessions", {session}}}.dump()).sessions.at(0).pid, pid.get<int32_t>());
  }
}

TEST(AgentsStateTest, InboxItemFromServerObjects) {
  auto item = InboxItem::fromJSON(json::parse(
      R"({"id":"i","ticketId":5,"conversationId":"c","threadId":null,"messageId":"m","content":"hi","from":{"handle":"bob"},"extra":1})"));
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (InboxItem{"i", std::nullopt, "c", std::nullopt, "m", "hi", "bob"}));
  EXPECT_FALSE(InboxItem::fromJSON(json::parse(R"({"id":""})")));
  EXPECT_FALSE(InboxItem::fromJSON(json::parse(R"({"content":"x"})")));
  EXPECT_FALSE(InboxItem::fromJSON(json::parse(R"({"id":3})")));
  auto textFrom = InboxItem::fromJSON(json::parse(R"({"id":"i","from":"bob"})"));
  ASSERT_TRUE(textFrom);
  EXPECT_FALSE(textFrom->fromHandle);
}

TEST(AgentsStateTest, ChatMemoryKeepsTheNewest500) {
  AgentsState s;
  auto chat = [](int n, double used) {
    AgentChat c;
    c.kind = n % 2 ? AgentKind::codex : AgentKind::claude;
    c.threadKey = "t" + std::to_string(n);
    c.lastUsed = at(used);
    return c;
  };
  for (int n = 0; n < 500; ++n) s.rememberChat(chat(n, 1000 + n));
  EXPECT_EQ(s.chats.size(), 500u);
  EXPECT_TRUE(s.chats.count("claude|t0"));

  // Same key: replaced, count kept.
  s.rememberChat(chat(0, 5000));
  EXPECT_EQ(s.chats.size(), 500u);
  EXPECT_EQ(s.chats.at("claude|t0").lastUsed, at(5000));

  // A 501st drops the oldest (now t1)...
  s.rememberChat(chat(600, 3000));
  EXPECT_EQ(s.chats.size(), 500u);
  EXPECT_FALSE(s.chats.count("codex|t1"));
  EXPECT_TRUE(s.chats.count("claude|t600"));
  // ...which may be the one just stored.
  s.rememberChat(chat(601, 1));
  EXPECT_EQ(s.chats.size(), 500u);
  EXPECT_FALSE(s.chats.count("codex|t601"));
}

class AgentsStateFileTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  // The path alone makes no folder; the application makes it when it loads.
  fs::path file() const {
    appSupportFolder();
    return AgentsState::fileURL();
  }
  std::vector<fs::path> keptAside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(file().parent_path())) {
      if (e.path().filename().string().starts_with("agents.unreadable-")) out.push_back(e.path());
    }
    return out;
  }
};

// Each kill during a write leaves a full copy of the state beside the file;
// the next start removes them, and nothing else.
TEST_F(AgentsStateFileTest, LoadRemovesWhatKilledWritesLeftBehind) {
  AgentsState s = fullState();
  s.save();
  auto folder = file().parent_path();
  for (const char* name : {".agents.json.a1B2c3", ".agent-engine.json.Zz9Yy8", ".agent-traces.json.000111",
                           ".other.json.a1B2c3", ".agents.json.unreadable"})
    std::ofstream(folder / name) << s.encoded();
  EXPECT_EQ(AgentsState::load(), s);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".")) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".other.json.a1B2c3", ".agents.json.unreadable"}));
}

TEST_F(AgentsStateFileTest, SavesAreAtomicPrivateAndInOrder) {
  EXPECT_EQ(AgentsState::load(), AgentsState{});  // no file yet
  AgentsState s = fullState();
  for (int n = 0; n < 50; ++n) {
    s.paused = n % 2;
    s.sessions[0].summary = "step " + std::to_string(n);
    s.saveInBackground();
  }
  AgentsState::queue().drain();
  EXPECT_EQ(AgentsState::load(), s);
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only agents.json itself: no temporary files left behind.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    entries += e.path().filename() != "AgentLogs";
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(keptAside().empty());
}

TEST_F(AgentsStateFileTest, TextThatIsNotUTF8DoesNotStopSaving) {
  AgentsState s = fullState();
  s.connections[AgentKind::codex].folder = "/home/u/caf\xe9";  // Latin-1, not UTF-8
  s.save();
  AgentsState read = AgentsState::load();
  EXPECT_EQ(read.connections.at(AgentKind::codex).folder, "/home/u/caf\xef\xbf\xbd");
  s.paused = !s.paused;
  s.save();
  EXPECT_EQ(AgentsState::load().paused, s.paused);
}

TEST_F(AgentsStateFileTest, AnUnreadableFileIsKeptAsideBeforeANewSave) {
  const std::string original =
      R"({"connections":["codex",{"workerId":"w","workerName":"n","personActorId":"p","personHandle":"h","folder":"/f","access":"superpowers"}],"paused":true})";
  for (bool loadFirst : {true, false}) {
    SCOPED_TRACE(loadFirst ? "load then save" : "save without load");
    testing::TempHome fresh;
    testing::writeTextFile(file(), original, 0600);
    if (loadFirst) {
      EXPECT_EQ(AgentsState::load(), AgentsState{});
    }
    AgentsState next;
    next.offeredConnect = true;
    next.save();
    auto kept = keptAside();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(kept[0]), original);
    EXPECT_EQ(AgentsState::load(), next);
  }
}

// Something in place of agents.json that reading could hang on or never
// finish (a FIFO, /dev/zero, a file far too large) is neither read nor
// written over: it is set aside with a log line, and the state works.
TEST_F(AgentsStateFileTest, WhatCannotBeReadSafelyIsSetAside) {
  testing::captureLog();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
      {"zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "not a regular file"},
      {"oversize",
       [](const fs::path& f) {
         testing::writeTextFile(f, "{}", 0600);
         fs::resize_file(f, 64u << 20);  // sparse: costs no disk
       },
       "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome fresh;
    c.make(file());
    testing::takeCapturedLog();
    // On a thread of its own, so that a read that hangs fails the test.
    auto loading = std::async(std::launch::async, [] { return AgentsState::load(); });
    if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      int writer = open(file().c_str(), O_WRONLY | O_NONBLOCK);
      loading.wait();
      if (writer >= 0) close(writer);
      ADD_FAILURE() << "loading waited";
      continue;
    }
    EXPECT_EQ(loading.get(), AgentsState{});
    auto lines = testing::takeCapturedLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("agents.json"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("agents.unreadable-"), std::string::npos) << lines[0];
    EXPECT_EQ(keptAside().size(), 1u);
    AgentsState next = fullState();
    next.save();
    EXPECT_EQ(AgentsState::load(), next);
  }
}

// An agents.json that can be neither read nor set aside is never written
// over. A FIFO stands for the unreadable file, and a folder path so long
// that the set-aside name no longer fits stands for a file system that
// refuses the rename (root gets no way around either).
TEST_F(AgentsStateFileTest, WhatCanBeNeitherReadNorSetAsideIsNeverReplaced) {
  testing::captureLog();
  // <folder>/Veltrane/agents.json: the temporary file's name is 8
  // characters longer than agents.json, the set-aside name 20.
  const size_t length = PATH_MAX - 1 - std::string("/Veltrane/agents.json").size() - 12;
  std::string folder = home.path().string();
  while (folder.size() < length) {
    size_t room = length - folder.size() - 1;
    folder += "/" + std::string(room > 250 ? 200 : room, 'd');
  }
  ASSERT_TRUE(makeFolders(folder, 0700));
  setenv("XDG_DATA_HOME", folder.c_str(), 1);  // TempHome restores it
  fs::path f = file();
  ASSERT_LT((f.parent_path() / ".agents.json.123456").string().size(), size_t{PATH_MAX});
  ASSERT_GE((f.parent_path() / "agents.unreadable-12345678.json").string().size(), size_t{PATH_MAX});
  ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);

  testing::takeCapturedLog();
  EXPECT_EQ(AgentsState::load(), AgentsState{});
  auto lines = testing::takeCapturedLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("will not be replaced"), std::string::npos) << lines[0];
  fullState().save();
  struct stat st {};
  ASSERT_EQ(lstat(f.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The application's folder and AgentLogs (agent output, FIFOs) are the
// owner's alone, whatever the umask.
TEST_F(AgentsStateFileTest, ItsFoldersArePrivate) {
  mode_t old = umask(0);
  fs::path logs = AgentsState::logsFolder();
  umask(old);
  for (const fs::path& folder : {logs.parent_path(), logs}) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST_F(AgentsStateFileTest, LogsFolderBesideTheStateFile) {
  fs::path folder = AgentsState::logsFolder();
  EXPECT_EQ(folder, file().parent_path() / "AgentLogs");
  EXPECT_TRUE(fs::is_directory(folder));
  // When it cannot be made, the path is still given.
  fs::remove(folder);
  testing::writeTextFile(folder, "in the way");
  EXPECT_EQ(AgentsState::logsFolder(), file().parent_path() / "AgentLogs");
}

}  // namespace
}  // namespace veltrane
