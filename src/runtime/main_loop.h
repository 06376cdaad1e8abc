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
}  // namespace detail

// Runs `job` on the main loop, from any thread, after the current callback
// has returned (never inline).
void postToMain(std::function<void()> job);

}  // namespace veltrane

// A cheap check for classes that must only be used on the main thread; on in
// debug and sanitizer builds, nothing in release builds.
#ifdef NDEBUG
#define VELTRANE_ASSERT_MAIN_THREAD() ((void)0)
#else
#define VELTRANE_ASSERT_MAIN_THREAD() ::veltrane::detail::assertMainThread(__func__)
#endif
