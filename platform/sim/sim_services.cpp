// Processes (with the pnputil stand-in), shell, icons, tray, hotkeys, start at
// sign-in and the file dialog of the simulated machine.
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/text.hpp"
#include "platform/posix/open_address.hpp"
#include "platform/posix/proc_processes.hpp"
#include "platform/sim/machine.hpp"

namespace ml::sim {

namespace pf = platform;

namespace {

// Plays the Windows services around the program by recording what it asks for and answering from
// the fields of the shared Machine. Methods that touch the machine lock its mutex; where code
// outside the machine has to run, such as the host's process list, the address opener or an exit
// hook, the lock is released first. Handlers given to the tray and hotkey services are stored in
// the machine. Captured runs and adapter restarts meet in Machine::run_pnputil, which takes no
// lock and expects it to be held.
constexpr const char* kSystemDirectory = "C:\\Windows\\System32";
constexpr const char* kWindowsDirectory = "C:\\Windows";
// Relative to the current user's hive and without a leading backslash, which the path splitting
// would reject.
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValue = "Modeloom";
// ERROR_NO_SUCH_DEVINST as pnputil reports it.
constexpr std::int32_t kNoSuchDevice = -536870389;

// Accepts the full path or the bare file name, ignoring case. The same file name in another folder
// does not match, nor does a name without its extension.
bool is_program(const std::string& program, const std::string& folder, const std::string& file) {
    return text::ascii_iequals(program, folder + "\\" + file) || text::ascii_iequals(program, file);
}

class SimProcesses final : public pf::Processes {
public:
    explicit SimProcesses(Machine& m) : m_(m) {}

    // Gives the described processes and, if hostProcesses is set, those of the host after them.
    // Names found in both are not merged. nullopt is kept for the simulated failure.
    std::optional<std::vector<std::string>> snapshot_process_names() override {
        std::vector<std::string> names;
        {
            const std::lock_guard lock(m_.mu);
            if (m_.snapshotFails) return std::nullopt;
            if (!m_.hostProcesses) return m_.processes;
            names = m_.processes;
        }
        // The machine's mutex is free again by now, so listing the host's processes does not hold
        // up other services. The lister keeps names between snapshots and therefore needs a lock
        // of its own.
        const std::lock_guard lock(hostMutex_);
        // If the host list cannot be had, the described processes are still returned.
        if (auto host = host_.list()) names.insert(names.end(), host->begin(), host->end());
        return names;
    }

    std::optional<pf::CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                                pf::SysError& error) override {
        const std::lock_guard lock(m_.mu);
        const bool pnputil = is_program(program, kSystemDirectory, "pnputil.exe");
        // Recorded before the outcome is decided, so a refused start shows up too, with started
        // set to false.
        m_.programStarts.push_back(ProgramStart{program, args, false, pnputil});
        if (!pnputil) {
            error = sys_error(pf::kErrorFileNotFound);
            return std::nullopt;
        }
        // A run that fails is still a run: its failure lies in the exit code, and error is left
        // alone.
        return m_.run_pnputil(args);
    }

    // Here nullopt means success, the reverse of run_captured(). Nothing is executed: a detached
    // pnputil is recorded but does not reach run_pnputil(), so the monitors stay as they are.
    std::optional<pf::SysError> start_detached(const std::string& program,
                                               const std::vector<std::string>& args) override {
        const std::lock_guard lock(m_.mu);
        // The program's own path has to match exactly, including case, unlike the two system
        // programs.
        const bool known = is_program(program, kWindowsDirectory, "explorer.exe") ||
                           is_program(program, kSystemDirectory, "pnputil.exe") ||
                           (m_.exePath && program == *m_.exePath);
        m_.programStarts.push_back(ProgramStart{program, args, true, known});
        if (!known) return sys_error(pf::kErrorFileNotFound);
        return std::nullopt;
    }

    // Only counts the call; the priority of the real thread is not changed.
    void lower_current_thread_priority() override {
        const std::lock_guard lock(m_.mu);
        ++m_.priorityLowered;
    }

    void set_current_thread_name(const std::string& name) override {
        const std::lock_guard lock(m_.mu);
        m_.threadNames.push_back(name);
    }

private:
    Machine& m_;
    std::mutex hostMutex_;
    pf::posix::ProcessLister host_;  // the host's processes, names kept between snapshots
};

// An adapter restarts as Windows restarts it: pnputil from the system folder.
class SimDevices final : public pf::GraphicsDevices {
public:
    explicit SimDevices(Machine& m) : m_(m) {}

