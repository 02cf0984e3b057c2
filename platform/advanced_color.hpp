// HDR (the system's "advanced colour") of one display output, in the vocabulary of
// the Windows display configuration: the output is named by its GDI device name
// ("\\.\DISPLAY1"); reading asks for the advanced-colour information of the output's
// target, changing sets its advanced-colour state.
#pragma once

#include <string>

#include "base/result.hpp"

namespace ml::platform {

struct AdvancedColorInfo {
    bool supported = false;  // the monitor and the path can show HDR
    bool enabled = false;    // HDR is on now
};

class AdvancedColor {
public:
    virtual ~AdvancedColor() = default;
    // A failure says why the output's state could not be read (no such output, no target).
    [[nodiscard]] virtual Result<AdvancedColorInfo> info(const std::string& deviceName) const = 0;
    // A failure carries the system's reason.
    [[nodiscard]] virtual Status set_enabled(const std::string& deviceName, bool enabled) = 0;
};

}  // namespace ml::platform
