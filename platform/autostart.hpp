// Starting the program at sign-in.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ml::platform {

// The operating system the program is built for, as get_state names it to the pages
// ("windows" or "linux"; a simulated machine runs on it too): start at sign-in is
// called after it.
#ifdef _WIN32
inline constexpr const char* kSystemName = "windows";
#else
inline constexpr const char* kSystemName = "linux";
#endif

class Autostart {
public:
    virtual ~Autostart() = default;
    // Register (or remove) the running executable with `args`; an error text on failure.
    virtual std::optional<std::string> set_enabled(bool enabled, const std::vector<std::string>& args) = 0;
    virtual bool is_enabled() = 0;
};

}  // namespace ml::platform
