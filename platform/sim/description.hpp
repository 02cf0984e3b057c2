// The machine description: what a simulated Windows machine is made of, read
// from JSON (format in docs/machine-description.md). Reading is strict: every
// fault is one message naming the description and the place of the fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/display_settings.hpp"
#include "platform/hotkeys.hpp"
#include "platform/icons.hpp"
#include "platform/registry.hpp"

namespace ml::sim {

// One display mode as the driver lists it.
struct Mode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frequency = 0;
    std::uint32_t bitsPerPel = 32;
    // The exact rate in millihertz where the driver knows it (59940 for a 59.94 Hz
    // mode whose `frequency` is 59), else 0.
    std::uint32_t milli{};
    bool operator==(const Mode&) const = default;
};

// "2560x1440@144/32"; "1920x1080@59.94/32" for a mode with its exact rate.
std::string mode_text(const Mode& mode);
// "WxH@F/B" or "WxH@F" (32 bits per pixel), F whole or with up to three decimals
// (the exact rate; the whole rate follows from it as Windows gives it); nothing
// when malformed.
std::optional<Mode> parse_mode_text(std::string_view text);

struct MonitorDescription {
    std::string deviceName;  // default: "<output>\Monitor0"
    std::string deviceString;
    std::string deviceId;
    std::uint32_t stateFlags = 3;  // DISPLAY_DEVICE_ACTIVE | DISPLAY_DEVICE_ATTACHED
    std::vector<std::uint8_t> edid;
    // HDR: nothing when the monitor cannot show it, else whether it is on at start.
    std::optional<bool> hdr;
    // The system error code every change of HDR is refused with (0: none).
    std::uint32_t hdrRefusal = 0;
};

struct OutputDescription {
    std::string deviceName;
    std::string deviceString;  // default: the adapter's
    std::string deviceId;      // default: the adapter's
    std::uint32_t stateFlags = platform::kDisplayDeviceAttachedToDesktop;
    std::optional<MonitorDescription> monitor;
    std::optional<Mode> current;
    bool currentModeFails = false;
    std::vector<Mode> modes;
};

struct AdapterDescription {
    std::string deviceString;
    std::string deviceId;
    std::vector<OutputDescription> outputs;
};

// An answer the driver gives instead of its own to a ChangeDisplaySettingsExW
// call that matches: the device (any letter case) and every field that is set.
struct DriverAnswer {
    std::string device;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    // Compared with the requested frequency, 0 when kDmDisplayFrequency is not set.
    std::optional<std::uint32_t> refresh;
    std::optional<std::uint32_t> flags;
    std::int32_t result = 0;
    // How many calls it answers; nothing = every matching call.
    std::optional<std::uint32_t> times;
};

struct RegistryValueDescription {
    std::string name;
    platform::RegValue value;
};

struct RegistryKeyDescription {
    platform::Hive hive = platform::Hive::LocalMachine;
    std::string path;  // below the hive, components joined by "\"
    std::vector<RegistryValueDescription> values;
    bool readOnly = false;  // writes to the key and below it are refused (error 5)
};

struct IconDescription {
    std::string path;
    platform::IconImage image;
};

struct PnputilAnswer {
    std::int32_t exitCode = 0;
    std::string standardOutput;
    std::string standardError;
};

struct MachineDescription {
    bool admin = true;
    std::vector<AdapterDescription> adapters;
    std::vector<DriverAnswer> driverAnswers;
    std::vector<RegistryKeyDescription> registry;
    std::vector<std::string> processes;
    // The snapshot also lists the host's own running processes (read from /proc).
    bool hostProcesses = false;
    std::vector<std::string> steamRoots;
    bool steamLinuxRoots = true;
    std::optional<std::string> fileDialogAnswer;
    std::vector<IconDescription> icons;
    std::optional<PnputilAnswer> pnputil;
    std::vector<platform::HotkeyChord> hotkeysHeld;
    bool trayApplicationIcon = true;
    std::optional<std::string> trayFailure;
    std::optional<std::string> autostartFailure;
    std::optional<std::string> exePath;
};

// The largest description text (16 MiB).
inline constexpr std::size_t kMaxDescriptionBytes = 16u * 1024u * 1024u;

// Reads a description; `source` names it in messages.
Result<MachineDescription> parse_description(std::string_view json, const std::string& source);

// ---------------------------------------------------------------- pieces shared with the state file

// Hex text (white space between digits allowed) → bytes.
Result<std::vector<std::uint8_t>> parse_hex(std::string_view text);
// Bytes → lower-case hex text without separators.
std::string hex_text(const std::vector<std::uint8_t>& bytes);

// "HKLM\..." / "HKEY_CURRENT_USER\..." → hive and path.
Result<std::pair<platform::Hive, std::string>> parse_key_name(std::string_view text);
std::string key_name(platform::Hive hive, const std::string& path);

// A registry value in its JSON form: {"name", "type", "data"} or {"name", "type", "hex"}.
Result<RegistryValueDescription> registry_value_from_json(const Json& j, const std::string& where);
Json registry_value_to_json(const std::string& name, const platform::RegValue& value);
// A key in its JSON form: {"key": "HKLM\\...", "values": [...], "readOnly": true}.
Result<RegistryKeyDescription> registry_key_from_json(const Json& j, const std::string& where);
Json registry_key_to_json(const RegistryKeyDescription& key);

// A shortcut text such as "Ctrl+Alt+F5" (modifiers Ctrl, Alt, Shift, Super in any
// order and letter case, then one key) → chord; nothing when malformed.
std::optional<platform::HotkeyChord> parse_chord(std::string_view text);
bool same_chord(const platform::HotkeyChord& a, const platform::HotkeyChord& b);

// The 64×64 icon patterns a description can ask for.
std::optional<platform::IconImage> icon_pattern(std::string_view pattern, std::uint32_t rgb, bool alpha);

}  // namespace ml::sim
