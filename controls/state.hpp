// What the controls keep while the program runs: the registered shortcuts and
// where the tray icon stands.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/guarded.hpp"

namespace ml {

// The tray icon "main" as set-up left it, and the attempts to create it later.
struct TrayIconStatus {
    bool wanted = false;      // set-up asked for the icon (a tray and an application icon exist)
    bool created = false;     // the service has it
    bool attempting = false;  // an attempt to create it runs now
    bool again = false;       // asked for while one ran: that one tries once more
    bool retrying = false;    // the timer's thread runs (until the icon exists or the program ends)
};

// A shortcut the latest registration left unregistered, and the message saying why
// (in the message language of that registration).
struct HotkeyFailure {
    std::string shortcut;
    std::string message;
    bool operator==(const HotkeyFailure&) const = default;
};

struct ControlsState {
    // Registered shortcut (its map key) → the profile it applies.
    Guarded<std::map<std::string, std::string>> hotkeyMap;
    // What the latest registration run could not register, in list order.
    Guarded<std::vector<HotkeyFailure>> hotkeyFailures;
    Guarded<TrayIconStatus> trayIcon;
};

}  // namespace ml
