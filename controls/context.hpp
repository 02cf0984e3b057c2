// What the tray and the hotkeys work with: their services, their state and the
// display subsystem they switch through, and the program's exit.
#pragma once

#include <functional>

#include "controls/state.hpp"
#include "display/context.hpp"
#include "platform/hotkeys.hpp"
#include "platform/tray.hpp"

namespace ml {

struct ControlsContext {
    platform::Tray* tray;
    platform::Hotkeys* hotkeys;
    ControlsState& state;
    DisplayContext& displays;
    // Ends the program (the tray's Exit).
    std::function<void()> quit;
};

}  // namespace ml
