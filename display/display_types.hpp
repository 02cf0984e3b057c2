// A display and its offered modes as listed for the pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.hpp"

namespace ml {

struct ModeInfo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;
    std::uint32_t bitsPerPixel = 0;
    bool isCurrent = false;
    bool isCustom = false;
    bool operator==(const ModeInfo&) const = default;
};
ML_FIELDS(ModeInfo, width, height, refresh, bitsPerPixel, isCurrent, isCustom)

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
    bool operator==(const DisplayInfo&) const = default;
};
ML_FIELDS(DisplayInfo, id, name, adapterName, adapterDeviceId, monitorId, width, height, refresh, isPrimary, modes,
          customCount)

}  // namespace ml
