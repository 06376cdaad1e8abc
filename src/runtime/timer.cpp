#include "runtime/timer.h"

#include <glib.h>

namespace veltrane {

Timer::~Timer() { stop(); }

void Timer::start(std::chrono::milliseconds interval, bool repeating, std::function<void()> handler) {
  stop();
  repeating_ = repeating;
  handler_ = std::move(handler);
  auto ms = interval.count() < 0 ? 0 : interval.count();
  source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), reinterpret_cast<GSourceFunc>(&Timer::fire),
                               this, nullptr);
}

void Timer::stop() {
  if (source_) g_source_remove(source_);
  source_ = 0;
}

int Timer::fire(void* data) {
  auto* self = static_cast<Timer*>(data);
  if (!self->repeating_) self->source_ = 0;
  // The handler may stop or restart this timer, or destroy its owner; keep a
  // copy and do not touch `self` afterwards unless still repeating.
  bool repeating = self->repeating_;
  auto handler = self->handler_;
  handler();
  if (!repeating) return G_SOURCE_REMOVE;
  // Stopped, restarted or destroyed from inside the handler: this source was
  // removed then and must not continue.
  return g_source_is_destroyed(g_main_current_source()) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

}  // namespace veltrane
