#pragma once

#include <functional>

namespace veltrane {

// The GLib default main context is the application's main thread: windows,
// the page, every model and every coroutine run there.

// Remembers the calling thread as the main thread. Called once by each
// composition root (the program's entry, a test binary's main) before any
// other runtime call.
void adoptMainThread();
bool isMainThread();
namespace detail {
// Ends the program with a message naming `where` when called off the main
// thread (once a main thread has been adopted).
void assertMainThread(const char* where) noexcept;
// Ends the program with a message naming `where` when called on the main
// thread while the main loop runs one of its callbacks or while an
// ApplicationRun lives, unless a blocking allowance lives there.
void assertMayBlock(const char* where) noexcept;

// While one lives on the main thread, the blocking calls made there pass
// their check. Only through the named allowances below.
class BlockingAllowance {
 protected:
  BlockingAllowance();
  ~BlockingAllowance();

 public:
  BlockingAllowance(const BlockingAllowance&) = delete;
  BlockingAllowance& operator=(const BlockingAllowance&) = delete;
};
}  // namespace detail

// The main loop never waits: no file I/O, no wait for a thread, a queue or a
// process in its callbacks. The check holds the main thread whenever the
// loop runs one of its callbacks (g_main_depth() > 0), and for the whole of
// the application's run (while an ApplicationRun lives), where the toolkit's
// start-up and activation handlers run outside a callback but hold up the
// windows all the same. Outside both, no loop runs and none is held up, so
// the main thread may block there: before the application's loop starts
// (its settings and state are read then, before a window shows) and in a
// test's own body between turns of the loop (its fixtures, its waits).
class ApplicationRun {
 public:
  ApplicationRun();
  ~ApplicationRun();
  ApplicationRun(const ApplicationRun&) = delete;
  ApplicationRun& operator=(const ApplicationRun&) = delete;
};

// The one exception is the application's quit, whose waits are bounded. An
// object of this kind on the main thread's stack lets the blocking calls
// made while it lives pass their check.
class AllowBlockingForQuit : public detail::BlockingAllowance {
 public:
  AllowBlockingForQuit() = default;
};

// Marks a place that still reads a file on the main thread and is yet to be
// moved off it; each use says what it reads. Not for new code.
class AllowBlockingUntilMoved : public detail::BlockingAllowance {
 public:
  AllowBlockingUntilMoved() = default;
};

// Runs `job` on the main loop, from any thread, after the current callback
// has returned (never inline).
void postToMain(std::function<void()> job);

}  // namespace veltrane

// Cheap checks, on in debug and sanitizer builds and nothing in release
// builds: the first for classes that must only be used on the main thread,
// the second at the entry of every function that may block (file I/O,
// waits for a thread, a queue or a process), which must not run there.
#ifdef NDEBUG
#define VELTRANE_ASSERT_MAIN_THREAD() ((void)0)
#define VELTRANE_ASSERT_MAY_BLOCK() ((void)0)
#else
#define VELTRANE_ASSERT_MAIN_THREAD() ::veltrane::detail::assertMainThread(__func__)
#define VELTRANE_ASSERT_MAY_BLOCK() ::veltrane::detail::assertMayBlock(__func__)
#endif
