#include "display/pending.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "base/lang.hpp"
#include "display/context.hpp"
#include "display/displays.hpp"
#include "display/switching.hpp"
#include "platform/clock.hpp"

namespace ml {

namespace {

// Removes the pending change when it is `pendingId`; whoever gets it acts on it.
std::optional<PendingChange> take_pending(DisplayState& state, std::uint64_t pendingId) {
    return state.pending.with([&](std::optional<PendingChange>& slot) -> std::optional<PendingChange> {
        if (!slot || slot->pendingId != pendingId) return std::nullopt;
        std::optional<PendingChange> taken = std::move(slot);
        slot.reset();
        return taken;
    });
}

std::optional<ModeChangeError> restore_previous(DisplayContext& ctx, const PendingChange& change) {
    const DesktopMode& p = change.previous;
    return change_display_mode(ctx.display, p.displayId, p.mode(), change.updateRegistry);
}

void run_rollback_timer(DisplayContext& ctx, const PendingChange& change, const std::stop_token& stop) {
    // The sleep ends early only when the application is being torn down; then
    // nothing is rolled back, as for any change still pending at exit.
    if (!ctx.clock.sleep_for(std::chrono::seconds(change.seconds), stop)) return;
    const auto taken = take_pending(ctx.state, change.pendingId);
    if (!taken) return;  // confirmed, reverted or superseded
    std::optional<std::string> failure;
    if (auto error = restore_previous(ctx, *taken)) failure = std::move(error->reason);
    Json payload = Json::object();
    payload["pendingId"] = taken->pendingId;
    payload["displayId"] = taken->displayId;
    payload["message"] = rollback_message(taken->label, taken->seconds, failure);
    ctx.events.emit("display-rollback", payload);
}

}  // namespace

std::string rollback_message(const std::string& label, std::uint32_t seconds,
                             const std::optional<std::string>& failureReason) {
    const std::string s = std::to_string(seconds);
    if (!failureReason) {
        return label + tr(": no confirmation within " + s + " s, the mode was reverted",
                          ": подтверждение не получено за " + s + " с, режим откачен");
    }
    return label +
           tr(": no confirmation within " + s + " s, and the previous mode could not be restored: ",
              ": подтверждение не получено за " + s + " с, и прежний режим восстановить не удалось: ") +
           *failureReason;
}

Result<std::uint64_t> register_pending_change(DisplayContext& ctx, const PendingRequest& request) {
    DisplayState& state = ctx.state;
    // 1. The id.
    const std::uint64_t pendingId = state.pendingCounter.fetch_add(1);

    // 2. The one slot; a replaced change is dropped as it is.
    PendingChange change{request.displayId, request.previous, request.label, pendingId, kPendingSeconds, true};
    state.pending.set(change);

    // 3. The rollback timer, stopped and joined by the application before it goes.
    try {
        ctx.threads.spawn([&ctx, change](const std::stop_token& stop) { run_rollback_timer(ctx, change, stop); });
    } catch (const std::exception&) {
        // Without a timer nothing would bring the previous mode back if the
        // screen stayed dark: put it back now.
        if (const auto taken = take_pending(state, pendingId)) {
            if (auto error = restore_previous(ctx, *taken)) {
                return fail(tr("The change could not be held for confirmation, and the previous mode could not be "
                               "restored: ",
                               "Изменение не удалось поставить на подтверждение, и прежний режим восстановить не "
                               "удалось: ") +
                            error->reason);
            }
        }
        return fail(tr("The change could not be held for confirmation, so the previous mode was restored",
                       "Изменение не удалось поставить на подтверждение, поэтому прежний режим восстановлен"));
    }

    // 4. Announce.
    if (request.announce) {
        Json payload = Json::object();
        payload["pendingId"] = pendingId;
        payload["seconds"] = kPendingSeconds;
        payload["displayId"] = request.displayId;
        payload["width"] = request.mode.width;
        payload["height"] = request.mode.height;
        payload["refresh"] = request.mode.refresh;
        payload["label"] = request.label;
        payload["previous"] = to_json(request.previous);
        ctx.events.emit("display-pending", payload);
    }
    return pendingId;
}

Status confirm_display_change(DisplayContext& ctx, std::uint64_t pendingId) {
    const auto taken = take_pending(ctx.state, pendingId);
    if (!taken) return fail(tr("This change is no longer active", "Это изменение уже неактивно"));
    (void)capture_desktop_mode(ctx, taken->displayId);
    return ok_status();
}

Status revert_display_change(DisplayContext& ctx, std::uint64_t pendingId) {
    const auto taken = take_pending(ctx.state, pendingId);
    if (!taken) return ok_status();
    if (auto error = restore_previous(ctx, *taken)) return fail(std::move(error->message));
    Json payload = Json::object();
    payload["pendingId"] = taken->pendingId;
    payload["displayId"] = taken->displayId;
    ctx.events.emit("display-reverted", payload);
    return ok_status();
}

}  // namespace ml
