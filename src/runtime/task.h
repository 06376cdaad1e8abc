#pragma once

// Coroutines of the main loop. A `Task<T>` is lazy: it starts when it is
// awaited by another task or handed to `spawn`, and it always runs on the main
// thread. Cancellation belongs to a task tree: `spawn` makes the tree's
// `CancelState`, every awaited child shares it, and the awaitables here
// (sleep, callbacks) end with `Cancelled` when it is set.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/cancel.h"

namespace veltrane {

struct PromiseBase {
  CancelStatePtr cancel;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  bool detached = false;
  uint64_t detachedId = 0;  // the spawned task's entry in the live-task list
};

template <class P>
concept TaskPromise = std::derived_from<P, PromiseBase>;

namespace detail {

// Logs what a detached task threw; a cancelled task ends quietly.
void reportDetachedError(std::exception_ptr error) noexcept;
// Takes an ended spawned task off the list of live tasks.
void forgetDetached(uint64_t id) noexcept;

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
    PromiseBase& p = h.promise();
    if (p.detached) {
      forgetDetached(p.detachedId);
      if (p.error) reportDetachedError(p.error);
      h.destroy();
      return std::noop_coroutine();
    }
    if (p.continuation) return p.continuation;
    return std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

template <class T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() { return std::move(*value); }
};

struct VoidPromise : PromiseBase {
  void return_void() {}
  void take() {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : std::conditional_t<std::is_void_v<T>, detail::VoidPromise, detail::ValuePromise<T>> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    detail::FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { this->error = std::current_exception(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  struct Awaiter {
    Handle h;
    bool await_ready() const noexcept { return false; }
    template <TaskPromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      h.promise().cancel = parent.promise().cancel;
      h.promise().continuation = parent;
      return h;
    }
    T await_resume() {
      if (h.promise().error) std::rethrow_exception(h.promise().error);
      return h.promise().take();
    }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }
  Awaiter operator co_await() & noexcept { return Awaiter{h_}; }

  // Hands the coroutine over; used by `spawn`.
  Handle release() { return std::exchange(h_, {}); }

 private:
  Handle h_;
};

// The handle of a spawned task: only cancellation, like a detached task.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(CancelStatePtr state) : state_(std::move(state)) {}
  // Main thread only.
  void cancel() const {
    if (state_) state_->cancel();
  }
  bool isCancelled() const { return state_ && state_->isCancelled(); }
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  CancelStatePtr state_;
};

// Starts `task` on the main loop after the current callback has returned, as
// a detached task with its own cancellation. Give it an owner: a `TaskScope`
// (runtime/task_scope.h) cancels its tasks when the owner goes.
TaskHandle spawn(Task<void> task);

// How many spawned tasks have not ended yet.
size_t liveTaskCount();

// At quit, after the application's own loop has returned: cancels every
// spawned task that has not ended, turns the main loop until they have all
// ended or `deadline` has passed, then destroys the frames of those still
// suspended (with whatever they hold). Returns how many had to be destroyed.
// Main thread only; not from inside a task.
size_t endAllTasks(std::chrono::milliseconds deadline);

// `co_await currentCancelState()` gives the running task tree's state
// without suspending.
struct CurrentCancelState {
  CancelStatePtr state;
  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    state = h.promise().cancel;
    return false;
  }
  CancelStatePtr await_resume() const noexcept { return state; }
};
inline CurrentCancelState currentCancelState() { return {}; }

// Throws `Cancelled` when the running task tree has been cancelled.
Task<void> checkCancellation();

}  // namespace veltrane
