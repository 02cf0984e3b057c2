// Global hotkeys: registration of the enabled shortcuts, the map from a
// registered shortcut to its profile, and the press handler.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/hotkeys.hpp"

namespace ml {
struct ControlsContext;

// Unregisters everything, then registers the enabled bindings in list order;
// returns the error texts in the order they arose. Runs are serialized among
// themselves; the map is filled aside and swapped in, so a press never waits
// for a run in progress.
std::vector<std::string> register_hotkeys(ControlsContext& ctx, const std::vector<HotkeyBinding>& bindings);

// The hotkey service's callback (main thread), once set-up has made the state: a
// press applies the profile the shortcut is registered for; a release does nothing.
void handle_hotkey(ControlsContext& ctx, const platform::HotkeyChord& chord, bool pressed);

}  // namespace ml
