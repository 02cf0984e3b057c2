// What GNOME's compositor says of its monitors (the answer of
// org.gnome.Mutter.DisplayConfig.GetCurrentState), and the configuration that
// changes one monitor's mode while every other monitor keeps its place, scale and
// transform (the parameters of ApplyMonitorsConfig).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/gnome/gio_ptr.hpp"

namespace ml::platform::gnome {

inline constexpr const char* kCurrentStateType = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

struct MonitorMode {
    std::string id;  // "1920x1080@59.940", the compositor's name for the mode
    std::uint32_t width = 0, height = 0;
    double rate = 0;            // as the compositor gives it
    std::uint32_t milli = 0;    // the rate in millihertz, rounded to the nearest
    std::uint32_t hertz = 0;    // the whole-hertz rate, by the same rule as X
    double preferredScale = 1;  // the scale the compositor suggests for the mode
    std::vector<double> scales;
    bool current = false;
    bool preferred = false;
    bool interlaced = false;
};

struct Monitor {
    std::string connector;  // "DP-1", "Meta-0"
    std::string vendor, product, serial;
    std::string displayName;  // "LG Electronics 27\"", else vendor and product
    bool builtin = false;
    std::vector<MonitorMode> modes;

    [[nodiscard]] const MonitorMode* current_mode() const;
    [[nodiscard]] const MonitorMode* mode(const std::string& id) const;
};

struct LogicalMonitor {
    std::int32_t x = 0, y = 0;
    double scale = 1;
    std::uint32_t transform = 0;  // 0 normal, 1 90°, 2 180°, 3 270°, 4–7 the same flipped
    bool primary = false;
    std::vector<std::string> connectors;
};

inline constexpr std::uint32_t kLayoutLogical = 1;   // logical monitor sizes are the mode sizes over the scale
inline constexpr std::uint32_t kLayoutPhysical = 2;  // logical monitor sizes are the mode sizes

struct MonitorsState {
    std::uint32_t serial = 0;
    std::vector<Monitor> monitors;
    std::vector<LogicalMonitor> logical;
    std::uint32_t layoutMode = kLayoutLogical;

    [[nodiscard]] const Monitor* monitor(const std::string& connector) const;
    // The logical monitor showing `connector`; nothing when the monitor is off.
    [[nodiscard]] const LogicalMonitor* logical_of(const std::string& connector) const;
};

// Reads a GetCurrentState answer; a failure names what does not fit.
Result<MonitorsState> parse_current_state(GVariant* answer);

bool sideways(std::uint32_t transform);

// "MONITOR\<maker and product>\<serial>" from what the compositor reads of the
// monitor's EDID: the maker's three letters and the product (its name, or its code
// "0x1234" as four hex digits), the serial (its text, or its number "0x0000abcd" as
// eight hex digits; the connector stands in for none). Characters a registry path
// cannot hold become '_'.
std::string monitor_device_id(const Monitor& monitor);

// The configuration with `connector` shown in `modeId` (which the monitor offers):
// every logical monitor keeps its position, scale, transform and primary flag, the
// other monitors their current modes; the monitors right of or below the changed one
// move by how much it grew or shrank, so none overlap and none drift apart. The
// changed monitor keeps its scale when the new mode offers it, else takes the mode's
// preferred one. A mode the monitor does not list is sent as its name says (its size
// read from "<w>x<h>@…"), for the compositor to refuse. `method`: 1 temporary, 2 persistent.
Result<VariantPtr> apply_parameters(const MonitorsState& state, const std::string& connector, const std::string& modeId,
                                    std::uint32_t method);

}  // namespace ml::platform::gnome