    std::optional<pf::CapturedRun> restart_adapter(const std::string& adapterDeviceId, pf::SysError&) override {
        const std::lock_guard lock(m_.mu);
        const std::vector<std::string> args{"/restart-device", adapterDeviceId};
        m_.programStarts.push_back(ProgramStart{std::string(kSystemDirectory) + "\\pnputil.exe", args, false, true});
        return m_.run_pnputil(args);
    }

    [[nodiscard]] std::string restart_tool() const override { return "pnputil"; }

private:
    Machine& m_;
};

class SimShell final : public pf::Shell {
public:
    explicit SimShell(Machine& m) : m_(m) {}

    bool is_user_an_admin() override {
        const std::lock_guard lock(m_.mu);
        return m_.admin;
    }

    std::optional<std::string> current_exe_path(pf::SysError& error) override {
        const std::lock_guard lock(m_.mu);
        // The error is written only when there is no path; on success the caller's value stays.
        if (!m_.exePath) error = sys_error(pf::kErrorFileNotFound);
        return m_.exePath;
    }

    // Starts nothing: the caller gets the answer set in the machine, whatever the path.
    std::intptr_t shell_execute_runas(const std::string& exe) override {
        const std::lock_guard lock(m_.mu);
        m_.runasCalls.push_back(exe);
        return m_.runasAnswer;
    }

    std::optional<std::string> roaming_app_data(pf::SysError& error) override {
        const std::lock_guard lock(m_.mu);
        auto folder = m_.roaming_folder();
        if (!folder) error = sys_error(pf::kErrorPathNotFound);
        return folder;
    }

    std::string system_directory() override { return kSystemDirectory; }
    std::string windows_directory() override { return kWindowsDirectory; }

    // Recorded, then opened on this desktop as the program would on its own.
    bool open_address(const std::string& url) override {
        {
            // The lock covers only the recording, so the machine is not blocked while the host
            // opens the address.
            const std::lock_guard lock(m_.mu);
            m_.addressesOpened.push_back(url);
        }
        return pf::posix::open_address(url);
    }

    // The folder viewer a Windows machine starts (recorded as its program start).
    std::optional<pf::SysError> open_folder(const std::string& folder) override {
        // The folder is not checked for existence, and the call reports success.
        const std::lock_guard lock(m_.mu);
        m_.programStarts.push_back(
            ProgramStart{std::string(kWindowsDirectory) + "\\explorer.exe", {folder}, true, true});
        return std::nullopt;
    }

    void exit_process(int status) override {
        std::function<void(int)> hook;
        {
            const std::lock_guard lock(m_.mu);
            m_.exitCalls.push_back(status);
            // The hook is copied so that it can run after the lock is released. Neither a hook nor
            // an exit handler that needs the machine then runs with the mutex held here.
            hook = m_.exitHook;
        }
        // With a hook this method returns to its caller, so code after exit_process() does run.
        // Without one, std::exit ends the process without destroying the local objects of the
        // calling functions.
        if (hook) {
            hook(status);
        } else {
            std::exit(status);
        }
    }

private:
    Machine& m_;
};

class SimIcons final : public pf::Icons {
public:
    explicit SimIcons(Machine& m) : m_(m) {}

    std::optional<pf::IconImage> extract_first_icon(const std::string& exePath) override {
        const std::lock_guard lock(m_.mu);
        // Folded once here, then compared with each stored path, so the case of the path does not
        // matter. The first match wins.
        const std::string key = text::to_lower(exePath);
        for (const auto& [path, image] : m_.icons) {
            if (text::to_lower(path) == key) return image;
        }
        return std::nullopt;
    }

private:
    Machine& m_;
};

class SimTray final : public pf::Tray {
public:
    explicit SimTray(Machine& m) : m_(m) {}

    bool has_application_icon() override {
        const std::lock_guard lock(m_.mu);
        return m_.trayApplicationIcon;
    }

