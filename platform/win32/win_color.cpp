/*
 * Finds the active display path whose GDI source name matches a device name, then reads or changes
 * the properties of that path's target. The two WinAdvancedColor methods and the refresh-rate
 * query start with the same lookup, and nothing is cached between calls, so a changed display
 * layout is picked up the next time. Lookup and system call failures become formatted error text,
 * except in the refresh-rate query, which answers with nothing.
 */
#include "platform/win32/win_color.hpp"

#include <vector>

#include "base/text.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::win32 {

namespace {

// The adapter LUID and the id belong together: a target id is unique only within its adapter.
struct Target {
    LUID adapterId{};
    UINT32 id = 0;
    DISPLAYCONFIG_RATIONAL refreshRate{};
};

Result<Target> target_of(const std::string& deviceName) {
    std::vector<DISPLAYCONFIG_PATH_INFO> paths;
    std::vector<DISPLAYCONFIG_MODE_INFO> modes;
    // Starting with the "buffer too small" status lets the loop make its first pass; later passes
    // happen only when the query reports it again.
    LONG status = ERROR_INSUFFICIENT_BUFFER;
    // The configuration may change between the size query and the query itself.
    for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        UINT32 pathCount = 0;
        UINT32 modeCount = 0;
        status = GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &pathCount, &modeCount);
        if (status != ERROR_SUCCESS) break;
        paths.resize(pathCount);
        modes.resize(modeCount);
        status = QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &pathCount, paths.data(), &modeCount, modes.data(), nullptr);
        // The query writes back how many paths it filled, which can be fewer than were allocated;
        // the rest are cut off so the search never sees blank entries.
        paths.resize(pathCount);
    }
    if (status != ERROR_SUCCESS) return fail(sys_error(static_cast<std::uint32_t>(status)).format());
    for (const DISPLAYCONFIG_PATH_INFO& path : paths) {
        DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
        source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
        source.header.size = sizeof(source);
        source.header.adapterId = path.sourceInfo.adapterId;
        source.header.id = path.sourceInfo.id;
        // A path whose source name cannot be read is skipped, so another path can still match.
        if (DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) continue;
        const std::string name = narrow_field(source.viewGdiDeviceName, CCHDEVICENAME);
        // When outputs are cloned, several paths can share one source name; the first one listed
        // is used.
        if (text::ascii_iequals(name, deviceName)) {
            return Target{path.targetInfo.adapterId, path.targetInfo.id, path.targetInfo.refreshRate};
        }
    }
    return fail(sys_error(ERROR_NOT_FOUND).format());
}

}  // namespace

std::optional<std::uint32_t> active_refresh_millihertz(const std::string& deviceName) {
    const auto target = target_of(deviceName);
    if (!target) return std::nullopt;
    const std::uint64_t numerator = target->refreshRate.Numerator;
    const std::uint64_t denominator = target->refreshRate.Denominator;
    if (numerator == 0 || denominator == 0) return std::nullopt;
    // Adding half the denominator rounds to the nearest millihertz: 60000/1001 gives 60000500 /
    // 1001 = 59940. In 64 bits the product of a 32-bit numerator and 1000 cannot overflow.
    const std::uint64_t milli = (numerator * 1000u + denominator / 2u) / denominator;
    if (milli == 0 || milli > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(milli);
}

Result<platform::AdvancedColorInfo> WinAdvancedColor::info(const std::string& deviceName) const {
    const auto target = target_of(deviceName);
    if (!target) return target.failure();
    DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO colour{};
    colour.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO;
    colour.header.size = sizeof(colour);
    colour.header.adapterId = target->adapterId;
    colour.header.id = target->id;
    if (const LONG status = DisplayConfigGetDeviceInfo(&colour.header); status != ERROR_SUCCESS) {
        return fail(sys_error(static_cast<std::uint32_t>(status)).format());
    }
    platform::AdvancedColorInfo out;
    // A display that is capable but has advanced colour forced off counts as unsupported.
    out.supported = colour.advancedColorSupported != 0 && colour.advancedColorForceDisabled == 0;
    out.enabled = colour.advancedColorEnabled != 0;
    return out;
}

Status WinAdvancedColor::set_enabled(const std::string& deviceName, bool enabled) {
    const auto target = target_of(deviceName);
    if (!target) return target.failure();
    DISPLAYCONFIG_SET_ADVANCED_COLOR_STATE state{};
    state.header.type = DISPLAYCONFIG_DEVICE_INFO_SET_ADVANCED_COLOR_STATE;
    state.header.size = sizeof(state);
    state.header.adapterId = target->adapterId;
    state.header.id = target->id;
    state.enableAdvancedColor = enabled ? 1U : 0U;
    if (const LONG status = DisplayConfigSetDeviceInfo(&state.header); status != ERROR_SUCCESS) {
        return fail(sys_error(static_cast<std::uint32_t>(status)).format());
    }
    return ok_status();
}

}  // namespace ml::win32
