// The process watcher: while the executable of an enabled binding runs, its
// profile's display shows the profile's mode; afterwards the desktop mode returns.
#pragma once

#include <chrono>
#include <cstdint>

#include "config/config.hpp"
#include "games/state.hpp"

namespace ml {
struct GamesContext;

inline constexpr const char* kWatcherThreadName = "modeloom-watcher";

// Starts the watcher thread "modeloom-watcher" once (the `watcherStarted` flag
// guards it). It ends at the first tick after `quitting` is set, or when the
// application stops its threads.
void start_watcher(GamesContext& ctx);

// One tick of the watcher; returns how long to sleep before the next one.
std::chrono::milliseconds watcher_tick(GamesContext& ctx);

// The poll interval kept within 1…5 seconds.
std::chrono::milliseconds watcher_interval(std::uint64_t pollIntervalMs);

// Puts the switched display back into its desktop mode (the default profile when
// it targets that display, else the remembered desktop mode).
void restore_after_game(GamesContext& ctx, const ActiveGame& game, const AppConfig& config);
}  // namespace ml
