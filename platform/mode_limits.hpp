// The sizes and rates the program asks displays for, shared by the switch, the custom
// modes and the display state the Linux backends keep: what a switch sends to the
// driver at the least, and what a custom mode (a detailed timing the program writes
// into an EDID) may be.
#pragma once

#include <cstdint>

namespace ml::platform {

// Smallest size a switch sends to the driver.
inline constexpr std::uint32_t kMinModeWidth = 320;
inline constexpr std::uint32_t kMinModeHeight = 200;

// A custom mode: its size (a detailed timing holds 12 bits a side) and its whole rate.
inline constexpr std::uint32_t kMinCustomWidth = kMinModeWidth;
inline constexpr std::uint32_t kMaxCustomWidth = 4095;
inline constexpr std::uint32_t kMinCustomHeight = kMinModeHeight;
inline constexpr std::uint32_t kMaxCustomHeight = 4095;
inline constexpr std::uint32_t kMinCustomRefresh = 24;
inline constexpr std::uint32_t kMaxCustomRefresh = 480;

}  // namespace ml::platform
