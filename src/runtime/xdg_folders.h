#pragma once

#include <filesystem>
#include <string>

namespace veltrane {

// The XDG base folders, read from the environment at each call (GLib keeps
// its first answer, and tests move HOME and these variables about).
enum class XdgBase { Data, Config, Cache };

// $HOME; "/" when it is unset or empty.
std::filesystem::path homeOrRoot();

// `path` as a person reads it: $HOME itself is "~", and what lies inside it
// "~/..."; any other path (a sibling such as "/home/annx" beside
// "/home/ann" among them) is given back as it is, and so is every path when
// $HOME is unset or empty.
std::string withHomeAsTilde(const std::string& path);

// $XDG_DATA_HOME, $XDG_CONFIG_HOME or $XDG_CACHE_HOME when it holds an
// absolute path (a relative one is ignored, as desktops do), else the usual
// folder below `home` (.local/share, .config, .cache).
std::filesystem::path xdgBaseFolder(XdgBase which, const std::filesystem::path& home = homeOrRoot());

}  // namespace veltrane
