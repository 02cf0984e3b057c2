// The Steam library command.
#include <atomic>
#include <string>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "base/lang.hpp"
#include "games/steam.hpp"

namespace ml {

void register_steam_commands(CommandTable& table) {
    table.add("list_steam_games", RunsOn::Worker, [](App& app, const Json&) -> Result<Json> {
        // The scan ends early when the program is ending, so the end never waits on it.
        const std::atomic<bool>* quitting = app.has_state() ? &app.state().quitting : nullptr;
        Result<std::vector<SteamGame>> games =
            app.executors.run_blocking([&app, quitting] { return list_steam_games(app.platform, quitting); });
        if (!games) return fail(tr("Error reading Steam: ", "Ошибка чтения Steam: ") + games.error());
        return to_json(games.value());
    });
}

}  // namespace ml
