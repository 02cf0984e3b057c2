// What the simulated display driver takes from a monitor's EDID: the detailed
// timings, offered as extra modes. Read defensively: images come from the
// registry, where anything may have been written.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/display_settings.hpp"
#include "platform/mode_limits.hpp"
#include "platform/sim/machine.hpp"

namespace ml::sim {

namespace {

constexpr std::size_t kBlock = 128;

bool checksum_ok(const std::uint8_t* block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += block[i];
    return (sum & 0xFF) == 0;
}

bool header_ok(const std::uint8_t* block) {
    static constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    return std::equal(kHeader, kHeader + 8, block);
}

// The refresh rates a monitor's timing can mean, in whole hertz (rounded): those a
// change may ask for.
constexpr std::uint32_t kMinTimingRefresh = 1;
constexpr std::uint32_t kMaxTimingRefresh = platform::kMaxModeRefresh;

// One 18-byte detailed timing descriptor; nothing for a display descriptor
// (pixel clock 0), an interlaced timing, one with an empty size, or one whose
// refresh rate no monitor can mean (0 Hz, or a pixel clock over a total of a few
// pixels: up to 655,350,000 Hz).
std::optional<Mode> dtd_mode(const std::uint8_t* d) {
    const std::uint32_t clock10kHz = static_cast<std::uint32_t>(d[0] | (d[1] << 8));
    if (clock10kHz == 0) return std::nullopt;
    const std::uint32_t hActive = static_cast<std::uint32_t>(d[2] | ((d[4] & 0xF0) << 4));
    const std::uint32_t hBlank = static_cast<std::uint32_t>(d[3] | ((d[4] & 0x0F) << 8));
    const std::uint32_t vActive = static_cast<std::uint32_t>(d[5] | ((d[7] & 0xF0) << 4));
    const std::uint32_t vBlank = static_cast<std::uint32_t>(d[6] | ((d[7] & 0x0F) << 8));
    if ((d[17] & 0x80) != 0) return std::nullopt;
    const std::uint64_t total = static_cast<std::uint64_t>(hActive + hBlank) * (vActive + vBlank);
    if (hActive == 0 || vActive == 0 || total == 0) return std::nullopt;
    const std::uint64_t clockHz = static_cast<std::uint64_t>(clock10kHz) * 10000u;
    const std::uint64_t refresh = (clockHz * 2 + total) / (total * 2);
    if (refresh < kMinTimingRefresh || refresh > kMaxTimingRefresh) return std::nullopt;
    return Mode{hActive, vActive, static_cast<std::uint32_t>(refresh), 32};
}

void add(std::vector<Mode>& out, const std::optional<Mode>& m) {
    if (m && std::find(out.begin(), out.end(), *m) == out.end()) out.push_back(*m);
}

}  // namespace

std::vector<Mode> edid_timing_modes(const std::vector<std::uint8_t>& image) {
    std::vector<Mode> out;
    if (image.size() < kBlock) return out;
    const std::uint8_t* base = image.data();
    if (!header_ok(base) || !checksum_ok(base)) return out;
    for (const std::size_t offset : {54u, 72u, 90u, 108u}) add(out, dtd_mode(base + offset));

    const std::size_t blocks = std::min<std::size_t>(image.size() / kBlock, 1u + base[126]);
    for (std::size_t b = 1; b < blocks; ++b) {
        const std::uint8_t* block = base + b * kBlock;
        if (!checksum_ok(block) || block[0] != 0x02) continue;  // CTA-861 extensions only
        const std::size_t start = block[2];
        if (start < 4) continue;  // 0: no timings and no data blocks
        for (std::size_t at = start; at + 18 <= kBlock - 1; at += 18) {
            if ((block[at] | block[at + 1]) == 0) break;  // padding ends the list
            add(out, dtd_mode(block + at));
        }
    }
    return out;
}

}  // namespace ml::sim
