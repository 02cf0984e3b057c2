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

// The modes a change may ask for and a machine may list: up to 32767×32767 (the
// largest an X screen can be), at most 1000 Hz; a rate of 0 asks for any rate (in a
// driver's list: the hardware's default rate).
inline constexpr std::uint32_t kMaxModeSide = 32767;
inline constexpr std::uint32_t kMaxModeRefresh = 1000;

constexpr bool mode_size_in_bounds(std::uint32_t width, std::uint32_t height) {
    return width >= kMinModeWidth && height >= kMinModeHeight && width <= kMaxModeSide && height <= kMaxModeSide;
}
// A whole rate, and an exact one in millihertz (0 = none) that stays under the next whole hertz.
constexpr bool mode_refresh_in_bounds(std::uint32_t refresh, std::uint32_t refreshMilli = 0) {
    return refresh <= kMaxModeRefresh && refreshMilli < (kMaxModeRefresh + 1) * 1000;
}

// A custom mode: its size (a detailed timing holds 12 bits a side) and its whole rate.
inline constexpr std::uint32_t kMinCustomWidth = kMinModeWidth;
inline constexpr std::uint32_t kMaxCustomWidth = 4095;
inline constexpr std::uint32_t kMinCustomHeight = kMinModeHeight;
inline constexpr std::uint32_t kMaxCustomHeight = 4095;
inline constexpr std::uint32_t kMinCustomRefresh = 24;
inline constexpr std::uint32_t kMaxCustomRefresh = 480;

}  // namespace ml::platform