    std::optional<std::string> create(const std::string& id, const std::string& tooltip,
                                      const std::vector<pf::TrayMenuEntry>& menu) override {
        const std::lock_guard lock(m_.mu);
        // A failure set in the machine comes before the other checks. Next comes a duplicate id,
        // then the missing taskbar, so an id in use is reported even while the taskbar is down.
        if (m_.trayFailure) return m_.trayFailure;
        if (find(id)) return "A tray icon with the id \"" + id + "\" already exists";
        if (!m_.taskbarUp) return "the system refused the tray icon (Shell_NotifyIconW)";
        m_.trayIcons.emplace_back(id, TrayIconState{tooltip, menu});
        return std::nullopt;
    }

    std::optional<std::string> set_menu(const std::string& id, const std::vector<pf::TrayMenuEntry>& menu) override {
        const std::lock_guard lock(m_.mu);
        if (m_.trayFailure) return m_.trayFailure;
        TrayIconState* icon = find(id);
        if (!icon) return "No tray icon with the id \"" + id + "\"";
        // Only the menu is replaced; the tooltip stays.
        icon->menu = menu;
        return std::nullopt;
    }

    // There is one handler of each kind, so registering again replaces the earlier one.
    void on_menu(std::function<void(const std::string&)> handler) override {
        const std::lock_guard lock(m_.mu);
        m_.trayMenuHandler = std::move(handler);
    }

    void on_pointer(std::function<void(pf::TrayPointerEvent)> handler) override {
        const std::lock_guard lock(m_.mu);
        m_.trayPointerHandler = std::move(handler);
    }

    void on_taskbar_created(std::function<void()> handler) override {
        const std::lock_guard lock(m_.mu);
        m_.trayTaskbarHandler = std::move(handler);
    }

private:
    // Ids are compared with case. The pointer leads into trayIcons, so use it only while the
    // caller holds the lock and before icons are added.
    TrayIconState* find(const std::string& id) {
        for (auto& [iconId, state] : m_.trayIcons) {
            if (iconId == id) return &state;
        }
        return nullptr;
    }

    Machine& m_;
};

class SimHotkeys final : public pf::Hotkeys {
public:
    explicit SimHotkeys(Machine& m) : m_(m) {}

    std::optional<std::string> register_hotkey(const pf::HotkeyChord& chord) override {
        const std::lock_guard lock(m_.mu);
        // A chord without a key is refused before the comparison, so it never enters the list.
        if (chord.key.empty()) return sys_error(ERROR_INVALID_PARAMETER_CODE).format();
        auto taken = [&](const std::vector<pf::HotkeyChord>& list) {
            return std::any_of(list.begin(), list.end(),
                               [&](const pf::HotkeyChord& c) { return same_chord(c, chord); });
        };
        // Two lists can block a chord: the held ones and those this service registered.
        // Registering the same chord twice without unregister_all() in between therefore fails as
        // well.
        if (taken(m_.hotkeysHeld) || taken(m_.hotkeysRegistered)) {
            return sys_error(pf::kErrorHotkeyAlreadyRegistered).format();
        }
        m_.hotkeysRegistered.push_back(chord);
        return std::nullopt;
    }

    std::optional<std::string> unregister_all() override {
        const std::lock_guard lock(m_.mu);
        // Held chords are not cleared and stay refused.
        m_.hotkeysRegistered.clear();
        return std::nullopt;
    }

    void on_hotkey(std::function<void(const pf::HotkeyChord&, bool)> handler) override {
        const std::lock_guard lock(m_.mu);
        m_.hotkeyHandler = std::move(handler);
    }

private:
    Machine& m_;
};

// Start at sign-in as Windows keeps it: a value under the user's Run key.
class SimAutostart final : public pf::Autostart {
public:
    explicit SimAutostart(Machine& m) : m_(m) {}

