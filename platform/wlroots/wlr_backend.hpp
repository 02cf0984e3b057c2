// The real displays of a wlroots Wayland compositor (sway, Hyprland, river, ...)
// through zwlr_output_manager_v1, behind the display settings and registry
// interfaces of the platform seam:
// - heads are the display devices (their names; attached when enabled), each
//   head's make, model and serial name its monitor ("MONITOR\<maker><product>\<serial>");
// - modes carry the compositor's exact rate in millihertz beside the whole-hertz
//   rate (the X backend's rule, platform/x11/rates.hpp); a change is one output
//   configuration that enables the head with the chosen mode (a custom mode when
//   the head does not list the size and rate) and keeps every other head as it is;
//   a change with the registry flag is kept in the per-user display state and made
//   again at the next start;
// - the monitor's registry key holds an EDID made from what the compositor tells
//   (the protocol carries none) and the override in the registry's block form, kept
//   in the per-user display state; restarting the adapter offers each override's
//   detailed timings as custom modes of the monitor's head (the compositor is asked
//   for them as custom modes when chosen); the same happens at start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/display_settings.hpp"
#include "platform/files.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"

namespace ml::platform::wlroots {

inline constexpr const char* kWlrootsDescription = "Linux — Wayland (wlroots)";
inline constexpr const char* kDisplayStateFileName = "wlroots-display-state.json";

struct BackendOptions {
    std::string displayName;         // empty = $WAYLAND_DISPLAY (or libwayland's default)
    std::string stateFolder;         // the folder of the per-user display state
    Files* files = nullptr;          // required
    int timeoutMilliseconds = 5000;  // for each answer the compositor owes
};

class WlrBackend {
public:
    // Connects, asks for the output manager, reads every head, offers the overrides'
    // modes and makes the stored modes current again. A failure says, in the current
    // language, why this compositor cannot be used (no connection, no protocol).
    static Result<std::unique_ptr<WlrBackend>> open(const BackendOptions& options);
    ~WlrBackend();
    WlrBackend(const WlrBackend&) = delete;
    WlrBackend& operator=(const WlrBackend&) = delete;

    DisplaySettings& display();
    Registry& registry();
    // The adapter restart: every override read again and its modes offered; as
    // a restart answers (exit code 0, or an error with its text on standard error).
    CapturedRun restart_device(const std::string& adapterDeviceId);
    // What the start had to say (heads the compositor describes without a mode, a
    // stored mode it refused, a damaged state file).
    std::vector<std::string> take_notes();
    [[nodiscard]] std::string state_path() const;
    // The message of the last refused change (both languages through tr), "" after a success.
    [[nodiscard]] std::string last_failure() const;

    struct Impl;

private:
    explicit WlrBackend(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ml::platform::wlroots
