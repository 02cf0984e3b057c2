// Custom-mode commands (asynchronous: each waits for the adapter restart).
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "edid/context.hpp"
#include "edid/custom_modes.hpp"

namespace ml {

namespace {

// Where the desktop makes no custom resolutions, each command says so first.
std::optional<Failure> refused_here(const App& app) {
    // customModesRefusal is a callable that is left empty where custom modes can be made.
    // get_state derives its `customModes` flag from the same test, so the pages and these commands
    // agree.
    if (!app.platform.customModesRefusal) return std::nullopt;
    return Failure{app.platform.customModesRefusal()};
}

}  // namespace

// The three commands keep one order: read the arguments, return on a failed read, ask
// refused_here, and only then touch app.edid(), which App::setup must already have made. They run
// on a worker, so the main queue keeps serving other calls during the wait.
void register_edid_commands(CommandTable& table) {
    table.add("create_custom_mode", RunsOn::Worker, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "create_custom_mode");
        const std::string displayId = r.str("displayId");
        const std::uint32_t width = r.u32("width");
        const std::uint32_t height = r.u32("height");
        const std::uint32_t refresh = r.u32("refresh");
        if (!r.ok()) return r.failure();
        // Asked after the arguments, so a malformed call gets its argument error even where custom
        // modes are refused.
        if (auto refused = refused_here(app)) return *refused;
        return answer(create_custom_mode(app.edid(), displayId, width, height, refresh));
    });
    table.add("delete_custom_mode", RunsOn::Worker, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "delete_custom_mode");
        const std::string modeId = r.str("modeId");
        if (!r.ok()) return r.failure();
        if (auto refused = refused_here(app)) return *refused;
        return answer(delete_custom_mode(app.edid(), modeId));
    });
    table.add("reset_display_edid", RunsOn::Worker, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "reset_display_edid");
        const std::string displayId = r.str("displayId");
        if (!r.ok()) return r.failure();
        if (auto refused = refused_here(app)) return *refused;
        return answer(reset_display_edid(app.edid(), displayId));
    });
}

}  // namespace ml
