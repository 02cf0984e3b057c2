#include "games/steam.hpp"

#include <filesystem>
#include <system_error>

#include "platform/platform.hpp"

namespace ml {

std::optional<std::string> find_steam_root(platform::Platform& platform) {
    if (!platform.steamRootCandidates) return std::nullopt;
    for (const std::string& candidate : platform.steamRootCandidates()) {
        std::error_code ec;
        if (!candidate.empty() && std::filesystem::is_directory(std::filesystem::u8path(candidate), ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace ml
