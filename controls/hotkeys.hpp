// Global hotkeys: registration of the enabled shortcuts and the press handler.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"

namespace ml {
class App;

// Unregisters everything, then registers the enabled bindings; returns the error texts.
std::vector<std::string> register_hotkeys(App& app, const std::vector<HotkeyBinding>& bindings);
}  // namespace ml
