/*
 * Builds an EDID image that carries extra detailed timings. add_modes_to_edid validates the base
 * image, turns each mode into a timing and an 18-byte descriptor, then places the descriptors in
 * free base slots, next in zeroed slots of existing CTA-861 blocks, and last in newly appended
 * blocks. After placement it raises the range limits to cover the new timings, and it recomputes
 * the checksums last, since each earlier step changes bytes. The work is done on a copy, so a
 * failure leaves the caller's image untouched.
 */
#include "edid/edid.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/lang.hpp"

namespace ml {
namespace {

// Higher bits are dropped without notice; encode_dtd stores those it needs in separate shared
// bytes.
std::uint8_t low_byte(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFFu); }

// Bits 8–11 of a value as a nibble.
std::uint32_t high_nibble_of(std::uint32_t v) { return (v >> 8) & 0x0Fu; }

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The view points into the image's storage, so it must not be kept across an insert that may move
// that storage. The bounds are not checked: the 18 bytes from the offset have to lie inside the
// image.
std::span<const std::uint8_t, kDescriptorSize> slot_at(const EdidImage& image, std::size_t offset) {
    return std::span<const std::uint8_t, kDescriptorSize>(image.data() + offset, kDescriptorSize);
}

void put_descriptor(EdidImage& image, std::size_t offset, const Descriptor& d) {
    std::copy(d.begin(), d.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Megahertz with exactly one decimal and no digit grouping (1242.4).
std::string megahertz_text(std::uint64_t hz) {
    // to_chars ignores the locale, so the decimal sign is a point on every system. It writes no
    // terminating zero, which is why the length is taken from the returned pointer.
    std::array<char, 64> buf{};
    const double mhz = static_cast<double>(hz) / 1'000'000.0;
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), mhz, std::chars_format::fixed, 1);
    return std::string(buf.data(), res.ptr);
}

Failure pixel_clock_failure(const ModeSpec& m, std::uint64_t hz) {
    const std::string w = std::to_string(m.width);
    const std::string h = std::to_string(m.height);
    const std::string r = std::to_string(m.refresh);
    const std::string mhz = megahertz_text(hz);
    return fail(tr("For " + w + "×" + h + " @ " + r + " Hz, " + mhz +
                       " MHz is required — above the EDID DTD limit (655.35 MHz). Reduce the resolution or the "
                       "refresh rate.",
                   "Для " + w + "×" + h + " @ " + r + " Гц требуется " + mhz +
                       " МГц — это больше лимита EDID DTD (655.35 МГц). Уменьшите разрешение или частоту."));
}

// Places pending descriptors into the detailed-timing area of existing CTA-861
// blocks 1..lastBlock; returns the index of the first descriptor still pending.
std::size_t fill_cta_blocks(EdidImage& image, std::size_t lastBlock, const std::vector<Descriptor>& pending,
                            std::size_t next) {
    // Block 0 is the base block with its own slots, so the search begins at 1.
    for (std::size_t block = 1; block <= lastBlock && next < pending.size(); ++block) {
        const std::size_t base = block * kEdidBlockSize;
        if (image[base] != kCtaExtensionTag) continue;
        // Byte 2 of a CTA-861 block tells where its detailed timings begin; data blocks may lie
        // between byte 4 and that offset and must not be overwritten.
        std::size_t d = image[base + 2];
        // A zero offset means the block declares no detailed timings. It is taken into use only
        // when bytes 4 to 126 are all zero, and then the offset is set to 4 so that readers look
        // for the timings there.
        if (d == 0) {
            const std::span<const std::uint8_t> data(image.data() + base + 4, 123);
            if (!all_zero(data)) continue;
            image[base + 2] = 4;
            d = 4;
        }
        // An offset below 4 would lie inside the block's own header. From offset 108 one
        // descriptor still fits, ending at byte 125, before the checksum.
        if (d < 4 || d > 108) continue;
        for (std::size_t offset = d; offset + kDescriptorSize <= kChecksumOffset && next < pending.size();
             offset += kDescriptorSize) {
            // Slots with content are stepped over, so timings already in the block survive and new
            // ones go into the zeroed slots.
            if (!all_zero(slot_at(image, base + offset))) continue;
            put_descriptor(image, base + offset, pending[next]);
            ++next;
        }
    }
    return next;
}

// The units are those of the range limits descriptor: hertz, kilohertz and steps of 10 MHz, one
// byte each.
struct RangeNeeds {
    std::uint8_t maxRefresh = 0;
    std::uint8_t maxLine = 0;
    std::uint8_t maxClock = 0;
};

// Stops at 255 where a plain cast would wrap: 480 Hz would become 224 and set the limit far too
// low.
std::uint8_t capped(std::uint32_t v) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255)); }

