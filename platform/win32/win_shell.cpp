// The shell and its folders: user rights, the running executable, known
// folders, ShellExecuteW and the process exit.
#include "platform/win32/win_shell.hpp"

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>

#include "platform/win32/handles.hpp"
#include "platform/win32/shell_support.hpp"
#include "platform/win32/win_processes.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::win32 {

namespace pf = platform;

namespace {

// An error of a call that answers with an HRESULT, as a system error code.
pf::SysError hresult_error(HRESULT hr) {
    // An HRESULT that wraps a Win32 code keeps it in the low 16 bits: 0x80070005 has the facility
    // FACILITY_WIN32 and comes out as 5, access denied. Other facilities keep the whole value,
    // since their low half alone would read as an unrelated system error.
    const auto value = static_cast<std::uint32_t>(hr);
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return sys_error(value & 0xFFFFu);
    return sys_error(value);
}

// A folder from a call that writes at most `size` characters and answers with
// the length written, or the size needed (with its NUL) when that is larger.
template <typename Call>
std::wstring folder_from(Call call) {
    // A path that needs 300 characters with its NUL makes the first call answer 300, which is not
    // below 260. The buffer grows to 300, the second call answers 299 and the string is cut to
    // that. Four attempts bound the loop if the needed size keeps changing.
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const UINT length = call(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);
    }
    return {};
}

std::optional<std::wstring> known_folder(const KNOWNFOLDERID& id, pf::SysError* error) {
    PWSTR raw = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
    // Takes ownership before the check, because the caller of SHGetKnownFolderPath has to free the
    // text whether the call succeeds or not.
    const UniqueCoTaskText owned(raw);
    if (FAILED(hr) || raw == nullptr) {
        if (error != nullptr) *error = hresult_error(FAILED(hr) ? hr : E_FAIL);
        return std::nullopt;
    }
    return std::wstring(raw);
}

}  // namespace

std::optional<std::wstring> module_path(DWORD& error) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            error = ::GetLastError();
            return std::nullopt;
        }
        // GetModuleFileNameW does not tell the size it needs: on truncation it answers the full
        // buffer size. Only a smaller length is a whole path, so the buffer doubles, 260 to 520
        // and on, until the path fits or kMaxPath is reached.
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        // Truncated: the path did not fit.
        if (buffer.size() >= kMaxPath) {
            error = ERROR_INSUFFICIENT_BUFFER;
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool WinShell::is_user_an_admin() { return ::IsUserAnAdmin() != FALSE; }

std::optional<std::string> WinShell::current_exe_path(pf::SysError& error) {
    DWORD code = 0;
    auto path = module_path(code);
    if (!path) {
        error = sys_error(code);
        return std::nullopt;
    }
    return narrow(*path);
}

std::intptr_t WinShell::shell_execute_runas(const std::string& exe) {
    // COM is set up for the length of the call, as ShellExecuteW may hand the work to shell
    // extensions that need it.
    const ComScope com;
    const std::wstring wexe = widen(exe);
    const HINSTANCE result = ::ShellExecuteW(nullptr, L"runas", wexe.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // The raw answer goes to the caller: above 32 means started, any other value is an error code
    // and not a handle.
    return reinterpret_cast<std::intptr_t>(result);
}

std::optional<std::string> WinShell::roaming_app_data(pf::SysError& error) {
    auto folder = known_folder(FOLDERID_RoamingAppData, &error);
    if (!folder) return std::nullopt;
    return narrow(*folder);
}

std::string WinShell::system_directory() {
    return narrow(folder_from([](wchar_t* b, UINT n) { return ::GetSystemDirectoryW(b, n); }));
}

std::string WinShell::windows_directory() {
    return narrow(folder_from([](wchar_t* b, UINT n) { return ::GetSystemWindowsDirectoryW(b, n); }));
}

bool WinShell::open_address(const std::string& url) {
    const ComScope com;
    const std::wstring wurl = widen(url);
    const HINSTANCE result = ::ShellExecuteW(nullptr, L"open", wurl.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(result) > 32;
}

std::optional<pf::SysError> WinShell::open_folder(const std::string& folder) {
    return WinProcesses{}.start_detached(windows_directory() + "\\explorer.exe", {folder});
}

void WinShell::exit_process(int status) {
    // ExitProcess does not go through the C runtime's exit, so text still buffered in the two
    // streams is written out first.
    std::fflush(stdout);
    std::fflush(stderr);
    ::ExitProcess(static_cast<UINT>(status));
}

std::vector<std::string> steam_fallback_roots() {
    std::vector<std::string> roots;
    // Keeps the first of equal roots and so the order of preference. Where the known folders are
    // the usual ones on C:, the two literal paths below add nothing and two roots remain. A known
    // folder that cannot be read is skipped.
    auto add = [&roots](const std::string& folder) {
        const std::string root = folder + "\\Steam";
        for (const std::string& r : roots) {
            if (r == root) return;
        }
        roots.push_back(root);
    };
    if (auto x86 = known_folder(FOLDERID_ProgramFilesX86, nullptr)) add(narrow(*x86));
    if (auto native = known_folder(FOLDERID_ProgramFiles, nullptr)) add(narrow(*native));
    add("C:\\Program Files (x86)");
    add("C:\\Program Files");
    return roots;
}

}  // namespace ml::win32
