// What the games subsystem keeps while the program runs.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "base/guarded.hpp"

namespace ml {

// The game the watcher last switched a profile for.
struct ActiveGame {
    std::string bindingId;
    std::string gameName;
    std::string displayId;
    std::string desktopKey;
    // HDR as it was before the game's profile switched it; put back with the desktop mode.
    std::optional<bool> hdrBefore{};
};

// Cached icon result: the data URL, or nothing for "no icon".
using IconCacheEntry = std::optional<std::string>;

struct GamesState {
    Guarded<std::optional<ActiveGame>> activeGame;
    // The automatic switch the driver refused (binding, profile, display and mode in one
    // text): not tried again while that game runs on; empty when none failed.
    Guarded<std::string> refusedSwitch;
    Guarded<std::map<std::string, IconCacheEntry>> iconCache;
    std::atomic<bool> watcherStarted{false};
};

}  // namespace ml
