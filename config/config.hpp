// The persisted configuration: records, JSON form, strict reading, repair and safe writing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fields.hpp"
#include "base/json.hpp"
#include "base/record_json.hpp"
#include "base/result.hpp"

namespace ml::platform {
struct Platform;
class Files;
}  // namespace ml::platform

namespace ml {

// A display mode: size in pixels and refresh rate in hertz (0 = any rate). Where
// the system knows it, the exact rate in millihertz picks one timing among those of
// the same whole rate (59.94 Hz and 59.96 Hz are both 59); absent, any of them.
struct DisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;
    OptionalKey<std::uint32_t> refreshMilli{};
    bool operator==(const DisplayMode&) const = default;
};
ML_FIELDS(DisplayMode, width, height, refresh, refreshMilli)

// A rate as people read it: "60", or "59.94" where the exact rate is more than
// 0.005 Hz away from the whole one.
std::string refresh_text(std::uint32_t refresh, const std::optional<std::uint32_t>& refreshMilli);

struct Profile {
    std::string id;
    std::string name;
    std::string displayId;
    std::optional<std::string> monitorId;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;
    bool custom = false;
    std::int64_t createdAt = 0;
    // HDR with the mode: "on" or "off"; absent leaves it as it is (and is not written).
    OptionalKey<std::string> hdr;
    // The exact rate where it was known when the profile was made (not written otherwise).
    OptionalKey<std::uint32_t> refreshMilli{};
    [[nodiscard]] DisplayMode mode() const { return {width, height, refresh, refreshMilli}; }
    bool operator==(const Profile&) const = default;
};
ML_FIELDS(Profile, id, name, displayId, monitorId, width, height, refresh, custom, createdAt, hdr, refreshMilli)

inline constexpr const char* kHdrOn = "on";
inline constexpr const char* kHdrOff = "off";

struct CustomMode {
    std::string id;
    std::string displayId;
    std::string monitorId;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;
    std::int64_t createdAt = 0;
    [[nodiscard]] DisplayMode mode() const { return {width, height, refresh}; }
    bool operator==(const CustomMode&) const = default;
};
ML_FIELDS(CustomMode, id, displayId, monitorId, width, height, refresh, createdAt)

enum class BindingSource { Manual, Steam };

struct GameBinding {
    std::string id;
    std::string name;
    std::string exeName;
    std::optional<std::string> exePath;
    BindingSource source = BindingSource::Manual;
    std::optional<std::uint32_t> steamAppId;
    std::string profileId;
    bool enabled = true;
    bool operator==(const GameBinding&) const = default;
};
ML_FIELDS(GameBinding, id, name, exeName, exePath, source, steamAppId, profileId, enabled)

struct HotkeyBinding {
    std::string id;
    std::string shortcut;
    std::string profileId;
    bool enabled = true;
    bool operator==(const HotkeyBinding&) const = default;
};
ML_FIELDS(HotkeyBinding, id, shortcut, profileId, enabled)

struct Settings {
    bool autoSwitchEnabled = true;
    bool startWithWindows = false;
    bool minimizeToTray = true;
    std::uint64_t pollIntervalMs = 1500;
    std::string language = "en";
    std::vector<HotkeyBinding> hotkeys;
    bool operator==(const Settings&) const = default;
};
ML_FIELDS(Settings, autoSwitchEnabled, startWithWindows, minimizeToTray, pollIntervalMs, language, hotkeys)

struct DesktopMode {
    std::string displayId;
    std::optional<std::string> monitorId;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;
    OptionalKey<std::uint32_t> refreshMilli{};  // where known (not written otherwise)
    [[nodiscard]] DisplayMode mode() const { return {width, height, refresh, refreshMilli}; }
    bool operator==(const DesktopMode&) const = default;
};
ML_FIELDS(DesktopMode, displayId, monitorId, width, height, refresh, refreshMilli)

