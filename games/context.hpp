// What the games subsystem works with: the processes and icons of the machine, the configuration, its own state, the
// display subsystem it switches through, the blocking pool and the threads it starts.
#pragma once

#include <atomic>

#include "base/executors.hpp"
#include "display/context.hpp"
#include "games/state.hpp"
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
};

}  // namespace ml
