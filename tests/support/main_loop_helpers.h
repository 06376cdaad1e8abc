#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "runtime/task.h"

namespace veltrane::testing {

using namespace std::chrono_literals;

// The default bounds below only end a test that hangs; they stand for no
// expected time. They hold at several times the slowest quiet run (the
// thread sanitizer's) on a machine kept busy several times over, and stay
// well inside CTest's limit for a whole test (300 s). A bound that does
// stand for something is given where it is checked.
//
// Turns the main loop until `done` holds or `timeout` passes; returns `done()`.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s);
// Turns the main loop for `duration`.
void runFor(std::chrono::milliseconds duration);
// Whether a display is named for the toolkit. Tests of windows and web views
// skip only without one; with one, a toolkit that does not start is a failure.
bool hasDisplay();

namespace detail {
template <class T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  bool done = false;
};
// The outcome is shared with the task: a task that outlives the wait for it
// (it ignored its cancellation) still has somewhere to write.
template <class T>
Task<void> capture(Task<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value = true;
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}
}  // namespace detail

// Runs `task` as a spawned task on the main loop until it ends; returns its
// value or rethrows what it threw. Fails the test by throwing on time-out.
template <class T>
T runTask(Task<T> task, std::chrono::milliseconds timeout = 120s, TaskHandle* handle = nullptr) {
  auto outcome = std::make_shared<detail::Outcome<T>>();
  TaskHandle h = spawn(detail::capture(std::move(task), outcome));
  if (handle) *handle = h;
  if (!runUntil([&] { return outcome->done; }, timeout)) {
    h.cancel();
    runUntil([&] { return outcome->done; }, 5s);
    throw std::runtime_error("the task did not finish in time");
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace veltrane::testing
