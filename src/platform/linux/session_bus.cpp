/*
 * Boxes `use` on the heap for the C callback, which takes it back once, lends it the bus and frees
 * both.
 */
#include "platform/linux/session_bus.h"

#include <memory>

namespace veltrane::platform::linux_gtk {

void withSessionBus(std::function<void(GDBusConnection*)> use) {
  using Use = std::function<void(GDBusConnection*)>;
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Use> use(static_cast<Use*>(data));
        // On failure the connection is null, and `use` receives that null.
        g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, nullptr);
        (*use)(bus);
      },
      new Use(std::move(use)));
}

}  // namespace veltrane::platform::linux_gtk
