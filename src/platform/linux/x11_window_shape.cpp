// Kept apart: the X11 headers define words that other platform code uses as names.
#include "platform/linux/x11_window_shape.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <vector>

namespace veltrane::platform::linux_gtk {

void setX11WindowOutline(GdkWindow* window, const cairo_region_t* region) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return;
  Display* x = GDK_WINDOW_XDISPLAY(window);
  int event = 0, error = 0;
  // Without the SHAPE extension the server cannot take an outline, so nothing changes.
  if (!XShapeQueryExtension(x, &event, &error)) return;
  if (!region) {
    // A mask of 0L with ShapeSet removes the bounding shape, giving the window its full rectangle
    // again.
    XShapeCombineMask(x, GDK_WINDOW_XID(window), ShapeBounding, 0, 0, 0L, ShapeSet);
    return;
  }
  std::vector<XRectangle> rectangles;
  for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    // XRectangle keeps 16-bit positions and sizes, so each cairo rectangle is cast down to them.
    rectangles.push_back({static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                          static_cast<unsigned short>(r.height)});
  }
  // YXBanded tells the server the rectangles come sorted by y, then x, in bands, the order a cairo
  // region keeps.
  XShapeCombineRectangles(x, GDK_WINDOW_XID(window), ShapeBounding, 0, 0, rectangles.data(),
                          static_cast<int>(rectangles.size()), ShapeSet, YXBanded);
}

}  // namespace veltrane::platform::linux_gtk
