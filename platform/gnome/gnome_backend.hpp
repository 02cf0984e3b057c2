// The real displays of a GNOME session through its compositor's display
// configuration (org.gnome.Mutter.DisplayConfig on the session bus), behind the
// display settings interface of the platform seam:
// - each monitor's connector is a display device, its vendor, product and serial
//   name the monitor ("MONITOR\<maker and product>\<serial>");
// - modes carry the compositor's exact rate beside the whole-hertz rate (the rule of
//   x11/rates.hpp), so 59.94 and 60 Hz stay apart;
// - a change goes through ApplyMonitorsConfig, every other monitor keeping its place,
//   scale and transform: "temporary" (method 1) for a change the program holds for
//   confirmation, "persistent" (method 2, the compositor keeps it in monitors.xml)
//   when the registry flag asks for it;
// - the compositor makes no modes of its own: the registry has no monitor keys and the
//   adapter restart answers that custom resolutions are not offered here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/display_settings.hpp"
#include "platform/gnome/monitors.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"

namespace ml::platform::gnome {

inline constexpr const char* kGnomeDescription = "Linux — Wayland (GNOME)";
inline constexpr const char* kDisplayConfigName = "org.gnome.Mutter.DisplayConfig";
inline constexpr const char* kAdapterDeviceId = "MUTTER\\DISPLAYCONFIG";

struct BackendOptions {
    std::string busAddress;      // the session bus ("unix:path=…"); required
    int callTimeoutMs = 5000;    // each reading call
    int applyTimeoutMs = 15000;  // each change
};

// Why custom resolutions cannot be made here, in the current language.
std::string custom_modes_refusal();

class GnomeBackend {
public:
    // Connects to the bus and reads the monitors. Success with no backend when the
    // bus has no display configuration (not a GNOME session); a failure says why the
    // bus or the compositor cannot be used.
    static Result<std::unique_ptr<GnomeBackend>> open(const BackendOptions& options);
    ~GnomeBackend();
    GnomeBackend(const GnomeBackend&) = delete;
    GnomeBackend& operator=(const GnomeBackend&) = delete;

    DisplaySettings& display();
    Registry& registry();
    // The adapter restart: refused, custom resolutions are not offered here.
    CapturedRun restart_device(const std::string& adapterDeviceId);
    // The compositor's own words for the last change it refused ("" when none).
    [[nodiscard]] std::string last_refusal() const;

    // The compositor's state, read afresh.
    Result<MonitorsState> read_state();
    // One monitor shown in one of the compositor's modes (by its name), the others as
    // they are; the compositor's refusal as the failure.
    Status apply_mode(const std::string& connector, const std::string& modeId, bool persistent);

    struct Impl;

private:
    explicit GnomeBackend(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ml::platform::gnome
