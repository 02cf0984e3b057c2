// Switching one display to a resolution and refresh rate: the single driver call
// with its result messages, and the user-level switch that is held for confirmation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "platform/display_settings.hpp"
#include "platform/mode_limits.hpp"

namespace ml {
struct DisplayContext;

// Smallest size `set_display_mode` sends to the driver (platform/mode_limits.hpp).
using platform::kMinModeHeight;
using platform::kMinModeWidth;

// What was asked for: the display as listed and the requested mode (refresh 0 = any).
struct AppliedMode {
    std::string displayId;
    std::string displayName;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;
    OptionalKey<std::uint32_t> refreshMilli{};  // as requested, where it names an exact rate
    bool operator==(const AppliedMode&) const = default;
};
ML_FIELDS(AppliedMode, displayId, displayName, width, height, refresh, refreshMilli)

// The outcome of `apply_display_mode`.
struct ApplyResult {
    bool applied = true;
    bool needsConfirmation = false;
    std::optional<std::uint64_t> pendingId;
    std::optional<DesktopMode> previous;
    std::uint32_t seconds = 0;
    std::optional<AppliedMode> mode;
    // A profile's HDR step: "on" or "off" when it switched HDR, its message when it failed.
    OptionalKey<std::string> hdr{};
    OptionalKey<std::string> hdrError{};
    bool operator==(const ApplyResult&) const = default;
};
ML_FIELDS(ApplyResult, applied, needsConfirmation, pendingId, previous, seconds, mode, hdr, hdrError)

// A refused change: the reason alone (for texts that embed it) and the whole message.
struct ModeChangeError {
    std::string reason;   // "the driver rejected the mode (BADMODE) (-2)"
    std::string message;  // "Failed to change the display mode: " + reason
};

// The reason for a driver answer other than kDispChangeSuccessful, with its
// signed code: "{reason} ({code})", in the current message language.
std::string driver_reason(std::int32_t code);

// A mode a change may ask for (platform::mode_size_in_bounds and
// mode_refresh_in_bounds), or the message that says what is wrong with it.
Status check_mode_bounds(const DisplayMode& mode);

// The one place that calls ChangeDisplaySettingsExW. A mode outside the bounds
// (`check_mode_bounds`) is refused before the driver is called; refresh 0 is not
// sent; flags are kCdsUpdateRegistry when `updateRegistry`, else 0.
std::optional<ModeChangeError> change_display_mode(platform::DisplaySettings& display, const std::string& displayId,
                                                   const DisplayMode& mode, bool updateRegistry);

// The same, answering with the message alone.
Status set_display_mode(platform::DisplaySettings& display, const std::string& displayId, const DisplayMode& mode,
                        bool updateRegistry);

// Refuses a mode outside the bounds, finds the display in the cache, reads its
// current mode, and switches unless that mode is already active; a switch is registered as the pending change
// (announced with `display-pending` when `announce`), named by `label`.
Result<ApplyResult> apply_display_mode(DisplayContext& ctx, const std::string& displayId, const DisplayMode& mode,
                                       bool announce, const std::string& label);

}  // namespace ml
