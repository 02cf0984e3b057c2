// Display settings: EnumDisplayDevicesW, EnumDisplaySettingsW, ChangeDisplaySettingsExW.
#include "platform/win32/win_display.hpp"

#include "platform/refresh_rate.hpp"
#include "platform/win32/win_color.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::win32 {

namespace pf = platform;

// With an empty device name the index walks the display adapters; with an adapter's name it walks
// that adapter's monitors. Callers count up from 0 until nothing comes back.
std::optional<pf::DisplayDevice> WinDisplaySettings::enum_display_devices(const std::string& device,
                                                                          std::uint32_t index) {
    const std::wstring name = widen(device);
    DISPLAY_DEVICEW dd{};
    // The system reads the structure size first, so it must be set before the call.
    dd.cb = sizeof(dd);
    if (!::EnumDisplayDevicesW(device.empty() ? nullptr : name.c_str(), index, &dd, 0)) return std::nullopt;
    pf::DisplayDevice out;
    out.deviceName = narrow_field(dd.DeviceName, std::size(dd.DeviceName));
    out.deviceString = narrow_field(dd.DeviceString, std::size(dd.DeviceString));
    out.deviceId = narrow_field(dd.DeviceID, std::size(dd.DeviceID));
    out.stateFlags = dd.StateFlags;
    return out;
}

std::optional<pf::DevMode> WinDisplaySettings::enum_display_settings(const std::string& device,
                                                                     std::uint32_t modeIndex) {
    const std::wstring name = widen(device);
    DEVMODEW dm{};
    dm.dmSize = sizeof(dm);
    if (!::EnumDisplaySettingsW(device.empty() ? nullptr : name.c_str(), modeIndex, &dm)) return std::nullopt;
    // The final 0 is the exact millihertz rate and stays 0 unless the active path supplies one
    // below.
    pf::DevMode out{dm.dmPelsWidth, dm.dmPelsHeight, dm.dmDisplayFrequency, dm.dmBitsPerPel, 0};
    // The current mode's exact rate from its active path, where it is one of the
    // whole rate the mode gives (59.94 Hz for 59).
    if (modeIndex == ENUM_CURRENT_SETTINGS && !device.empty()) {
        // The path is queried separately from the mode, so the two can disagree; a rate that does
        // not reduce to the mode's whole hertz is dropped.
        if (const auto milli = active_refresh_millihertz(device);
            milli && pf::whole_hertz(*milli) == dm.dmDisplayFrequency) {
            out.displayFrequencyMilli = *milli;
        }
    }
    return out;
}

// The result is the system's own DISP_CHANGE code: 0 is success, negative values are failures, and
// 1 means a restart is needed.
std::int32_t WinDisplaySettings::change_display_settings_ex(const std::string& device, const pf::DevModeRequest& mode,
                                                            std::uint32_t flags) {
    const std::wstring name = widen(device);
    DEVMODEW dm{};
    dm.dmSize = sizeof(dm);
    // Only members whose bits are set in the fields mask take effect, so the three values below
    // can be filled in unconditionally.
    dm.dmFields = mode.fields;
    dm.dmPelsWidth = mode.pelsWidth;
    dm.dmPelsHeight = mode.pelsHeight;
    dm.dmDisplayFrequency = mode.displayFrequency;
    return ::ChangeDisplaySettingsExW(device.empty() ? nullptr : name.c_str(), &dm, nullptr, flags, nullptr);
}

}  // namespace ml::win32
