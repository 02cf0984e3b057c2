// Shell and folders, files, start at sign-in and the file-open dialog.
#include "platform/win32/win_api.hpp"

#include <commdlg.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <limits>

#include "platform/win32/command_line.hpp"
#include "platform/win32/handles.hpp"
#include "platform/win32/win_services.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::win32 {

namespace pf = platform;

namespace {

// Longest path the wide file functions take.
constexpr DWORD kMaxPath = 32768;

// COM for the calling thread for as long as the object lives (when it was not
// already initialised in another mode).
class ComScope {
public:
    ComScope() noexcept
        : initialised_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComScope() {
        if (initialised_) ::CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool initialised_;
};

// An error of a call that answers with an HRESULT, as a system error code.
pf::SysError hresult_error(HRESULT hr) {
    const auto value = static_cast<std::uint32_t>(hr);
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return sys_error(value & 0xFFFFu);
    return sys_error(value);
}

// A folder from a call that writes at most `size` characters and answers with
// the length written, or the size needed (with its NUL) when that is larger.
template <typename Call>
std::wstring folder_from(Call call) {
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
    const UniqueCoTaskText owned(raw);
    if (FAILED(hr) || raw == nullptr) {
        if (error != nullptr) *error = hresult_error(FAILED(hr) ? hr : E_FAIL);
        return std::nullopt;
    }
    return std::wstring(raw);
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Length of the part of a path that names its root ("C:\", "\\server\share\",
// "\\?\C:\", "\\?\UNC\server\share\"); no directory is created inside it.
std::size_t root_length(const std::wstring& path) {
    std::size_t start = 0;
    bool unc = false;
    if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) {
        start = 4;
        if (path.compare(start, 4, L"UNC\\") == 0) {
            start += 4;
            unc = true;
        }
    } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        start = 2;
        unc = true;
    }
    if (unc) {
        // server, then share
        std::size_t pos = start;
        for (int part = 0; part < 2; ++part) {
            while (pos < path.size() && !is_separator(path[pos])) ++pos;
            if (pos < path.size()) ++pos;
        }
        return pos;
    }
    if (path.size() >= start + 2 && path[start + 1] == L':') {
        start += 2;
        if (start < path.size() && is_separator(path[start])) ++start;
        return start;
    }
    if (start < path.size() && is_separator(path[start])) return start + 1;
    return start;
}

std::optional<pf::SysError> make_directory(const std::wstring& path) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return std::nullopt;
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
        // A folder that is already there is fine (creating a folder one may
        // not write to can answer "access denied" even when it exists).
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return std::nullopt;
        }
        if (code == ERROR_ALREADY_EXISTS) return sys_error(ERROR_ALREADY_EXISTS);
    }
    return sys_error(code);
}

std::optional<pf::SysError> write_all(HANDLE file, const std::string& data) {
    std::size_t offset = 0;
    while (offset < data.size()) {
        const std::size_t rest = data.size() - offset;
        const DWORD chunk = rest > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest);
        DWORD written = 0;
        if (!::WriteFile(file, data.data() + offset, chunk, &written, nullptr)) return last_error();
        if (written == 0) return sys_error(ERROR_WRITE_FAULT);
        offset += written;
    }
    return std::nullopt;
}

std::optional<pf::SysError> run_key(REGSAM access, UniqueKey& key, bool create) {
    LSTATUS status = ERROR_SUCCESS;
    if (create) {
        status = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                   nullptr, key.out(), nullptr);
    } else {
        status = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKeyPath, 0, access, key.out());
    }
    if (status != ERROR_SUCCESS) return sys_error(static_cast<std::uint32_t>(status));
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- shell

std::optional<std::wstring> module_path(DWORD& error) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            error = ::GetLastError();
            return std::nullopt;
        }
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
    const ComScope com;
    const std::wstring wexe = widen(exe);
    const HINSTANCE result = ::ShellExecuteW(nullptr, L"runas", wexe.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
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

void WinShell::exit_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::ExitProcess(static_cast<UINT>(status));
}

