#pragma once

#include <gtk/gtk.h>

#include <set>

namespace veltrane::testing {

// Every accessible object under `root`, as a screen reader walks the tree.
inline void collectAccessibles(AtkObject* root, std::set<AtkObject*>& out) {
  out.insert(root);
  for (int i = 0; i < atk_object_get_n_accessible_children(root); ++i) {
    AtkObject* child = atk_object_ref_accessible_child(root, i);
    if (!child) continue;
    collectAccessibles(child, out);
    g_object_unref(child);
  }
}

}  // namespace veltrane::testing
