// The Steam library scan.
#pragma once

#include <optional>
#include <string>

namespace ml::platform {
struct Platform;
}

namespace ml {
// The Steam installation folder, or nothing when none is found.
std::optional<std::string> find_steam_root(platform::Platform& platform);
}  // namespace ml
