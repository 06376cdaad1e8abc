#pragma once

#include <chrono>
#include <functional>

namespace veltrane::platform::linux_gtk {

// Calls `next` once, on the main loop, after the application's main window
// (GtkDesktop::mainWindow) has been mapped by the display and has drawn its
// first frame, or after `limit`; at once when no main window is shown. GTK
// counts a window mapped as soon as it is shown; the display maps it
// (map-event) only in a later turn of the loop.
void afterMainWindowMapped(std::function<void()> next, std::chrono::seconds limit);

}  // namespace veltrane::platform::linux_gtk
