#include "runtime/log.h"

#include <glib.h>

#include <string>

namespace veltrane::log {
namespace {
void write(GLogLevelFlags level, std::string_view category, std::string_view message) {
  std::string text(message);
  std::string cat(category);
  const GLogField fields[] = {
      {"GLIB_DOMAIN", "Veltrane", -1},
      {"MESSAGE", text.c_str(), -1},
      {"VELTRANE_CATEGORY", cat.c_str(), -1},
  };
  g_log_structured_array(level, fields, G_N_ELEMENTS(fields));
}
}  // namespace

// G_LOG_LEVEL_MESSAGE rather than INFO: GLib hides info-level messages by
// default, and these are meant to be seen in the journal.
void info(std::string_view message) { write(G_LOG_LEVEL_MESSAGE, "default", message); }
void error(std::string_view message) { write(G_LOG_LEVEL_WARNING, "default", message); }
void infoIn(std::string_view category, std::string_view message) { write(G_LOG_LEVEL_MESSAGE, category, message); }
void errorIn(std::string_view category, std::string_view message) { write(G_LOG_LEVEL_WARNING, category, message); }

}  // namespace veltrane::log
