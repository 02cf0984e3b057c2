#include "display/pending.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/lang.hpp"
#include "base/log.hpp"
#include "display/context.hpp"
#include "display/displays.hpp"
#include "display/hdr.hpp"
#include "display/journal.hpp"
#include "display/switching.hpp"
#include "platform/clock.hpp"

namespace ml {

const DesktopMode& PendingChange::previous_of_latest() const {
    const auto it = std::find_if(previous.begin(), previous.end(),
                                 [this](const DesktopMode& m) { return m.displayId == displayId; });
    return it != previous.end() ? *it : previous.back();
}

namespace {

void tell_pending_changed(DisplayContext& ctx) {
    if (ctx.pendingChanged) ctx.pendingChanged();
}

// Removes the pending change when it is `pendingId`, remembering that it ended and
// whether it was `kept`; whoever gets it acts on it. The caller holds the switching lock.
std::optional<PendingChange> take_pending(DisplayState& state, std::uint64_t pendingId, bool kept) {
    return state.pending.with([&](std::optional<PendingChange>& slot) -> std::optional<PendingChange> {
        if (!slot || slot->pendingId != pendingId) return std::nullopt;
        state.ended.with([&](std::deque<EndedChange>& ended) {
            ended.push_back(EndedChange{slot->firstId, slot->pendingId, kept});
            while (ended.size() > kEndedChangesKept) ended.pop_front();
        });
        std::optional<PendingChange> taken = std::move(slot);
        slot.reset();
        return taken;
    });
}

Failure no_longer_active() { return fail(tr("This change is no longer active", "Это изменение уже неактивно")); }

// Puts every display of `change` back, the latest switched first; the first
// failure's reason, if any.
std::optional<ModeChangeError> restore_all(DisplayContext& ctx, const PendingChange& change) {
    std::optional<ModeChangeError> first;
    for (auto it = change.previous.rbegin(); it != change.previous.rend(); ++it) {
        // A display already back in its mode is left alone (no needless blank).
        if (const auto now = read_current_mode(ctx.display, it->displayId);
            now && now->width == it->width && now->height == it->height && now->refresh == it->refresh) {
            continue;
        }
        if (auto error = change_display_mode(ctx.display, it->displayId, it->mode(), change.updateRegistry)) {
            if (!first) first = std::move(error);
        }
    }
    if (auto error = restore_hdr(ctx.color, change.previousHdr); error && !first) {
        first = ModeChangeError{*error, *error};
    }
    return first;
}

Json pending_payload(const PendingChange& change) {
    Json payload = Json::object();
    payload["pendingId"] = change.pendingId;
    payload["seconds"] = change.seconds;
    payload["displayId"] = change.displayId;
    payload["width"] = change.mode.width;
    payload["height"] = change.mode.height;
    payload["refresh"] = change.mode.refresh;
    if (change.mode.refreshMilli) payload["refreshMilli"] = *change.mode.refreshMilli;
    payload["label"] = change.label;
    payload["previous"] = to_json(change.previous_of_latest());
    return payload;
}

Json end_payload(const PendingChange& change) {
    Json payload = Json::object();
    payload["pendingId"] = change.pendingId;
    payload["displayId"] = change.displayId;
    return payload;
}

// Ends the pending change `pendingId` when it is still pending: every display goes
// back and `display-rollback` tells why.
void roll_back(DisplayContext& ctx, std::uint64_t pendingId) {
    std::optional<PendingChange> taken;
    std::optional<std::string> failure;
    {
        const std::lock_guard lock(ctx.state.switching);
        taken = take_pending(ctx.state, pendingId, false);
        if (!taken) return;  // confirmed, reverted or superseded
        if (auto error = restore_all(ctx, *taken)) failure = std::move(error->reason);
        ctx.journal.remove();
    }
    tell_pending_changed(ctx);
    Json payload = end_payload(*taken);
    payload["message"] = rollback_message(taken->label, taken->seconds, failure);
    ctx.events.emit("display-rollback", payload);
}

// The timer thread: waits for a held change, sleeps until its deadline (again from
// the top when a newer change is held meanwhile) and rolls it back if it is still
// pending then. A stop request (the application being torn down) ends it; the
// program's orderly end reverts what is still pending.
void run_rollback_timer(DisplayContext& ctx, const std::stop_token& stop) {
    RollbackTimer& timer = ctx.state.rollbackTimer;
    for (;;) {
        std::stop_source wake;
        {
            std::unique_lock lock(timer.mutex);
            if (!timer.armedChanged.wait(lock, stop, [&] { return timer.armed; })) return;
            timer.armed = false;
            timer.wake = wake;
        }
        const std::optional<PendingChange> change = ctx.state.pending.copy();
        if (!change) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(change->deadline - ctx.clock.steady_now());
        if (left > std::chrono::milliseconds::zero()) {
            const std::stop_callback forward(stop, [&wake] { (void)wake.request_stop(); });
            if (!ctx.clock.sleep_for(left, wake.get_token())) {
                if (stop.stop_requested()) return;
                continue;  // a newer change was held: its deadline counts now
            }
        }
        roll_back(ctx, change->pendingId);
        // A change held while this one was rolled back has armed the timer again.
    }
}

// Starts the countdown of the change just held: the timer thread (started once)
// looks at the pending change again. Throws when the thread cannot be started.
void arm_rollback_timer(DisplayContext& ctx) {
    RollbackTimer& timer = ctx.state.rollbackTimer;
    const std::lock_guard lock(timer.mutex);
    if (!timer.running) {
        ctx.threads.spawn([&ctx](const std::stop_token& stop) { run_rollback_timer(ctx, stop); });
        timer.running = true;
    }
    timer.armed = true;
    (void)timer.wake.request_stop();
    timer.armedChanged.notify_all();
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

Result<std::uint64_t> switch_and_hold(DisplayContext& ctx, std::unique_lock<std::mutex>& held,
                                      const PendingRequest& request, const std::function<Status()>& change) {
    DisplayState& state = ctx.state;

    // The change as it will be: the earlier pending change (if any) joined by this
    // display, which keeps the mode it had before the change began.
    const std::optional<PendingChange> before = state.pending.copy();
    PendingChange next = before.value_or(PendingChange{});
    const bool known = std::any_of(next.previous.begin(), next.previous.end(),
                                   [&](const DesktopMode& m) { return m.displayId == request.displayId; });
    if (!known) next.previous.push_back(request.previous);
    if (request.hdr && std::none_of(next.previousHdr.begin(), next.previousHdr.end(),
                                    [&](const HdrWayBack& h) { return h.displayId == request.hdr->displayId; })) {
        next.previousHdr.push_back(*request.hdr);
    }
    next.displayId = request.displayId;
    next.mode = request.mode;
    next.label = request.label;
    next.seconds = kPendingSeconds;
    next.updateRegistry = true;
    next.pendingId = state.pendingCounter.load();  // only taken under this lock
    if (!before) next.firstId = next.pendingId;
    next.deadline = ctx.clock.steady_now() + std::chrono::seconds(next.seconds);
    next.deadlineUnixSeconds = ctx.clock.unix_seconds() + next.seconds;

    // 1. The journal first: a process that ends from here on leaves what the next
    //    start needs to put the displays back.
    if (auto written = ctx.journal.write(next); !written) {
        return fail(tr("The change was not made: the way back could not be written (",
                       "Изменение не выполнено: не удалось записать путь отката (") +
                    written.error() + ")");
    }

    // 2. The switch.
    if (auto switched = change(); !switched) {
        if (before) {
            (void)ctx.journal.write(*before);
        } else {
            ctx.journal.remove();
        }
        return switched.failure();
    }

    // 3. The id, and the change in the slot (replacing the earlier one, whose
    //    countdown ends here).
    (void)state.pendingCounter.fetch_add(1);
    state.pending.set(next);

    // 4. The countdown, on the one timer thread (stopped and joined by the
    //    application before it goes).
    try {
        arm_rollback_timer(ctx);
    } catch (const std::exception&) {
        // Without a timer nothing would bring the previous modes back if the
        // screen stayed dark: put them back now.
        (void)take_pending(state, next.pendingId, false);
        auto error = restore_all(ctx, next);
        ctx.journal.remove();
        if (error) {
            return fail(tr("The change could not be held for confirmation, and the previous mode could not be "
                           "restored: ",
                           "Изменение не удалось поставить на подтверждение, и прежний режим восстановить не "
                           "удалось: ") +
                        error->reason);
        }
        return fail(tr("The change could not be held for confirmation, so the previous mode was restored",
                       "Изменение не удалось поставить на подтверждение, поэтому прежний режим восстановлен"));
    }
    held.unlock();
    tell_pending_changed(ctx);

    // 5. Announce.
    if (request.announce) ctx.events.emit("display-pending", pending_payload(next));
    return next.pendingId;
}

Status confirm_display_change(DisplayContext& ctx, std::uint64_t pendingId) {
    std::optional<PendingChange> taken;
    {
        const std::lock_guard lock(ctx.state.switching);
        taken = take_pending(ctx.state, pendingId, true);
        if (!taken) return no_longer_active();
        ctx.journal.remove();
    }
    tell_pending_changed(ctx);
    for (const DesktopMode& m : taken->previous) (void)capture_desktop_mode(ctx, m.displayId);
    ctx.events.emit("display-confirmed", end_payload(*taken));
    return ok_status();
}

Status revert_display_change(DisplayContext& ctx, std::uint64_t pendingId) {
    std::optional<PendingChange> taken;
    std::optional<ModeChangeError> error;
    {
        const std::lock_guard lock(ctx.state.switching);
        taken = take_pending(ctx.state, pendingId, false);
        if (!taken) return no_longer_active();
        error = restore_all(ctx, *taken);
        ctx.journal.remove();
    }
    tell_pending_changed(ctx);
    if (error) return fail(std::move(error->message));
    ctx.events.emit("display-reverted", end_payload(*taken));
    return ok_status();
}

void revert_pending_at_exit(DisplayContext& ctx) {
    const std::lock_guard lock(ctx.state.switching);
    const auto pending = ctx.state.pending.copy();
    if (!pending) return;
    (void)take_pending(ctx.state, pending->pendingId, false);
    if (auto error = restore_all(ctx, *pending)) {
        log::warning("Modeloom: " + error->message);
    } else {
        log::info("Modeloom: " + tr("the unconfirmed display mode was reverted as the program ended",
                                    "неподтверждённый режим дисплея откачен при завершении программы"));
    }
    ctx.journal.remove();
}

std::optional<std::uint64_t> pending_change_id(DisplayContext& ctx) {
    return ctx.state.pending.with([](const std::optional<PendingChange>& p) {
        return p ? std::optional<std::uint64_t>(p->pendingId) : std::nullopt;
    });
}

ChangeOutcome display_change_outcome(DisplayContext& ctx, std::uint64_t pendingId) {
    // The pending slot first: a change is remembered as ended before it leaves it.
    const bool pending = ctx.state.pending.with([&](const std::optional<PendingChange>& p) {
        return p && p->firstId <= pendingId && pendingId <= p->pendingId;
    });
    if (pending) return ChangeOutcome::Pending;
    return ctx.state.ended.with([&](const std::deque<EndedChange>& ended) {
        for (const EndedChange& e : ended) {
            if (e.firstId <= pendingId && pendingId <= e.lastId) {
                return e.kept ? ChangeOutcome::Kept : ChangeOutcome::Reverted;
            }
        }
        return ChangeOutcome::Unknown;
    });
}

Json pending_snapshot(DisplayContext& ctx) {
    const auto pending = ctx.state.pending.copy();
    if (!pending) return Json(nullptr);
    Json payload = pending_payload(*pending);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending->deadline - ctx.clock.steady_now());
    payload["remainingMs"] = std::max<std::int64_t>(0, left.count());
    return payload;
}

}  // namespace ml
