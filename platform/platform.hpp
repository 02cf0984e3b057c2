// Operating-system services used by Modeloom, one narrow interface per family.
//
// Each interface mirrors the few system calls the program needs, in their own
// (Windows) vocabulary: device records and DEVMODE fields, DISP_CHANGE codes,
// registry value types and error codes. Strings cross this seam as UTF-8; every
// implementation converts. Implementations translate; they never decide.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace ml::platform {

// ---------------------------------------------------------------- errors

// A system error: the code and the system's own text for it.
struct SysError {
    std::uint32_t code = 0;
    std::string text;
    // "{text} (os error {code})"
    [[nodiscard]] std::string format() const;
};

// Windows error codes the logic tests for.
inline constexpr std::uint32_t ERROR_SUCCESS_CODE = 0;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND_CODE = 3;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
inline constexpr std::uint32_t ERROR_INVALID_DRIVE_CODE = 15;
inline constexpr std::uint32_t ERROR_BAD_NETPATH_CODE = 53;
inline constexpr std::uint32_t ERROR_BAD_NET_NAME_CODE = 67;
inline constexpr std::uint32_t ERROR_MORE_DATA_CODE = 234;
inline constexpr std::uint32_t ERROR_HOTKEY_ALREADY_REGISTERED_CODE = 1409;

// ---------------------------------------------------------------- display settings

inline constexpr std::uint32_t DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x00000001;
inline constexpr std::uint32_t DISPLAY_DEVICE_PRIMARY_DEVICE = 0x00000004;
inline constexpr std::uint32_t DISPLAY_DEVICE_MIRRORING_DRIVER = 0x00000008;

inline constexpr std::uint32_t CDS_UPDATEREGISTRY = 0x00000001;

inline constexpr std::uint32_t DM_BITSPERPEL = 0x00040000;
inline constexpr std::uint32_t DM_PELSWIDTH = 0x00080000;
inline constexpr std::uint32_t DM_PELSHEIGHT = 0x00100000;
inline constexpr std::uint32_t DM_DISPLAYFREQUENCY = 0x00400000;

inline constexpr std::int32_t DISP_CHANGE_SUCCESSFUL = 0;
inline constexpr std::int32_t DISP_CHANGE_RESTART = 1;
inline constexpr std::int32_t DISP_CHANGE_FAILED = -1;
inline constexpr std::int32_t DISP_CHANGE_BADMODE = -2;
inline constexpr std::int32_t DISP_CHANGE_NOTUPDATED = -3;
inline constexpr std::int32_t DISP_CHANGE_BADFLAGS = -4;
inline constexpr std::int32_t DISP_CHANGE_BADPARAM = -5;
inline constexpr std::int32_t DISP_CHANGE_BADDUALVIEW = -6;

// ENUM_CURRENT_SETTINGS as a mode index.
inline constexpr std::uint32_t ENUM_CURRENT_SETTINGS = 0xFFFFFFFFu;

// DISPLAY_DEVICEW, strings up to their first NUL.
struct DisplayDevice {
    std::string deviceName;    // at most 32 UTF-16 units
    std::string deviceString;  // at most 128
    std::string deviceId;      // at most 128
    std::uint32_t stateFlags = 0;
};

// The DEVMODEW fields the program reads.
struct DevMode {
    std::uint32_t pelsWidth = 0;
    std::uint32_t pelsHeight = 0;
    std::uint32_t displayFrequency = 0;
    std::uint32_t bitsPerPel = 0;
};

// The DEVMODEW fields the program sets for a change; dmFields says which count.
struct DevModeRequest {
    std::uint32_t fields = 0;
    std::uint32_t pelsWidth = 0;
    std::uint32_t pelsHeight = 0;
    std::uint32_t displayFrequency = 0;
};

class DisplaySettings {
public:
    virtual ~DisplaySettings() = default;
    // EnumDisplayDevicesW(device, index, ..., 0): device empty = adapter outputs,
    // otherwise the monitors of that output. Nothing when the call fails.
    virtual std::optional<DisplayDevice> enum_display_devices(const std::string& device,
                                                              std::uint32_t index) = 0;
    // EnumDisplaySettingsW(device, modeIndex or ENUM_CURRENT_SETTINGS).
    virtual std::optional<DevMode> enum_display_settings(const std::string& device,
                                                         std::uint32_t modeIndex) = 0;
    // ChangeDisplaySettingsExW(device, mode, NULL, flags, NULL) → DISP_CHANGE_*.
    virtual std::int32_t change_display_settings_ex(const std::string& device,
                                                    const DevModeRequest& mode,
                                                    std::uint32_t flags) = 0;
};

// ---------------------------------------------------------------- registry

enum class Hive { LocalMachine, CurrentUser };