// The timing's line rate rounded up to whole kHz, as its descriptor states it (the
// stored pixel clock over the total width) and as the mode asks it (the total height
// times the refresh), whichever is higher; a range limit below it would exclude it.
std::uint32_t line_rate_khz_up(const CustomTiming& t) {
    const std::uint64_t hTotal = std::uint64_t{t.width} + t.hBlank;
    const std::uint64_t vTotal = std::uint64_t{t.height} + t.vBlank;
    // For 1920×1080 @ 144 the total height is 1121, so 161,424 lines a second are asked for,
    // rounded up to 162 kHz.
    const std::uint64_t asked = (vTotal * t.refresh + 999) / 1000;
    // pixelClock is in units of 10 kHz: kHz = pixelClock × 10 / hTotal.
    const std::uint64_t stated = hTotal == 0 ? 0 : (std::uint64_t{t.pixelClock} * 10 + hTotal - 1) / hTotal;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max(asked, stated), 0xFFFFFFFFu));
}

RangeNeeds range_needs(const std::vector<CustomTiming>& timings) {
    RangeNeeds needs;
    for (const CustomTiming& t : timings) {
        needs.maxRefresh = std::max(needs.maxRefresh, capped(t.refresh));
        needs.maxLine = std::max(needs.maxLine, capped(line_rate_khz_up(t)));
        // The pixel clock is in units of 10 kHz, so dividing by 1000 gives steps of 10 MHz,
        // rounded up: 32285 becomes 33, which means 330 MHz.
        needs.maxClock = std::max(needs.maxClock, capped((t.pixelClock + 999) / 1000));
    }
    return needs;
}

// Limits are only raised, so a monitor that already allows more keeps its value, and the minimum
// rates are not touched. The first range limits descriptor is adjusted; an image without one is
// left as it is.
void raise_range_limits(EdidImage& image, const RangeNeeds& needs) {
    for (const std::size_t offset : kBaseSlotOffsets) {
        if (classify_base_slot(slot_at(image, offset)) != BaseSlotClass::RangeLimits) continue;
        image[offset + 6] = std::max(image[offset + 6], needs.maxRefresh);
        image[offset + 8] = std::max(image[offset + 8], needs.maxLine);
        image[offset + 9] = std::max(image[offset + 9], needs.maxClock);
        return;
    }
}

}  // namespace

// ---------------------------------------------------------------- structure

Status validate_edid(std::span<const std::uint8_t> image) {
    // The size is checked first because the header comparison and the extension count read fixed
    // positions, and the block count minus one must not wrap below zero.
    if (image.size() < kEdidBlockSize) {
        return fail(tr("EDID is shorter than 128 bytes", "EDID короче 128 байт"));
    }
    if (image.size() % kEdidBlockSize != 0) {
        return fail(tr("EDID size is not a multiple of 128 bytes", "Размер EDID не кратен 128 байтам"));
    }
    if (!std::equal(kEdidHeader.begin(), kEdidHeader.end(), image.begin())) {
        return fail(tr("Invalid EDID signature", "Неверная сигнатура EDID"));
    }
    // Declaring fewer blocks than are present is accepted; only a count that reaches past the end
    // of the image is refused.
    if (image[kExtensionCountOffset] > image.size() / kEdidBlockSize - 1) {
        return fail(tr("EDID declares more blocks than it contains", "EDID заявляет больше блоков, чем содержит"));
    }
    return ok_status();
}

std::uint8_t block_checksum(std::span<const std::uint8_t, kEdidBlockSize> block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kChecksumOffset; ++i) sum += block[i];
    // The value brings the sum of all 128 bytes to a multiple of 256. A sum of 300 gives 212; the
    // outer remainder turns the 256 that a sum of exactly 256 would give into 0.
    return static_cast<std::uint8_t>((256u - (sum % 256u)) % 256u);
}

void recompute_checksums(EdidImage& image) {
    const std::size_t blocks = image.size() / kEdidBlockSize;
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint8_t* start = image.data() + b * kEdidBlockSize;
        start[kChecksumOffset] = block_checksum(std::span<const std::uint8_t, kEdidBlockSize>(start, kEdidBlockSize));
    }
}

