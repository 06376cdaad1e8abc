// How fast an agent's output reaches its handler, side by side in one run
// with node doing the same work on the same bytes. The pipe reads the
// output file a child (cat) appends to and hands the lines over on the main
// loop; node reads the same child's standard output with child_process and
// readline. Each row pairs one of ours with its node peer; the pairs
// alternate which goes first, and the ratio is the median of the per-pair
// ratios (node's time over ours: above 1, ours is faster). Both sides count
// from the same moment: just before the child is started (or, for a
// backlog, before the file is opened); node's own start-up is not counted.
//
//   agent_pipe_bench [megabytes [pairs]]   throughput (default 100 MB, 5 pairs)
//     - "split, find method": ours a line handler looking for the method's
//       key in each line; node readline and the same search
//       (String.includes). No parsing on either side.
//     - "split, parse, method": ours a line handler that parses each line
//       with simdjson (a reused parser over a padded copy, as the Codex
//       client does) and reads "method"; node readline, JSON.parse and
//       `.method`. What differs: simdjson builds its index of the line, not
//       objects of every member as JSON.parse does.
//     - "plain read() loop": the floor, not a peer: read() over cat's
//       standard output counting newlines; its ratio is to node's parse row.
//   agent_pipe_bench --backlog [MiB [pairs]]   (default 256 MiB, 3 pairs)
//       A backlog already in a file, no process on either side: the pipe
//       over the file against node's fs.createReadStream + readline on it,
//       for the two kinds of work above. Peak memory above what each had
//       before, time to the first and last line; ours also the longest
//       main-loop turn.
//   agent_pipe_bench --threads [n]    threads that n watched agents cost
//                                     (no peer)
//   agent_pipe_bench --latency        from a line appended by a thread of
//                                     this process to its line handler: the
//                                     pipe alone, no child, no peer (the
//                                     child-to-handler tail against node is
//                                     agent_engine_bench --tail)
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

#include <simdjson.h>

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

enum class Work { findMethod, parse };

const char* workName(Work work) { return work == Work::findMethod ? "split, find method" : "split, parse, method"; }

