/*
 * Waits on the GLib main loop: suspend arms a one-shot timer and, when the task has a cancel
 * state, a cancel handler. Whichever fires first clears the other and resumes the coroutine
 * through finish, and await_resume throws Cancelled after a cancel.
 */
#include "runtime/awaitables.h"

#include <glib.h>

namespace veltrane {

bool SleepAwaiter::suspend(std::coroutine_handle<> h, CancelStatePtr cancel) {
  handle_ = h;
  cancel_ = std::move(cancel);
  // Returning false keeps an already cancelled task running, so await_resume throws at once.
  if (cancel_ && cancel_->isCancelled()) {
    cancelled_ = true;
    return false;
  }
  // A negative duration is clamped to zero and fires on a coming loop pass.
  auto ms = duration_.count() < 0 ? 0 : duration_.count();
  timerSource_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<SleepAwaiter*>(data);
        self->timerSource_ = 0;
        self->finish();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  if (cancel_) {
    cancelHandler_ = cancel_->addHandler([this] {
      cancelHandler_ = 0;
      cancelled_ = true;
      if (timerSource_) g_source_remove(std::exchange(timerSource_, 0));
      // Resume from the loop, not from inside whoever called cancel().
      resumeSource_ = g_idle_add(
          [](gpointer data) -> gboolean {
            auto* self = static_cast<SleepAwaiter*>(data);
            self->resumeSource_ = 0;
            self->finish();
            return G_SOURCE_REMOVE;
          },
          this);
    });
  }
  return true;
}

void SleepAwaiter::finish() {
  if (cancel_ && cancelHandler_) cancel_->removeHandler(std::exchange(cancelHandler_, 0));
  // The handle is cleared before resuming, so the coroutine is resumed at most once.
  if (auto h = std::exchange(handle_, {})) h.resume();
}

void SleepAwaiter::await_resume() {
  if (cancelled_) throw Cancelled();
}

SleepAwaiter::~SleepAwaiter() {
  if (timerSource_) g_source_remove(timerSource_);
  if (resumeSource_) g_source_remove(resumeSource_);
  if (cancel_ && cancelHandler_) cancel_->removeHandler(cancelHandler_);
}

}  // namespace veltrane
