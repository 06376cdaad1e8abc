#pragma once

#include <filesystem>

namespace veltrane {

// The XDG base folders, read from the environment at each call (GLib keeps
// its first answer, and tests move HOME and these variables about).
enum class XdgBase { Data, Config, Cache };

// $HOME; "/" when it is unset or empty.
std::filesystem::path homeOrRoot();

// $XDG_DATA_HOME, $XDG_CONFIG_HOME or $XDG_CACHE_HOME when it holds an
// absolute path (a relative one is ignored, as desktops do), else the usual
// folder below `home` (.local/share, .config, .cache).
std::filesystem::path xdgBaseFolder(XdgBase which, const std::filesystem::path& home = homeOrRoot());

}  // namespace veltrane
