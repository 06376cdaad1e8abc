// How fast an agent's output reaches its handler: a child (cat) writes
// ~100 MB of agent-shaped JSON lines to its output file, and the pipe reads,
// splits and hands them over on the main loop. Side by side in one run with
// node reading the same child output with child_process + readline +
// JSON.parse, and a plain read() loop over the same bytes.
//
//   agent_pipe_bench [megabytes]      throughput table (default 100)
//   agent_pipe_bench --backlog [MiB]  a backlog already in the file (default
//                                     256): peak memory, first message,
//                                     longest main-loop turn
//   agent_pipe_bench --threads [n]    threads that n watched agents cost
//   agent_pipe_bench --latency        from an appended line to its handler
//
// Build it optimised (CMAKE_BUILD_TYPE=Release); numbers of a debug build
// mean little.

#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/process_pipe.h"
#include "runtime/main_loop.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// All that cat needs.
const std::map<std::string, std::string> kEnvironment = {{"PATH", "/usr/bin:/bin"}};

// Lines shaped like the Codex app-server's notifications, `lineSize` bytes
// each (newline included), until about `bytes` are written.
size_t writeLines(const fs::path& file, size_t bytes, size_t lineSize) {
  std::ofstream out(file, std::ios::binary);
  size_t lines = 0;
  for (size_t written = 0; written < bytes; ++lines) {
    std::string head = R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"threadId":"019a-thread-)" +
                       std::to_string(lines % 7) + R"(","turnId":"turn-)" + std::to_string(lines) +
                       R"(","itemId":"msg_1","delta":")";
    std::string tail = "\"}}\n";
    std::string text(lineSize > head.size() + tail.size() ? lineSize - head.size() - tail.size() : 1, 'a');
    for (size_t i = 0; i < text.size(); i += 37) text[i] = ' ';
    std::string line = head + text + tail;
    out << line;
    written += line.size();
  }
  return lines;
}

long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

long currentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The pipe over `cat file`: seconds until every line was handled.
double throughPipe(const fs::path& file, size_t lines, bool parse) {
  auto pipe = veltrane::ProcessPipe::start("/bin/cat", {file.string()}, file.parent_path().string(), kEnvironment, "bench",
                                          file.parent_path());
  if (!pipe) {
    std::fprintf(stderr, "could not start cat\n");
    std::exit(1);
  }
  size_t handled = 0;
  size_t methods = 0;
  if (parse) {
    pipe->setOnMessage([&](const nlohmann::json& m) {
      ++handled;
      methods += m.contains("method");
    });
  } else {
    // What a consumer that reads only the method does.
    pipe->setOnLine([&](std::string_view line) {
      ++handled;
      methods += line.find(R"("method":")") != std::string_view::npos;
    });
  }
  auto began = Clock::now();
  pipe->startWatching();
  while (handled < lines) g_main_context_iteration(nullptr, TRUE);
  double took = seconds(Clock::now() - began);
  if (methods != lines) std::fprintf(stderr, "lost methods: %zu of %zu\n", methods, lines);
  pipe->stop();
  return took;
}

// node with child_process + readline + JSON.parse over `cat file`.
double throughNode(const fs::path& file, size_t lines) {
  fs::path script = file.parent_path() / "read.js";
  std::ofstream(script) << R"(
const { spawn } = require('child_process');
const readline = require('readline');
const began = process.hrtime.bigint();
const child = spawn('/bin/cat', [process.argv[2]]);
const rl = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
let handled = 0, methods = 0;
rl.on('line', (line) => { const m = JSON.parse(line); handled++; if (m.method) methods++; });
rl.on('close', () => {
  const took = Number(process.hrtime.bigint() - began) / 1e9;
  process.stdout.write(`${took} ${handled} ${methods}\n`);
});
)";
  std::string command = "node " + script.string() + " " + file.string();
  FILE* out = popen(command.c_str(), "r");
  double took = 0;
  size_t handled = 0, methods = 0;
  if (!out || std::fscanf(out, "%lf %zu %zu", &took, &handled, &methods) != 3) {
    std::fprintf(stderr, "node did not run\n");
    std::exit(1);
  }
  pclose(out);
  if (handled != lines || methods != lines) std::fprintf(stderr, "node saw %zu of %zu\n", handled, lines);
  return took;
}

// A plain read() loop over cat's standard output, counting newlines.
double throughReadLoop(const fs::path& file, size_t lines) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  auto began = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string buffer(1 << 20, '\0');
  size_t newlines = 0;
  for (ssize_t n; (n = read(fds[0], buffer.data(), buffer.size())) > 0;)
    for (const char* p = buffer.data(); (p = static_cast<const char*>(std::memchr(p, '\n', buffer.data() + n - p)));
         ++p)
      ++newlines;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  if (newlines != lines) std::fprintf(stderr, "read loop saw %zu of %zu\n", newlines, lines);
  return seconds(Clock::now() - began);
}

fs::path makeFolder() {
  std::string pattern = (fs::temp_directory_path() / "veltrane-bench-XXXXXX").string();
  fs::path folder = mkdtemp(pattern.data());
  setenv("HOME", folder.c_str(), 1);
  setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  return folder;
}

