// Start-up against a bare WebKitGTK window: the time from exec to the first
// top-level window mapped on the display, for the application and for
// bare_webkit_window, in interleaved pairs (the order turns every pair), each
// run in a fresh home. Prints both medians and the median of the per-pair
// ratios, and where each side's time went until its window was mapped: the
// main thread's CPU time and its time waiting for a CPU (from
// /proc/<pid>/task/<tid>/schedstat), and the CPU time of all its threads
// then alive.
//
//   xvfb-run -a dbus-run-session -- build/release/bin/startup_bench [pairs] [program]
//
// The program defaults to veltrane_under_test beside the benchmark's build,
// pointed at a closed local port (the page does not load; windows still map).
#include <X11/Xlib.h>
#include <stdlib.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "process_group.h"

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path besideMe(const std::string& name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

struct Start {
  double ms = -1;        // exec to the first window mapped; negative: none within 60 s
  double mainCpuMs = 0;  // the main thread's CPU time by then
  double mainWaitMs = 0; // the main thread's time runnable but waiting for a CPU
  double cpuMs = 0;      // CPU time of every thread alive at that moment
  int threads = 0;
};

// Reads the scheduler's figures of `pid`'s threads into `start`.
void readSchedule(pid_t pid, Start& start) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = opendir(tasks.c_str());
  if (!folder) return;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream file(tasks + "/" + entry->d_name + "/schedstat");
    double runNs = 0, waitNs = 0;
    if (!(file >> runNs >> waitNs)) continue;
    start.cpuMs += runNs / 1e6;
    ++start.threads;
    if (std::atoi(entry->d_name) == pid) {
      start.mainCpuMs = runNs / 1e6;
      start.mainWaitMs = waitNs / 1e6;
    }
  }
  closedir(folder);
}

// Starts `program` in a fresh home and measures it until its first
// top-level window is mapped; the program is then ended.
Start timeToFirstWindow(Display* x, const std::string& program) {
  char pattern[] = "/tmp/veltrane-startup-XXXXXX";
  std::string home = mkdtemp(pattern);
  // Events from earlier runs are dropped.
  XSync(x, True);
  auto started = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("VELTRANE_TEST_SITE_ADDRESS", "http://127.0.0.1:9", 1);
    execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  Start start;
  double& ms = start.ms;
  auto deadline = started + std::chrono::seconds(60);
  while (ms < 0 && Clock::now() < deadline) {
    while (XPending(x)) {
      XEvent event;
      XNextEvent(x, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        readSchedule(pid, start);
        break;
      }
    }
    if (ms < 0) {
      // Waits for the X connection to have something, briefly.
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(ConnectionNumber(x), &fds);
      timeval wait{0, 2000};
      select(ConnectionNumber(x) + 1, &fds, nullptr, nullptr, &wait);
    }
  }
  endProcessGroup(pid);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return start;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 8;
  std::string app = argc > 2 ? argv[2] : (besideMe("../bin/veltrane_under_test")).string();
  std::string bare = besideMe("bare_webkit_window").string();
  Display* x = XOpenDisplay(nullptr);
  if (!x) {
    std::fputs("startup_bench: cannot open a display\n", stderr);
    return 1;
  }
  XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
  // One unmeasured run of each warms the file cache.
  timeToFirstWindow(x, bare);
  timeToFirstWindow(x, app);
  std::vector<double> appTimes, bareTimes, ratios;
  std::vector<Start> appStarts, bareStarts;
  for (int i = 0; i < pairs; ++i) {
    Start a, b;
    if (i % 2 == 0) {
      b = timeToFirstWindow(x, bare);
      a = timeToFirstWindow(x, app);
    } else {
      a = timeToFirstWindow(x, app);
      b = timeToFirstWindow(x, bare);
    }
    std::printf("pair %d: application %.0f ms, bare window %.0f ms\n", i + 1, a.ms, b.ms);
    if (a.ms < 0 || b.ms < 0) continue;
    appTimes.push_back(a.ms);
    bareTimes.push_back(b.ms);
    ratios.push_back(a.ms / b.ms);
    appStarts.push_back(a);
    bareStarts.push_back(b);
  }
  std::printf("exec to first window mapped, %zu pairs: application %.0f ms, bare WebKitGTK window %.0f ms, "
              "ratio %.2fx (median of the pairs' ratios)\n",
              ratios.size(), median(appTimes), median(bareTimes), median(ratios));
  auto medianOf = [](const std::vector<Start>& starts, double Start::*field) {
    std::vector<double> values;
    for (const auto& s : starts) values.push_back(s.*field);
    return median(values);
  };
  std::vector<double> threads[2];
  for (const auto& s : appStarts) threads[0].push_back(s.threads);
  for (const auto& s : bareStarts) threads[1].push_back(s.threads);
  std::printf("until then (medians): main thread CPU %.1f ms and %.1f ms, main thread waiting for a CPU %.1f ms and "
              "%.1f ms, CPU of the %.0f and %.0f threads alive %.1f ms and %.1f ms (application and bare window)\n",
              medianOf(appStarts, &Start::mainCpuMs), medianOf(bareStarts, &Start::mainCpuMs),
              medianOf(appStarts, &Start::mainWaitMs), medianOf(bareStarts, &Start::mainWaitMs), median(threads[0]),
              median(threads[1]), medianOf(appStarts, &Start::cpuMs), medianOf(bareStarts, &Start::cpuMs));
  XCloseDisplay(x);
  return 0;
}
