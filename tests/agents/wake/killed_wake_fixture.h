#pragma once

// The application killed and started again from what reached the disk, as
// after a SIGKILL, or quit and started again: the wake side over the real
// engine and the fake `codex` and `claude`, which run on detached as the
// real ones do.

#include <signal.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "agents/state/start_journal.h"
#include "real_engine_fixture.h"
#include "runtime/files.h"
#include "runtime/main_loop.h"
#include "support/captured_log.h"
#include "support/gate.h"

namespace veltrane::testing {

// Lines of the fake Codex's scripts, as the kill tests write them.
namespace fakecodex {

inline json answer(json result) { return json{{"id", "${id}"}, {"result", std::move(result)}}; }
inline json refusal(const std::string& what) {
  return json{{"id", "${id}"}, {"error", {{"code", -32600}, {"message", what}}}};
}
inline json codexTurn(const std::string& status) {
  return json{{"id", "turn-1"}, {"items", json::array()}, {"status", status}, {"error", nullptr}};
}
inline json turnNotice(const std::string& method, const std::string& status) {
  return json{{"method", method}, {"params", {{"threadId", "${threadId}"}, {"turn", codexTurn(status)}}}};
}
// The turn a turn/start marked "begun" asked for, as thread/turns/list
// gives it: with our message's id.
inline json begunTurn() {
  return {{"id", "turn-1"},
          {"status", "inProgress"},
          {"items", json::array({{{"type", "userMessage"},
                                  {"id", "item-1"},
                                  {"clientId", "${begun:/params/clientUserMessageId}"},
                                  {"content", json::array()}}})}};
}

}  // namespace fakecodex

// Lines of the fake claude's scripts.
namespace fakeclaude {

inline json init() {
  return {{"type", "system"},       {"subtype", "init"},            {"session_id", "${session}"},
          {"tools", json::array()}, {"model", "claude-sonnet-4-5"}, {"uuid", "${seq}"}};
}
// The end of a turn: "completed", or anything else for one that failed.
inline json result(const std::string& how) {
  bool failed = how != "completed";
  return {{"type", "result"},   {"subtype", failed ? "error_during_execution" : "success"},
          {"is_error", failed}, {"result", failed ? "" : "Done."},
          {"session_id", "${session}"}, {"uuid", "${seq}"}};
}

}  // namespace fakeclaude

class KilledWakeTest : public RealEngineWakeTest {
 protected:
  // The two state files as they are now.
  struct OnDisk {
    std::optional<std::string> engine;
    std::optional<std::string> agents;
  };
  OnDisk onDiskNow() const { return {readFile(engineStateFile()), readFile(AgentsState::fileURL())}; }
  // Starts go the slow way, through both state files: something that is
  // not the journal stands where it would be made.
  static void withoutStartJournal() { std::filesystem::create_directories(StartJournal::path()); }

  // The application dies: what reached the disk is all the relaunch finds;
  // nothing is stopped or told, and the agents run on. With `asOf`, the
  // state files are found as they were then (their saves were slow), and
  // the journal as it is now.
  void kill(std::optional<OnDisk> asOf = std::nullopt) {
    OnDisk files = asOf ? *asOf : onDiskNow();
    auto& engineFile = files.engine;
    auto& agentsFile = files.agents;
    auto journalFile = readFile(StartJournal::path());
    if (engineQueueHeld) engineQueueHeld->open();  // the engine's end waits for its queue
    if (agentsQueueHeld) agentsQueueHeld->open();  // what it held is lost with the kill
    controller.reset();
    model->cancelTasks();
    model.reset();
    std::weak_ptr<AgentEngine> engine = realEngine;
    realEngine.reset();
    {
      // The cancelled steps end at the wait they stand in, and the last of
      // them lets the engine go, which waits for its queue (as a quit does).
      AllowBlockingForQuit dying;
      ASSERT_TRUE(runUntil([&] { return engine.expired(); }, 10s));
    }
    AgentsState::queue().drain();
    for (const auto& [path, text] : {std::pair{engineStateFile(), engineFile},
                                     std::pair{AgentsState::fileURL(), agentsFile},
                                     std::pair{StartJournal::path(), journalFile}}) {
      if (std::filesystem::is_directory(path)) continue;
      if (text)
        writeTextFile(path, *text, 0600);
      else
        std::filesystem::remove(path);
    }
  }
  // The application quits as it does when the person quits it: the agents
  // side stops (its last state saved), then the engine.
  void quit() {
    controller->stop();
    controller.reset();
    model->cancelTasks();
    ASSERT_TRUE(runUntil([&] { return model->ownedTasks() == 0; }, 10s));
    model.reset();
    realEngine->stopAtQuit();
    std::weak_ptr<AgentEngine> engine = realEngine;
    realEngine.reset();
    {
      AllowBlockingForQuit quitting;
      ASSERT_TRUE(runUntil([&] { return engine.expired(); }, 10s));
    }
    AgentsState::queue().drain();
  }
  static std::filesystem::path engineStateFile() { return AgentsState::fileURL().parent_path() / "agent-engine.json"; }
  std::unique_ptr<Gate> engineQueueHeld;
  std::unique_ptr<Gate> agentsQueueHeld;
  std::string record() const { return (home.path() / "lines.jsonl").string(); }
  // Holds the engine's queue: its restore, its saves and Codex's launch wait.
  void holdEngineQueue() {
    engineQueueHeld = std::make_unique<Gate>();
    realEngine->stateQueue().async([held = engineQueueHeld->opened()] { held.wait(); });
  }
  // Holds agents.json's saves (a slow disk): the file stays as it is.
  void holdAgentsQueue() {
    agentsQueueHeld = std::make_unique<Gate>();
    AgentsState::queue().async([held = agentsQueueHeld->opened()] { held.wait(); });
  }
  // The application's own lines of the captured log, for a failure's message.
  static std::string logText() {
    std::string all;
    for (const auto& line : capturedLog())
      if (line.find("Veltrane") != std::string::npos || line.find("Codex") != std::string::npos ||
          line.find("Claude") != std::string::npos)
        all += line + "\n";
    return all;
  }
  static size_t logged(const std::string& text) {
    size_t n = 0;
    for (const auto& line : capturedLog()) n += line.find(text) != std::string::npos;
    return n;
  }

