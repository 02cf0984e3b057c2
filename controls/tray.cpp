#include "controls/tray.hpp"

#include "app/lib.hpp"

namespace ml {

Status create_tray(App& /*app*/, const AppConfig& /*config*/) { return ok_status(); }

void rebuild_tray_menu(App& /*app*/, const AppConfig& /*config*/) {}

}  // namespace ml
