// A simulated Windows machine: every platform service with Windows semantics,
// loaded from a JSON machine description, its changes kept in a state file.
//
// Besides the services (platform()), the machine offers controls for tests:
// inspect what the program asked of it, change what it will answer, and play
// the user's or the system's part (pick a tray entry, press a hotkey, start a
// process). Every control is safe to call from any thread.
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
#include "platform/tray.hpp"
#include "platform/sim/description.hpp"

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

    // ---- displays
    [[nodiscard]] std::vector<ChangeCall> change_calls() const;
    void clear_change_calls();
    // The answer is tried before the description's and earlier injected ones.
    void inject_driver_answer(const DriverAnswer& answer);
    void clear_driver_answers();
    // False when no output has that name.
    bool set_current_mode_read_fails(const std::string& device, bool fails);
    // Attaches the output to the desktop or detaches it (its current mode can
    // then not be read and changes fail with kDispChangeFailed).
    bool set_output_attached(const std::string& device, bool attached);
    [[nodiscard]] std::optional<Mode> current_mode(const std::string& device) const;
    // The mode stored with kCdsUpdateRegistry (what a restart comes back to).
    [[nodiscard]] std::optional<Mode> registry_mode(const std::string& device) const;
    // Every mode the driver lists now, in its order (including override timings).
    [[nodiscard]] std::vector<Mode> offered_modes(const std::string& device) const;

    // ---- registry (direct access, no handles and no access checks)
    [[nodiscard]] std::optional<platform::RegValue> registry_value(platform::Hive hive, const std::string& path,
                                                                   const std::string& name) const;
    void set_registry_value(platform::Hive hive, const std::string& path, const std::string& name,
                            const platform::RegValue& value);
    [[nodiscard]] bool registry_key_exists(platform::Hive hive, const std::string& path) const;

    // ---- processes and pnputil
    void start_process(const std::string& name);
    // Ends one process of that name (letter case ignored); false when none runs.
    bool stop_process(const std::string& name);
    void set_snapshot_fails(bool fails);
    // Whether the snapshot also lists the host's own processes.
    void set_host_processes(bool listed);
    [[nodiscard]] std::vector<std::string> process_names() const;
    [[nodiscard]] std::vector<ProgramStart> program_starts() const;
    // Replaces pnputil's own answers (nothing = back to its own behaviour).
    void set_pnputil_answer(std::optional<PnputilAnswer> answer);
    [[nodiscard]] int priority_lowered_count() const;
    [[nodiscard]] std::vector<std::string> thread_names() const;

    // ---- shell
    void set_admin(bool admin);
    void set_runas_answer(std::intptr_t answer);
    [[nodiscard]] std::vector<std::string> runas_calls() const;
    // Nothing = the executable path cannot be determined.
    void set_exe_path(std::optional<std::string> path);
    // Replaces the real exit of exit_process (which is std::exit without a hook).
    void set_exit_hook(std::function<void(int)> hook);
    [[nodiscard]] std::vector<int> exit_calls() const;

    // ---- tray
    [[nodiscard]] std::optional<TrayIconState> tray_icon(const std::string& id) const;
    // Calls the menu handler for an enabled item or check item of the current
    // menus; false when no such entry exists or no handler is installed.
    bool choose_tray_entry(const std::string& entryId);
    bool tray_pointer(platform::TrayPointerEvent event);
    // Later create/set_menu calls fail with this text (nothing = they succeed).
    void set_tray_failure(std::optional<std::string> text);
    void set_tray_application_icon(bool present);

    // ---- hotkeys
    [[nodiscard]] std::vector<platform::HotkeyChord> registered_hotkeys() const;
    // Delivers a press/release of a chord the program registered, on the
    // calling thread; false when it is not registered or no handler exists.
    bool press_hotkey(const platform::HotkeyChord& chord);
    bool release_hotkey(const platform::HotkeyChord& chord);
    // Another program holds (or lets go of) a chord.
    void hold_hotkey(const platform::HotkeyChord& chord, bool held);

    // ---- start at sign-in, file dialog, icons
    // The registered command line, or nothing when not registered.
    [[nodiscard]] std::optional<std::string> autostart_command() const;
    void set_autostart_failure(std::optional<std::string> text);
    void set_file_dialog_answer(std::optional<std::string> path);
    [[nodiscard]] std::vector<FileDialogCall> file_dialog_calls() const;
    void set_icon(const std::string& path, std::optional<platform::IconImage> image);

    // ---- state file
    // Full path of the state file (also when it is not kept).
    [[nodiscard]] std::string state_file_path() const;

private:
    std::unique_ptr<Machine> m_;
};

// The built-in two-monitor demo machine.
std::unique_ptr<SimMachine> demo_machine(const MachineOptions& options = {});

// The demo machine's description, as a file would hold it.
std::string demo_description();

// A machine from a description text; `source` names it in messages.
Result<std::unique_ptr<SimMachine>> machine_from_description(std::string_view json, const std::string& source,
                                                             const MachineOptions& options = {});

// The machine named by MODELOOM_MACHINE (a description file), else the demo machine.
Result<std::unique_ptr<SimMachine>> machine_from_environment(const MachineOptions& options = {});

}  // namespace ml::sim