  // The texts the agent was asked with: turn/start and turn/steer inputs,
  // or claude's user lines.
  std::vector<std::string> asked(AgentKind kind) const {
    std::ifstream in(record());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      if (kind == AgentKind::codex) {
        std::string method = j.value("method", "");
        if (method != "turn/start" && method != "turn/steer") continue;
        for (const auto& input : j["params"]["input"]) out.push_back(input.value("text", ""));
      } else if (j.value("type", "") == "user") {
        const json& content = j["message"]["content"];
        out.push_back(content.is_string() ? content.get<std::string>() : content.dump());
      }
    }
    return out;
  }
  // How many times the message was asked for: its id in the "Message: m1."
  // or "Messages: m1, m2." part of a prompt.
  size_t timesAsked(AgentKind kind, const std::string& messageId) const {
    size_t n = 0;
    for (const auto& text : asked(kind)) {
      for (const char* label : {"Message: ", "Messages: "}) {
        auto at = text.find(label);
        if (at == std::string::npos) continue;
        at += std::string_view(label).size();
        std::string ids = text.substr(at, text.find('.', at) - at);
        for (char& c : ids)
          if (c == ',') c = ' ';
        std::istringstream each(ids);
        for (std::string id; each >> id;) n += id == messageId;
      }
    }
    return n;
  }
  WakeItem heldItem(const std::string& id) const {
    for (const auto& w : model->store().state.held)
      if (w.item.id == id) return w;
    ADD_FAILURE() << id << " is not held";
    return {};
  }
  // The phase of the thread's session, as `state` has it.
  static std::optional<WakeSession::Phase> phaseIn(const AgentsState& state, const std::string& threadKey) {
    for (const auto& s : state.sessions)
      if (s.threadKey == threadKey) return s.phase;
    return std::nullopt;
  }
  bool held(const std::string& id) const {
    const auto& held = model->store().state.held;
    return std::any_of(held.begin(), held.end(), [&](const WakeItem& w) { return w.item.id == id; });
  }
  static bool heldIn(const AgentsState& state, const std::string& id) {
    return std::any_of(state.held.begin(), state.held.end(), [&](const WakeItem& w) { return w.item.id == id; });
  }
  size_t noticesFor(const std::string& id) const {
    size_t n = 0;
    for (const auto& notice : notices->posted) n += notice.identifier.find(id) != std::string::npos;
    return n;
  }
  // The agents of the test end, as a reboot ends them: gone before this
  // returns, so the relaunch never finds one of them dying.
  void endAgents() {
    std::vector<pid_t> ended;
    for (const auto& entry : std::filesystem::directory_iterator(home.path() / "bin")) {
      if (entry.path().extension() != ".pids") continue;
      std::ifstream pids(entry.path());
      for (pid_t pid; pids >> pid;)
        if (pid > 1 && ::kill(pid, SIGKILL) == 0) ended.push_back(pid);
    }
    ASSERT_TRUE(runUntil(
        [&] {
          return std::all_of(ended.begin(), ended.end(), [](pid_t pid) { return ::kill(pid, 0) != 0; });
        },
        20s))
        << "an agent outlived its SIGKILL";
  }
};

}  // namespace veltrane::testing
