// What the display subsystem keeps while the program runs: the listed displays
// and the one unconfirmed change.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "config/config.hpp"
#include "display/display_types.hpp"

namespace ml {

// The one unconfirmed display change.
struct PendingChange {
    std::string displayId;
    DesktopMode previous;
    std::string label;
    std::uint64_t pendingId = 0;
    std::uint32_t seconds = 10;
    bool updateRegistry = true;
};

struct DisplayState {
    explicit DisplayState(std::vector<DisplayInfo> displays = {}) : displayCache(std::move(displays)) {}

    Guarded<std::vector<DisplayInfo>> displayCache;
    Guarded<std::optional<PendingChange>> pending;
    std::atomic<std::uint64_t> pendingCounter{1};
};

}  // namespace ml
