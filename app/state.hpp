// The one shared state object of the running program: one part per subsystem,
// each field under its own lock.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "config/store.hpp"
#include "controls/state.hpp"
#include "display/state.hpp"
#include "games/state.hpp"

namespace ml {

class AppState : public ConfigStore, public DisplayState, public ControlsState, public GamesState {
public:
    AppState(platform::Platform& platform, std::string path, AppConfig loaded, std::vector<DisplayInfo> displays)
        : ConfigStore(platform, std::move(path), std::move(loaded)), DisplayState(std::move(displays)) {}

    std::atomic<bool> quitting{false};
};

}  // namespace ml
