// custom_timing and encode_dtd on arbitrary requests: an accepted timing fits the
// descriptor, and the descriptor decodes back to the same numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/lang.hpp"
#include "edid/edid.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Each byte is widened to 32 unsigned bits before the shift, since a byte of 128 or more moved up
// 24 places would overflow the signed int it is otherwise promoted to.
std::uint32_t u32_at(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Twelve bytes for width, height and refresh, and one whose lowest bit picks the language of
    // the error texts compared below.
    if (size < 13) return 0;
    ml::set_language((data[12] & 1) ? "ru" : "en");
    const ml::ModeSpec mode{u32_at(data), u32_at(data + 4), u32_at(data + 8)};
    const auto t = ml::custom_timing(mode);
    const bool sizeOk = mode.width >= 320 && mode.width <= 4095 && mode.height >= 200 && mode.height <= 4095;
    const bool rateOk = mode.refresh >= 24 && mode.refresh <= 480;
    if (!sizeOk || !rateOk) {
        check(!t.ok());
        // With both size and rate out of range, the size error must win.
        check(t.error() == (!sizeOk ? ml::check_mode_size(mode.width, mode.height).error()
                                    : ml::check_mode_refresh(mode.refresh).error()));
        return 0;
    }
    // The expected clock is worked out apart from the code under test. For 1920x1080 at 60 Hz it
    // is 2080 * 1121 * 60 = 139,900,800 Hz. The product needs 64 bits: the largest accepted
    // request gives about 8.3 billion.
    const std::uint64_t hTotal = mode.width + (mode.refresh >= 121 ? 80u : 160u);
    const std::uint64_t hz = hTotal * (mode.height + 41u) * mode.refresh;
    // The descriptor counts the clock in 10 kHz units in 16 bits. This limit is 65535.5 units,
    // where rounding to the nearest unit would give 65536.
    if (hz >= 655'355'000) {
        check(!t.ok());
        check(t.error().find(std::to_string(mode.width) + "×" + std::to_string(mode.height)) != std::string::npos);
        return 0;
    }
    check(t.ok());
    check(t->pixelClock >= 1 && t->pixelClock <= 65535);
    const ml::Descriptor d = ml::encode_dtd(*t);
    auto u = [&d](std::size_t i) { return std::uint32_t{d[i]}; };
    const std::uint32_t clock = u(0) | (u(1) << 8);
    const std::uint32_t width = u(2) | ((u(4) >> 4) << 8);
    // Low eight bits have a byte of their own and the upper four share one with the blanking: a
    // width of 1920 (0x780) is 0x80 in byte 2 and 7 in the high half of byte 4.
    const std::uint32_t hBlank = u(3) | ((u(4) & 0x0F) << 8);
    const std::uint32_t height = u(5) | ((u(7) >> 4) << 8);
    const std::uint32_t vBlank = u(6) | ((u(7) & 0x0F) << 8);
    // Byte 11 holds the top two bits of four values, from the horizontal front porch in bits 7-6
    // down to the vertical sync width in bits 1-0.
    const std::uint32_t hFront = u(8) | ((u(11) >> 6) << 8);
    const std::uint32_t hSync = u(9) | (((u(11) >> 4) & 3) << 8);
    const std::uint32_t vFront = (u(10) >> 4) | (((u(11) >> 2) & 3) << 4);
    const std::uint32_t vSync = (u(10) & 0x0F) | ((u(11) & 3) << 4);
    check(clock == t->pixelClock && width == mode.width && height == mode.height);
    check(hBlank == t->hBlank && vBlank == t->vBlank && hFront == t->hFrontPorch && hSync == t->hSyncWidth);
    check(vFront == t->vFrontPorch && vSync == t->vSyncWidth);
    check(d[12] == 0 && d[13] == 0 && d[14] == 0 && d[15] == 0 && d[16] == 0 && d[17] == 0x1E);
    // The placed descriptor lands unchanged in a bare image.
    std::vector<std::uint8_t> bare(128, 0);
    for (std::size_t i = 0; i < 8; ++i) bare[i] = ml::kEdidHeader[i];
    // The bare image has only the header set and its checksum byte left at zero, and the call must
    // still accept it. The first descriptor slot starts at byte 54.
    const auto image = ml::add_modes_to_edid(bare, {mode});
    check(image.ok());
    for (std::size_t i = 0; i < 18; ++i) check((*image)[54 + i] == d[i]);
    return 0;
}
