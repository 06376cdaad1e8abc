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
// Stops a debug or sanitizer build at once when called off the main thread
// (once a main thread was adopted); nothing in a release build.
void assertMainThread();

// Runs `job` on the main loop, from any thread, after the current callback
// has returned (never inline).
void postToMain(std::function<void()> job);

}  // namespace veltrane
