// The Steam library command.
#include <string>
#include <utility>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "base/lang.hpp"
#include "base/record_json.hpp"
#include "games/context.hpp"
#include "games/steam.hpp"
#include "games/steam_scanner.hpp"

namespace ml {

void register_steam_commands(CommandTable& table) {
    // The scan runs on the scanner's own thread and calls made while it runs share
    // it: no worker waits for it. The answer is the array of games; with
    // {"withStatus": true} it is {games, partial, partialReason?}: `partial` when the
    // scan's budget ran out or the program is ending, and then why.
    table.add_started("list_steam_games", [](App& app, const Json& args, Reply reply) {
        ArgReader in(args, "list_steam_games");
        const bool withStatus = in.opt_bool("withStatus", false);
        if (!in.ok()) {
            reply(in.failure());
            return;
        }
        if (!app.has_state()) {
            reply(fail(tr("Error reading Steam: ", "Ошибка чтения Steam: ") +
                       tr("the program is still starting", "программа ещё запускается")));
            return;
        }
        app.games().steam.request([withStatus, reply = std::move(reply)](const Result<SteamScan>& scan) {
            if (!scan) {
                reply(fail(tr("Error reading Steam: ", "Ошибка чтения Steam: ") + scan.error()));
                return;
            }
            reply(withStatus ? to_json(scan.value()) : to_json(scan.value().games));
        });
    });
}

}  // namespace ml
