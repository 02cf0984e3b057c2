// Switching commands: a mode, and confirming or reverting the pending change.
#include <string>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "base/lang.hpp"
#include "display/context.hpp"
#include "display/pending.hpp"
#include "display/switching.hpp"

namespace ml {

// Applies a display mode and settles the change it may leave waiting. The answer to an apply can
// carry a pendingId, which the caller sends back to confirm or revert, as modeloomctl does in
// hold_in_owner. The handlers run on the main thread, check their arguments before touching
// app.displays(), and need the contexts that App::setup makes.
void register_switching_commands(CommandTable& table) {
    table.add("apply_mode", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "apply_mode");
        const std::string displayId = r.str("displayId");
        const std::uint32_t width = r.u32("width");
        const std::uint32_t height = r.u32("height");
        const std::uint32_t refresh = r.u32("refresh");
        // Built before r.ok() is asked, so it may hold the results of failed reads; it is then
        // dropped unused.
        DisplayMode mode{width, height, refresh};
        if (const auto exact = r.opt_u32("refreshMilli")) mode.refreshMilli.emplace(*exact);
        if (!r.ok()) return r.failure();
        return answer(
            apply_display_mode(app.displays(), displayId, mode, false, tr("Manual switch", "Ручное переключение")));
    });
    table.add("confirm_display_change", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "confirm_display_change");
        // Read as 64 bits to match held_change, which takes the id out of an answer as
        // std::uint64_t.
        const std::uint64_t pendingId = r.u64("pendingId");
        if (!r.ok()) return r.failure();
        return answer(confirm_display_change(app.displays(), pendingId));
    });
    table.add("revert_display_change", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "revert_display_change");
        const std::uint64_t pendingId = r.u64("pendingId");
        if (!r.ok()) return r.failure();
        return answer(revert_display_change(app.displays(), pendingId));
    });
}

}  // namespace ml
