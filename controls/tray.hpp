// The tray icon and its menu: the menu as a value built from a copy of the
// configuration, the icon's creation at set-up, the rebuild after every change,
// and the handlers for the chosen entry and pointer events on the icon.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "platform/tray.hpp"

namespace ml {
struct ControlsContext;

inline constexpr const char* kTrayIconId = "main";
inline constexpr const char* kTrayTooltip = "Modeloom";
// Profiles listed in the submenu; later ones are left out.
inline constexpr std::size_t kTrayProfileLimit = 24;

// Entry ids.
inline constexpr const char* kTrayShowId = "show";
inline constexpr const char* kTrayAutoswitchId = "autoswitch";
inline constexpr const char* kTrayQuitId = "quit";
inline constexpr const char* kTrayNoProfilesId = "no-profiles";
inline constexpr const char* kTrayProfilePrefix = "profile:";

using TrayMenu = std::vector<platform::TrayMenuEntry>;

// The menu for `config`, texts in the current message language.
Result<TrayMenu> build_tray_menu(const AppConfig& config);

// Set-up: builds the menu from `config` and creates the icon "main". Without an
// application icon (or a tray service) it writes one line to the standard error
// stream and succeeds without a tray.
Status create_tray(platform::Tray* tray, const AppConfig& config);

// Rebuilds the menu of the icon "main" from `config`; failures are ignored.
void rebuild_tray_menu(platform::Tray* tray, const AppConfig& config);

// The tray service's callbacks (main thread), once set-up has made the state;
// "show" and a left click are the program's own (they work before that).
void handle_tray_menu(ControlsContext& ctx, const std::string& entryId);

}  // namespace ml
