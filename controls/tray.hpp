// The tray icon and its menu: the menu as a value built from a copy of the
// configuration, the icon's creation at set-up (and later, when the taskbar was not
// ready), the rebuild after every change, and the handlers for the chosen entry,
// pointer events on the icon and the taskbar's announcement.
#pragma once

#include <chrono>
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
// Pauses between attempts to create an icon the service refused: the first, doubled
// after every refusal up to the last.
inline constexpr std::chrono::milliseconds kTrayRetryFirst{1000};
inline constexpr std::chrono::milliseconds kTrayRetryLast{30000};

// Entry ids.
inline constexpr const char* kTrayShowId = "show";
inline constexpr const char* kTrayAutoswitchId = "autoswitch";
inline constexpr const char* kTrayQuitId = "quit";
inline constexpr const char* kTrayNoProfilesId = "no-profiles";
inline constexpr const char* kTrayProfilePrefix = "profile:";
// While a display change waits for confirmation.
inline constexpr const char* kTrayKeepId = "pending-keep";
inline constexpr const char* kTrayRevertId = "pending-revert";

using TrayMenu = std::vector<platform::TrayMenuEntry>;

// The menu for `config`, texts in the current message language; while a display
// change waits for confirmation (`changePending`) it opens with "Keep the new display
// mode" and "Revert the display mode".
Result<TrayMenu> build_tray_menu(const AppConfig& config, bool changePending = false);

// Set-up: builds the menu from the configuration and creates the icon "main".
// Without an application icon (or a tray service) it writes one line to the
// standard error stream and succeeds without a tray. When the service refuses the
// icon (on Windows at sign-in, before the taskbar is ready) it writes one line and
// succeeds; the icon is then created, with the menu of the configuration of that
// moment, when the taskbar announces itself or on a timer (kTrayRetryFirst doubling
// up to kTrayRetryLast, on the application's threads) while the program runs.
Status create_tray(ControlsContext& ctx);

// Rebuilds the menu of the icon "main" from `config`; failures (no icon yet, a
// refusal) are ignored.
void rebuild_tray_menu(platform::Tray* tray, const AppConfig& config, bool changePending = false);

// Rebuilds the menu of the icon "main" from the configuration and the pending change
// as they are now.
void refresh_tray_menu(ControlsContext& ctx);

// The taskbar announced itself (main thread): the service has added its icons
// again; an icon set-up wanted but could not create is created now.
void handle_taskbar_created(ControlsContext& ctx);

// The tray service's callbacks (main thread), once set-up has made the state;
// "show" and a left click are the program's own (they work before that).
void handle_tray_menu(ControlsContext& ctx, const std::string& entryId);

}  // namespace ml
