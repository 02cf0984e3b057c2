// The display list command.
#include <string>

#include "app/commands.hpp"
#include "app/lib.hpp"
#include "display/context.hpp"
#include "display/displays.hpp"

namespace ml {

void register_display_commands(CommandTable& table) {
    table.add("refresh_displays", RunsOn::Main,
              [](App& app, const Json&) -> Result<Json> { return to_json(refresh_displays(app.displays())); });
}

}  // namespace ml