    std::optional<std::string> set_enabled(bool enabled, const std::vector<std::string>& args) override {
        const std::lock_guard lock(m_.mu);
        if (m_.autostartFailure) return m_.autostartFailure;
        // Creates the missing parts of the path. The result is not tested for null because
        // create_key() fails only on a malformed path, and kRunKey is well formed.
        auto key = m_.create_key(pf::Hive::CurrentUser, kRunKey);
        if (!enabled) {
            if (key->erase_value(kRunValue)) m_.changed();
            return std::nullopt;
        }
        auto quote = [](const std::string& s) {
            // An empty argument needs quotes too, or it would vanish from the command line. The
            // arguments --tray and "a b" are added as --tray "a b".
            return s.find_first_of(" \t") == std::string::npos && !s.empty() ? s : "\"" + s + "\"";
        };
        std::string command = "\"" + m_.exePath.value_or("modeloom") + "\"";
        for (const std::string& a : args) command += " " + quote(a);
        pf::RegValue value{pf::kRegSz, {}};
        // Stores UTF-16 with the low byte first, so "A" becomes 41 00. The two zero bytes after
        // the loop are the terminator, the form Machine::registry_text() reads back.
        for (const char16_t u : text::utf8_to_utf16(command)) {
            value.data.push_back(static_cast<std::uint8_t>(u & 0xFF));
            value.data.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        value.data.push_back(0);
        value.data.push_back(0);
        key->put_value(kRunValue, std::move(value));
        m_.changed();
        return std::nullopt;
    }

    bool is_enabled() override {
        const std::lock_guard lock(m_.mu);
        // Uses find_key() so that asking does not create the key. Only the presence of the value
        // counts, not the command it holds.
        const auto key = m_.find_key(pf::Hive::CurrentUser, kRunKey);
        return key && key->value(kRunValue) != nullptr;
    }

private:
    Machine& m_;
};

class SimFileDialog final : public pf::FileDialog {
public:
    explicit SimFileDialog(Machine& m) : m_(m) {}

    // Shows no dialog: the request is recorded and the machine's prepared answer is returned.
    std::optional<std::string> open_file(const std::string& title, const std::string& filterName,
                                         const std::string& pattern) override {
        const std::lock_guard lock(m_.mu);
        m_.fileDialogCalls.push_back(FileDialogCall{title, filterName, pattern});
        return m_.fileDialogAnswer;
    }

private:
    Machine& m_;
};

}  // namespace

pf::CapturedRun Machine::run_pnputil(const std::vector<std::string>& args) {
    const std::string banner = "Microsoft PnP Utility\r\n\r\n";
    // A restart needs exactly two arguments, the switch in any case and the device id; this also
    // guards the use of args[1] below.
    const bool restart = args.size() == 2 && text::ascii_iequals(args[0], "/restart-device");
    // A prepared answer overrides the argument and admin checks. If it reports success for a
    // restart, the monitors are still reread, so the machine's state agrees with the answer.
    if (pnputilAnswer) {
        if (pnputilAnswer->exitCode == 0 && restart) reread_monitors(&args[1]);
        return pf::CapturedRun{pnputilAnswer->exitCode, pnputilAnswer->standardOutput, pnputilAnswer->standardError};
    }
    if (!restart) {
        return pf::CapturedRun{ERROR_INVALID_PARAMETER_CODE, banner + "Invalid command line arguments.\r\n", ""};
    }
    const std::string head = banner + "Restarting device:       " + args[1] + "\r\n";
    // Checked before reread_monitors(), so a refused restart leaves the monitors as they were.
    if (!admin) {
        return pf::CapturedRun{pf::kErrorAccessDenied, head + "Failed to restart device: Access is denied.\r\n", ""};
    }
    if (!reread_monitors(&args[1])) {
        return pf::CapturedRun{kNoSuchDevice, head + "Failed to restart device: No such device instance.\r\n", ""};
    }
    return pf::CapturedRun{0, head + "Device restarted successfully.\r\n", ""};
}

// The caller owns the service, which holds only a reference to the machine, so the machine must
// outlive it. The same goes for the factories below.
std::unique_ptr<pf::Processes> make_processes_service(Machine& m) { return std::make_unique<SimProcesses>(m); }
std::unique_ptr<pf::Shell> make_shell_service(Machine& m) { return std::make_unique<SimShell>(m); }
std::unique_ptr<pf::GraphicsDevices> make_devices_service(Machine& m) { return std::make_unique<SimDevices>(m); }
std::unique_ptr<pf::Icons> make_icons_service(Machine& m) { return std::make_unique<SimIcons>(m); }
std::unique_ptr<pf::Tray> make_tray_service(Machine& m) { return std::make_unique<SimTray>(m); }
std::unique_ptr<pf::Hotkeys> make_hotkeys_service(Machine& m) { return std::make_unique<SimHotkeys>(m); }
std::unique_ptr<pf::Autostart> make_autostart_service(Machine& m) { return std::make_unique<SimAutostart>(m); }
std::unique_ptr<pf::FileDialog> make_file_dialog_service(Machine& m) { return std::make_unique<SimFileDialog>(m); }

}  // namespace ml::sim
