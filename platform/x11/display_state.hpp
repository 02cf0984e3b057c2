// The per-user display state of the X backend, one JSON file beside the
// configuration: each output's stored mode (what a change with the registry flag
// keeps for the next start) and each monitor's override in the registry's block
// form (values "0", "1", ... of 128 bytes each, as the override key holds them).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/files.hpp"
#include "platform/registry.hpp"

namespace ml::platform::x11 {

inline constexpr const char* kDisplayStateFileName = "x11-display-state.json";
inline constexpr std::uint64_t kMaxDisplayStateBytes = 4u << 20;

struct StoredMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refreshMilli = 0;  // 0 = any rate

    friend bool operator==(const StoredMode&, const StoredMode&) = default;
};

struct DisplayStateData {
    std::map<std::string, StoredMode> modes;                           // by output name
    std::map<std::string, std::map<std::string, RegValue>> overrides;  // by monitor device id, then value name

    friend bool operator==(const DisplayStateData&, const DisplayStateData&) = default;
};

// The text of the file, and back. Reading refuses anything malformed with a message.
std::string display_state_text(const DisplayStateData& data);
Result<DisplayStateData> parse_display_state(std::string_view text);

// The file at `path` (a symbolic link there is never followed): nothing there is an
// empty state; a file that cannot be read or is malformed is a failure.
Result<DisplayStateData> load_display_state(Files& files, const std::string& path);
Status save_display_state(Files& files, const std::string& path, const DisplayStateData& data);

// Why a stored mode is not asked for again: a switch's smallest size (320×200) at the
// least, the largest an X screen or a Wayland output can take (32767) at the most,
// and a rate, where it names one, that a custom mode may have (24…480 Hz, to the
// nearest hertz); nothing when it is within.
std::optional<std::string> stored_mode_fault(const StoredMode& mode);

// Why a detailed timing of an override is not offered as a mode: the size and rate a
// custom mode may have (320…4095 × 200…4095, 24…480 Hz to the nearest hertz); nothing
// when it is within.
std::optional<std::string> override_timing_fault(std::uint32_t width, std::uint32_t height, std::uint32_t milli);

// The display state a backend starts from: the file at `path`, its stored modes the
// limits refuse left out; a file that cannot be used is moved aside (never over
// anything, never followed: platform::keep_damaged) and the state starts empty. Each
// of these is told in `notes`.
DisplayStateData open_display_state(Files& files, const std::string& path, std::vector<std::string>& notes);

}  // namespace ml::platform::x11