// Byte 3 is the tag of a display descriptor: 0x10 marks a dummy and 0xFD the range limits.
// Whatever matches none of the tests counts as occupied and is not overwritten.
BaseSlotClass classify_base_slot(std::span<const std::uint8_t, kDescriptorSize> slot) {
    if (all_zero(slot)) return BaseSlotClass::Empty;
    if (slot[0] == 0 && slot[1] == 0 && slot[2] == 0 && slot[3] == 0x10) return BaseSlotClass::Dummy;
    if (slot[3] == 0xFD) return BaseSlotClass::RangeLimits;
    return BaseSlotClass::Occupied;
}

bool is_free_base_slot(std::span<const std::uint8_t, kDescriptorSize> slot) {
    const BaseSlotClass c = classify_base_slot(slot);
    return c == BaseSlotClass::Empty || c == BaseSlotClass::Dummy;
}

// ---------------------------------------------------------------- timings

Status check_mode_size(std::uint32_t width, std::uint32_t height) {
    // 4095 is the largest value that fits the 12 bits a detailed timing has for each size.
    if (width < kMinCustomWidth || width > kMaxCustomWidth || height < kMinCustomHeight || height > kMaxCustomHeight) {
        return fail(
            tr("Size must be within 320…4095 × 200…4095", "Размер должен быть в диапазоне 320…4095 × 200…4095"));
    }
    return ok_status();
}

Status check_mode_refresh(std::uint32_t refresh) {
    if (refresh < kMinCustomRefresh || refresh > kMaxCustomRefresh) {
        return fail(tr("Refresh rate must be within 24…480 Hz", "Частота должна быть в диапазоне 24…480 Гц"));
    }
    return ok_status();
}

Result<CustomTiming> custom_timing(const ModeSpec& mode) {
    if (auto s = check_mode_size(mode.width, mode.height); !s) return s.failure();
    if (auto s = check_mode_refresh(mode.refresh); !s) return s.failure();

    CustomTiming t;
    t.width = mode.width;
    t.height = mode.height;
    t.refresh = mode.refresh;
    // From 121 Hz the horizontal blanking is halved to hold the pixel clock down. At 1920×1080 @
    // 144 it gives 2000 × 1121 × 144 = 322.848 MHz, where 160 pixels of blanking would need about
    // 335.8 MHz.
    const bool high = mode.refresh >= 121;
    t.hBlank = high ? 80 : 160;
    t.hFrontPorch = high ? 8 : 48;
    t.hSyncWidth = 32;
    // The vertical blanking is the same for each mode: 3 lines of front porch, 6 of sync and the
    // remaining 32 of back porch.
    t.vBlank = 41;
    t.vFrontPorch = 3;
    t.vSyncWidth = 6;

    const std::uint64_t hTotal = std::uint64_t{mode.width} + t.hBlank;
    const std::uint64_t vTotal = std::uint64_t{mode.height} + t.vBlank;
    // Needs 64 bits: 4095×4095 @ 480 comes to about 8.29 GHz, which would wrap in 32 bits and
    // could slip under the limit.
    const std::uint64_t hz = hTotal * vTotal * mode.refresh;
    if (hz >= kPixelClockLimitHz) return pixel_clock_failure(mode, hz);

    // Rounded to the nearest 10 kHz, so 322,848,000 Hz is stored as 32285. The limit test above
    // has to come first, because the descriptor has only 16 bits for this value.
    t.pixelClock = static_cast<std::uint32_t>((hz + 5000) / 10000);
    t.lineRateKhz = static_cast<std::uint32_t>((vTotal * mode.refresh + 500) / 1000);
    return t;
}

