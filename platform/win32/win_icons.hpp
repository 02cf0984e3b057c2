// Icons on Win32: the first icon of an executable as 32-bit pixels.
#pragma once

#include "platform/win32/win_api.hpp"

#include <optional>
#include <string>

#include "platform/icons.hpp"

namespace ml::win32 {

class WinIcons final : public platform::Icons {
public:
    std::optional<platform::IconImage> extract_first_icon(const std::string& exePath) override;
};

// Resource id of the application's icon group (the first one in the executable).
inline constexpr int kAppIconId = 1;

}  // namespace ml::win32
