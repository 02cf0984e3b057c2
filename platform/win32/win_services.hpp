// The Windows implementations of the platform services: each one translates a
// platform call into the Win32 call of the same meaning and its answer back.
#pragma once

#include "platform/win32/win_api.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/display_settings.hpp"
#include "platform/errors.hpp"
#include "platform/file_dialog.hpp"
#include "platform/files.hpp"
#include "platform/icons.hpp"
#include "platform/processes.hpp"
#include "platform/registry.hpp"
#include "platform/shell.hpp"

namespace ml::win32 {

class WinDisplaySettings final : public platform::DisplaySettings {
public:
    std::optional<platform::DisplayDevice> enum_display_devices(const std::string& device,
                                                                std::uint32_t index) override;
    std::optional<platform::DevMode> enum_display_settings(const std::string& device,
                                                           std::uint32_t modeIndex) override;
    std::int32_t change_display_settings_ex(const std::string& device, const platform::DevModeRequest& mode,
                                            std::uint32_t flags) override;
};

class WinRegistry final : public platform::Registry {
public:
    std::unique_ptr<platform::RegKey> open_key(platform::Hive hive, const std::string& path, std::uint32_t access,
                                               bool wow64_32, std::uint32_t& status) override;
    std::string error_text(std::uint32_t code) override;
};

class WinProcesses final : public platform::Processes {
public:
    std::optional<std::vector<std::string>> snapshot_process_names() override;
    std::optional<platform::CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                                      platform::SysError& error) override;
    std::optional<platform::SysError> start_detached(const std::string& program,
                                                     const std::vector<std::string>& args) override;
    void lower_current_thread_priority() override;
    void set_current_thread_name(const std::string& name) override;
};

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
    void exit_process(int status) override;
};

class WinFiles final : public platform::Files {
public:
    std::optional<platform::SysError> write_file_flushed(const std::string& path, const std::string& data) override;
    std::optional<platform::SysError> replace_file(const std::string& source, const std::string& target) override;
    std::optional<platform::SysError> remove_file(const std::string& path) override;
    std::optional<platform::SysError> create_directories(const std::string& path) override;
    std::optional<std::string> read_file(const std::string& path, bool& notFound, platform::SysError& error) override;
    std::optional<platform::SysError> copy_file(const std::string& source, const std::string& target) override;
};

class WinIcons final : public platform::Icons {
public:
    std::optional<platform::IconImage> extract_first_icon(const std::string& exePath) override;
};

// Start at sign-in: the value "Modeloom" under the user's
// Software\Microsoft\Windows\CurrentVersion\Run key.
class WinAutostart final : public platform::Autostart {
public:
    std::optional<std::string> set_enabled(bool enabled, const std::vector<std::string>& args) override;
    bool is_enabled() override;
};

class WinFileDialog final : public platform::FileDialog {
public:
    std::optional<std::string> open_file(const std::string& title, const std::string& filterName,
                                         const std::string& pattern) override;
};

// Resource id of the application's icon group (the first one in the executable).
inline constexpr int kAppIconId = 1;
// Registry location of start at sign-in.
inline constexpr const wchar_t* kRunKeyPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kRunValueName = L"Modeloom";

// The registry key handle of a hive.
HKEY hive_root(platform::Hive hive);

// GetModuleFileNameW of the running executable, growing the buffer as needed.
std::optional<std::wstring> module_path(DWORD& error);

// Steam's usual folders under the program-files folders, most preferred first.
std::vector<std::string> steam_fallback_roots();

}  // namespace ml::win32
