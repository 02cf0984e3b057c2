// The registry on Win32: RegOpenKeyExW and its value calls, in either view.
#pragma once

#include "platform/win32/win_api.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include "platform/registry.hpp"

namespace ml::win32 {

class WinRegistry final : public platform::Registry {
public:
    std::unique_ptr<platform::RegKey> open_key(platform::Hive hive, const std::string& path, std::uint32_t access,
                                               bool wow64_32, std::uint32_t& status) override;
    std::string error_text(std::uint32_t code) override;
};

// The registry key handle of a hive.
HKEY hive_root(platform::Hive hive);

}  // namespace ml::win32