// What a line handler of ours does for `work`; true when the line has a method.
class LineWork {
 public:
  explicit LineWork(Work work) : work_(work) {}
  bool operator()(std::string_view line) {
    if (work_ == Work::findMethod) return line.find(R"("method":")") != std::string_view::npos;
    if (buffer_.size() < line.size() + simdjson::SIMDJSON_PADDING)
      buffer_.resize(line.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(buffer_.data(), line.data(), line.size());
    simdjson::dom::element root;
    if (parser_.parse(buffer_.data(), line.size(), false).get(root)) return false;
    std::string_view method;
    return root["method"].get_string().get(method) == simdjson::SUCCESS && !method.empty();
  }

 private:
  Work work_;
  simdjson::dom::parser parser_;
  std::string buffer_;
};

// The node side of `work` for a line `l`, counting `methods`.
std::string nodeWork(Work work) {
  return work == Work::findMethod ? R"(if (l.includes('"method":"')) methods++;)"
                                  : "const m = JSON.parse(l); if (m.method) methods++;";
}

// The pipe over `cat file`: seconds from just before cat is started (as
// node's side counts from just before its spawn) until every line was
// handled.
double throughPipe(const fs::path& file, size_t lines, Work work) {
  auto began = Clock::now();
  auto pipe = veltrane::ProcessPipe::start("/bin/cat", {file.string()}, file.parent_path().string(), kEnvironment, "bench",
                                          file.parent_path());
  if (!pipe) {
    std::fprintf(stderr, "could not start cat\n");
    std::exit(1);
  }
  size_t handled = 0;
  size_t methods = 0;
  LineWork doWork(work);
  pipe->setOnLine([&](std::string_view line) {
    ++handled;
    methods += doWork(line);
  });
  pipe->startWatching();
  while (handled < lines) g_main_context_iteration(nullptr, TRUE);
  double took = seconds(Clock::now() - began);
  if (methods != lines) std::fprintf(stderr, "lost methods: %zu of %zu\n", methods, lines);
  pipe->stop();
  return took;
}

// node with child_process + readline over `cat file`, doing `work`.
double throughNode(const fs::path& file, size_t lines, Work work) {
  fs::path script = file.parent_path() / "read.js";
  std::ofstream(script) << R"(
const { spawn } = require('child_process');
const readline = require('readline');
const began = process.hrtime.bigint();
const child = spawn('/bin/cat', [process.argv[2]]);
const rl = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
let handled = 0, methods = 0;
rl.on('line', (l) => { handled++; )" << nodeWork(work) << R"( });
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

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t half = v.size() / 2;
  return v.size() % 2 ? v[half] : (v[half - 1] + v[half]) / 2;
}

std::string listed(const std::vector<double>& values) {
  std::string out;
  char one[32];
  for (double v : values) {
    std::snprintf(one, sizeof one, "%s%.2f", out.empty() ? "" : " ", v);
    out += one;
  }
  return out;
}

int throughput(size_t megabytes, int pairs) {
  fs::path folder = makeFolder();
  std::printf("%-8s %-22s %10s %10s %8s   %s\n", "lines", "work", "ours MB/s", "node MB/s", "x node", "per pair");
  for (size_t lineSize : {size_t{200}, size_t{8192}}) {
    fs::path file = folder / ("lines-" + std::to_string(lineSize) + ".jsonl");
    size_t lines = writeLines(file, megabytes * 1000 * 1000, lineSize);
    double mb = static_cast<double>(fs::file_size(file)) / 1e6;
    std::string size = std::to_string(lineSize) + " B";
    throughReadLoop(file, lines);  // warms the page cache
    std::vector<double> nodeParse;
    for (Work work : {Work::findMethod, Work::parse}) {
      std::vector<double> ours, node, ratios;
      for (int i = 0; i < pairs; ++i) {
        double a, b;
        if (i % 2) {
          b = throughNode(file, lines, work);
          a = throughPipe(file, lines, work);
        } else {
          a = throughPipe(file, lines, work);
          b = throughNode(file, lines, work);
        }
        ours.push_back(a);
        node.push_back(b);
        ratios.push_back(b / a);
      }
      if (work == Work::parse) nodeParse = node;
      std::printf("%-8s %-22s %10.0f %10.0f %8.2f   %s\n", size.c_str(), workName(work), mb / median(ours),
                  mb / median(node), median(ratios), listed(ratios).c_str());
      std::fflush(stdout);
    }
    std::vector<double> floor;
    for (int i = 0; i < pairs; ++i) floor.push_back(throughReadLoop(file, lines));
    std::printf("%-8s %-22s %10.0f %10s %8.2f   (floor: node's parse row over it)\n", size.c_str(),
                "plain read() loop", mb / median(floor), "", median(nodeParse) / median(floor));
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

struct BacklogRun {
  double firstMs = 0, allSeconds = 0, longestTurnMs = 0;
  long peakMiB = 0, beforeMiB = 0;
};

// A backlog already in the output file, read by a pipe over it (no process),
// in a process of its own like node's: `self --backlog-one`.
BacklogRun backlogOurs(const fs::path& folder, const fs::path& file, size_t lines, Work work) {
  std::string command = fs::canonical("/proc/self/exe").string() + " --backlog-one " +
                        (work == Work::findMethod ? "find" : "parse") + " " + folder.string() + " " + file.string() +
                        " " + std::to_string(lines);
  FILE* out = popen(command.c_str(), "r");
  BacklogRun run;
  if (!out || std::fscanf(out, "%lf %lf %lf %ld %ld", &run.firstMs, &run.allSeconds, &run.longestTurnMs, &run.peakMiB,
                          &run.beforeMiB) != 5) {
    std::fprintf(stderr, "the backlog run did not report\n");
    std::exit(1);
  }
  pclose(out);
  return run;
}

// The child of backlogOurs.
int backlogOne(Work work, const fs::path& folder, const fs::path& file, size_t lines) {
  g_main_context_set_poll_func(nullptr, timedPoll);
  BacklogRun run;
  long before = currentKiB();
  // From before the file is opened, as node's side counts from before its stream.
  auto began = Clock::now();
  auto pipe = std::make_shared<veltrane::ProcessPipe>(
      veltrane::ProcessPipe::Saved{0, (folder / "none.in").string(), file.string(), 0}, "bench");
  size_t handled = 0;
  Clock::time_point first{};
  LineWork doWork(work);
  pipe->setOnLine([&](std::string_view line) {
    if (!handled++) first = Clock::now();
    doWork(line);
  });
  Clock::duration longest{};
  pipe->startWatching();
  // A turn's time less its wait in poll() is its work.
  while (handled < lines) {
    polled = {};
    auto turn = Clock::now();
    g_main_context_iteration(nullptr, TRUE);
    longest = std::max(longest, Clock::now() - turn - polled);
  }
  run.allSeconds = seconds(Clock::now() - began);
  run.firstMs = seconds(first - began) * 1e3;
  run.longestTurnMs = seconds(longest) * 1e3;
  run.peakMiB = (peakKiB() - before) / 1024;
  run.beforeMiB = before / 1024;
  std::printf("%f %f %f %ld %ld\n", run.firstMs, run.allSeconds, run.longestTurnMs, run.peakMiB, run.beforeMiB);
  return 0;
}

// node over the same file: fs.createReadStream + readline, doing `work`.
BacklogRun backlogNode(const fs::path& folder, const fs::path& file, size_t lines, Work work) {
  fs::path script = folder / "backlog.js";
  std::ofstream(script) << R"(
const fs = require('fs');
const readline = require('readline');
const before = process.memoryUsage().rss;
const began = process.hrtime.bigint();
let handled = 0, methods = 0, first = 0;
const rl = readline.createInterface({ input: fs.createReadStream(process.argv[2]), crlfDelay: Infinity });
rl.on('line', (l) => { if (!handled++) first = process.hrtime.bigint(); )" << nodeWork(work) << R"( });
rl.on('close', () => {
  const all = Number(process.hrtime.bigint() - began) / 1e9;
  const peak = process.resourceUsage().maxRSS * 1024;
  process.stdout.write(`${Number(first - began) / 1e6} ${all} ${(peak - before) / 1048576} ${before / 1048576} ${handled}\n`);
});
)";
  std::string command = "node " + script.string() + " " + file.string();
  FILE* out = popen(command.c_str(), "r");
  BacklogRun run;
  double peak = 0, before = 0;
  size_t handled = 0;
  if (!out || std::fscanf(out, "%lf %lf %lf %lf %zu", &run.firstMs, &run.allSeconds, &peak, &before, &handled) != 5) {
    std::fprintf(stderr, "node did not run\n");
    std::exit(1);
  }
  pclose(out);
  if (handled != lines) std::fprintf(stderr, "node saw %zu of %zu\n", handled, lines);
  run.peakMiB = static_cast<long>(peak);
  run.beforeMiB = static_cast<long>(before);
  return run;
}

int backlog(size_t mebibytes, int pairs) {
  fs::path folder = makeFolder();
  fs::path file = folder / "backlog.out";
  size_t lines = writeLines(file, mebibytes << 20, 200);
  std::printf("%zu MiB backlog in a file, %zu lines of 200 B, no process; medians of %d pairs:\n", mebibytes, lines,
              pairs);
  for (Work work : {Work::findMethod, Work::parse}) {
    std::vector<double> oursPeak, nodePeak, oursFirst, nodeFirst, oursAll, nodeAll, longest, peakRatios, allRatios;
    for (int i = 0; i < pairs; ++i) {
      BacklogRun a, b;
      if (i % 2) {
        b = backlogNode(folder, file, lines, work);
        a = backlogOurs(folder, file, lines, work);
      } else {
        a = backlogOurs(folder, file, lines, work);
        b = backlogNode(folder, file, lines, work);
      }
      oursPeak.push_back(static_cast<double>(a.peakMiB));
      nodePeak.push_back(static_cast<double>(b.peakMiB));
      oursFirst.push_back(a.firstMs);
      nodeFirst.push_back(b.firstMs);
      oursAll.push_back(a.allSeconds);
      nodeAll.push_back(b.allSeconds);
      longest.push_back(a.longestTurnMs);
      peakRatios.push_back(static_cast<double>(b.peakMiB) / std::max(1.0, static_cast<double>(a.peakMiB)));
      allRatios.push_back(b.allSeconds / a.allSeconds);
    }
    std::printf(
        "  %-22s peak above before: ours %.0f MiB, node %.0f MiB (node/ours %.1fx); first line: ours %.1f ms, node "
        "%.1f ms; all: ours %.2f s, node %.2f s (node/ours %.2fx); our longest main-loop turn %.1f ms\n",
        workName(work), median(oursPeak), median(nodePeak), median(peakRatios), median(oursFirst), median(nodeFirst),
        median(oursAll), median(nodeAll), median(allRatios), median(longest));
    std::fflush(stdout);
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
  auto number = [&](int at, unsigned long otherwise) {
    return argc > at ? std::strtoul(argv[at], nullptr, 10) : otherwise;
  };
  if (argc == 6 && std::strcmp(argv[1], "--backlog-one") == 0)
    return backlogOne(std::strcmp(argv[2], "find") == 0 ? Work::findMethod : Work::parse, argv[3], argv[4],
                      std::strtoul(argv[5], nullptr, 10));
  if (argc > 1 && std::strcmp(argv[1], "--latency") == 0) return latency();
  if (argc > 1 && std::strcmp(argv[1], "--threads") == 0) return threadCost(number(2, 20));
  if (argc > 1 && std::strcmp(argv[1], "--backlog") == 0)
    return backlog(number(2, 256), static_cast<int>(number(3, 3)));
  return throughput(number(1, 100), static_cast<int>(number(2, 5)));
}
