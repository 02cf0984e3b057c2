// The Steam library command.
#include <string>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "base/lang.hpp"
#include "games/steam.hpp"

namespace ml {

void register_steam_commands(CommandTable& table) {
    table.add("list_steam_games", RunsOn::Worker, [](App& app, const Json&) -> Result<Json> {
        Result<std::vector<SteamGame>> games =
            app.executors.run_blocking([&app] { return list_steam_games(app.platform); });
        if (!games) return fail(tr("Error reading Steam: ", "Ошибка чтения Steam: ") + games.error());
        return to_json(games.value());
    });
}

}  // namespace ml