inline constexpr std::uint32_t KEY_READ_ACCESS = 0x20019;
inline constexpr std::uint32_t KEY_WRITE_ACCESS = 0x20006;
inline constexpr std::uint32_t KEY_READ_WRITE_ACCESS = 0x2001F;

inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;

struct RegValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// Answer of RegQueryValueExW with a caller-sized buffer.
struct RegQueryAnswer {
    std::uint32_t status = 0;  // ERROR_SUCCESS, ERROR_MORE_DATA, or another error code
    std::uint32_t type = 0;
    std::uint32_t size = 0;    // bytes written, or bytes needed on ERROR_MORE_DATA
};

// An open registry key; closing happens in the destructor (RegCloseKey).
class RegKey {
public:
    virtual ~RegKey() = default;
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // RegQueryValueExW into `buffer` (its size is the buffer size offered).
    virtual RegQueryAnswer query_value(const std::string& name, std::vector<std::uint8_t>& buffer) = 0;
    // RegSetValueExW; returns the error code (0 on success).
    virtual std::uint32_t set_value(const std::string& name, std::uint32_t type,
                                    const std::vector<std::uint8_t>& data) = 0;
    // RegDeleteValueW; returns the error code.
    virtual std::uint32_t delete_value(const std::string& name) = 0;
    // RegCreateKeyExW for a subkey with read/write access.
    virtual std::unique_ptr<RegKey> create_subkey(const std::string& name, std::uint32_t& status) = 0;
    // RegOpenKeyExW for a subkey.
    virtual std::unique_ptr<RegKey> open_subkey(const std::string& name, std::uint32_t access,
                                                std::uint32_t& status) = 0;
    // RegDeleteTreeW on a subkey (the subkey, its values and its subkeys).
    virtual std::uint32_t delete_subkey_tree(const std::string& name) = 0;
    // RegEnumValueW names, in index order.
    virtual std::vector<std::string> value_names() = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // RegOpenKeyExW(hive, path, 0, access | (wow64_32 ? KEY_WOW64_32KEY : 0)).
    virtual std::unique_ptr<RegKey> open_key(Hive hive, const std::string& path, std::uint32_t access,
                                             bool wow64_32, std::uint32_t& status) = 0;
    // The system's text for an error code that a registry call answered with
    // (FormatMessageW). Services that know no texts answer "".
    virtual std::string error_text(std::uint32_t code) {
        (void)code;
        return {};
    }
};

// ---------------------------------------------------------------- processes

struct CapturedRun {
    std::int32_t exitCode = 0;
    std::string standardOutput;  // raw bytes
    std::string standardError;   // raw bytes
};

class Processes {
public:
    virtual ~Processes() = default;
    // Tool-help snapshot: executable names of all running processes (szExeFile).
    // Nothing when the snapshot cannot be taken or its first entry cannot be read.
    virtual std::optional<std::vector<std::string>> snapshot_process_names() = 0;
    // Start a program by full path, no window, no input, both streams captured
    // while it runs; wait for it without a time limit.
    virtual std::optional<CapturedRun> run_captured(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    SysError& error) = 0;
    // Start a program by full path without waiting and without keeping handles.
    virtual std::optional<SysError> start_detached(const std::string& program,
                                                   const std::vector<std::string>& args) = 0;
    // SetThreadPriority(current, THREAD_PRIORITY_BELOW_NORMAL); failures ignored.
    virtual void lower_current_thread_priority() = 0;
    // Names the calling thread (shown by debuggers and process tools); failures ignored.
    virtual void set_current_thread_name(const std::string& name) = 0;
};

// ---------------------------------------------------------------- shell and folders

class Shell {
public:
    virtual ~Shell() = default;
    // IsUserAnAdmin() != 0.
    virtual bool is_user_an_admin() = 0;
    // Full path of the running executable.
    virtual std::optional<std::string> current_exe_path(SysError& error) = 0;
    // ShellExecuteW(NULL, "runas", exe, NULL, NULL, SW_SHOWNORMAL); the raw return value.
    virtual std::intptr_t shell_execute_runas(const std::string& exe) = 0;
    // SHGetKnownFolderPath(FOLDERID_RoamingAppData).
    virtual std::optional<std::string> roaming_app_data(SysError& error) = 0;
    // GetSystemDirectoryW / GetWindowsDirectoryW.
    virtual std::string system_directory() = 0;
    virtual std::string windows_directory() = 0;
    // Ends the process with the given status (the shell's exit).
    virtual void exit_process(int status) = 0;
};

// ---------------------------------------------------------------- files

