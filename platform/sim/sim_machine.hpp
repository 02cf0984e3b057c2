// A simulated Windows machine: every platform service with Windows semantics,
// loaded from a JSON machine description, its changes kept in a state file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/result.hpp"
#include "platform/platform.hpp"

namespace ml::sim {

struct MachineOptions {
    // Folder standing for the roaming application-data folder; empty = $XDG_CONFIG_HOME or ~/.config.
    std::string roamingFolder;
    // Keep changes in a state file beside the configuration (off for most tests).
    bool persistState = true;
    // The clock to use; null = the real clock.
    platform::Clock* clock = nullptr;
};

class SimMachine {
public:
    virtual ~SimMachine() = default;
    virtual platform::Platform& platform() = 0;
};

// The built-in two-monitor demo machine.
std::unique_ptr<SimMachine> demo_machine(const MachineOptions& options = {});

// A machine from a description text; `source` names it in messages.
Result<std::unique_ptr<SimMachine>> machine_from_description(std::string_view json, const std::string& source,
                                                             const MachineOptions& options = {});

// The machine named by MODELOOM_MACHINE (a description file), else the demo machine.
Result<std::unique_ptr<SimMachine>> machine_from_environment(const MachineOptions& options = {});

}  // namespace ml::sim
