// Profiles (one display, one mode) and the remembered desktop modes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "display/display_types.hpp"
#include "display/switching.hpp"

namespace ml {
struct DisplayContext;

// The display a profile targets: its monitor wherever it is, else its output,
// else the first listed display; nothing only for an empty list.
const DisplayInfo* find_profile_display(const std::vector<DisplayInfo>& list, const Profile& profile);

// The name of a profile created without one: "1920×1080 @ 144 Гц" in either language
// ("@ 59.94 Гц" for an exact rate that is not whole).
std::string default_profile_name(const DisplayMode& mode);

// Each answers with the configuration copied right after the change.
// `mode.refreshMilli`: the exact rate, where the mode list gives one, kept with the profile.
// `hdr`: "on" or "off" switches HDR with the mode; nothing leaves it as it is.
Result<AppConfig> create_profile(DisplayContext& ctx, const std::string& name, const std::string& displayId,
                                 const DisplayMode& mode, const std::optional<std::string>& hdr = std::nullopt);
Result<AppConfig> delete_profile(DisplayContext& ctx, const std::string& profileId);
Result<AppConfig> set_default_profile(DisplayContext& ctx, const std::optional<std::string>& profileId);
Result<AppConfig> capture_desktop_default(DisplayContext& ctx, const std::string& displayId);

// Switches the profile's display to its mode. `interactive` (tray, hotkeys)
// announces the pending change and brings the main window forward. A failed
// switch is also sent as a `toast` event.
Result<ApplyResult> apply_profile(DisplayContext& ctx, const std::string& profileId, bool interactive);

}  // namespace ml
