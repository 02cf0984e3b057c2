// Global hotkeys: registration of the enabled shortcuts, the map from a
// registered shortcut to its profile, and the press handler.
#pragma once

#include <string>
#include <vector>

#include "base/json.hpp"
#include "config/config.hpp"
#include "controls/state.hpp"
#include "platform/hotkeys.hpp"

namespace ml {
struct ControlsContext;

// The event that tells the pages the shortcuts left unregistered changed; its
// payload is hotkey_failures_json of the new list.
inline constexpr const char* kHotkeyFailuresEvent = "hotkey-failures";

// Unregisters everything, then registers the enabled bindings in list order;
// returns the error texts (in the message language) in the order they arose and
// keeps them in the state's hotkeyFailures, emitting kHotkeyFailuresEvent when that
// list changed. Runs are serialized among themselves; the map is filled aside and
// swapped in, so a press never waits for a run in progress.
std::vector<std::string> register_hotkeys(ControlsContext& ctx, const std::vector<HotkeyBinding>& bindings);

// [{shortcut, message}] in list order.
Json hotkey_failures_json(const std::vector<HotkeyFailure>& failures);

// The messages of `after` whose shortcut `before` did not list: what a registration
// run has to tell once (a shortcut that keeps failing is told only when it first does).
std::vector<std::string> new_hotkey_failures(const std::vector<HotkeyFailure>& before,
                                             const std::vector<HotkeyFailure>& after);

// The hotkey service's callback (main thread), once set-up has made the state: a
// press applies the profile the shortcut is registered for; a release does nothing.
void handle_hotkey(ControlsContext& ctx, const platform::HotkeyChord& chord, bool pressed);

}  // namespace ml
