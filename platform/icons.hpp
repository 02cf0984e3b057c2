// Executable icons drawn as pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ml::platform {
// The first icon of an executable drawn at 64×64: BGRA pixels, top-down, and the
// icon's mask as 1-bit rows padded to 32 bits (empty when it cannot be read).
struct IconImage {
    std::vector<std::uint8_t> bgra;  // 64*64*4 bytes
    std::uint32_t maskWidth = 0;
    std::uint32_t maskHeight = 0;
    std::vector<std::uint8_t> maskBits;
    bool maskReadable = false;
};

class Icons {
public:
    virtual ~Icons() = default;
    // Path as given (the caller checks length); nothing when no icon can be drawn.
    virtual std::optional<IconImage> extract_first_icon(const std::string& exePath) = 0;
};

}  // namespace ml::platform
