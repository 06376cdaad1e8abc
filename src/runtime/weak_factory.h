#pragma once

#include <memory>

#include "runtime/main_loop.h"

namespace veltrane {

template <class T>
class WeakFactory;

// A pointer to an object that does not keep it: it reads null once the
// object is gone (or has stopped taking calls). For callbacks a toolkit or
// a timer may still call after their owner went. Main thread only, like the
// objects that hand them out.
template <class T>
class WeakRef {
 public:
  WeakRef() = default;

  T* get() const {
    VELTRANE_ASSERT_MAIN_THREAD();
    auto slot = slot_.lock();
    return slot ? *slot : nullptr;
  }
  explicit operator bool() const { return get() != nullptr; }
  T* operator->() const { return get(); }

 private:
  friend class WeakFactory<T>;
  explicit WeakRef(std::weak_ptr<T*> slot) : slot_(std::move(slot)) {}
  std::weak_ptr<T*> slot_;
};

// Hands out WeakRefs to its owner. Declare it as the owner's last member,
// so that it goes first; an owner whose destructor does work that could
// reach a callback calls `invalidate()` at its start.
template <class T>
class WeakFactory {
 public:
  explicit WeakFactory(T* owner) : slot_(std::make_shared<T*>(owner)) {}
  ~WeakFactory() { invalidate(); }
  WeakFactory(const WeakFactory&) = delete;
  WeakFactory& operator=(const WeakFactory&) = delete;

  WeakRef<T> weak() const { return WeakRef<T>(slot_); }
  // From now on every WeakRef handed out reads null.
  void invalidate() {
    if (slot_) *slot_ = nullptr;
  }

 private:
  std::shared_ptr<T*> slot_;
};

}  // namespace veltrane
