// What the games subsystem works with: the processes and icons of the machine, the configuration, its own state, the
// display subsystem it switches through, the blocking pool, the threads it starts and the Steam scanner.
#pragma once

#include <atomic>

#include "base/executors.hpp"
#include "display/context.hpp"
#include "games/state.hpp"
#include "games/steam_scanner.hpp"
#include "platform/icons.hpp"
#include "platform/processes.hpp"

namespace ml {

struct GamesContext {
    platform::Processes& processes;
    platform::Icons* icons;
    Executors& executors;
    GamesState& state;
    DisplayContext& displays;
    // Set when the program is ending: the watcher stops at its next tick.
    const std::atomic<bool>& quitting;
    // The Steam scans, one at a time on their own thread (tests may change its limits).
    SteamScanner& steam;
};

}  // namespace ml
