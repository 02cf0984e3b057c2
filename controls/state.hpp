// What the controls keep while the program runs: the registered shortcuts and
// where the tray icon stands.
#pragma once

#include <map>
#include <string>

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

struct ControlsState {
    // Registered shortcut (its map key) → the profile it applies.
    Guarded<std::map<std::string, std::string>> hotkeyMap;
    Guarded<TrayIconStatus> trayIcon;
};

}  // namespace ml
