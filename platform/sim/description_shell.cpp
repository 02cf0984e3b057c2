// The shell sections of a machine description: icons (patterns or pixels) and
// hotkey chords.
#include "platform/sim/description.hpp"

#include <cctype>
#include <cmath>

#include "platform/shortcut.hpp"
#include "platform/sim/description_fields.hpp"

namespace ml::sim {

namespace pf = platform;
using namespace fields;

IconDescription fields::read_icon(const Json& j, const std::string& where) {
    Obj o(j, where);
    IconDescription icon;
    const Json* path = o.get("path");
    if (!path) fault(o.at("path"), "is missing");
    icon.path = read_string(*path, o.at("path"));
    if (icon.path.empty()) fault(o.at("path"), "must not be empty");
    const Json* bgra = o.get("bgra");
    const Json* pattern = o.get("pattern");
    // Exactly one source of pixels is allowed: the test is true when both members are given or
    // neither is.
    if ((bgra != nullptr) == (pattern != nullptr)) fault(where, "needs exactly one of \"pattern\" and \"bgra\"");
    if (pattern) {
        std::uint32_t rgb = 0x3C78D8;
        bool alpha = true;
        if (const Json* v = o.get("color")) {
            const std::string& c = read_string(*v, o.at("color"));
            // The exact length and the digit check come before std::stoul, which would otherwise
            // throw on text without digits or accept a shorter number. The cast matters because
            // isxdigit is undefined for negative char values.
            const bool ok = c.size() == 7 && c[0] == '#' && std::all_of(c.begin() + 1, c.end(), [](char ch) {
                                return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
                            });
            if (!ok) fault(o.at("color"), "must be a colour such as \"#3c78d8\"");
            // The '#' is skipped and the rest read in base 16, so "#3c78d8" gives 0x3C78D8, red in
            // the highest of the three bytes.
            rgb = static_cast<std::uint32_t>(std::stoul(c.substr(1), nullptr, 16));
        }
        if (const Json* v = o.get("alpha")) alpha = read_bool(*v, o.at("alpha"));
        const std::string& p = read_string(*pattern, o.at("pattern"));
        auto image = icon_pattern(p, rgb, alpha);
        if (!image) fault(o.at("pattern"), in_quotes(p) + " is not a pattern (known: checker, gradient, solid)");
        icon.image = std::move(*image);
    } else {
        icon.image.bgra = read_hex_field(*bgra, o.at("bgra"));
        if (icon.image.bgra.size() != 64u * 64u * 4u) fault(o.at("bgra"), "must hold 16384 bytes (64×64 BGRA)");
        // The mask is optional beside raw pixels. Without it the mask members of the image keep
        // their defaults.
        if (const Json* v = o.get("mask")) {
            icon.image.maskBits = read_hex_field(*v, o.at("mask"));
            icon.image.maskWidth = 64;
            // One bit a pixel makes 64 / 8 = 8 bytes a row, so the number of rows follows from the
            // size alone; any size but these two is a fault.
            if (icon.image.maskBits.size() == 64u * 8u) {
                icon.image.maskHeight = 64;
            } else if (icon.image.maskBits.size() == 128u * 8u) {
                icon.image.maskHeight = 128;
            } else {
                fault(o.at("mask"), "must hold 512 bytes (64 rows) or 1024 bytes (128 rows) of 1-bit pixels");
            }
            icon.image.maskReadable = true;
        }
    }
    o.finish();
    return icon;
}

// ---------------------------------------------------------------- chords and icons

std::optional<pf::HotkeyChord> parse_chord(std::string_view text) {
    // The same text form as the settings page's shortcuts.
    auto shortcut = Shortcut::parse(text);
    if (!shortcut) return std::nullopt;
    return shortcut.value().chord();
}

// The modifiers must match exactly, but the key ignores ASCII case, so "f9" and "F9" are the same
// chord.
bool same_chord(const pf::HotkeyChord& a, const pf::HotkeyChord& b) {
    return a.modifiers == b.modifiers && text::ascii_iequals(a.key, b.key);
}

// Builds a 64×64 image in memory from a pattern name, which must match in case too. An unknown
// name gives nothing, and read_icon reports that as a fault.
std::optional<pf::IconImage> icon_pattern(std::string_view pattern, std::uint32_t rgb, bool alpha) {
    const auto r = static_cast<std::uint8_t>((rgb >> 16) & 0xFF);
    const auto g = static_cast<std::uint8_t>((rgb >> 8) & 0xFF);
    const auto b = static_cast<std::uint8_t>(rgb & 0xFF);
    enum class Kind { Checker, Gradient, Solid };
    Kind kind{};
    if (pattern == "checker") {
        kind = Kind::Checker;
    } else if (pattern == "gradient") {
        kind = Kind::Gradient;
    } else if (pattern == "solid") {
        kind = Kind::Solid;
    } else {
        return std::nullopt;
    }
    pf::IconImage image;
    image.bgra.resize(64u * 64u * 4u);
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            std::uint8_t pb = b, pg = g, pr = r;
            // Squares of 8×8 pixels alternate between the colour and white: (0, 0) has sum 0 and
            // keeps the colour, (8, 0) has sum 1 and turns white, (8, 8) has sum 2 and keeps it
            // again.
            if (kind == Kind::Checker && ((x / 8 + y / 8) % 2) == 1) pb = pg = pr = 0xFF;
            if (kind == Kind::Gradient) {
                // Brightness grows along the diagonal, from 64 at the top left to 64 + 126 * 191 /
                // 126 = 255 at the bottom right. A channel of 216 thus runs from 216 * 64 / 255 =
                // 54 up to 216.
                const std::uint32_t scale = 64 + (x + y) * 191 / 126;
                pb = static_cast<std::uint8_t>(b * scale / 255);
                pg = static_cast<std::uint8_t>(g * scale / 255);
                pr = static_cast<std::uint8_t>(r * scale / 255);
            }
            // Rows run from the top without padding, four bytes a pixel in the order blue, green,
            // red, alpha.
            const std::size_t i = (y * 64u + x) * 4u;
            image.bgra[i] = pb;
            image.bgra[i + 1] = pg;
            image.bgra[i + 2] = pr;
            image.bgra[i + 3] = alpha ? 0xFF : 0x00;
        }
    }
    // The mask: a disc; bits set (transparent) outside it. An icon without
    // alpha relies on it, as classic icons do.
    image.maskWidth = 64;
    image.maskHeight = 64;
    image.maskBits.assign(64u * 8u, 0);
    for (std::uint32_t y = 0; y < 64; ++y) {
        for (std::uint32_t x = 0; x < 64; ++x) {
            // The centre lies between pixels 31 and 32, which keeps the disc symmetric. At (0, 0)
            // the squared distance is 1984.5, above the limit of 992.25, so the corner is outside.
            const double dx = x - 31.5;
            const double dy = y - 31.5;
            if (dx * dx + dy * dy > 31.5 * 31.5) {
                // The leftmost pixel is the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in the
                // second byte of its row.
                image.maskBits[y * 8u + x / 8u] |= static_cast<std::uint8_t>(0x80u >> (x % 8u));
            }
        }
    }
    image.maskReadable = true;
    return image;
}

}  // namespace ml::sim
