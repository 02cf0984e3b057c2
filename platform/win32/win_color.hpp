// HDR on Win32: the output's target from QueryDisplayConfig (matched to its GDI
// source name), its advanced-colour information from DisplayConfigGetDeviceInfo and
// its change with DisplayConfigSetDeviceInfo.
#pragma once

#include "platform/win32/win_api.hpp"

#include <string>

#include "platform/advanced_color.hpp"

namespace ml::win32 {

class WinAdvancedColor final : public platform::AdvancedColor {
public:
    [[nodiscard]] Result<platform::AdvancedColorInfo> info(const std::string& deviceName) const override;
    [[nodiscard]] Status set_enabled(const std::string& deviceName, bool enabled) override;
};

}  // namespace ml::win32
