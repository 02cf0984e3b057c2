// A simulated Windows machine: every platform service with Windows semantics,
// loaded from a JSON machine description, its changes kept in a state file.
//
// The program sees only the services (platform()); the controls that tests use
// to drive the machine are in platform/sim/test_controls.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/clock.hpp"
#include "platform/display_settings.hpp"
#include "platform/hotkeys.hpp"
#include "platform/icons.hpp"
#include "platform/platform.hpp"
#include "platform/registry.hpp"
#include "platform/sim/description.hpp"
#include "platform/tray.hpp"

namespace ml::sim {

struct MachineOptions {
    // Folder standing for the roaming application-data folder; empty = $XDG_CONFIG_HOME or ~/.config.
    std::string roamingFolder;
    // Keep changes in a state file beside the configuration (off for most tests).
    bool persistState = true;
    // The clock to use; null = the real clock.
    platform::Clock* clock = nullptr;
};

// Name of the state file, kept in the application's folder beside config.json.
inline constexpr const char* kStateFileName = "sim-machine-state.json";

// One ChangeDisplaySettingsExW call as the machine received and answered it.
struct ChangeCall {
    std::string device;
    platform::DevModeRequest request;
    std::uint32_t flags = 0;
    std::int32_t answer = 0;
};

// One program start: captured (run_captured) or detached (start_detached).
struct ProgramStart {
    std::string program;
    std::vector<std::string> args;
    bool detached = false;
    bool started = false;  // false when the program does not exist
};

struct FileDialogCall {
    std::string title;
    std::string filterName;
    std::string pattern;
};

struct TrayIconState {
    std::string tooltip;
    std::vector<platform::TrayMenuEntry> menu;
};

class Machine;

class SimMachine {
public:
    explicit SimMachine(std::unique_ptr<Machine> machine);
    ~SimMachine();
    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;

    platform::Platform& platform();

protected:
    // The inner machine, taken from `machine` (which is left empty).
    static std::unique_ptr<Machine> take(SimMachine& machine);

    std::unique_ptr<Machine> m_;
};

// The built-in two-monitor demo machine.
std::unique_ptr<SimMachine> demo_machine(const MachineOptions& options = {});

// The demo machine's description, as a file would hold it.
std::string demo_description();

// A machine from a description text; `source` names it in messages.
Result<std::unique_ptr<SimMachine>> machine_from_description(std::string_view json, const std::string& source,
                                                             const MachineOptions& options = {});

// The machine named by MODELOOM_MACHINE (a description file, or "demo"), else the demo machine.
Result<std::unique_ptr<SimMachine>> machine_from_environment(const MachineOptions& options = {});

}  // namespace ml::sim
