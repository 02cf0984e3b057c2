// Icons: the first icon of an executable (PrivateExtractIconsW) drawn at 64×64
// into a 32-bit top-down DIB (DrawIconEx), and its 1-bit mask (GetIconInfo,
// GetObjectW, GetDIBits). What the pixels mean is decided above this layer.
#include <cstring>

#include "platform/win32/handles.hpp"
#include "platform/win32/win_icons.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::win32 {

namespace pf = platform;

namespace {

constexpr int kSize = 64;

// BITMAPINFO with room for the two colours of a 1-bit bitmap.
struct MonochromeInfo {
    BITMAPINFOHEADER header;
    RGBQUAD colors[2];
};

// The icon's mask as top-down 1-bit rows padded to 32 bits; false when unreadable.
bool read_mask(HDC dc, HICON icon, pf::IconImage& image) {
    ICONINFO info{};
    if (!::GetIconInfo(icon, &info)) return false;
    // GetIconInfo hands over both bitmaps: they are freed on every path.
    const UniqueBitmap mask(info.hbmMask);
    const UniqueBitmap color(info.hbmColor);
    if (!mask) return false;
    BITMAP bm{};
    if (::GetObjectW(mask.get(), sizeof(bm), &bm) != sizeof(bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) {
        return false;
    }
    const auto width = static_cast<std::uint32_t>(bm.bmWidth);
    const auto height = static_cast<std::uint32_t>(bm.bmHeight);
    const std::size_t stride = ((width + 31u) / 32u) * 4u;
    std::vector<std::uint8_t> bits(stride * height);
    MonochromeInfo bmi{};
    bmi.header.biSize = sizeof(BITMAPINFOHEADER);
    bmi.header.biWidth = bm.bmWidth;
    bmi.header.biHeight = -bm.bmHeight;  // top-down rows
    bmi.header.biPlanes = 1;
    bmi.header.biBitCount = 1;
    bmi.header.biCompression = BI_RGB;
    const int lines =
        ::GetDIBits(dc, mask.get(), 0, height, bits.data(), reinterpret_cast<BITMAPINFO*>(&bmi), DIB_RGB_COLORS);
    if (lines != bm.bmHeight) return false;
    // GetDIBits writes the bitmap's palette: make sure a set bit means white
    // (transparent), as it does in every icon mask.
    const bool inverted = bmi.colors[0].rgbRed != 0 && bmi.colors[1].rgbRed == 0;
    if (inverted) {
        for (auto& b : bits) b = static_cast<std::uint8_t>(~b);
    }
    image.maskWidth = width;
    image.maskHeight = height;
    image.maskBits = std::move(bits);
    image.maskReadable = true;
    return true;
}

}  // namespace

std::optional<pf::IconImage> WinIcons::extract_first_icon(const std::string& exePath) {
    const std::wstring path = widen(exePath);
    HICON raw = nullptr;
    UINT id = 0;
    const UINT count = ::PrivateExtractIconsW(path.c_str(), 0, kSize, kSize, &raw, &id, 1, LR_DEFAULTCOLOR);
    UniqueIcon icon(raw);
    if (count == 0 || count == 0xFFFFFFFFu || !icon) return std::nullopt;

    const ScreenDc screen;
    if (!screen) return std::nullopt;
    const UniqueMemoryDc dc(::CreateCompatibleDC(screen.get()));
    if (!dc) return std::nullopt;

    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = kSize;
    bmi.bmiHeader.biHeight = -kSize;  // top-down
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const UniqueBitmap dib(::CreateDIBSection(dc.get(), &bmi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!dib || bits == nullptr) return std::nullopt;

    pf::IconImage image;
    image.bgra.assign(static_cast<std::size_t>(kSize) * kSize * 4, 0);
    {
        const SelectionGuard selected(dc.get(), dib.get());
        if (!selected.ok()) return std::nullopt;
        std::memset(bits, 0, image.bgra.size());
        if (!::DrawIconEx(dc.get(), 0, 0, icon.get(), kSize, kSize, 0, nullptr, DI_NORMAL)) return std::nullopt;
        ::GdiFlush();
        std::memcpy(image.bgra.data(), bits, image.bgra.size());
    }
    (void)read_mask(dc.get(), icon.get(), image);
    return image;
}

}  // namespace ml::win32
