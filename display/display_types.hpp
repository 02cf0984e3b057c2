// A display and its offered modes as listed for the pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.hpp"
#include "base/record_json.hpp"

namespace ml {

struct ModeInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;
    std::uint32_t bitsPerPixel = 0;
    bool isCurrent = false;
    bool isCustom = false;
    // The exact rate in millihertz where the system knows it (59940 for a mode whose
    // `refresh` is 59); no key where it does not.
    OptionalKey<std::uint32_t> refreshMilli{};
    bool operator==(const ModeInfo&) const = default;
};
ML_FIELDS(ModeInfo, width, height, refresh, bitsPerPixel, isCurrent, isCustom, refreshMilli)

// HDR of a display as listed: whether it can be switched and whether it is on.
struct HdrInfo {
    bool supported = false;
    bool enabled = false;
    bool operator==(const HdrInfo&) const = default;
};
ML_FIELDS(HdrInfo, supported, enabled)

// A display's HDR state before a change switched it: the way back.
struct HdrWayBack {
    std::string displayId;
    bool enabled = false;
    bool operator==(const HdrWayBack&) const = default;
};
ML_FIELDS(HdrWayBack, displayId, enabled)

struct DisplayInfo {
    std::string id;
    std::string name;
    std::string adapterName;
    std::string adapterDeviceId;
    std::optional<std::string> monitorId;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;
    bool isPrimary = false;
    std::vector<ModeInfo> modes;
    std::uint32_t customCount = 0;
    HdrInfo hdr{};
    OptionalKey<std::uint32_t> refreshMilli{};  // the current mode's exact rate, where known
    bool operator==(const DisplayInfo&) const = default;
};
ML_FIELDS(DisplayInfo, id, name, adapterName, adapterDeviceId, monitorId, width, height, refresh, isPrimary, modes,
          customCount, hdr, refreshMilli)

}  // namespace ml
