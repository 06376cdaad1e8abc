#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/awaitables.h"
#include "runtime/main_loop.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"

namespace veltrane {

// A task begun now and awaited later, so that two server calls that do not
// depend on each other wait for the server together. The task runs on its
// own and belongs to this object: dropping the object cancels it. Its value
// or failure is kept until `result` takes it. Main thread only.
template <class T>
class StartedTask {
 public:
  explicit StartedTask(Task<T> task) : state_(std::make_shared<State>()) {
    VELTRANE_ASSERT_MAIN_THREAD();
    tasks_.spawn(run(std::move(task), state_));
  }
  StartedTask(const StartedTask&) = delete;
  StartedTask& operator=(const StartedTask&) = delete;

  // The task's value, or its failure thrown; once.
  Task<T> result() {
    auto state = state_;
    auto waiting = awaitCallback<T>(
        [state](Resolver<T> resolver) {
          if (state->done)
            state->settle(resolver);
          else
            state->waiter = resolver;
        },
        [state] { state->waiter.reset(); });
    co_return co_await waiting;
  }

 private:
  struct State {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::optional<Resolver<T>> waiter;

    void settle(const Resolver<T>& resolver) {
      if (error)
        resolver.reject(error);
      else
        resolver.resolve(std::move(*value));
    }
    void finish() {
      done = true;
      if (auto waiting = std::exchange(waiter, std::nullopt)) settle(*waiting);
    }
  };

  static Task<void> run(Task<T> task, std::shared_ptr<State> state) {
    try {
      state->value = co_await task;
    } catch (...) {
      // Kept whole, to be thrown to whoever takes the result.
      state->error = std::current_exception();
    }
    state->finish();
  }

  std::shared_ptr<State> state_;
  TaskScope tasks_;
};

}  // namespace veltrane
