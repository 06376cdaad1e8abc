#include "runtime/main_loop.h"

#include <execinfo.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

// GLib's main context hands a job over under its own locks, which the thread
// sanitizer does not see (GLib is not built with it); the hand-off is told to
// it here, so the job's captures are not taken for a race.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define VELTRANE_HANDED_OVER(address) __tsan_release(address)
#define VELTRANE_TAKEN_OVER(address) __tsan_acquire(address)
#else
#define VELTRANE_HANDED_OVER(address) ((void)(address))
#define VELTRANE_TAKEN_OVER(address) ((void)(address))
#endif

namespace veltrane {
namespace {
std::atomic<std::thread::id> mainThreadId{};
thread_local int blockingAllowed = 0;
// Only the main thread makes an ApplicationRun and asks about it.
int applicationRuns = 0;
}  // namespace

detail::BlockingAllowance::BlockingAllowance() { ++blockingAllowed; }
detail::BlockingAllowance::~BlockingAllowance() { --blockingAllowed; }

ApplicationRun::ApplicationRun() {
  detail::assertMainThread("ApplicationRun");
  ++applicationRuns;
}
ApplicationRun::~ApplicationRun() { --applicationRuns; }

void adoptMainThread() { mainThreadId.store(std::this_thread::get_id()); }

bool isMainThread() { return std::this_thread::get_id() == mainThreadId.load(); }

namespace detail {
void assertMainThread(const char* where) noexcept {
  std::thread::id main = mainThreadId.load();
  if (main == std::thread::id() || main == std::this_thread::get_id()) return;
  std::fprintf(stderr, "Veltrane: %s was called off the main thread.\n", where);
  std::abort();
}

void assertMayBlock(const char* where) noexcept {
  if (blockingAllowed > 0 || !isMainThread()) return;
  if (g_main_depth() == 0 && applicationRuns == 0) return;
  std::fprintf(stderr, "Veltrane: %s may block and was called on the main thread.\n", where);
  // Who called it matters more than where it stopped: the frames go along.
  void* frames[32];
  backtrace_symbols_fd(frames, backtrace(frames, 32), STDERR_FILENO);
  std::abort();
}
}  // namespace detail

void postToMain(std::function<void()> job) {
  auto* boxed = new std::function<void()>(std::move(job));
  g_autoptr(GSource) source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        VELTRANE_TAKEN_OVER(data);
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed,
      [](gpointer data) {
        VELTRANE_TAKEN_OVER(data);
        delete static_cast<std::function<void()>*>(data);
      });
  VELTRANE_HANDED_OVER(boxed);
  g_source_attach(source, g_main_context_default());
}

}  // namespace veltrane
