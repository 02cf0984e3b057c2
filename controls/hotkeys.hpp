// Global hotkeys: registration of the enabled shortcuts, the map from a
// registered shortcut to its profile, and the press handler.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"
#include "platform/hotkeys.hpp"

namespace ml {
class App;

// Unregisters everything, then registers the enabled bindings in list order;
// returns the error texts in the order they arose. Runs are serialized among
// themselves; the map is filled aside and swapped in, so a press never waits
// for a run in progress.
std::vector<std::string> register_hotkeys(App& app, const std::vector<HotkeyBinding>& bindings);

// The hotkey service's callback (main thread): a press applies the profile the
// shortcut is registered for; a release does nothing.
void handle_hotkey(App& app, const platform::HotkeyChord& chord, bool pressed);

// Installs the callback with the hotkey service (when the application is built),
// and removes it again (before it goes away).
void install_hotkey_handler(App& app);
void remove_hotkey_handler(App& app);

}  // namespace ml
