// The display configuration on Win32: the output's active path from
// QueryDisplayConfig (matched to its GDI source name), its exact refresh rate, and
// HDR: the target's advanced-colour information from DisplayConfigGetDeviceInfo and
// its change with DisplayConfigSetDeviceInfo.
#pragma once

#include "platform/win32/win_api.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/advanced_color.hpp"

namespace ml::win32 {

// The exact refresh rate (millihertz) of the output's active path: the target's
// vertical sync as QueryDisplayConfig gives it; nothing where the output has no
// active path or the rate is left unspecified.
std::optional<std::uint32_t> active_refresh_millihertz(const std::string& deviceName);

class WinAdvancedColor final : public platform::AdvancedColor {
public:
    [[nodiscard]] Result<platform::AdvancedColorInfo> info(const std::string& deviceName) const override;
    [[nodiscard]] Status set_enabled(const std::string& deviceName, bool enabled) override;
};

}  // namespace ml::win32
