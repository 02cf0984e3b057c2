// The real displays of an X session through RandR 1.2+, behind the display
// settings and registry interfaces of the platform seam:
// - outputs are the display devices (their connector names, attached when they
//   drive a CRTC, primary as the server says), each connected output's EDID names
//   its monitor ("MONITOR\<maker and product>\<serial>");
// - modes carry their exact rate (dot clock over the totals) beside the whole-hertz
//   rate (see rates.hpp); a change goes through XRRSetCrtcConfig with the screen
//   size made to fit, and a change with the registry flag is kept in the per-user
//   display state and made again at the next start;
// - the monitor's registry key holds its EDID (read from the server) and the
//   override in the registry's block form, kept in the per-user display state;
//   restarting the adapter offers each override's detailed timings as RandR user
//   modes named "modeloom-<w>x<h>@<rate>" (and takes back the ones no override
//   holds any more); the same happens at start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/display_settings.hpp"
#include "platform/files.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"

namespace ml::platform::x11 {

inline constexpr const char* kX11Description = "Linux — X11 (RandR)";
// The prefix of the user modes the backend adds.
inline constexpr const char* kUserModePrefix = "modeloom-";

struct BackendOptions {
    std::string displayName;  // empty = $DISPLAY
    std::string stateFolder;  // the folder of the per-user display state
    Files* files = nullptr;   // required
};

class X11Backend {
public:
    // Connects, checks for RandR 1.2 or later, offers the overrides' modes and makes
    // the stored modes current again. A failure says, in the current language, why
    // this X display cannot be used.
    static Result<std::unique_ptr<X11Backend>> open(const BackendOptions& options);
    ~X11Backend();
    X11Backend(const X11Backend&) = delete;
    X11Backend& operator=(const X11Backend&) = delete;

    DisplaySettings& display();
    Registry& registry();
    // The adapter restart: every override read again and its modes offered; as
    // a restart answers (exit code 0, or an error with its text on standard error).
    CapturedRun restart_device(const std::string& adapterDeviceId);
    // What the start had to say (a stored mode no longer offered, a damaged state file).
    std::vector<std::string> take_notes();
    [[nodiscard]] std::string state_path() const;

    struct Impl;

private:
    explicit X11Backend(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ml::platform::x11
