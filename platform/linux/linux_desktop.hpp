// The platform of a real Linux desktop session: its displays from the session's
// display server, its processes from /proc, its files and clock; the services
// this build has no desktop implementation of yet (tray, hotkeys, start at
// sign-in, file dialog, icons) come from the simulated demo machine, as before.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"

namespace ml::platform::linux_desktop {

// The environment the choice reads (a function, so tests can give their own).
using Environment = std::function<std::string(const char*)>;

class RealDesktop {
public:
    virtual ~RealDesktop() = default;
    virtual Platform& platform() = 0;
};

// The real session's displays, or why there is none usable: a Wayland desktop
// (switching there is not available yet), no X display, an X server without RandR 1.2.
Result<std::unique_ptr<RealDesktop>> open_real_desktop(const Environment& environment);

// Processes of a Linux host: the /proc list; the adapter restart ("pnputil.exe
// /restart-device <id>") answered by `restart`; the folder viewer ("explorer.exe
// <folder>") by the desktop's opener; nothing else is started.
std::unique_ptr<Processes> make_linux_processes(std::function<CapturedRun(const std::string&)> restart);

}  // namespace ml::platform::linux_desktop
