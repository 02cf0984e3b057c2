// The display list command.
#include <string>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "display/context.hpp"
#include "display/displays.hpp"

namespace ml {

void register_display_commands(CommandTable& table) {
    table.add(
        "refresh_displays", RunsOn::Main,
        [](App& app, const Json&) -> Result<Json> { return to_json(refresh_displays(app.displays())); },
        // The pages ask again after every change; the list is mostly the one sent last time.
        [](App& app, const Json&) -> Result<JsonText> {
            DisplayContext& displays = app.displays();
            return display_list_text(displays.state, refresh_displays(displays));
        });
}

}  // namespace ml
