#include "runtime/task.h"

#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

namespace detail {
void reportDetachedError(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
  } catch (const std::exception& e) {
    log::error(std::string("Veltrane task ended with an error: ") + e.what());
  } catch (...) {
    log::error("Veltrane task ended with an unknown error.");
  }
}
}  // namespace detail

TaskHandle spawn(Task<void> task) {
  auto h = task.release();
  auto state = std::make_shared<CancelState>();
  if (!h) return TaskHandle(state);
  h.promise().cancel = state;
  h.promise().detached = true;
  postToMain([h] { h.resume(); });
  return TaskHandle(state);
}

Task<void> checkCancellation() {
  auto state = co_await currentCancelState();
  if (state && state->isCancelled()) throw Cancelled();
}

}  // namespace veltrane
