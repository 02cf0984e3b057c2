// Hand-made answers of GNOME's display configuration for the backend's tests.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gnome/monitors.hpp"

namespace ml::testing::gnome {

using platform::gnome::kLayoutLogical;

// Two monitors: DP-1 (2560x1440 at 144 Hz, three 1920x1080 rates and an interlaced
// mode) and HDMI-1 turned a quarter, right of it.
inline std::string two_monitors(std::uint32_t layoutMode, double scale) {
    const std::string s = std::to_string(scale);
    const std::string dp = "('DP-1', 'GSM', '0x5b7f', '0x0001e240')";
    const std::string hdmi = "('HDMI-1', 'DEL', 'DELL U2415', 'ABC\\\\123')";
    const std::string hdmiX = layoutMode == kLayoutLogical ? std::to_string(static_cast<int>(2560 / scale)) : "2560";
    return "(7, [(" + dp +
           ", ["
           "('2560x1440@143.998', 2560, 1440, 143.998, 1.0, [1.0, 2.0], {'is-current': <true>, 'is-preferred': "
           "<true>}),"
           "('1920x1080@60.000', 1920, 1080, 60.0, 1.0, [1.0, 2.0], {}),"
           "('1920x1080@59.940', 1920, 1080, 59.94, 1.0, [1.0, 2.0], {}),"
           "('1920x1080@59.950', 1920, 1080, 59.9497, 1.0, [1.0], {}),"
           "('1920x1080i@60.000', 1920, 1080, 60.0, 1.0, [1.0], {'is-interlaced': <true>})"
           "], {'is-builtin': <false>, 'display-name': <'LG Electronics 27\"'>}),"
           "(" +
           hdmi +
           ", ["
           "('1920x1200@59.950', 1920, 1200, 59.95, 1.0, [1.0], {'is-current': <true>, 'is-preferred': <true>}),"
           "('1920x1080@60.000', 1920, 1080, 60.0, 1.0, [1.0], {})"
           "], {})],"
           "[(0, 0, " +
           s + ", 0, true, [" + dp + "], {}), (" + hdmiX + ", 0, 1.0, 1, false, [" + hdmi +
           "], {})],"
           "{'layout-mode': <uint32 " +
           std::to_string(layoutMode) + ">})";
}

}  // namespace ml::testing::gnome
