// Profile commands: create, delete, mark as default, apply, and capture the desktop default.
#include <string>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "display/context.hpp"
#include "display/profiles.hpp"

namespace ml {

void register_profile_commands(CommandTable& table) {
    table.add("create_profile", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "create_profile");
        const std::string name = r.str("name");
        const std::string displayId = r.str("displayId");
        const std::uint32_t width = r.u32("width");
        const std::uint32_t height = r.u32("height");
        const std::uint32_t refresh = r.u32("refresh");
        if (!r.ok()) return r.failure();
        auto config = create_profile(app.displays(), name, displayId, width, height, refresh);
        if (!config) return config.failure();
        return to_json(*config);
    });
    table.add("delete_profile", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "delete_profile");
        const std::string profileId = r.str("profileId");
        if (!r.ok()) return r.failure();
        auto config = delete_profile(app.displays(), profileId);
        if (!config) return config.failure();
        return to_json(*config);
    });
    table.add("set_default_profile", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "set_default_profile");
        const std::optional<std::string> profileId = r.opt_str("profileId");
        if (!r.ok()) return r.failure();
        auto config = set_default_profile(app.displays(), profileId);
        if (!config) return config.failure();
        return to_json(*config);
    });
    table.add("apply_profile", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "apply_profile");
        const std::string profileId = r.str("profileId");
        if (!r.ok()) return r.failure();
        auto result = apply_profile(app.displays(), profileId, false);
        if (!result) return result.failure();
        return to_json(*result);
    });
    table.add("capture_desktop_default", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "capture_desktop_default");
        const std::string displayId = r.str("displayId");
        if (!r.ok()) return r.failure();
        auto config = capture_desktop_default(app.displays(), displayId);
        if (!config) return config.failure();
        return to_json(*config);
    });
}

}  // namespace ml
