// HDR with the display mode: read, switched under the countdown (its way back kept
// in the pending change and its journal), and put back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "display/display_types.hpp"
#include "platform/advanced_color.hpp"

namespace ml {
struct DisplayContext;

// The display's HDR state; nothing when it cannot be read or HDR is not supported there.
std::optional<platform::AdvancedColorInfo> hdr_state(const platform::AdvancedColor* color,
                                                     const std::string& displayId);

// Turns HDR on or off; a failure is one message in the current language.
Status set_hdr(platform::AdvancedColor* color, const std::string& displayId, bool on);

// Puts back each display's HDR state, the last recorded first; the first failure's
// reason, if any. A display already in its state is left alone.
std::optional<std::string> restore_hdr(platform::AdvancedColor* color, const std::vector<HdrWayBack>& wayBack);

// Switches the display's HDR and holds the change for confirmation with the pending
// change (joining it when there is one). The new pending id, or nothing when HDR
// was already so. A failure is one message.
Result<std::optional<std::uint64_t>> apply_hdr(DisplayContext& ctx, const std::string& displayId, bool on,
                                               bool announce, const std::string& label);

// The message for an HDR step that failed after the mode was switched.
std::string hdr_step_failed(const std::string& reason);

}  // namespace ml
