/*
 * Turns the first icon of an executable into a PNG data URL. make_exe_icon drives the chain: it
 * takes BGRA pixels from the platform, restores a lost alpha channel from the icon's mask, swaps
 * to RGBA, encodes a PNG and writes that as Base64. The repair and the swap change the same buffer
 * in place, and the encoder needs red first, so the order of the steps matters. No state is kept
 * between calls, and a step that fails gives nothing instead of a broken URL.
 */
#include "games/icons.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "platform/icons.hpp"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wshadow"
#endif
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace ml {

void repair_icon_alpha(platform::IconImage& image) {
    auto& px = image.bgra;
    const std::size_t count = px.size() / 4;
    bool anyAlpha = false;
    bool anyColour = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (px[i * 4 + 3] != 0) anyAlpha = true;
        if (px[i * 4] != 0 || px[i * 4 + 1] != 0 || px[i * 4 + 2] != 0) anyColour = true;
    }
    if (anyAlpha || !anyColour || !image.maskReadable) return;
    const std::uint32_t width = image.maskWidth;
    std::uint32_t height = image.maskHeight;
    if (width == 0 || height == 0) return;
    // A mask 128 rows high becomes 64 here, while one of 127 rows or fewer is taken whole.
    if (height > 127) height /= 2;  // AND and XOR halves: the upper one is the mask
    // Mask rows are padded to 32 bits: a width of 64 gives 95 / 32 * 4 = 8 bytes, and so does a
    // width of 33.
    const std::size_t stride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
    std::size_t written = 0;
    for (std::uint32_t y = 0; y < height && written < count && written < 4096; ++y) {
        for (std::uint32_t x = 0; x < width && written < count && written < 4096; ++x) {
            const std::size_t byte = y * stride + x / 8;
            // A mask that ends early stops the repair; the pixels not reached keep alpha 0.
            if (byte >= image.maskBits.size()) return;
            const unsigned bits = image.maskBits[byte];
            // The highest bit is the leftmost pixel: x = 9 reads byte 1 shifted by 6. A set bit
            // means transparent.
            const bool set = ((bits >> (7U - (x % 8U))) & 1U) != 0U;
            px[written * 4 + 3] = set ? 0 : 255;
            ++written;
        }
    }
}

void bgra_to_rgba(std::vector<std::uint8_t>& pixels) {
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

namespace {
// The encoder may hand over its output in several pieces, so each one is appended to the string
// behind `context`.
void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::string*>(context);
    out->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}
}  // namespace

std::optional<std::string> encode_png_rgba(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                           std::uint32_t height) {
    // The encoder reads through a bare pointer, so the buffer must hold exactly width * height * 4
    // bytes.
    if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4) return std::nullopt;
    std::string png;
    const int ok = stbi_write_png_to_func(append_bytes, &png, static_cast<int>(width), static_cast<int>(height), 4,
                                          rgba.data(), static_cast<int>(width * 4));
    if (ok == 0 || png.empty()) return std::nullopt;
    return png;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts to unsigned char, a byte above 127 could be sign-extended and spoil
        // the other bits. "Man" gives "TWFu".
        const std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left over gives two characters and "==" ("M" is "TQ=="); two give three and "="
    // ("Ma" is "TWE=").
    if (rest > 0) {
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> make_exe_icon(platform::Icons& icons, const std::string& exePath) {
    if (text::is_blank(exePath)) return std::nullopt;
    // The length is counted in UTF-16 units, not UTF-8 bytes: 258 units pass, 259 give nothing.
    if (text::utf8_to_utf16(exePath).size() > 258) return std::nullopt;
    auto image = icons.extract_first_icon(exePath);
    if (!image || image->bgra.size() != static_cast<std::size_t>(kIconSize) * kIconSize * 4) return std::nullopt;
    repair_icon_alpha(*image);
    bgra_to_rgba(image->bgra);
    const auto png = encode_png_rgba(image->bgra, kIconSize, kIconSize);
    if (!png) return std::nullopt;
    return "data:image/png;base64," + base64_encode(*png);
}

}  // namespace ml
