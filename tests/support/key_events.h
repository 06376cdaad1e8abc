#pragma once

#include <gtk/gtk.h>

#include <vector>

namespace veltrane::testing {

// The mnemonic keys (lower case) of every label under `widget`, one entry
// per label that has one.
inline void collectMnemonics(GtkWidget* widget, std::vector<guint>& out) {
  if (GTK_IS_LABEL(widget) && gtk_label_get_mnemonic_keyval(GTK_LABEL(widget)) != GDK_KEY_VoidSymbol)
    out.push_back(gdk_keyval_to_lower(gtk_label_get_mnemonic_keyval(GTK_LABEL(widget))));
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget), +[](GtkWidget* child, gpointer out) {
          collectMnemonics(child, *static_cast<std::vector<guint>*>(out));
        },
        &out);
}

// Delivers a key press to the window that holds `widget` as the keyboard
// would: the keyboard device, the key's hardware code and the modifiers.
// With `andRelease`, the release follows (a button takes Space on release).
inline void pressKey(GtkWidget* widget, guint keyval, GdkModifierType state = GdkModifierType(0),
                     bool andRelease = false) {
  GdkDisplay* display = gdk_display_get_default();
  GdkEvent* press = gdk_event_new(GDK_KEY_PRESS);
  press->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(gtk_widget_get_toplevel(widget))));
  press->key.keyval = keyval;
  press->key.state = state;
  press->key.time = GDK_CURRENT_TIME;
  gdk_event_set_device(press, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  GdkKeymapKey* keys = nullptr;
  int count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0)
    press->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gtk_main_do_event(press);
  if (andRelease) {
    GdkEvent* release = gdk_event_copy(press);
    release->key.type = GDK_KEY_RELEASE;
    gtk_main_do_event(release);
    gdk_event_free(release);
  }
  gdk_event_free(press);
}

}  // namespace veltrane::testing
