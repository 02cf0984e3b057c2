// Starting the program at sign-in.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ml::platform {
class Autostart {
public:
    virtual ~Autostart() = default;
    // Register (or remove) the running executable with `args`; an error text on failure.
    virtual std::optional<std::string> set_enabled(bool enabled, const std::vector<std::string>& args) = 0;
    virtual bool is_enabled() = 0;
};

}  // namespace ml::platform
