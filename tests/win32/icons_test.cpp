// Icons under Wine: the first icon of a test program, drawn at 64×64, has the
// pixels and the mask of its icon resource (a fixed pattern, every pixel opaque
// or transparent), and so does the PNG the core makes of it; a program without
// icons, or no program at all, gives nothing.
#include "games/icons.hpp"
#include "app_support.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace ml::wintest {
namespace {

// Members are in red, green, blue, alpha order, the order of the decoded PNG. The extracted icon
// stores blue first, so its comparison swaps the indices.
struct Rgba {
    std::uint8_t r, g, b, a;
};

// The test icon's pattern at 64×64 (platform/win32/resources/make_icon.py).
Rgba pattern(int x, int y) {
    // A transparent frame four pixels wide surrounds the drawing: coordinates 4 to 59 are opaque,
    // 0 to 3 and 60 to 63 are not.
    if (x < 4 || y < 4 || x >= 60 || y >= 60) return {0, 0, 0, 0};
    if (x < 32 && y < 32) return {255, 0, 0, 255};
    if (y < 32) return {0, 255, 0, 255};
    if (x < 32) return {0, 0, 255, 255};
    // This quarter is a gradient, so a shifted, mirrored or transposed image shows up even where
    // flat colours would agree. Pixel (40, 50) gives red 160 and green 200.
    return {static_cast<std::uint8_t>((x * 4) & 255), static_cast<std::uint8_t>((y * 4) & 255), 128, 255};
}

// Stops at the first character outside the alphabet, which is how "=" padding ends the text.
// Leftover bits that do not fill a byte are dropped.
std::string decode_base64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = value(c);
        if (v < 0) break;
        // Each character adds six bits at the low end, and a byte is taken as soon as eight are
        // waiting. For "TW", 19 and 22 give 19 * 64 + 22 = 1238 with 12 bits; shifting right by 4
        // yields 77, the letter "M". Old bits running off the top of the unsigned buffer are
        // harmless, as they were already output.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

TEST(WinIcons, TheFirstIconIsDrawnAt64WithItsMask) {
    win32::WinIcons icons;
    const auto image = icons.extract_first_icon(helper_path("ml_test_app.exe"));
    ASSERT_TRUE(image);
    ASSERT_EQ(image->bgra.size(), 64u * 64u * 4u);
    int wrong = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const Rgba want = pattern(x, y);
            const std::uint8_t* p = &image->bgra[static_cast<std::size_t>((y * 64 + x) * 4)];
            // Where the icon is transparent the colour bytes must be zero. The alpha byte p[3] is
            // printed on a mismatch but not compared, since transparency is checked through the
            // mask below.
            const bool same = want.a == 0 ? (p[0] == 0 && p[1] == 0 && p[2] == 0)
                                          : (p[0] == want.b && p[1] == want.g && p[2] == want.r);
            // Every mismatch is counted, but only the first five are printed, so a completely
            // wrong image does not produce 4096 messages.
            if (!same && ++wrong <= 5) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(p[2]) << "," << int(p[1]) << "," << int(p[0])
                              << "," << int(p[3]);
            }
        }
    }
    EXPECT_EQ(wrong, 0);

    ASSERT_TRUE(image->maskReadable);
    EXPECT_EQ(image->maskWidth, 64u);
    EXPECT_EQ(image->maskHeight, 64u);
    // The mask has one bit per pixel, so a row of 64 takes 8 bytes.
    ASSERT_EQ(image->maskBits.size(), 64u * 8u);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // The leftmost pixel is the highest bit of its byte, and a set bit means transparent.
            // Pixel (10, 4) is in byte 4 * 8 + 1 = 33, shifted by 7 - 2 = 5.
            const bool transparent = (image->maskBits[static_cast<std::size_t>(y * 8 + x / 8)] >> (7 - x % 8)) & 1;
            EXPECT_EQ(transparent, pattern(x, y).a == 0) << "mask " << x << "," << y;
        }
    }
}

TEST(WinIcons, TheCoreMakesAPngWithTheIconsPixels) {
    win32::WinIcons icons;
    const auto url = make_exe_icon(icons, helper_path("ml_test_app.exe"));
    ASSERT_TRUE(url);
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(url->starts_with(prefix));
    const std::string png = decode_base64(std::string_view(*url).substr(prefix.size()));
    int width = 0;
    int height = 0;
    int channels = 0;
    // The final 4 makes the decoder deliver four bytes per pixel whatever the file holds; channels
    // receives the file's own count.
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), static_cast<int>(png.size()),
                                            &width, &height, &channels, 4);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 64);
    int wrong = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const Rgba want = pattern(x, y);
            const stbi_uc* p = pixels + (y * 64 + x) * 4;
            // Here the mask has become alpha: 0 for transparent pixels, whose colour is then
            // ignored, and 255 for all others.
            const bool same =
                want.a == 0 ? p[3] == 0 : (p[0] == want.r && p[1] == want.g && p[2] == want.b && p[3] == 255);
            if (!same && ++wrong <= 5) {
                ADD_FAILURE() << "png pixel " << x << "," << y << ": " << int(p[0]) << "," << int(p[1]) << ","
                              << int(p[2]) << "," << int(p[3]);
            }
        }
    }
    // The pixel checks above do not end the test on failure, so the decoder's buffer is released
    // in either case.
    stbi_image_free(pixels);
    EXPECT_EQ(wrong, 0);
}

TEST(WinIcons, AProgramWithoutIconsGivesNothing) {
    win32::WinIcons icons;
    EXPECT_FALSE(icons.extract_first_icon(helper_path("pnputil.exe")));
    EXPECT_FALSE(icons.extract_first_icon(helper_path("no-such-program.exe")));
    EXPECT_FALSE(make_exe_icon(icons, helper_path("pnputil.exe")));
}

}  // namespace
}  // namespace ml::wintest
