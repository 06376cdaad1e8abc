#pragma once

#include <functional>

namespace veltrane::platform {

// Drawing the person's eye to the application while another one is in
// front, and the desktop's reduce-motion setting; on the main thread.
class Attention {
 public:
  virtual ~Attention() = default;
  virtual bool applicationIsActive() const = 0;
  virtual bool reduceMotion() const = 0;
  // Marks the application's windows as wanting attention until it comes to
  // the front or the request is cancelled; the request's id.
  virtual long request() = 0;
  virtual void cancel(long request) = 0;
  // Called with false when the application leaves the front, true when it
  // comes back. One observer.
  virtual void observeFront(std::function<void(bool inFront)> observer) = 0;
};

}  // namespace veltrane::platform
