#pragma once

typedef struct _GdkWindow GdkWindow;
typedef struct _cairo_region cairo_region_t;

namespace veltrane::platform::linux_gtk {

// Sets the outline of an X11 window to `region` (null: the whole window).
// GDK keeps a toplevel's shape to itself when the window is not client
// decorated, so the X server is told directly. Nothing on other displays.
void setX11WindowOutline(GdkWindow* window, const cairo_region_t* region);

}  // namespace veltrane::platform::linux_gtk
