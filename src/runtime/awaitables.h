#pragma once

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>

#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"
#include "runtime/task.h"
#include "runtime/thread_pool.h"

namespace veltrane {

// `co_await sleepFor(d)`: resumes on the main loop after `d`; ends early with
// `Cancelled` when the task tree is cancelled.
class SleepAwaiter {
 public:
  explicit SleepAwaiter(std::chrono::milliseconds duration) : duration_(duration) {}
  SleepAwaiter(const SleepAwaiter&) = delete;
  SleepAwaiter& operator=(const SleepAwaiter&) = delete;
  ~SleepAwaiter();

  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    return suspend(h, h.promise().cancel);
  }
  void await_resume();

 private:
  bool suspend(std::coroutine_handle<> h, CancelStatePtr cancel);
  void finish();

  std::chrono::milliseconds duration_;
  std::coroutine_handle<> handle_;
  CancelStatePtr cancel_;
  unsigned timerSource_ = 0;
  unsigned resumeSource_ = 0;
  int cancelHandler_ = 0;
  bool cancelled_ = false;
};

template <class Rep, class Period>
SleepAwaiter sleepFor(std::chrono::duration<Rep, Period> d) {
  return SleepAwaiter(std::chrono::ceil<std::chrono::milliseconds>(d));
}

namespace detail {

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Shared between an awaiting task and whoever completes it; completion may
// come from any thread and only the first one counts.
template <class T>
struct CallbackState : std::enable_shared_from_this<CallbackState<T>> {
  std::mutex mutex;
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  bool done = false;
  std::coroutine_handle<> handle;
  CancelStatePtr cancel;
  int cancelHandler = 0;

  // Resumes the waiting task on the main loop, never inline, so completing
  // code does not find itself running the awaiting task's continuation.
  void scheduleResume() {
    auto self = this->shared_from_this();
    postToMain([self] {
      if (self->cancel && self->cancelHandler) self->cancel->removeHandler(self->cancelHandler);
      self->cancelHandler = 0;
      auto h = std::exchange(self->handle, {});
      if (h) h.resume();
    });
  }
  bool complete(std::optional<Stored<T>> v, std::exception_ptr e) {
    {
      std::lock_guard lock(mutex);
      if (done) return false;
      done = true;
      value = std::move(v);
      error = std::move(e);
    }
    scheduleResume();
    return true;
  }
};

}  // namespace detail

// The completing side of `awaitCallback`: copyable, usable from any thread,
// and only its first call counts.
template <class T>
class Resolver {
 public:
  explicit Resolver(std::shared_ptr<detail::CallbackState<T>> s) : s_(std::move(s)) {}
  template <class U = T>
    requires(!std::is_void_v<U>)
  void resolve(U value) const {
    s_->complete(std::optional<detail::Stored<T>>(std::move(value)), nullptr);
  }
  template <class U = T>
    requires std::is_void_v<U>
  void resolve() const {
    s_->complete(std::optional<detail::Stored<T>>(std::monostate{}), nullptr);
  }
  void reject(std::exception_ptr error) const { s_->complete(std::nullopt, std::move(error)); }

 private:
  std::shared_ptr<detail::CallbackState<T>> s_;
};

// Bridges a callback API into a task: `start` gets a resolver and begins the
// work. With `onCancel`, a cancelled task stops waiting at once (ending with
// `Cancelled`) and `onCancel` runs to abort the work; without it, the task
// waits for the work's own result.
template <class T>
class CallbackAwaiter {
 public:
  CallbackAwaiter(std::function<void(Resolver<T>)> start, std::function<void()> onCancel)
      : start_(std::move(start)), onCancel_(std::move(onCancel)),
        state_(std::make_shared<detail::CallbackState<T>>()) {}
  CallbackAwaiter(CallbackAwaiter&&) noexcept = default;
  CallbackAwaiter(const CallbackAwaiter&) = delete;
  CallbackAwaiter& operator=(const CallbackAwaiter&) = delete;
  // The frame waiting here may be destroyed before the answer comes (quit
  // ends what is left): the answer then resumes nothing.
  ~CallbackAwaiter() {
    if (!state_) return;
    state_->handle = {};
    if (state_->cancel && state_->cancelHandler) state_->cancel->removeHandler(std::exchange(state_->cancelHandler, 0));
  }

  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  void await_suspend(std::coroutine_handle<P> h) {
    state_->handle = h;
    state_->cancel = h.promise().cancel;
    if (onCancel_ && state_->cancel) {
      if (state_->cancel->isCancelled()) {
        state_->complete(std::nullopt, std::make_exception_ptr(Cancelled()));
        return;
      }
      std::weak_ptr<detail::CallbackState<T>> weak = state_;
      auto onCancel = onCancel_;
      state_->cancelHandler = state_->cancel->addHandler([weak, onCancel] {
        auto s = weak.lock();
        if (!s) return;
        s->cancelHandler = 0;
        if (s->complete(std::nullopt, std::make_exception_ptr(Cancelled()))) onCancel();
      });
    }
    start_(Resolver<T>(state_));
  }
  T await_resume() {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  std::function<void(Resolver<T>)> start_;
  std::function<void()> onCancel_;
  std::shared_ptr<detail::CallbackState<T>> state_;
};

template <class T>
CallbackAwaiter<T> awaitCallback(std::function<void(Resolver<T>)> start, std::function<void()> onCancel = nullptr) {
  return CallbackAwaiter<T>(std::move(start), std::move(onCancel));
}

namespace detail {
template <class T, class F>
void settleWith(const Resolver<T>& r, F& f) {
  try {
    if constexpr (std::is_void_v<T>) {
      f();
      r.resolve();
    } else {
      r.resolve(f());
    }
  } catch (...) {
    r.reject(std::current_exception());
  }
}
}  // namespace detail

// Runs `f` on `queue` and hands its result (or exception) back to the
// awaiting task on the main loop. Not cancellable: the job always finishes.
template <class F, class R = std::invoke_result_t<F&>>
CallbackAwaiter<R> runOn(SerialLane& queue, F f) {
  return awaitCallback<R>([&queue, f = std::move(f)](Resolver<R> r) mutable {
    queue.async([f = std::move(f), r]() mutable { detail::settleWith(r, f); });
  });
}

// Runs `f` on the shared utility pool: short blocking work such as a file
// read or a folder search. Commands go to the command pool instead.
template <class F, class R = std::invoke_result_t<F&>>
CallbackAwaiter<R> inBackground(F f) {
  return awaitCallback<R>([f = std::move(f)](Resolver<R> r) mutable {
    utilityPool().post([f = std::move(f), r]() mutable { detail::settleWith(r, f); });
  });
}

}  // namespace veltrane
