// Game binding commands, the executable picker and executable icons.
#include <string>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "base/lang.hpp"
#include "games/bindings.hpp"
#include "games/context.hpp"
#include "platform/file_dialog.hpp"

namespace ml {

// Each handler reads its arguments first and returns before touching the games when one is faulty.
// Those on the main queue change bindings; the two that may take long run on a worker.
void register_binding_commands(CommandTable& table) {
    table.add("add_binding", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "add_binding");
        NewBinding b;
        // Fields are read in this order, so with several faults the earliest is the one reported.
        // Optional ones may be absent or null, but a wrong type still fails the call.
        b.name = r.str("name");
        b.exePath = r.opt_str("exePath");
        b.exeName = r.opt_str("exeName");
        b.source = r.str("source");
        b.steamAppId = r.opt_u32("steamAppId");
        b.profileId = r.str("profileId");
        if (!r.ok()) return r.failure();
        return answer(add_binding(app.games(), b));
    });
    table.add("delete_binding", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "delete_binding");
        const std::string id = r.str("bindingId");
        if (!r.ok()) return r.failure();
        return answer(delete_binding(app.games(), id));
    });
    table.add("set_binding_enabled", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "set_binding_enabled");
        const std::string id = r.str("bindingId");
        // Required: leaving it out is an error and is not taken as false.
        const bool enabled = r.boolean("enabled");
        if (!r.ok()) return r.failure();
        return answer(set_binding_enabled(app.games(), id, enabled));
    });
    table.add("set_binding_profile", RunsOn::Main, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "set_binding_profile");
        const std::string id = r.str("bindingId");
        const std::string profileId = r.str("profileId");
        if (!r.ok()) return r.failure();
        return answer(set_binding_profile(app.games(), id, profileId));
    });
    // The dialog stays open until the user acts, so it is kept off the main queue and opened
    // through run_blocking().
    table.add("pick_exe", RunsOn::Worker, [](App& app, const Json&) -> Result<Json> {
        auto picked = app.executors.run_blocking([&app] {
            return app.platform.fileDialog->open_file(tr("Pick the game executable", "Выберите исполняемый файл игры"),
                                                      tr("Executable files", "Исполняемые файлы"), "*.exe");
        });
        if (!picked) return fail(tr("Error picking the file: ", "Ошибка выбора файла: ") + picked.error());
        // Three endings are told apart: a dialog error fails the call, no file chosen answers
        // null, and a choice answers its path.
        return picked.value() ? Json(*picked.value()) : Json(nullptr);
    });
    // Runs on a worker, so getting the icon does not hold up the main queue.
    table.add("get_exe_icon", RunsOn::Worker, [](App& app, const Json& args) -> Result<Json> {
        ArgReader r(args, "get_exe_icon");
        const std::string path = r.str("exePath");
        if (!r.ok()) return r.failure();
        return answer(get_exe_icon(app.games(), path));
    });
}

}  // namespace ml
