// The operating-system services of one machine, one narrow interface per family,
// each in its own header beside this one.
//
// Each interface mirrors the few system calls the program needs, in their own
// (Windows) vocabulary: device records and DEVMODE fields, DISP_CHANGE codes,
// registry value types and error codes. Strings cross this seam as UTF-8; every
// implementation converts. Implementations translate; they never decide.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ml::platform {

class DisplaySettings;
class Registry;
class Processes;
class Shell;
class Files;
class Icons;
class Tray;
class Hotkeys;
class Autostart;
class FileDialog;
class Clock;
class LocalChannel;
class AdvancedColor;
class GraphicsDevices;

// The services of one machine, chosen once at start-up and handed down.
struct Platform {
    DisplaySettings* display = nullptr;
    Registry* registry = nullptr;
    Processes* processes = nullptr;
    // Restarting an adapter so that its monitors are read again.
    GraphicsDevices* devices = nullptr;
    Shell* shell = nullptr;
    Files* files = nullptr;
    Icons* icons = nullptr;
    Tray* tray = nullptr;
    Hotkeys* hotkeys = nullptr;
    Autostart* autostart = nullptr;
    FileDialog* fileDialog = nullptr;
    Clock* clock = nullptr;
    // The per-user channel between processes and the configuration owner's lock.
    LocalChannel* channel = nullptr;
    // HDR switching; null where the system offers none (every display reads "not supported").
    AdvancedColor* color = nullptr;
    // Steam roots to try, most preferred first (native paths of this platform).
    std::function<std::vector<std::string>()> steamRootCandidates;
    // Why custom resolutions cannot be made here, in the current language; empty where they can.
    std::function<std::string()> customModesRefusal;
    // Shown wherever a user looks: "Windows", "Linux (simulated Windows machine)", ...
    std::string description;
    bool simulated = false;
    // Why the program runs on the simulated machine when it looked for real displays and
    // found none it could use ("there is no graphical session ..."); empty when none was
    // looked for (a simulated machine asked for) or the displays are real.
    std::string simulatedReason;
    // What the choice of this platform had to say (why no real display backend was
    // found, a stored mode that could not be set again), shown after the start-up line.
    std::vector<std::string> notes;
};

}  // namespace ml::platform