// Sizes are split between a low byte and a shared byte for the high bits. For 1920×1080 @ 144 the
// clock 32285 is 0x7E1D, stored as 1D 7E, low byte first.
Descriptor encode_dtd(const CustomTiming& t) {
    Descriptor d{};
    d[0] = low_byte(t.pixelClock);
    d[1] = low_byte(t.pixelClock >> 8);
    d[2] = low_byte(t.width);
    d[3] = low_byte(t.hBlank);
    // Width takes the upper half and blanking the lower: 1920 is 0x780 and 80 is 0x050, so byte 3
    // holds 0x50 and this one 0x70.
    d[4] = low_byte((high_nibble_of(t.width) << 4) | high_nibble_of(t.hBlank));
    d[5] = low_byte(t.height);
    d[6] = low_byte(t.vBlank);
    d[7] = low_byte((high_nibble_of(t.height) << 4) | high_nibble_of(t.vBlank));
    d[8] = low_byte(t.hFrontPorch);
    d[9] = low_byte(t.hSyncWidth);
    d[10] = low_byte(((t.vFrontPorch & 0x0Fu) << 4) | (t.vSyncWidth & 0x0Fu));
    // Collects the top two bits of the four porch and sync values. With the values custom_timing
    // sets they are all zero, since the horizontal ones are below 256 and the vertical ones below
    // 16.
    d[11] = low_byte((((t.hFrontPorch >> 8) & 0x03u) << 6) | (((t.hSyncWidth >> 8) & 0x03u) << 4) |
                     (((t.vFrontPorch >> 4) & 0x03u) << 2) | ((t.vSyncWidth >> 4) & 0x03u));
    // Bytes 12–16 stay 0: no image size, no borders.
    d[17] = 0x1E;  // not interlaced, no stereo, digital separate sync, both syncs positive
    return d;
}

Result<EdidImage> add_modes_to_edid(std::span<const std::uint8_t> base, const std::vector<ModeSpec>& modes) {
    if (auto s = validate_edid(base); !s) return s.failure();
    if (modes.empty()) return fail(tr("No modes to add to the EDID", "Нет режимов для добавления в EDID"));

    // All timings are worked out before the image is copied, so one mode that cannot be encoded
    // fails the whole call. Both lists keep the order of the modes, which decides who gets the
    // earlier slots.
    std::vector<CustomTiming> timings;
    std::vector<Descriptor> pending;
    timings.reserve(modes.size());
    pending.reserve(modes.size());
    for (const ModeSpec& m : modes) {
        auto t = custom_timing(m);
        if (!t) return t.failure();
        timings.push_back(*t);
        pending.push_back(encode_dtd(*t));
    }

    EdidImage image(base.begin(), base.end());
    // Validated above; checked again here so the optimiser knows the image is not empty.
    if (image.size() < kEdidBlockSize) return fail(tr("EDID is shorter than 128 bytes", "EDID короче 128 байт"));
    // Byte 126 can declare at most 255 extension blocks; blocks past that are
    // carried through but never written into, since no reader would see them.
    const std::size_t lastBlock = std::min(image.size() / kEdidBlockSize - 1, kMaxExtensionBlocks);
    // The count is set to the blocks really present, so a block that was there but not declared
    // becomes visible to readers before a timing is put into it.
    image[kExtensionCountOffset] = static_cast<std::uint8_t>(lastBlock);

    std::size_t next = 0;
    for (const std::size_t offset : kBaseSlotOffsets) {
        if (next == pending.size()) break;
        // Only empty and dummy slots are used, so the monitor's own timings and its range limits
        // stay in place.
        if (!is_free_base_slot(slot_at(image, offset))) continue;
        put_descriptor(image, offset, pending[next]);
        ++next;
    }

    if (next < pending.size() && lastBlock >= 1) next = fill_cta_blocks(image, lastBlock, pending, next);

    // Each pass appends one block with up to six descriptors, at offsets 4, 22, 40, 58, 76 and 94;
    // a seventh would run past the checksum. Seven pending descriptors therefore need two blocks.
    while (next < pending.size()) {
        if (image[kExtensionCountOffset] >= kMaxExtensionBlocks) {
            return fail(tr("The EDID already has the maximum number of extension blocks",
                           "В EDID уже максимальное число блоков расширения"));
        }
        std::array<std::uint8_t, kEdidBlockSize> block{};
        block[0] = kCtaExtensionTag;
        // Revision 3 of the CTA-861 block, with timings starting directly at byte 4 because there
        // are no data blocks, and no feature flags set.
        block[1] = 0x03;
        block[2] = 0x04;
        block[3] = 0x00;
        for (std::size_t offset = 4; offset + kDescriptorSize <= kChecksumOffset && next < pending.size();
             offset += kDescriptorSize) {
            std::copy(pending[next].begin(), pending[next].end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
            ++next;
        }
        // The block goes to the end of the image, where the raised count places it. The count
        // matches the blocks present here, since an image with 255 or more extensions was refused
        // above.
        image.insert(image.end(), block.begin(), block.end());
        image[kExtensionCountOffset] = static_cast<std::uint8_t>(image[kExtensionCountOffset] + 1);
    }

    // Takes all the timings, wherever they were placed, because the limits in the base block apply
    // to the whole image.
    raise_range_limits(image, range_needs(timings));
    recompute_checksums(image);
    return image;
}

}  // namespace ml
