// A stand-in for `codex app-server` and `claude -p --input-format stream-json`:
// reads JSON lines on standard input (the agent pipe's FIFO) and appends JSON
// lines to standard output (the pipe's output file), each with one write, the
// way the real tools do. What it answers is scripted in "<argv[0]>.json":
//
//   "record":   file that gets every line read, as read
//   "stamp":    file that gets, for every line read, the moment it was read
//               (CLOCK_MONOTONIC, in nanoseconds), for benchmarks
// and its process id is appended to "<argv[0]>.pids".
//   "answers":  {"--help": text, ...}: run with that one argument (as the
//               application's discovery does), it prints the text and ends
//   "launch":   file written at start with {"args", "env", "cwd"}
//   "ignoreTerm": true to survive SIGTERM
//   "readAfterMs": standard input is not read until this long after the
//               start (an agent slow to start), so a long first line waits
//   "fileSizeLimit": n caps the files it writes at n bytes (RLIMIT_FSIZE,
//               with SIGXFSZ ignored): once its output file has reached
//               that size, its lines are lost as on a full disk and it
//               lives on, reading and answering into nothing (the
//               "record" and "stamp" files are capped too)
//   "start":    steps run at start
//   "rules":    [{"match": {key: value, ...}, "times": n, "steps": [...]}]:
//               the first rule whose members all equal the line's and that
//               has times left runs its steps; a rule with "mark": name
//               keeps the line it ran for under that name, one with
//               "when": name applies only once a line was kept under it
//   step:       {"afterMs": n, "line": value} writes a line,
//               {"afterMs": n, "exit": code} ends the process,
//               {"afterMs": n, "repeat": n, "everyMs": m, "line": value}
//               writes n lines, m ms apart; "afterMs" counts from the step before.
//
// In a written line, a text "${id}" becomes the read line's "id" (its JSON
// value), "${threadId}" its params.threadId, "${session}" the value after
// --session-id or --resume, "${n}" the repeat counter, "${seq}" a number
// that grows with every line written, and "${name:/json/pointer}" that
// member of the line kept under the name (null when there is none).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <queue>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

extern "C" char** environ;

namespace {

struct Pending {
  Clock::time_point at;
  long order;
  json line;          // to write, or null
  int exitCode = -1;  // >= 0: exit
  json context;       // the read line, for substitutions
  long n = 0;
  bool operator>(const Pending& other) const { return at != other.at ? at > other.at : order > other.order; }
};

std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
long order = 0;
long seq = 0;
std::string session;
std::map<std::string, json> marked;  // the lines kept by rules with "mark"

json substitute(const json& value, const json& context, long n) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "${id}") return context.is_object() && context.contains("id") ? context["id"] : json();
    if (text == "${threadId}") {
      if (context.is_object() && context.contains("params") && context["params"].is_object() &&
          context["params"].contains("threadId"))
        return context["params"]["threadId"];
      return json();
    }
    if (text == "${n}") return n;
    if (text.size() > 3 && text.starts_with("${") && text.back() == '}' && text.find(":/") != std::string::npos) {
      auto colon = text.find(":/");
      auto kept = marked.find(text.substr(2, colon - 2));
      json::json_pointer pointer(text.substr(colon + 1, text.size() - colon - 2));
      if (kept == marked.end() || !kept->second.contains(pointer)) return json();
      return kept->second[pointer];
    }
    if (text == "${seq}") return seq;
    std::string out = text;
    for (auto at = out.find("${session}"); at != std::string::npos; at = out.find("${session}"))
      out.replace(at, 10, session);
    for (auto at = out.find("${n}"); at != std::string::npos; at = out.find("${n}"))
      out.replace(at, 4, std::to_string(n));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (auto& [key, member] : value.items()) out[key] = substitute(member, context, n);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& member : value) out.push_back(substitute(member, context, n));
    return out;
  }
  return value;
}

void schedule(const json& steps, const json& context) {
  auto at = Clock::now();
  for (const auto& step : steps) {
    at += std::chrono::milliseconds(step.value("afterMs", 0));
    if (step.contains("exit")) {
      pending.push({at, order++, json(), step["exit"].get<int>(), context, 0});
    } else if (step.contains("repeat")) {
      int count = step["repeat"].get<int>();
      auto every = std::chrono::milliseconds(step.value("everyMs", 0));
      for (int i = 0; i < count; ++i) {
        pending.push({at, order++, step["line"], -1, context, i});
        at += every;
      }
    } else {
      pending.push({at, order++, step["line"], -1, context, 0});
    }
  }
}

