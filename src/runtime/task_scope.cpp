#include "runtime/task_scope.h"

#include <vector>

#include "runtime/main_loop.h"

namespace veltrane {
namespace {

// Takes the task off its scope's list when its frame ends, however it ends.
struct Forget {
  std::weak_ptr<TaskScope::Tasks> tasks;
  uint64_t id;
  ~Forget() {
    if (auto alive = tasks.lock()) alive->live.erase(id);
  }
};

Task<void> tracked(Task<void> task, std::weak_ptr<TaskScope::Tasks> tasks, uint64_t id) {
  Forget forget{std::move(tasks), id};
  co_await std::move(task);
}

}  // namespace

TaskScope::~TaskScope() { cancelAll(); }

TaskHandle TaskScope::spawn(Task<void> task) {
  VELTRANE_ASSERT_MAIN_THREAD();
  uint64_t id = tasks_->next++;
  TaskHandle handle = veltrane::spawn(tracked(std::move(task), tasks_, id));
  tasks_->live.emplace(id, handle);
  return handle;
}

void TaskScope::cancelAll() {
  VELTRANE_ASSERT_MAIN_THREAD();
  // A cancel handler may end a task and so change the list.
  std::vector<TaskHandle> handles;
  for (auto& [id, handle] : tasks_->live) handles.push_back(handle);
  tasks_->live.clear();
  for (auto& handle : handles) handle.cancel();
}

size_t TaskScope::size() const { return tasks_->live.size(); }

}  // namespace veltrane
