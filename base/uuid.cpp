/*
 * Two 64-bit draws from a per-thread generator fill 16 bytes, six bits are then overwritten with
 * the version and variant, and the bytes are printed as hex. Since no generator is shared between
 * threads, no lock is needed.
 */
#include "base/uuid.hpp"

#include <array>
#include <cstdint>
#include <random>

namespace ml {
namespace {

// One generator per thread, seeded with 256 bits from std::random_device.
std::mt19937_64& engine() {
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::array<std::uint32_t, 8> words{};
        for (auto& w : words) w = static_cast<std::uint32_t>(device());
        std::seed_seq seq(words.begin(), words.end());
        return std::mt19937_64(seq);
    }();
    return generator;
}

}  // namespace

std::string new_uuid_v4() {
    auto& gen = engine();
    std::array<unsigned char, 16> bytes{};
    for (std::size_t half = 0; half < 2; ++half) {
        std::uint64_t v = gen();
        for (std::size_t i = 0; i < 8; ++i) {
            bytes[half * 8 + i] = static_cast<unsigned char>(v & 0xFF);
            v >>= 8;
        }
    }
    // Only the high four bits change: F7 becomes 47, so the third group starts with 4. The next
    // line likewise makes the fourth group start with 8, 9, a or b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // Version 4.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // Variant 10xx.

    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace ml
