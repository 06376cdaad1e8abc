/*
 * The first cancel() runs each handler once, in id order; later calls stop at the exchange.
 */
#include "runtime/cancel.h"

namespace veltrane {

void CancelState::cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // The handlers are moved out first, so removeHandler calls made while they run touch only the
  // emptied map.
  auto handlers = std::move(handlers_);
  handlers_.clear();
  for (auto& [id, handler] : handlers) handler();
}

int CancelState::addHandler(std::function<void()> handler) {
  if (isCancelled()) return 0;
  int id = nextId_++;
  handlers_.emplace(id, std::move(handler));
  return id;
}

void CancelState::removeHandler(int id) { handlers_.erase(id); }

}  // namespace veltrane
