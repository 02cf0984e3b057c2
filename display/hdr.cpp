/*
 * Reads, switches and puts back a display's HDR state through an AdvancedColor that may be null.
 * hdr_state folds a null interface, a failed reading and missing support into one empty answer.
 * apply_hdr takes the switching lock, records the present state as the way back and passes the
 * actual switch to switch_and_hold as a callback. restore_hdr later works through such records, as
 * the journal's recovery does.
 */
#include "display/hdr.hpp"

#include <mutex>

#include "base/lang.hpp"
#include "display/context.hpp"
#include "display/displays.hpp"
#include "display/pending.hpp"
#include "display/switching.hpp"

namespace ml {

namespace {

std::string not_available() { return tr("HDR is not available on this display", "HDR недоступен на этом дисплее"); }

}  // namespace

std::optional<platform::AdvancedColorInfo> hdr_state(const platform::AdvancedColor* color,
                                                     const std::string& displayId) {
    if (color == nullptr) return std::nullopt;
    auto info = color->info(displayId);
    if (!info || !info.value().supported) return std::nullopt;
    return info.value();
}

Status set_hdr(platform::AdvancedColor* color, const std::string& displayId, bool on) {
    if (color == nullptr) return fail(not_available());
    if (auto done = color->set_enabled(displayId, on); !done) {
        return fail(on ? tr("HDR could not be turned on: ", "Не удалось включить HDR: ") + done.error()
                       : tr("HDR could not be turned off: ", "Не удалось выключить HDR: ") + done.error());
    }
    return ok_status();
}

std::optional<std::string> restore_hdr(platform::AdvancedColor* color, const std::vector<HdrWayBack>& wayBack) {
    std::optional<std::string> first;
    for (auto it = wayBack.rbegin(); it != wayBack.rend(); ++it) {
        const auto now = hdr_state(color, it->displayId);
        // Only a known, matching state is skipped. When the state cannot be read, set_hdr is still
        // tried, so its failure is reported, also for a null `color`.
        if (now && now->enabled == it->enabled) continue;
        // A failure does not stop the loop; the remaining displays are still put back.
        if (auto done = set_hdr(color, it->displayId, it->enabled); !done && !first) first = done.error();
    }
    return first;
}

Result<std::optional<std::uint64_t>> apply_hdr(DisplayContext& ctx, const std::string& displayId, bool on,
                                               bool announce, const std::string& label) {
    // Taken before the state is read, so that no other holder of this lock can switch in between
    // and make the recorded way back stale.
    std::unique_lock held(ctx.state.switching);
    const auto state = hdr_state(ctx.color, displayId);
    if (!state) return fail(not_available());
    // Succeeds with an empty id: nothing was switched, so there is nothing to confirm.
    if (state->enabled == on) return std::optional<std::uint64_t>();
    const auto current = read_current_mode(ctx.display, displayId);
    if (!current) {
        return fail(tr("Failed to read the current display mode", "Не удалось прочитать текущий режим дисплея"));
    }
    // The mode stays as it is; the change is HDR's, with the way back to its state now.
    PendingRequest request{displayId, *current, current->mode(), label, announce};
    request.hdr = HdrWayBack{displayId, state->enabled};
    auto id = switch_and_hold(ctx, held, request, [&] { return set_hdr(ctx.color, displayId, on); });
    if (!id) return id.failure();
    return std::optional<std::uint64_t>(*id);
}

std::string hdr_step_failed(const std::string& reason) {
    return tr("The display mode was changed, but not HDR: ", "Режим дисплея изменён, но HDR — нет: ") + reason;
}

}  // namespace ml
