// The owner of a pipe for the kill-and-reattach test: takes up the pipe at
// the offset of its state file, handles numbered lines ({"n":<number>}),
// and saves the offset with every number handled so far with each handled
// message, in its handler ("inside") or just after it ("after"); ends once
// it has handled {"n":-1}.
//
//   process_pipe_owner <state file> <output file> line|json inside|after

#include <glib.h>
#include <stdio.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/process_pipe.h"
#include "runtime/main_loop.h"

namespace fs = std::filesystem;
using veltrane::ProcessPipe;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  veltrane::adoptMainThread();
  fs::path state = argv[1];
  std::string output = argv[2];
  bool lines = std::string(argv[3]) == "line";
  bool inside = std::string(argv[4]) == "inside";

  std::uint64_t read = 0;
  std::vector<long> handled;
  if (std::ifstream in(state); in) {
    in >> read;
    for (long n; in >> n;) handled.push_back(n);
  }
  if (!handled.empty() && handled.back() < 0) return 0;  // killed after its last save
  ProcessPipe pipe(ProcessPipe::Saved{0, "", output, read}, "owner");
  pipe.tickInterval = std::chrono::milliseconds(20);

  bool ended = false;
  bool finished = false;
  // Both the offset and the numbers, in one atomic step: what the engine
  // does with its state file.
  auto save = [&] {
    fs::path temporary = state;
    temporary += ".tmp";
    {
      std::ofstream out(temporary, std::ios::trunc);
      out << pipe.snapshot().read << '\n';
      for (long n : handled) out << n << '\n';
    }
    fs::rename(temporary, state);
    finished = ended;
  };
  auto take = [&](long n) {
    handled.push_back(n);
    ended = ended || n < 0;
    if (inside)
      save();
    else
      veltrane::postToMain(save);  // after the handler has returned
  };
  if (lines) {
    pipe.setOnLine([&](std::string_view line) {
      // {"n":<number>}
      long n = 0;
      if (line.size() < 7 || std::from_chars(line.data() + 5, line.data() + line.size() - 1, n).ec != std::errc()) {
        std::fprintf(stderr, "unexpected line: %.*s\n", static_cast<int>(line.size()), line.data());
        std::exit(3);
      }
      take(n);
    });
  } else {
    pipe.setOnMessage([&](const nlohmann::json& m) { take(m.at("n").get<long>()); });
  }
  pipe.startWatching();
  while (!finished) g_main_context_iteration(nullptr, TRUE);
  return 0;
}
