// Display settings: adapters, monitors and their modes, in the vocabulary of the Windows display settings calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ml::platform {
inline constexpr std::uint32_t kDisplayDeviceAttachedToDesktop = 0x00000001;
inline constexpr std::uint32_t kDisplayDevicePrimaryDevice = 0x00000004;
inline constexpr std::uint32_t kDisplayDeviceMirroringDriver = 0x00000008;

inline constexpr std::uint32_t kCdsUpdateRegistry = 0x00000001;

inline constexpr std::uint32_t kDmBitsPerPel = 0x00040000;
inline constexpr std::uint32_t kDmPelsWidth = 0x00080000;
inline constexpr std::uint32_t kDmPelsHeight = 0x00100000;
inline constexpr std::uint32_t kDmDisplayFrequency = 0x00400000;

inline constexpr std::int32_t kDispChangeSuccessful = 0;
inline constexpr std::int32_t kDispChangeRestart = 1;
inline constexpr std::int32_t kDispChangeFailed = -1;
inline constexpr std::int32_t kDispChangeBadMode = -2;
inline constexpr std::int32_t kDispChangeNotUpdated = -3;
inline constexpr std::int32_t kDispChangeBadFlags = -4;
inline constexpr std::int32_t kDispChangeBadParam = -5;
inline constexpr std::int32_t kDispChangeBadDualView = -6;

// kEnumCurrentSettings as a mode index.
inline constexpr std::uint32_t kEnumCurrentSettings = 0xFFFFFFFFu;

// DISPLAY_DEVICEW, strings up to their first NUL.
struct DisplayDevice {
    std::string deviceName;    // at most 32 UTF-16 units
    std::string deviceString;  // at most 128
    std::string deviceId;      // at most 128
    std::uint32_t stateFlags = 0;
};

// The DEVMODEW fields the program reads.
struct DevMode {
    std::uint32_t pelsWidth = 0;
    std::uint32_t pelsHeight = 0;
    std::uint32_t displayFrequency = 0;
    std::uint32_t bitsPerPel = 0;
    // The exact refresh rate in millihertz where the system knows it (59940 for a
    // 59.94 Hz timing that `displayFrequency` gives as 59); 0 = unknown.
    std::uint32_t displayFrequencyMilli = 0;
};

// The DEVMODEW fields the program sets for a change; dmFields says which count.
struct DevModeRequest {
    std::uint32_t fields = 0;
    std::uint32_t pelsWidth = 0;
    std::uint32_t pelsHeight = 0;
    std::uint32_t displayFrequency = 0;
    // With kDmDisplayFrequency: the exact rate in millihertz to pick among the modes
    // that `displayFrequency` stands for; 0 = any of them.
    std::uint32_t displayFrequencyMilli = 0;
};

class DisplaySettings {
public:
    virtual ~DisplaySettings() = default;
    // EnumDisplayDevicesW(device, index, ..., 0): device empty = adapter outputs,
    // otherwise the monitors of that output. Nothing when the call fails.
    virtual std::optional<DisplayDevice> enum_display_devices(const std::string& device, std::uint32_t index) = 0;
    // EnumDisplaySettingsW(device, modeIndex or kEnumCurrentSettings).
    virtual std::optional<DevMode> enum_display_settings(const std::string& device, std::uint32_t modeIndex) = 0;
    // ChangeDisplaySettingsExW(device, mode, NULL, flags, NULL) → DISP_CHANGE_*.
    virtual std::int32_t change_display_settings_ex(const std::string& device, const DevModeRequest& mode,
                                                    std::uint32_t flags) = 0;
};

}  // namespace ml::platform
