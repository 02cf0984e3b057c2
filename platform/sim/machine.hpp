// Inside the simulated machine: its state and the services that share it.
// Every service takes the machine's one mutex for each call and never calls
// a program handler (tray, hotkeys, exit) while holding it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/advanced_color.hpp"
#include "platform/autostart.hpp"
#include "platform/clock.hpp"
#include "platform/display_settings.hpp"
#include "platform/errors.hpp"
#include "platform/file_dialog.hpp"
#include "platform/files.hpp"
#include "platform/graphics_devices.hpp"
#include "platform/hotkeys.hpp"
#include "platform/icons.hpp"
#include "platform/platform.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "platform/shell.hpp"
#include "platform/sim/description.hpp"
#include "platform/sim/sim_machine.hpp"
#include "platform/tray.hpp"

namespace ml::sim {

// A registry key. Children own their subkeys; handles share the node, so a key
// deleted while open is only marked and answers ERROR_KEY_DELETED.
struct RegNode {
    std::string name;
    std::weak_ptr<RegNode> parent;
    std::vector<std::pair<std::string, platform::RegValue>> values;  // in creation order
    std::vector<std::shared_ptr<RegNode>> children;                  // in creation order
    // The children by their lower-cased names, so a key among many siblings is found
    // at once; changed only through add_child, remove_child and clear_children.
    std::unordered_map<std::string, std::shared_ptr<RegNode>> childIndex;
    bool readOnly = false;
    bool deleted = false;

    [[nodiscard]] std::shared_ptr<RegNode> child(const std::string& childName) const;
    void add_child(std::shared_ptr<RegNode> node);
    void remove_child(const std::shared_ptr<RegNode>& node);
    void clear_children();
    platform::RegValue* value(const std::string& valueName);
    // Removes the value; false when there is none of that name.
    bool erase_value(const std::string& valueName);
    void put_value(const std::string& valueName, platform::RegValue v);
};

inline constexpr std::uint32_t ERROR_KEY_DELETED_CODE = 1018;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER_CODE = 87;
inline constexpr std::uint32_t ENUM_REGISTRY_SETTINGS_INDEX = 0xFFFFFFFEu;

// The system's texts for the error codes the machine gives.
std::string system_error_text(std::uint32_t code);
platform::SysError sys_error(std::uint32_t code);

struct OutputState {
    OutputDescription desc;
    std::string adapterDeviceId;   // the id pnputil restarts it by (the output's reported DeviceID)
    std::vector<Mode> extraModes;  // detailed timings read from the monitor's override (or EDID)
    std::optional<Mode> current;
    std::optional<Mode> registryMode;
    bool currentFails = false;
    // HDR now; nothing when the monitor cannot show it.
    std::optional<bool> hdr;

    [[nodiscard]] std::vector<Mode> offered() const;
    // offered()[index] without building the list: the driver is asked mode by mode.
    [[nodiscard]] std::optional<Mode> offered_at(std::size_t index) const;
};

struct PlannedAnswer {
    DriverAnswer answer;
    std::uint32_t used = 0;
};

class Machine {
public:
    Machine(MachineDescription description, std::string fingerprint, std::string label, const MachineOptions& options);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    mutable std::mutex mu;

    MachineDescription description;
    std::string fingerprint;
    MachineOptions options;

    // Displays.
    std::vector<OutputState> outputs;
    std::vector<PlannedAnswer> answers;  // tried in order
    std::vector<ChangeCall> changeCalls;

    // Registry.
    std::shared_ptr<RegNode> localMachine;
    std::shared_ptr<RegNode> currentUser;

    // Processes and programs.
    std::vector<std::string> processes;
    bool snapshotFails = false;
    bool hostProcesses = false;
    std::vector<ProgramStart> programStarts;
    std::optional<PnputilAnswer> pnputilAnswer;
    int priorityLowered = 0;
    std::vector<std::string> threadNames;

    // Shell.
    bool admin = true;
    std::intptr_t runasAnswer = 42;
    std::vector<std::string> runasCalls;
    std::vector<std::string> addressesOpened;
    std::optional<std::string> exePath;
    std::function<void(int)> exitHook;
    std::vector<int> exitCalls;

    // Tray, hotkeys, sign-in, dialog, icons.
    bool trayApplicationIcon = true;
    std::optional<std::string> trayFailure;
    std::vector<std::pair<std::string, TrayIconState>> trayIcons;  // the service's icons
    bool taskbarUp = true;  // when false the taskbar shows none of them and takes no new one
    std::function<void(const std::string&)> trayMenuHandler;
    std::function<void(platform::TrayPointerEvent)> trayPointerHandler;
    std::function<void()> trayTaskbarHandler;
    std::vector<platform::HotkeyChord> hotkeysRegistered;
    std::vector<platform::HotkeyChord> hotkeysHeld;
    std::function<void(const platform::HotkeyChord&, bool)> hotkeyHandler;
    std::optional<std::string> autostartFailure;
    std::optional<std::string> fileDialogAnswer;
    std::vector<FileDialogCall> fileDialogCalls;
    std::vector<std::pair<std::string, platform::IconImage>> icons;

