// Executable icons for the pages: 64×64 PNG images as data URLs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/icons.hpp"

namespace ml {

inline constexpr std::uint32_t kIconSize = 64;

// Builds the alpha channel from the icon's mask when the drawn pixels carry none
// (and are not all black). `image.bgra` is changed in place.
void repair_icon_alpha(platform::IconImage& image);

// BGRA → RGBA, in place.
void bgra_to_rgba(std::vector<std::uint8_t>& pixels);

// A 64×64 8-bit RGBA PNG of the pixels; nothing when encoding fails.
std::optional<std::string> encode_png_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                           std::uint32_t height);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);

// The whole icon pipeline for one path: nothing when there is no icon to show.
std::optional<std::string> make_exe_icon(platform::Icons& icons, const std::string& exePath);

}  // namespace ml
