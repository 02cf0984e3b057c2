// Start at sign-in: the value under the user's Run key.
#include "platform/win32/win_autostart.hpp"

#include "platform/win32/command_line.hpp"
#include "platform/win32/handles.hpp"
#include "platform/win32/win_shell.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::win32 {

namespace pf = platform;

namespace {

// An empty result means success, so callers treat a filled one as the failure. Without `create`, a
// missing key comes back as ERROR_FILE_NOT_FOUND, which set_enabled depends on. The registry
// functions return their error code directly, so GetLastError is not consulted.
std::optional<pf::SysError> run_key(REGSAM access, UniqueKey& key, bool create) {
    LSTATUS status = ERROR_SUCCESS;
    if (create) {
        status = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                                   key.out(), nullptr);
    } else {
        status = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKeyPath, 0, access, key.out());
    }
    if (status != ERROR_SUCCESS) return sys_error(static_cast<std::uint32_t>(status));
    return std::nullopt;
}

}  // namespace

// Returns the error text, or nothing on success. Repeating a call is harmless: enabling overwrites
// the value, and disabling an absent one succeeds.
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
    // Opened only once the command is complete, so a failed module_path leaves the registry
    // untouched.
    if (auto e = run_key(KEY_SET_VALUE, key, true)) return e->format();
    // The size is in bytes and, for a REG_SZ value, includes the terminating null: 10 characters
    // give (10 + 1) * 2 = 22.
    const auto bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = ::RegSetValueExW(key.get(), kRunValueName, 0, pf::kRegSz,
                                            reinterpret_cast<const BYTE*>(command.c_str()), bytes);
    if (status != ERROR_SUCCESS) return sys_error(static_cast<std::uint32_t>(status)).format();
    return std::nullopt;
}

// Looks only for the value's presence, not at the command stored in it. A key that cannot be
// opened or queried counts as disabled.
bool WinAutostart::is_enabled() {
    UniqueKey key;
    if (run_key(KEY_QUERY_VALUE, key, false)) return false;
    return ::RegQueryValueExW(key.get(), kRunValueName, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

}  // namespace ml::win32