class Files {
public:
    virtual ~Files() = default;
    // Create or truncate `path`, write `data`, flush it to the storage device, close.
    virtual std::optional<SysError> write_file_flushed(const std::string& path, const std::string& data) = 0;
    // Replace `target` by `source` in one step (rename over / MoveFileExW with
    // MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
    virtual std::optional<SysError> replace_file(const std::string& source, const std::string& target) = 0;
    // Create a directory and its missing parents.
    virtual std::optional<SysError> create_directories(const std::string& path) = 0;
    // Read a whole file; nothing with `notFound` set when it does not exist.
    virtual std::optional<std::string> read_file(const std::string& path, bool& notFound, SysError& error) = 0;
    // Copy a file, replacing the target.
    virtual std::optional<SysError> copy_file(const std::string& source, const std::string& target) = 0;
};

// ---------------------------------------------------------------- icons

// The first icon of an executable drawn at 64×64: BGRA pixels, top-down, and the
// icon's mask as 1-bit rows padded to 32 bits (empty when it cannot be read).
struct IconImage {
    std::vector<std::uint8_t> bgra;  // 64*64*4 bytes
    std::uint32_t maskWidth = 0;
    std::uint32_t maskHeight = 0;
    std::vector<std::uint8_t> maskBits;
    bool maskReadable = false;
};

class Icons {
public:
    virtual ~Icons() = default;
    // Path as given (the caller checks length); nothing when no icon can be drawn.
    virtual std::optional<IconImage> extract_first_icon(const std::string& exePath) = 0;
};

// ---------------------------------------------------------------- tray

struct TrayMenuEntry {
    enum class Kind { Item, CheckItem, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::vector<TrayMenuEntry> children;
};

enum class TrayPointerEvent { LeftUp, LeftDown, RightUp, RightDown, MiddleUp, DoubleClick, Move };

class Tray {
public:
    virtual ~Tray() = default;
    virtual bool has_application_icon() = 0;
    // Create the icon with its tooltip and menu; an error text on failure.
    virtual std::optional<std::string> create(const std::string& id, const std::string& tooltip,
                                              const std::vector<TrayMenuEntry>& menu) = 0;
    // Replace the menu of the icon `id`; an error text on failure (no icon, refused).
    virtual std::optional<std::string> set_menu(const std::string& id, const std::vector<TrayMenuEntry>& menu) = 0;
    // Handlers, called on the main thread.
    virtual void on_menu(std::function<void(const std::string& entryId)> handler) = 0;
    virtual void on_pointer(std::function<void(TrayPointerEvent)> handler) = 0;
};

// ---------------------------------------------------------------- hotkeys

// A parsed shortcut: modifier bits and a key name in its canonical form.
struct HotkeyChord {
    std::uint32_t modifiers = 0;  // bit 0 Ctrl, 1 Alt, 2 Shift, 3 Super
    std::string key;              // canonical key name ("F5", "A", "NumAdd", ...)
};

class Hotkeys {
public:
    virtual ~Hotkeys() = default;
    // Registration; an error text on failure (already held by someone, refused).
    virtual std::optional<std::string> register_hotkey(const HotkeyChord& chord) = 0;
    virtual std::optional<std::string> unregister_all() = 0;
    // Presses (true) and releases (false), delivered on the main thread.
    virtual void on_hotkey(std::function<void(const HotkeyChord&, bool pressed)> handler) = 0;
};

// ---------------------------------------------------------------- start at sign-in, dialogs

class Autostart {
public:
    virtual ~Autostart() = default;
    // Register (or remove) the running executable with `args`; an error text on failure.
    virtual std::optional<std::string> set_enabled(bool enabled, const std::vector<std::string>& args) = 0;
    virtual bool is_enabled() = 0;
};

class FileDialog {
public:
    virtual ~FileDialog() = default;
    // A file-open dialog; the chosen path, or nothing when cancelled.
    virtual std::optional<std::string> open_file(const std::string& title, const std::string& filterName,
                                                 const std::string& pattern) = 0;
};

// ---------------------------------------------------------------- clock

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01 UTC (may be negative on a broken clock).
    virtual std::int64_t unix_seconds() = 0;
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    // Sleeps for `duration`; returns false early when `stop` is requested.
    virtual bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

// ---------------------------------------------------------------- the whole machine

// The services of one machine, chosen once at start-up and handed down.
struct Platform {
    DisplaySettings* display = nullptr;
    Registry* registry = nullptr;
    Processes* processes = nullptr;
    Shell* shell = nullptr;
    Files* files = nullptr;
    Icons* icons = nullptr;
    Tray* tray = nullptr;
    Hotkeys* hotkeys = nullptr;
    Autostart* autostart = nullptr;
    FileDialog* fileDialog = nullptr;
    Clock* clock = nullptr;
    // Steam roots to try, most preferred first (native paths of this platform).
    std::function<std::vector<std::string>()> steamRootCandidates;
    // Shown wherever a user looks: "Windows", "Linux (simulated Windows machine)", ...
    std::string description;
    bool simulated = false;
};

}  // namespace ml::platform
