// The shell on Win32: user rights, the running executable, known folders,
// ShellExecuteW and the process exit.
#pragma once

#include "platform/win32/win_api.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/shell.hpp"

namespace ml::win32 {

class WinShell final : public platform::Shell {
public:
    bool is_user_an_admin() override;
    std::optional<std::string> current_exe_path(platform::SysError& error) override;
    std::intptr_t shell_execute_runas(const std::string& exe) override;
    std::optional<std::string> roaming_app_data(platform::SysError& error) override;
    std::string system_directory() override;
    // The system's own Windows folder (GetSystemWindowsDirectoryW): the same as
    // GetWindowsDirectoryW except under terminal services, where only this one
    // names the folder that holds explorer.exe.
    std::string windows_directory() override;
    // ShellExecuteW(NULL, "open", url, ...): true when it answers above 32.
    bool open_address(const std::string& url) override;
    // Starts explorer.exe from the Windows folder on the folder, without waiting.
    std::optional<platform::SysError> open_folder(const std::string& folder) override;
    void exit_process(int status) override;
};

// GetModuleFileNameW of the running executable, growing the buffer as needed.
std::optional<std::wstring> module_path(DWORD& error);

// Steam's usual folders under the program-files folders, most preferred first.
std::vector<std::string> steam_fallback_roots();

}  // namespace ml::win32
