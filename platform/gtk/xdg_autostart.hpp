// Start at sign-in on a Linux desktop: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/dev.modeloom.app.desktop (~/.config when the variable is
// not set), whose Exec line starts the program's executable with the given arguments.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/files.hpp"

namespace ml::gtk {

inline constexpr const char* kAutostartFileName = "dev.modeloom.app.desktop";

// `configHome`: $XDG_CONFIG_HOME (may be empty), `home`: $HOME; `executable`: the path the entry starts.
std::unique_ptr<platform::Autostart> make_xdg_autostart(platform::Files& files, const std::string& configHome,
                                                        const std::string& home, const std::string& executable);

// The entry's Exec value for `executable` and `args`, quoted as the desktop entry
// format asks (and escaped again as a string value of that format).
std::string desktop_exec_line(const std::string& executable, const std::vector<std::string>& args);

}  // namespace ml::gtk
