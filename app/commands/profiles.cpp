// Profile commands: create, delete, mark as default, apply, and capture the desktop default.
#include <string>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "base/lang.hpp"
#include "display/context.hpp"
#include "display/profiles.hpp"

namespace ml {

// Turns profile calls from the pages or modeloomctl into calls on the display context. Each
// handler reads its arguments through an ArgReader, which keeps a failed read until r.ok() is
// asked, so nothing read may be acted on before that test; the outcome then passes through
// answer() to become the reply. The handlers run on the main thread and need the contexts that
// App::setup makes, since app.displays() dereferences them.
void register_profile_commands(CommandTable& table) {
    table.add("create_profile", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "create_profile");
        const std::string name = r.str("name");
        const std::string displayId = r.str("displayId");
        const std::uint32_t width = r.u32("width");
        const std::uint32_t height = r.u32("height");
        const std::uint32_t refresh = r.u32("refresh");
        DisplayMode mode{width, height, refresh};
        // Set only when the caller sends it, so an absent refreshMilli stays distinct from a sent
        // 0.
        if (const auto exact = r.opt_u32("refreshMilli")) mode.refreshMilli.emplace(*exact);
        const std::optional<std::string> hdr = r.opt_str("hdr");
        if (!r.ok()) return r.failure();
        // A missing hdr passes as nullopt. A given text must equal one of the two constants
        // exactly, so "On" is refused here, before create_profile is called.
        if (hdr && *hdr != kHdrOn && *hdr != kHdrOff) {
            return fail(
                tr("HDR of a profile is \"on\", \"off\" or left out", "HDR профиля — \"on\", \"off\" или не указан"));
        }
        return answer(create_profile(app.displays(), name, displayId, mode, hdr));
    });
    table.add("delete_profile", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "delete_profile");
        const std::string profileId = r.str("profileId");
        if (!r.ok()) return r.failure();
        return answer(delete_profile(app.displays(), profileId));
    });
    table.add("set_default_profile", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "set_default_profile");
        // Optional, unlike the id in delete_profile and apply_profile: a call without it is valid
        // and reaches set_default_profile as nullopt.
        const std::optional<std::string> profileId = r.opt_str("profileId");
        if (!r.ok()) return r.failure();
        return answer(set_default_profile(app.displays(), profileId));
    });
    table.add("apply_profile", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "apply_profile");
        const std::string profileId = r.str("profileId");
        if (!r.ok()) return r.failure();
        return answer(apply_profile(app.displays(), profileId, false));
    });
    table.add("capture_desktop_default", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "capture_desktop_default");
        const std::string displayId = r.str("displayId");
        if (!r.ok()) return r.failure();
        return answer(capture_desktop_default(app.displays(), displayId));
    });
}

}  // namespace ml
