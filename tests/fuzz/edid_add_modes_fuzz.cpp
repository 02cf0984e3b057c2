// add_modes_to_edid and validate_edid on arbitrary base images and mode lists.
//
// Input: byte 0 = flags (bits 0–3: number of modes, bit 4: values folded into the
// accepted ranges, bit 5: header and block count made valid, bit 6: Russian), then
// six bytes per mode (width, height, refresh as little-endian 16-bit), then the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/lang.hpp"
#include "edid/edid.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::uint32_t u16_at(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }

bool sums_to_zero(const std::vector<std::uint8_t>& image, std::size_t block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 128; ++i) sum += image[block * 128 + i];
    return sum % 256 == 0;
}

// Where a change of a base byte is allowed: a free base slot, a raised range-limits
// byte, byte 126, a checksum, or a zero byte of an extension (filled slot, byte 2).
bool change_allowed(const std::vector<std::uint8_t>& base, const std::vector<std::uint8_t>& out, std::size_t i) {
    if (i % 128 == 127 || i == 126) return true;
    if (i < 128) {
        for (const std::size_t slot : ml::kBaseSlotOffsets) {
            if (i < slot || i >= slot + 18) continue;
            const std::span<const std::uint8_t, 18> s(base.data() + slot, 18);
            if (ml::is_free_base_slot(s)) return true;
            const std::size_t at = i - slot;
            if (ml::classify_base_slot(s) == ml::BaseSlotClass::RangeLimits && (at == 6 || at == 8 || at == 9))
                return out[i] > base[i];
            return false;
        }
        return false;
    }
    return base[i] == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    std::size_t pos = 1;
    std::vector<ml::ModeSpec> modes;
    const std::size_t count = flags & 0x0F;
    for (std::size_t i = 0; i < count && pos + 6 <= size; ++i, pos += 6) {
        ml::ModeSpec m{u16_at(data + pos), u16_at(data + pos + 2), u16_at(data + pos + 4)};
        if (flags & 0x10) {
            m.width = 320 + m.width % 3776;
            m.height = 200 + m.height % 3896;
            m.refresh = 24 + m.refresh % 457;
        }
        modes.push_back(m);
    }
    std::vector<std::uint8_t> base(data + pos, data + size);
    if ((flags & 0x20) && base.size() >= 128) {
        base.resize(base.size() / 128 * 128);
        for (std::size_t i = 0; i < 8; ++i) base[i] = ml::kEdidHeader[i];
        base[126] = static_cast<std::uint8_t>(base[126] % (base.size() / 128));
    }
    ml::set_language((flags & 0x40) ? "ru" : "en");

    const std::vector<std::uint8_t> copy = base;
    const ml::Status valid = ml::validate_edid(base);
    const auto result = ml::add_modes_to_edid(base, modes);
    check(base == copy);
    if (!valid.ok()) {
        check(!result.ok() && result.error() == valid.error());
        return 0;
    }
    if (modes.empty()) {
        check(!result.ok());
        return 0;
    }
    bool modesOk = true;
    for (const auto& m : modes) modesOk = modesOk && ml::custom_timing(m).ok();
    check(result.ok() || !modesOk || base.size() >= 128 * 256);
    if (!result.ok()) return 0;

    const std::vector<std::uint8_t>& out = *result;
    check(out.size() % 128 == 0);
    check(out.size() >= base.size());
    check(out.size() <= base.size() + 128 * ((modes.size() + 5) / 6));
    check(ml::validate_edid(out).ok());
    const std::size_t blocks = out.size() / 128;
    for (std::size_t b = 0; b < blocks; ++b) check(sums_to_zero(out, b));
    check(out[126] == std::min<std::size_t>(blocks - 1, 255));
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (out[i] != base[i]) check(change_allowed(base, out, i));
    }
    for (std::size_t b = base.size() / 128; b < blocks; ++b) {
        check(out[b * 128] == 0x02 && out[b * 128 + 1] == 0x03 && out[b * 128 + 2] == 0x04 && out[b * 128 + 3] == 0);
    }
    // Deterministic: the same input gives the same bytes.
    const auto again = ml::add_modes_to_edid(base, modes);
    check(again.ok() && *again == out);
    // Idempotent checksums.
    std::vector<std::uint8_t> recomputed = out;
    ml::recompute_checksums(recomputed);
    check(recomputed == out);
    return 0;
}
