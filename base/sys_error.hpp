// A system error: the code and the system's own text for it.
#pragma once

#include <cstdint>
#include <string>

namespace ml {

struct SysError {
    std::uint32_t code = 0;
    std::string text;
    // "{text} (os error {code})"
    [[nodiscard]] std::string format() const { return text + " (os error " + std::to_string(code) + ")"; }
};

}  // namespace ml
