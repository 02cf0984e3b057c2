// Start at sign-in on Win32: the value "Modeloom" under the user's
// Software\Microsoft\Windows\CurrentVersion\Run key.
#pragma once

#include "platform/win32/win_api.hpp"

#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.hpp"

namespace ml::win32 {

class WinAutostart final : public platform::Autostart {
public:
    std::optional<std::string> set_enabled(bool enabled, const std::vector<std::string>& args) override;
    bool is_enabled() override;
};

// Registry location of start at sign-in.
inline constexpr const wchar_t* kRunKeyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kRunValueName = L"Modeloom";

}  // namespace ml::win32
