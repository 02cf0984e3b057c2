// The platform of a real Linux desktop session: its displays from the session's
// display server, its processes from /proc, its files and clock; the services
// this build has no desktop implementation of yet (tray, hotkeys, start at
// sign-in, file dialog, icons) come from the simulated demo machine, as before.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/graphics_devices.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "platform/shell.hpp"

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

// Processes of a Linux host: the /proc list; no other program is started.
std::unique_ptr<Processes> make_linux_processes();
// The adapter restart of a display backend (`restart` answers it).
std::unique_ptr<GraphicsDevices> make_linux_devices(std::function<CapturedRun(const std::string&)> restart);
// `base`'s shell, with folders opened by the desktop's opener.
std::unique_ptr<Shell> make_linux_shell(Shell& base);

}  // namespace ml::platform::linux_desktop
