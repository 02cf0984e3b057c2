// Display enumeration, the display key, the display cache and desktop modes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "display/display_types.hpp"
#include "platform/advanced_color.hpp"
#include "platform/display_settings.hpp"

namespace ml {
struct DisplayContext;
struct DisplayState;

// The sorted list of attached displays with their offered modes.
std::vector<DisplayInfo> enumerate_displays(platform::DisplaySettings& display,
                                            const platform::AdvancedColor* color = nullptr);

// The display's monitor id when present and not blank, else its id.
std::string display_key(const std::string& id, const std::optional<std::string>& monitorId);
inline std::string display_key(const DisplayInfo& d) { return display_key(d.id, d.monitorId); }
inline std::string display_key(const DesktopMode& m) { return display_key(m.displayId, m.monitorId); }

// First display whose id equals `id` ignoring ASCII letter case.
const DisplayInfo* find_display(const std::vector<DisplayInfo>& list, std::string_view id);

// Inserts a desktop mode for every listed display without one; true when any was added.
bool ensure_desktop_modes(DesktopModes& desktopModes, const std::vector<DisplayInfo>& list);

// Fills customCount and isCustom from the user's custom modes.
void mark_custom_modes(std::vector<DisplayInfo>& list, const std::vector<CustomMode>& customModes);

// Enumerates, seeds desktop modes, marks custom modes, replaces the cache, and
// saves when a desktop mode was added (a save failure is ignored).
std::vector<DisplayInfo> refresh_displays(DisplayContext& ctx);

// The list's compact JSON text (dump_compact of its JSON form), kept in the state
// and made again only when the list differs from the one it was made from.
std::shared_ptr<const std::string> display_list_text(DisplayState& state, const std::vector<DisplayInfo>& list);

// The current mode of a display read fresh from the system, or nothing.
std::optional<DesktopMode> read_current_mode(platform::DisplaySettings& display, const std::string& displayId);

// Stores the display's current mode as its desktop mode and saves.
Status capture_desktop_mode(DisplayContext& ctx, const std::string& displayId);

}  // namespace ml
