// What the controls keep while the program runs: the registered shortcuts.
#pragma once

#include <map>
#include <string>

#include "base/guarded.hpp"

namespace ml {

struct ControlsState {
    // Registered shortcut (its map key) → the profile it applies.
    Guarded<std::map<std::string, std::string>> hotkeyMap;
};

}  // namespace ml
