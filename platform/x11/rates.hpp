// Refresh rates of X timings: the exact rate from the dot clock and the totals,
// and the whole-hertz rate the program's display records carry.
#pragma once

#include <cstdint>
#include <string>

#include "platform/refresh_rate.hpp"

namespace ml::platform::x11 {

// The exact rate of a timing in millihertz (rounded to the nearest), 0 when the
// totals are 0. An interlaced timing shows two fields per frame, a double-scanned
// one each line twice.
std::uint32_t exact_millihertz(std::uint64_t dotClockHz, std::uint32_t hTotal, std::uint32_t vTotal, bool interlaced,
                               bool doubleScan);

// The whole-hertz rate for an exact one (see platform/refresh_rate.hpp).
using platform::whole_hertz;

// A rate in hertz with three decimals ("59.940").
std::string rate_text(std::uint32_t milli);

}  // namespace ml::platform::x11
