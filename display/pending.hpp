// The unconfirmed display change: its id, its journal on disk, its rollback timer,
// confirmation and revert. A change may span several displays; whatever ends it
// (confirm, revert, the timer, the program's orderly end) acts on all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "display/display_types.hpp"

namespace ml {
struct DisplayContext;
struct PendingChange;

// Countdown of a pending change.
inline constexpr std::uint32_t kPendingSeconds = 10;

// A switch about to be made and then held for confirmation.
struct PendingRequest {
    std::string displayId;  // the display's listed id
    DesktopMode previous;   // its mode just before this switch
    DisplayMode mode;       // as requested (refresh 0 = any)
    std::string label;
    bool announce = false;  // emit `display-pending`
    // Its HDR state just before this change, when the change switches HDR.
    std::optional<HdrWayBack> hdr{};
};

// Makes the switch `request` asks for as part of the pending change. The caller
// holds `held` (the state's switching lock) from before it read the display's
// current mode, so that no restore can slip in between; it is released before the
// announcement. Writes the journal (the change as it will be), calls `change`
// (the driver), and on success takes the next pending id, joins the display to the
// pending change (or starts one), restarts the countdown and, when asked, emits
// `display-pending`. When `change` fails, the journal is put back as it was and the
// failure is answered; the pending change stays as it was.
Result<std::uint64_t> switch_and_hold(DisplayContext& ctx, std::unique_lock<std::mutex>& held,
                                      const PendingRequest& request, const std::function<Status()>& change);

// Ends the pending change `pendingId`, keeping every display's mode and storing it as
// the display's desktop mode (failures of that step are ignored); emits `display-confirmed`.
Status confirm_display_change(DisplayContext& ctx, std::uint64_t pendingId);

// Ends the pending change `pendingId`, restoring every display's previous mode; an id
// that is not pending fails as confirming it does.
Status revert_display_change(DisplayContext& ctx, std::uint64_t pendingId);

// How the change that took `pendingId` stands: still waiting, kept, reverted (by a
// revert, the countdown or the program's end, whether or not the restore worked),
// or unknown (never held here, or ended too long ago to be remembered). A switch
// during the countdown joins the change, so its later ids name it too.
enum class ChangeOutcome { Pending, Kept, Reverted, Unknown };
ChangeOutcome display_change_outcome(DisplayContext& ctx, std::uint64_t pendingId);

// The program ends in order: a change still pending is reverted (no event).
void revert_pending_at_exit(DisplayContext& ctx);

// The id of the change waiting for confirmation, if any.
std::optional<std::uint64_t> pending_change_id(DisplayContext& ctx);

// The pending change as pages see it: the `display-pending` payload plus
// `remainingMs`; null when nothing is pending.
Json pending_snapshot(DisplayContext& ctx);

// The `display-rollback` message for a change named `label`: the restore either
// succeeded, or failed for `failureReason`.
std::string rollback_message(const std::string& label, std::uint32_t seconds,
                             const std::optional<std::string>& failureReason);

}  // namespace ml
