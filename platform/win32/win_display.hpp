// Display settings on Win32: EnumDisplayDevicesW, EnumDisplaySettingsExW and
// ChangeDisplaySettingsExW.
#pragma once

#include "platform/win32/win_api.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/display_settings.hpp"

namespace ml::win32 {

// Holds no state: each call goes straight to the system, and names are converted between UTF-16
// and narrow strings on the way.
class WinDisplaySettings final : public platform::DisplaySettings {
public:
    std::optional<platform::DisplayDevice> enum_display_devices(const std::string& device,
                                                                std::uint32_t index) override;
    std::optional<platform::DevMode> enum_display_settings(const std::string& device, std::uint32_t modeIndex) override;
    // Failure is reported through the returned code alone, so callers must compare it with
    // DISP_CHANGE_SUCCESSFUL.
    std::int32_t change_display_settings_ex(const std::string& device, const platform::DevModeRequest& mode,
                                            std::uint32_t flags) override;
};

}  // namespace ml::win32
