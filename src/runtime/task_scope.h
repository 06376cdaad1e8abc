#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "runtime/task.h"

namespace veltrane {

// The tasks an owner has started. The owner keeps a scope as a member and
// starts its tasks through it; when the owner goes, the scope's destructor
// cancels every task still running, so no task carries on with its work for
// an owner that is gone. A task that may outlive a moment of its owner holds
// the owner weakly and stops when it is gone or when it is cancelled.
// Main thread only.
class TaskScope {
 public:
  TaskScope() = default;
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts `task` as `spawn` does and keeps its handle until it ends.
  TaskHandle spawn(Task<void> task);
  // Cancels every task of the scope that has not ended yet.
  void cancelAll();
  // How many of the scope's tasks have not ended yet.
  size_t size() const;

  struct Tasks {
    std::map<uint64_t, TaskHandle> live;
    uint64_t next = 1;
  };

 private:
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
};

}  // namespace veltrane
