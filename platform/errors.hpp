// System errors as the services report them, and the Windows error codes the logic tests for.
#pragma once

#include <cstdint>

#include "base/sys_error.hpp"

namespace ml::platform {
using ml::SysError;

// Windows error codes the logic tests for.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidDrive = 15;
inline constexpr std::uint32_t kErrorBadNetpath = 53;
inline constexpr std::uint32_t kErrorBadNetName = 67;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorHotkeyAlreadyRegistered = 1409;

}  // namespace ml::platform
