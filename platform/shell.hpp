// The shell: user rights, the running executable, known folders, elevation, opening
// addresses and the process exit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/errors.hpp"

namespace ml::platform {
class Shell {
public:
    virtual ~Shell() = default;
    // IsUserAnAdmin() != 0.
    virtual bool is_user_an_admin() = 0;
    // Full path of the running executable.
    virtual std::optional<std::string> current_exe_path(SysError& error) = 0;
    // ShellExecuteW(NULL, "runas", exe, NULL, NULL, SW_SHOWNORMAL); the raw return value.
    virtual std::intptr_t shell_execute_runas(const std::string& exe) = 0;
    // SHGetKnownFolderPath(FOLDERID_RoamingAppData).
    virtual std::optional<std::string> roaming_app_data(SysError& error) = 0;
    // GetSystemDirectoryW / GetWindowsDirectoryW.
    virtual std::string system_directory() = 0;
    virtual std::string windows_directory() = 0;
    // Asks the user's desktop to open an address or a local file (a web page in the
    // default browser); true when the desktop took the request.
    virtual bool open_address(const std::string& url) = 0;
    // Opens a folder in the desktop's file viewer, without waiting for it; nothing, or
    // why it could not be opened.
    virtual std::optional<SysError> open_folder(const std::string& folder) = 0;
    // Ends the process with the given status (the shell's exit).
    virtual void exit_process(int status) = 0;
};

}  // namespace ml::platform
