// Refresh rates of X timings: the exact rate from the dot clock and the totals,
// and the whole-hertz rate the program's display records carry.
#pragma once

#include <cstdint>

namespace ml::platform::x11 {

// The exact rate of a timing in millihertz (rounded to the nearest), 0 when the
// totals are 0. An interlaced timing shows two fields per frame, a double-scanned
// one each line twice.
std::uint32_t exact_millihertz(std::uint64_t dotClockHz, std::uint32_t hTotal, std::uint32_t vTotal, bool interlaced,
                               bool doubleScan);

// The whole-hertz rate for an exact one, as Windows gives it for the same timing:
// the whole part, so a 59.94 Hz timing is 59 Hz and stays apart from 60 Hz. A rate
// at most 0.05 % below a whole number counts as that number: an EDID keeps the
// pixel clock in 10 kHz steps, so a 60 Hz detailed timing may come out at 59.9997 Hz.
std::uint32_t whole_hertz(std::uint32_t millihertz);

}  // namespace ml::platform::x11
