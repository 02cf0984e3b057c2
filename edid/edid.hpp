// EDID images as the custom-mode editor sees them: 128-byte blocks, the checks
// every image passes before it is edited or stored, the checksum rule, the
// reduced-blanking timing of a requested mode, its 18-byte detailed timing
// descriptor, and the placement of descriptors into a copy of a monitor's EDID.
// Pure computation on byte buffers: no platform calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "platform/mode_limits.hpp"

namespace ml {

inline constexpr std::size_t kEdidBlockSize = 128;
inline constexpr std::size_t kDescriptorSize = 18;
// Byte 126 of the base block: the number of extension blocks.
inline constexpr std::size_t kExtensionCountOffset = 126;
inline constexpr std::size_t kChecksumOffset = 127;
// The most extension blocks byte 126 can declare.
inline constexpr std::size_t kMaxExtensionBlocks = 255;
// Offsets of the four 18-byte descriptor slots of the base block.
inline constexpr std::array<std::size_t, 4> kBaseSlotOffsets = {54, 72, 90, 108};
inline constexpr std::array<std::uint8_t, 8> kEdidHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
inline constexpr std::uint8_t kCtaExtensionTag = 0x02;

using EdidImage = std::vector<std::uint8_t>;
using Descriptor = std::array<std::uint8_t, kDescriptorSize>;

// ---------------------------------------------------------------- structure

// Length, header and declared block count; checksums and content are not checked.
// The message is in the current message language.
Status validate_edid(std::span<const std::uint8_t> image);

// Rewrites byte 127 of every whole block so that each block sums to 0 modulo 256.
void recompute_checksums(EdidImage& image);

// (256 - sum of bytes 0..126) mod 256 of one block.
std::uint8_t block_checksum(std::span<const std::uint8_t, kEdidBlockSize> block);

enum class BaseSlotClass {
    Empty,        // all 18 bytes zero
    Dummy,        // 00 00 00 10 …
    RangeLimits,  // byte 3 is 0xFD
    Occupied,     // a detailed timing or another display descriptor
};

BaseSlotClass classify_base_slot(std::span<const std::uint8_t, kDescriptorSize> slot);
// Empty or dummy: free for a new detailed timing.
bool is_free_base_slot(std::span<const std::uint8_t, kDescriptorSize> slot);

// ---------------------------------------------------------------- timings

struct ModeSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;
    bool operator==(const ModeSpec&) const = default;
};

struct CustomTiming {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;
    std::uint32_t pixelClock = 0;  // units of 10 kHz
    std::uint32_t hBlank = 0;
    std::uint32_t vBlank = 0;
    std::uint32_t hFrontPorch = 0;
    std::uint32_t hSyncWidth = 0;
    std::uint32_t vFrontPorch = 0;
    std::uint32_t vSyncWidth = 0;
    std::uint32_t lineRateKhz = 0;  // rounded to nearest
    bool operator==(const CustomTiming&) const = default;
};

// A custom mode's size and rate (platform/mode_limits.hpp).
using platform::kMaxCustomHeight;
using platform::kMaxCustomRefresh;
using platform::kMaxCustomWidth;
using platform::kMinCustomHeight;
using platform::kMinCustomRefresh;
using platform::kMinCustomWidth;
// The largest pixel clock a detailed timing descriptor can carry, plus one (Hz).
inline constexpr std::uint64_t kPixelClockLimitHz = 655'355'000;

// The size and refresh checks alone (the first two checks of custom_timing).
Status check_mode_size(std::uint32_t width, std::uint32_t height);
Status check_mode_refresh(std::uint32_t refresh);

// The reduced-blanking timing of one requested mode, or a message.
Result<CustomTiming> custom_timing(const ModeSpec& mode);

// The 18-byte detailed timing descriptor of a timing.
Descriptor encode_dtd(const CustomTiming& timing);

// A new image: the base image with one detailed timing per mode, in list order,
// placed into free base slots, then existing CTA-861 blocks, then new CTA-861
// blocks; range limits raised to cover every timing; checksums recomputed.
// The base image is not changed.
Result<EdidImage> add_modes_to_edid(std::span<const std::uint8_t> base, const std::vector<ModeSpec>& modes);

}  // namespace ml