    // Services and the platform record handed to the program.
    std::unique_ptr<platform::Files> files;
    std::unique_ptr<platform::Clock> ownClock;
    std::unique_ptr<platform::DisplaySettings> displayService;
    std::unique_ptr<platform::Registry> registryService;
    std::unique_ptr<platform::Processes> processesService;
    std::unique_ptr<platform::Shell> shellService;
    std::unique_ptr<platform::GraphicsDevices> devicesService;
    std::unique_ptr<platform::Icons> iconsService;
    std::unique_ptr<platform::Tray> trayService;
    std::unique_ptr<platform::Hotkeys> hotkeysService;
    std::unique_ptr<platform::Autostart> autostartService;
    std::unique_ptr<platform::FileDialog> fileDialogService;
    std::unique_ptr<platform::AdvancedColor> colorService;
    platform::Platform platform;

    // ---- helpers; callers hold `mu`

    OutputState* find_output(const std::string& device);  // "" = the primary output
    // The roaming folder: the option, else $XDG_CONFIG_HOME, else $HOME/.config.
    [[nodiscard]] std::optional<std::string> roaming_folder() const;
    [[nodiscard]] std::string state_path() const;

    std::shared_ptr<RegNode>& hive_root(platform::Hive hive);
    // The key at `path` (components compared ignoring case), or null.
    std::shared_ptr<RegNode> find_key(platform::Hive hive, const std::string& path);
    // Creates the key and its missing parents; null when the path is malformed.
    std::shared_ptr<RegNode> create_key(platform::Hive hive, const std::string& path);
    // The path the 32-bit registry view sees at `path` in the 64-bit view.
    static std::string wow64_32_path(platform::Hive hive, const std::string& path);
    // True when writing to `node` is refused (ERROR_ACCESS_DENIED).
    bool write_denied(platform::Hive hive, const std::shared_ptr<RegNode>& node) const;
    void apply_registry_key(const RegistryKeyDescription& key);
    [[nodiscard]] std::vector<RegistryKeyDescription> registry_snapshot() const;
    void replace_registry(const std::vector<RegistryKeyDescription>& keys);
    // kRegSz text of a value, or nothing.
    std::optional<std::string> registry_text(platform::Hive hive, const std::string& path, const std::string& name);

    // The driver reads every monitor's override (else its EDID) for the outputs
    // whose reported DeviceID equals `deviceId` (all outputs when null); false
    // when there is none.
    bool reread_monitors(const std::string* deviceId);
    // The image the driver reads for the output's monitor (empty when none).
    std::vector<std::uint8_t> monitor_image(const OutputState& out);

    // Something persistent changed: writes the state file when it is kept.
    void changed();
    void load_state();

    std::int32_t change_display_settings(const std::string& device, const platform::DevModeRequest& request,
                                         std::uint32_t flags);
    platform::CapturedRun run_pnputil(const std::vector<std::string>& args);
};

// "MONITOR\ID\rest" → "SYSTEM\CurrentControlSet\Enum\DISPLAY\ID\rest\Device Parameters".
std::optional<std::string> monitor_key_path(const std::string& monitorId);

// The detailed timings a driver takes from an EDID image, as 32-bit modes:
// the base block's descriptors with a pixel clock and the DTDs of CTA-861
// extensions; refresh = round(pixel clock / (htotal × vtotal)). Nothing from an
// image whose base block is damaged; a damaged extension block is skipped.
std::vector<Mode> edid_timing_modes(const std::vector<std::uint8_t>& image);

// Service factories (each in its own file).
std::unique_ptr<platform::DisplaySettings> make_display_service(Machine& m);
std::unique_ptr<platform::Registry> make_registry_service(Machine& m);
std::unique_ptr<platform::Processes> make_processes_service(Machine& m);
std::unique_ptr<platform::Shell> make_shell_service(Machine& m);
std::unique_ptr<platform::GraphicsDevices> make_devices_service(Machine& m);
std::unique_ptr<platform::Icons> make_icons_service(Machine& m);
std::unique_ptr<platform::Tray> make_tray_service(Machine& m);
std::unique_ptr<platform::Hotkeys> make_hotkeys_service(Machine& m);
std::unique_ptr<platform::Autostart> make_autostart_service(Machine& m);
std::unique_ptr<platform::FileDialog> make_file_dialog_service(Machine& m);
std::unique_ptr<platform::AdvancedColor> make_color_service(Machine& m);

}  // namespace ml::sim