std::vector<std::string> steam_fallback_roots() {
    std::vector<std::string> roots;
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

// ---------------------------------------------------------------- files

std::optional<pf::SysError> WinFiles::write_file_flushed(const std::string& path, const std::string& data) {
    const std::wstring wpath = widen(path);
    UniqueHandle file(::CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    if (!file) return last_error();
    if (auto e = write_all(file.get(), data)) return e;
    if (!::FlushFileBuffers(file.get())) return last_error();
    if (!::CloseHandle(file.release())) return last_error();
    return std::nullopt;
}

std::optional<pf::SysError> WinFiles::replace_file(const std::string& source, const std::string& target) {
    const std::wstring from = widen(source);
    const std::wstring to = widen(target);
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_error();
    }
    return std::nullopt;
}

std::optional<pf::SysError> WinFiles::remove_file(const std::string& path) {
    const std::wstring wpath = widen(path);
    if (!::DeleteFileW(wpath.c_str())) return last_error();
    return std::nullopt;
}

std::optional<pf::SysError> WinFiles::create_directories(const std::string& path) {
    std::wstring wpath = widen(path);
    while (wpath.size() > 1 && is_separator(wpath.back())) wpath.pop_back();
    const std::size_t root = root_length(wpath);
    for (std::size_t i = root; i <= wpath.size(); ++i) {
        if (i < wpath.size() && !is_separator(wpath[i])) continue;
        if (i == root || is_separator(wpath[i - 1])) continue;  // empty part ("a\\b")
        if (auto e = make_directory(wpath.substr(0, i))) return e;
    }
    return std::nullopt;
}

std::optional<std::string> WinFiles::read_file(const std::string& path, bool& notFound, pf::SysError& error) {
    notFound = false;
    const std::wstring wpath = widen(path);
    const UniqueHandle file(::CreateFileW(wpath.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD code = ::GetLastError();
        notFound = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
        error = sys_error(code);
        return std::nullopt;
    }
    std::string data;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
        static_cast<unsigned long long>(size.QuadPart) < std::numeric_limits<std::size_t>::max() / 2) {
        data.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    std::string chunk(65536, '\0');
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr)) {
            error = last_error();
            return std::nullopt;
        }
        if (read == 0) break;
        data.append(chunk.data(), read);
    }
    return data;
}

std::optional<pf::SysError> WinFiles::copy_file(const std::string& source, const std::string& target) {
    const std::wstring from = widen(source);
    const std::wstring to = widen(target);
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) return last_error();
    return std::nullopt;
}

// ---------------------------------------------------------------- start at sign-in

std::optional<std::string> WinAutostart::set_enabled(bool enabled, const std::vector<std::string>& args) {
    UniqueKey key;
    if (!enabled) {
        if (auto e = run_key(KEY_SET_VALUE, key, false)) {
            if (e->code == ERROR_FILE_NOT_FOUND) return std::nullopt;  // no Run key: nothing registered
            return e->format();
        }
        const LSTATUS status = ::RegDeleteValueW(key.get(), kRunValueName);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            return sys_error(static_cast<std::uint32_t>(status)).format();
        }
        return std::nullopt;
    }
    DWORD code = 0;
    const auto exe = module_path(code);
    if (!exe) return sys_error(code).format();
    // The executable's path in quotes (it may hold spaces), then each argument.
    std::wstring command = L"\"" + *exe + L"\"";
    for (const std::string& a : args) command += L" " + quote_argument(widen(a));
    if (auto e = run_key(KEY_SET_VALUE, key, true)) return e->format();
    const auto bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = ::RegSetValueExW(key.get(), kRunValueName, 0, pf::kRegSz,
                                            reinterpret_cast<const BYTE*>(command.c_str()), bytes);
    if (status != ERROR_SUCCESS) return sys_error(static_cast<std::uint32_t>(status)).format();
    return std::nullopt;
}

bool WinAutostart::is_enabled() {
    UniqueKey key;
    if (run_key(KEY_QUERY_VALUE, key, false)) return false;
    return ::RegQueryValueExW(key.get(), kRunValueName, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// ---------------------------------------------------------------- file dialog

std::optional<std::string> WinFileDialog::open_file(const std::string& title, const std::string& filterName,
                                                    const std::string& pattern) {
    const ComScope com;
    const std::wstring wtitle = widen(title);
    // "name\0pattern\0\0": a NUL inside either text would end the list early.
    auto without_nul = [](std::wstring s) {
        for (wchar_t& c : s) {
            if (c == L'\0') c = L' ';
        }
        return s;
    };
    std::wstring filter = without_nul(widen(filterName));
    filter.push_back(L'\0');
    filter += without_nul(widen(pattern));
    filter.push_back(L'\0');
    filter.push_back(L'\0');
    std::wstring file(kMaxPath, L'\0');

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = nullptr;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = wtitle.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    if (!::GetOpenFileNameW(&ofn)) return std::nullopt;  // cancelled (or the dialog failed)
    return narrow_field(file.c_str(), file.size());
}

}  // namespace ml::win32