// Display key → desktop mode. Written in key order (any order is allowed).
using DesktopModes = std::map<std::string, DesktopMode>;

struct AppConfig {
    std::uint32_t version = 1;
    std::vector<Profile> profiles;
    std::vector<CustomMode> customModes;
    std::vector<GameBinding> bindings;
    Settings settings;
    DesktopModes desktopModes;
    std::optional<std::string> defaultProfileId;
    bool operator==(const AppConfig&) const = default;
};
ML_FIELDS(AppConfig, version, profiles, customModes, bindings, settings, desktopModes, defaultProfileId)

std::string binding_source_text(BindingSource s);

// The profile with this id, or null.
const Profile* find_profile(const AppConfig& config, std::string_view id);

// The watcher's poll interval, kept within 1…5 seconds.
inline constexpr std::uint64_t kMinPollIntervalMs = 1000;
inline constexpr std::uint64_t kMaxPollIntervalMs = 5000;
std::uint64_t clamp_poll_interval(std::uint64_t ms);

inline Json to_json(BindingSource s) { return Json(binding_source_text(s)); }

// Strict reading of a record from JSON already parsed (used for command
// arguments such as `settings`); the message names the fault.
Result<Settings> settings_from_json(const Json& value);

// Strict parse of a whole file: one JSON value of type AppConfig, white space
// around it allowed; duplicate keys, fractions, negative or out-of-range numbers,
// wrong types and unknown `source` strings are errors.
Result<AppConfig> parse_config(std::string_view text);

// The file layout: two-space indentation, ": ", no final line break.
std::string serialize_config(const AppConfig& config);

// The longest name the configuration keeps, in characters (code points): profile and
// binding names, executable names, shortcut texts and their ids. A path is kept up to
// the system's limit (platform::path_limit()).
inline constexpr std::size_t kMaxNameChars = 256;

// Every text the configuration keeps from the user within its limit; the message (in
// the message language) names the first that is not.
Status check_stored_texts(const AppConfig& config);

// Repairs a configuration in place: also brings every text `check_stored_texts`
// checks within its limit (a name cut short, a path or a shortcut left out).
void normalize_config(AppConfig& config);

struct LoadedConfig {
    std::string path;  // full path of config.json
    AppConfig config;
};

// Determines and creates the configuration folder, this user's alone (0700; an
// existing one loses its group's and others' rights).
Result<std::string> config_folder(platform::Platform& platform);

// Determines and creates the configuration folder, reads and repairs the file (a
// symbolic link in its place is never followed), copies a damaged one beside it
// ("config.corrupt-<seconds>.json", never over anything; see platform::keep_damaged),
// writes the standard-error line and falls back to defaults.
Result<LoadedConfig> load_config(platform::Platform& platform);

// The largest configuration file read (a regular file only); a larger one, or anything
// else in its place, is treated as damaged.
inline constexpr std::uint64_t kMaxConfigBytes = 64u * 1024u * 1024u;

// Folder that holds config.json under the roaming application-data folder.
inline constexpr const char* kAppIdentifier = "dev.modeloom.app";

// Paths as text in either separator: `folder` joined with `name` by the separator the
// folder already uses; the folder part of a path (empty when it has none); the path
// with the extension of its file name replaced or added.
std::string join_path(const std::string& folder, std::string_view name);
std::string parent_folder(const std::string& path);
std::string with_extension(const std::string& path, std::string_view extension);

// Removes the temporary files ("<name>.tmp…") that saves of `path` killed midway left
// beside it. Only the configuration's owner calls it, before its first save.
void remove_stale_temporaries(platform::Files& files, const std::string& path);

// Writes the configuration safely: temporary file (new, for this user alone: 0600),
// flushed, then replaced in one step.
// A configuration the program would not read back is refused and nothing is written:
// a text beyond its limit (`check_stored_texts`), or a file larger than kMaxConfigBytes.
Status save_config(platform::Platform& platform, const std::string& path, const AppConfig& config);

}  // namespace ml
