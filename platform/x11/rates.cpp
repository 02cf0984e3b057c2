/*
 * Works out refresh rates in whole-number arithmetic and prints them with three decimals.
 */
#include "platform/x11/rates.hpp"

#include <cstdio>

namespace ml::platform::x11 {

std::uint32_t exact_millihertz(std::uint64_t dotClockHz, std::uint32_t hTotal, std::uint32_t vTotal, bool interlaced,
                               bool doubleScan) {
    std::uint64_t lines = vTotal;
    std::uint64_t numerator = dotClockHz * 1000u;
    if (interlaced) numerator *= 2u;
    if (doubleScan) lines *= 2u;
    const std::uint64_t total = static_cast<std::uint64_t>(hTotal) * lines;
    if (total == 0) return 0;
    // Half the divisor is added to round to nearest: 65000000 Hz over 1344 × 806 is 60003.84, so
    // 60004, which rate_text shows as "60.004".
    const std::uint64_t milli = (numerator + total / 2u) / total;
    return milli > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(milli);
}

std::string rate_text(std::uint32_t milli) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%u.%03u", milli / 1000u, milli % 1000u);
    return buffer;
}

}  // namespace ml::platform::x11
