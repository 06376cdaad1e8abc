#pragma once

#include <string_view>

namespace veltrane::log {

// The system log (GLib structured logging, which reaches the journal).
// Sentences begin with the product's name.
void info(std::string_view message);
void error(std::string_view message);

// A logger with its own category (the call ringer's "calls").
void infoIn(std::string_view category, std::string_view message);
void errorIn(std::string_view category, std::string_view message);

}  // namespace veltrane::log
