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
// thread, unless an AllowBlockingForQuit is alive there.
void assertMayBlock(const char* where) noexcept;
}  // namespace detail

// The main loop never waits; the one exception is the application's quit,
// whose waits are bounded. An object of this kind on the main thread's stack
// lets the blocking calls made while it lives pass their check.
class AllowBlockingForQuit {
 public:
  AllowBlockingForQuit();
  ~AllowBlockingForQuit();
  AllowBlockingForQuit(const AllowBlockingForQuit&) = delete;
  AllowBlockingForQuit& operator=(const AllowBlockingForQuit&) = delete;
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
