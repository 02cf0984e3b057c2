// The tray icon and its menu.
#pragma once

#include "app/result.hpp"
#include "config/config.hpp"

namespace ml {
class App;

// Creates the tray icon with the menu built from `config` (set-up).
Status create_tray(App& app, const AppConfig& config);
// Rebuilds the menu of the tray icon from `config`; failures are ignored.
void rebuild_tray_menu(App& app, const AppConfig& config);
}  // namespace ml
