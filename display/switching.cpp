/*
 * Turns a requested resolution and refresh rate into one driver call, words the driver's answer,
 * and wraps that call in a switch that waits for confirmation. apply_display_mode checks the
 * bounds, copies the display's cached record, reads the mode to go back to under the switching
 * lock, and hands switch_and_hold a callback that reaches the driver through set_display_mode and
 * change_display_mode. A request that matches the active mode returns early without a driver call.
 * The bounds are checked again in change_display_mode, so code that calls it directly gets the
 * same refusal.
 */
#include "display/switching.hpp"

#include <mutex>
#include <utility>

#include "base/lang.hpp"
#include "display/context.hpp"
#include "display/displays.hpp"
#include "display/pending.hpp"
#include "display/profiles.hpp"
#include "platform/display_settings.hpp"
#include "platform/mode_limits.hpp"

namespace ml {

namespace pf = platform;

namespace {

std::string reason_text(std::int32_t code) {
    switch (code) {
        case pf::kDispChangeRestart:
            return tr("the change takes effect only after a reboot (RESTART)",
                      "изменение вступит в силу только после перезагрузки (RESTART)");
        case pf::kDispChangeFailed:
            return tr("the driver failed to apply the mode (FAILED)", "драйвер не смог применить режим (FAILED)");
        case pf::kDispChangeBadMode:
            return tr("the driver rejected the mode (BADMODE)", "драйвер отклонил этот режим (BADMODE)");
        case pf::kDispChangeNotUpdated:
            return tr("failed to update the registry (NOTUPDATED)", "не удалось обновить реестр (NOTUPDATED)");
        case pf::kDispChangeBadFlags:
            return tr("invalid flags (BADFLAGS)", "некорректные флаги (BADFLAGS)");
        case pf::kDispChangeBadParam:
            return tr("invalid parameters (BADPARAM)", "некорректные параметры (BADPARAM)");
        case pf::kDispChangeBadDualView:
            return tr("the mode is not supported in DualView (BADDUALVIEW)",
                      "режим не поддерживается в DualView (BADDUALVIEW)");
        // The number is not lost for a code without its own text: driver_reason appends it, giving
        // for example "unknown driver error (-99)".
        default:
            return tr("unknown driver error", "неизвестная ошибка драйвера");
    }
}

}  // namespace

std::string driver_reason(std::int32_t code) { return reason_text(code) + " (" + std::to_string(code) + ")"; }

Status check_mode_bounds(const DisplayMode& mode) {
    if (!pf::mode_size_in_bounds(mode.width, mode.height)) {
        return fail(tr("Invalid resolution size", "Некорректный размер разрешения"));
    }
    // An absent exact rate is passed as 0, so the bounds check needs no separate case for it.
    if (!pf::mode_refresh_in_bounds(mode.refresh, mode.refreshMilli.value_or(0))) {
        return fail(tr("Invalid refresh rate", "Некорректная частота обновления"));
    }
    return ok_status();
}

std::optional<ModeChangeError> change_display_mode(pf::DisplaySettings& display, const std::string& displayId,
                                                   const DisplayMode& requested, bool updateRegistry) {
    // The names bind by position, so they must follow the member order of DisplayMode; reordering
    // its members would silently swap values here.
    const auto& [width, height, refresh, refreshMilli] = requested;
    // The driver has not been asked yet, so there is no separate reason and both fields carry the
    // bounds message.
    if (auto bounds = check_mode_bounds(requested); !bounds) return ModeChangeError{bounds.error(), bounds.error()};
    pf::DevModeRequest mode;
    mode.pelsWidth = width;
    mode.pelsHeight = height;
    mode.fields = pf::kDmPelsWidth | pf::kDmPelsHeight;
    // The fields mask tells the driver which members to read. With refresh 0 the frequency flag
    // stays unset and the rate is left to the driver; an exact rate given together with refresh 0
    // is ignored.
    if (refresh != 0) {
        mode.displayFrequency = refresh;
        mode.displayFrequencyMilli = refreshMilli.value_or(0);
        mode.fields |= pf::kDmDisplayFrequency;
    }
    const std::uint32_t flags = updateRegistry ? pf::kCdsUpdateRegistry : 0U;
    const std::int32_t code = display.change_display_settings_ex(displayId, mode, flags);
    if (code == pf::kDispChangeSuccessful) return std::nullopt;
    // The message is built from the reason before the reason is moved into the result, so these
    // two lines must keep their order.
    std::string reason = driver_reason(code);
    std::string message = tr("Failed to change the display mode", "Не удалось изменить режим") + ": " + reason;
    return ModeChangeError{std::move(reason), std::move(message)};
}

Status set_display_mode(pf::DisplaySettings& display, const std::string& displayId, const DisplayMode& mode,
                        bool updateRegistry) {
    if (auto error = change_display_mode(display, displayId, mode, updateRegistry)) {
        return fail(std::move(error->message));
    }
    return ok_status();
}

Result<ApplyResult> apply_display_mode(DisplayContext& ctx, const std::string& displayId, const DisplayMode& mode,
                                       bool announce, const std::string& label) {
    const auto& [width, height, refresh, refreshMilli] = mode;
    // 0. A mode no display has is refused before anything is read (also one reported as current).
    if (auto bounds = check_mode_bounds(mode); !bounds) return bounds.failure();

    // 1. The display as cached (only the matching record is copied under the lock).
    const auto display = ctx.state.displayCache.with([&](const std::vector<DisplayInfo>& list) {
        // The pointer refers into the cached list and is valid only inside this callback, so the
        // record is copied before the lock is released.
        const DisplayInfo* d = find_display(list, displayId);
        return d ? std::optional<DisplayInfo>(*d) : std::nullopt;
    });
    if (!display) {
        return fail(tr("The selected display is no longer connected", "Выбранный дисплей больше не подключён"));
    }

    // 2. Its current mode, read fresh, under the switching lock: a countdown that
    //    ends meanwhile cannot put back a mode after it was read as the way back.
    std::unique_lock held(ctx.state.switching);
    const auto current = read_current_mode(ctx.display, display->id);
    if (!current) {
        return fail(tr("Failed to read the current display mode", "Не удалось прочитать текущий режим дисплея"));
    }

    ApplyResult result;
    // Filled in before the early return below, so the caller learns the previous mode even when
    // nothing is switched.
    result.previous = *current;
    result.mode = AppliedMode{display->id, display->name, width, height, refresh, refreshMilli};

    // 3. Already active: nothing to do, any pending change stays.
    // Where both exact rates are known they must agree too.
    const bool sameExact =
        refresh == 0 || !refreshMilli || !current->refreshMilli || refreshMilli == current->refreshMilli;
    // Refresh 0 matches whatever rate is active at that size. A request for 60 with the exact rate
    // 59940 differs from a current 60 with 60000 and is switched; if either side lacks the exact
    // rate, the whole numbers decide.
    if (width == current->width && height == current->height && (refresh == 0 || refresh == current->refresh) &&
        sameExact) {
        // The defaults stand: applied is true, no confirmation is needed and there is no pending
        // id, so no countdown starts.
        return result;
    }

    // 4.–5. Switch, written to the registry, and hold it for confirmation (the
    //      journal is written before the driver is called).
    PendingRequest request{display->id, *current, mode, label, announce};
    // The lock is passed along still held, and the driver call is passed as a callback so that
    // switch_and_hold decides when it runs.
    auto pendingId =
        switch_and_hold(ctx, held, request, [&] { return set_display_mode(ctx.display, display->id, mode, true); });
    if (!pendingId) return pendingId.failure();

    // 6.
    result.needsConfirmation = true;
    result.pendingId = *pendingId;
    result.seconds = kPendingSeconds;
    return result;
}

}  // namespace ml
