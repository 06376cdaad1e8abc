/*
 * Asks the Linux scheduler for a custom slice on the calling thread through raw sched_setattr and
 * sched_getattr system calls, then reads back what it got.
 */
#include "runtime/thread_slice.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace veltrane {

namespace {

// The kernel's struct sched_attr as first published (its header clashes with <sched.h>).
struct SchedulerAttributes {
  std::uint32_t size, policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime, deadline, period;
};
static_assert(sizeof(SchedulerAttributes) == 48);

}  // namespace

std::uint64_t askForSlice(std::uint64_t nanoseconds) {
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  // getpriority may rightly return -1, so only errno, cleared before the call, tells a failure
  // apart.
  if (nice == -1 && errno != 0) return 0;
  SchedulerAttributes attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.nice = nice;
  attr.runtime = nanoseconds;
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
  attr = {};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return 0;
  return attr.runtime;
}

}  // namespace veltrane
