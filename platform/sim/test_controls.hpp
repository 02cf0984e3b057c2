// The controls of a simulated machine, for tests only (the program never includes
// this header): inspect what the program asked of the machine, change what it
// will answer, and play the user's or the system's part (pick a tray entry,
// press a hotkey, start a process). Every control is safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/hotkeys.hpp"
#include "platform/icons.hpp"
#include "platform/registry.hpp"
#include "platform/sim/sim_machine.hpp"
#include "platform/tray.hpp"

namespace ml::sim {

// A machine with its controls.
class ControlledMachine final : public SimMachine {
public:
    // Takes over the machine made by one of the factories.
    explicit ControlledMachine(std::unique_ptr<SimMachine> machine);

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
    // The icon as the taskbar shows it (nothing while the taskbar is down).
    [[nodiscard]] std::optional<TrayIconState> tray_icon(const std::string& id) const;
    // Calls the menu handler for an enabled item or check item of the menus the
    // taskbar shows; false when no such entry exists or no handler is installed.
    bool choose_tray_entry(const std::string& entryId);
    bool tray_pointer(platform::TrayPointerEvent event);
    // Later create/set_menu calls fail with this text (nothing = they succeed).
    void set_tray_failure(std::optional<std::string> text);
    void set_tray_application_icon(bool present);
    // The taskbar goes (Explorer ends, or has not started yet at sign-in): its
    // icons vanish and new ones are refused; the service keeps its own.
    void stop_taskbar();
    // The taskbar announces itself: it shows again every icon the service has,
    // then the program's handler runs on the calling thread. False when no
    // handler is installed.
    bool announce_taskbar();
    // Explorer restarts: stop_taskbar(), then announce_taskbar().
    bool restart_taskbar();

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
};

// The machine of a factory with its controls (nothing stays nothing, a failure stays a failure).
std::unique_ptr<ControlledMachine> controlled(std::unique_ptr<SimMachine> machine);
Result<std::unique_ptr<ControlledMachine>> controlled(Result<std::unique_ptr<SimMachine>> made);

}  // namespace ml::sim
