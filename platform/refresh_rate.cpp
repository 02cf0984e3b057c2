/*
 * Adds a small relative allowance before truncating: 59940 gives 59, 59997 gives 60.
 */
#include "platform/refresh_rate.hpp"

namespace ml::platform {

std::uint32_t whole_hertz(std::uint32_t millihertz) {
    const std::uint64_t allowance = millihertz / 2000u;  // 0.05 %
    return static_cast<std::uint32_t>((millihertz + allowance) / 1000u);
}

}  // namespace ml::platform
