// Whole-hertz refresh rates from exact ones, as Windows gives them for a timing.
#pragma once

#include <cstdint>

namespace ml::platform {

// The whole-hertz rate for an exact one (millihertz): the whole part, so a 59.94 Hz
// timing is 59 Hz and stays apart from 60 Hz. A rate at most 0.05 % below a whole
// number counts as that number: an EDID keeps the pixel clock in 10 kHz steps, so a
// 60 Hz detailed timing may come out at 59.9997 Hz.
std::uint32_t whole_hertz(std::uint32_t millihertz);

}  // namespace ml::platform