int throughput(size_t megabytes) {
  fs::path folder = makeFolder();
  std::printf("%-10s %-22s %10s %10s %8s\n", "lines", "reader", "MB/s", "lines/s", "x node");
  for (size_t lineSize : {size_t{200}, size_t{8192}}) {
    fs::path file = folder / ("lines-" + std::to_string(lineSize) + ".jsonl");
    size_t lines = writeLines(file, megabytes * 1000 * 1000, lineSize);
    double mb = static_cast<double>(fs::file_size(file)) / 1e6;
    throughReadLoop(file, lines);  // warms the page cache
    double node = throughNode(file, lines);
    struct Row {
      const char* name;
      double took;
    };
    Row rows[] = {{"node readline+JSON", node},
                  {"pipe, line handler", throughPipe(file, lines, false)},
                  {"pipe, JSON handler", throughPipe(file, lines, true)},
                  {"plain read() loop", throughReadLoop(file, lines)}};
    for (const Row& row : rows)
      std::printf("%-10s %-22s %10.0f %10.0f %8.2f\n", (std::to_string(lineSize) + " B").c_str(), row.name,
                  mb / row.took, static_cast<double>(lines) / row.took, node / row.took);
    fs::remove(file);
  }
  fs::remove_all(folder);
  return 0;
}

Clock::duration polled{};  // time the main loop spent waiting in its current turn

gint timedPoll(GPollFD* fds, guint count, gint timeout) {
  auto began = Clock::now();
  gint ready = g_poll(fds, count, timeout);
  polled += Clock::now() - began;
  return ready;
}

// A backlog already in the output file, read by a pipe over it (no process).
int backlog(size_t mebibytes) {
  g_main_context_set_poll_func(nullptr, timedPoll);
  fs::path folder = makeFolder();
  fs::path file = folder / "backlog.out";
  size_t lines = writeLines(file, mebibytes << 20, 200);
  for (bool parse : {false, true}) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    long before = currentKiB();
    auto pipe = std::make_shared<veltrane::ProcessPipe>(
        veltrane::ProcessPipe::Saved{0, (folder / "none.in").string(), file.string(), 0}, "bench");
    size_t handled = 0;
    Clock::time_point first{};
    if (parse)
      pipe->setOnMessage([&](const nlohmann::json&) {
        if (!handled++) first = Clock::now();
      });
    else
      pipe->setOnLine([&](std::string_view) {
        if (!handled++) first = Clock::now();
      });
    auto began = Clock::now();
    Clock::duration longest{};
    pipe->startWatching();
    // A turn's time less its wait in poll() is its work.
    while (handled < lines) {
      polled = {};
      auto turn = Clock::now();
      g_main_context_iteration(nullptr, TRUE);
      longest = std::max(longest, Clock::now() - turn - polled);
    }
    std::printf(
        "%zu MiB backlog, %s handler: %zu lines, first after %.1f ms, all after %.2f s, longest main-loop turn "
        "%.1f ms, peak memory %ld MiB above the %ld MiB before\n",
        mebibytes, parse ? "JSON" : "line", lines, seconds(first - began) * 1e3, seconds(Clock::now() - began),
        seconds(longest) * 1e3, (peakKiB() - before) / 1024, before / 1024);
  }
  fs::remove_all(folder);
  return 0;
}

size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Threads of the process with `count` agents (cat on their FIFOs) watched.
int threadCost(size_t count) {
  fs::path folder = makeFolder();
  size_t before = threads();
  std::vector<std::shared_ptr<veltrane::ProcessPipe>> pipes;
  for (size_t i = 0; i < count; ++i) {
    pipes.push_back(veltrane::ProcessPipe::start("/bin/cat", {}, folder.string(), kEnvironment, "bench", folder));
    pipes.back()->setOnLine([](std::string_view) {});
    pipes.back()->startWatching();
  }
  std::printf("%zu agents watched: %zu threads more than before\n", count, threads() - before);
  for (auto& pipe : pipes) pipe->stop();
  fs::remove_all(folder);
  return 0;
}

// From a line appended to the output file to its line handler, over 1,000
// lines appended 2 ms apart by another thread: the pipe alone. The whole
// path from a child process, against node, is in agent_engine_bench.
int latency() {
  fs::path folder = makeFolder();
  fs::path file = folder / "latency.out";
  std::ofstream(file).close();
  veltrane::ProcessPipe pipe(veltrane::ProcessPipe::Saved{0, "", file.string(), 0}, "bench");
  std::vector<double> took;
  pipe.setOnLine([&](std::string_view line) {
    auto sent = std::stoll(std::string(line.substr(line.find(':') + 1)));
    took.push_back(static_cast<double>(Clock::now().time_since_epoch().count() - sent) / 1e6);
  });
  pipe.startWatching();
  std::thread writer([&] {
    int fd = open(file.c_str(), O_WRONLY | O_APPEND);
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::string line = "{\"t\":" + std::to_string(Clock::now().time_since_epoch().count()) + "}\n";
      if (write(fd, line.data(), line.size()) < 0) break;
    }
    close(fd);
  });
  while (took.size() < 1000) g_main_context_iteration(nullptr, TRUE);
  writer.join();
  std::sort(took.begin(), took.end());
  std::printf("latency from append to line handler over 1000 lines: median %.2f ms, p99 %.2f ms, worst %.2f ms\n",
              took[500], took[990], took.back());
  fs::remove_all(folder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  veltrane::adoptMainThread();
  if (argc > 1 && std::strcmp(argv[1], "--latency") == 0) return latency();
  if (argc > 1 && std::strcmp(argv[1], "--threads") == 0)
    return threadCost(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20);
  if (argc > 1 && std::strcmp(argv[1], "--backlog") == 0)
    return backlog(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256);
  return throughput(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100);
}
