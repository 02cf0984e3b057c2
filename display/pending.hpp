// The one unconfirmed display change: its id, its rollback timer, confirmation and revert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "config/config.hpp"

namespace ml {
struct DisplayContext;

// Countdown of a pending change.
inline constexpr std::uint32_t kPendingSeconds = 10;

// A switch that has just succeeded and is to be held for confirmation.
struct PendingRequest {
    std::string displayId;  // the display's listed id
    DesktopMode previous;   // the mode to go back to
    DisplayMode mode;       // as requested (refresh 0 = any)
    std::string label;
    bool announce = false;  // emit `display-pending`
};

// Takes the next pending id, stores the change in place of any earlier one,
// starts its rollback timer and, when asked, emits `display-pending`. Fails only
// when the timer cannot be started; the previous mode is then put back at once.
Result<std::uint64_t> register_pending_change(DisplayContext& ctx, const PendingRequest& request);

// Drops the pending change `pendingId` and stores the display's current mode as
// its desktop mode (failures of that step are ignored).
Status confirm_display_change(DisplayContext& ctx, std::uint64_t pendingId);

// Drops the pending change `pendingId` and restores its previous mode; an id that
// is not pending is quietly accepted.
Status revert_display_change(DisplayContext& ctx, std::uint64_t pendingId);

// The `display-rollback` message for a change named `label`: the restore either
// succeeded, or failed for `failureReason`.
std::string rollback_message(const std::string& label, std::uint32_t seconds,
                             const std::optional<std::string>& failureReason);

}  // namespace ml
