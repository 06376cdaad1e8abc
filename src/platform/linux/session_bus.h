#pragma once

#include <gio/gio.h>

#include <functional>

namespace veltrane::platform::linux_gtk {

// Asks for the session bus without waiting: `use` gets it on the main loop,
// or nullptr when there is none. The connection is only lent for the call.
void withSessionBus(std::function<void(GDBusConnection*)> use);

}  // namespace veltrane::platform::linux_gtk
