/*
 * Turns a system error into text that ends with its number.
 */
#include <string>

#include "platform/platform.hpp"

namespace ml::platform {

std::string SysError::format() const { return text + " (os error " + std::to_string(code) + ")"; }

}  // namespace ml::platform