void writeLine(const std::string& text) {
  std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(1, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void appendTo(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  std::string line = text + "\n";
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::ifstream scriptFile{std::string(argv[0]) + ".json"};
  json script = json::object();
  if (scriptFile) script = json::parse(scriptFile, nullptr, false);
  if (!script.is_object()) script = json::object();
  if (argc == 2 && script.contains("answers") && script["answers"].is_object() &&
      script["answers"].contains(argv[1])) {
    std::fputs(script["answers"][argv[1]].get<std::string>().c_str(), stdout);
    return 0;
  }
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--session-id") || !std::strcmp(argv[i], "--resume")) session = argv[i + 1];

  if (script.value("ignoreTerm", false)) ::signal(SIGTERM, SIG_IGN);
  // Every process started from this copy, so a test ends them all by id.
  appendTo(std::string(argv[0]) + ".pids", std::to_string(::getpid()));
  if (script.contains("launch")) {
    json launch = {{"args", json::array()}, {"env", json::object()}};
    for (int i = 1; i < argc; ++i) launch["args"].push_back(argv[i]);
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      launch["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    char cwd[4096];
    launch["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    std::ofstream(script["launch"].get<std::string>()) << launch.dump();
  }
  // After the files above: from here on, as on a full disk.
  if (script.contains("fileSizeLimit")) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlim_t limit = script["fileSizeLimit"].get<rlim_t>();
    rlimit cap{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  std::string record = script.value("record", "");
  std::string stamp = script.value("stamp", "");
  json rules = script.value("rules", json::array());
  std::vector<int> used(rules.size(), 0);
  if (script.contains("start")) schedule(script["start"], json::object());

  auto readFrom = Clock::now() + std::chrono::milliseconds(script.value("readAfterMs", 0));
  std::string buffer;
  char chunk[65536];
  for (;;) {
    int timeout = -1;
    if (!pending.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending.top().at - Clock::now()).count();
      timeout = wait < 0 ? 0 : static_cast<int>(wait);
    }
    bool reading = Clock::now() >= readFrom;
    if (!reading) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(readFrom - Clock::now()).count() + 1;
      if (timeout < 0 || wait < timeout) timeout = static_cast<int>(wait);
    }
    pollfd fd{reading ? 0 : -1, POLLIN, 0};
    int ready = ::poll(&fd, 1, timeout);
    if (ready > 0 && (fd.revents & POLLIN)) {
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n == 0) return 0;  // no writer can come back: end like the real tools
      if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
      timespec readAt{};
      ::clock_gettime(CLOCK_MONOTONIC, &readAt);
      for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (!record.empty()) appendTo(record, line);
        if (!stamp.empty()) appendTo(stamp, std::to_string(readAt.tv_sec * 1000000000LL + readAt.tv_nsec));
        json read = json::parse(line, nullptr, false);
        if (!read.is_object()) continue;
        for (size_t r = 0; r < rules.size(); ++r) {
          const json& rule = rules[r];
          if (rule.contains("times") && used[r] >= rule["times"].get<int>()) continue;
          if (rule.contains("when") && !marked.count(rule["when"].get<std::string>())) continue;
          bool matches = true;
          json match = rule.value("match", json::object());
          for (auto& [key, value] : match.items())
            if (!read.contains(key) || read[key] != value) matches = false;
          if (!matches) continue;
          ++used[r];
          if (rule.contains("mark")) marked[rule["mark"].get<std::string>()] = read;
          json steps = rule.value("steps", json::array());
          schedule(steps, read);
          break;
        }
      }
    } else if (ready < 0 && errno != EINTR) {
      return 2;
    }
    while (!pending.empty() && pending.top().at <= Clock::now()) {
      Pending next = pending.top();
      pending.pop();
      if (next.exitCode >= 0) return next.exitCode;
      ++seq;
      writeLine(substitute(next.line, next.context, next.n).dump());
    }
  }
}
