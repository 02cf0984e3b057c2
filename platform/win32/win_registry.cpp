// The registry: RegOpenKeyExW, RegCreateKeyExW, RegQueryValueExW, RegSetValueExW,
// RegDeleteValueW, RegDeleteTreeW and RegEnumValueW on owned key handles.
#include <limits>

#include "platform/win32/handles.hpp"
#include "platform/win32/win_registry.hpp"
#include "platform/win32/win_text.hpp"

namespace ml::win32 {

namespace pf = platform;

namespace {

// Value names hold at most 16,383 characters.
constexpr DWORD kMaxValueName = 16384;

// One open key, closed with the object. The registry view it was opened in is kept and passed on
// to each subkey, so a walk that starts in the 32-bit view stays there.
class WinRegKey final : public pf::RegKey {
public:
    WinRegKey(UniqueKey key, REGSAM view) : key_(std::move(key)), view_(view) {}

    // Makes one attempt with the buffer as it is and never resizes it. A 10-byte value asked for
    // with 4 bytes answers ERROR_MORE_DATA and size 10, so the caller can grow the buffer and ask
    // again.
    pf::RegQueryAnswer query_value(const std::string& name, std::vector<std::uint8_t>& buffer) override {
        const std::wstring wname = widen(name);
        if (buffer.size() > std::numeric_limits<DWORD>::max()) {
            return pf::RegQueryAnswer{ERROR_INVALID_PARAMETER, 0, 0};
        }
        DWORD type = 0;
        // In: the room in the buffer. Out: the bytes the value takes.
        DWORD size = static_cast<DWORD>(buffer.size());
        // An empty buffer is still offered as a buffer (of 0 bytes): with no
        // buffer at all the call would answer success and only the size.
        BYTE none = 0;
        const LSTATUS status = ::RegQueryValueExW(key_.get(), wname.c_str(), nullptr, &type,
                                                  buffer.empty() ? &none : buffer.data(), &size);
        return pf::RegQueryAnswer{static_cast<std::uint32_t>(status), type, size};
    }

    // The bytes are stored as given, with no conversion by type: a string must already be UTF-16
    // and include its terminating null. Empty data stores a value of 0 bytes.
    std::uint32_t set_value(const std::string& name, std::uint32_t type,
                            const std::vector<std::uint8_t>& data) override {
        if (data.size() > std::numeric_limits<DWORD>::max()) return ERROR_INVALID_PARAMETER;
        const std::wstring wname = widen(name);
        return static_cast<std::uint32_t>(::RegSetValueExW(
            key_.get(), wname.c_str(), 0, type, data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size())));
    }

    std::uint32_t delete_value(const std::string& name) override {
        const std::wstring wname = widen(name);
        return static_cast<std::uint32_t>(::RegDeleteValueW(key_.get(), wname.c_str()));
    }

    // Opens the subkey if it already exists, so success does not mean it is new. On failure the
    // result is null and status holds the reason.
    std::unique_ptr<pf::RegKey> create_subkey(const std::string& name, std::uint32_t& status) override {
        const std::wstring wname = widen(name);
        UniqueKey sub;
        status =
            static_cast<std::uint32_t>(::RegCreateKeyExW(key_.get(), wname.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                         KEY_READ | KEY_WRITE | view_, nullptr, sub.out(), nullptr));
        if (status != ERROR_SUCCESS) return nullptr;
        return std::make_unique<WinRegKey>(std::move(sub), view_);
    }

    // Unlike create_subkey, this fails when the subkey is missing, and the caller chooses the
    // access rights; the view bits are added here.
    std::unique_ptr<pf::RegKey> open_subkey(const std::string& name, std::uint32_t access,
                                            std::uint32_t& status) override {
        const std::wstring wname = widen(name);
        UniqueKey sub;
        status = static_cast<std::uint32_t>(::RegOpenKeyExW(key_.get(), wname.c_str(), 0, access | view_, sub.out()));
        if (status != ERROR_SUCCESS) return nullptr;
        return std::make_unique<WinRegKey>(std::move(sub), view_);
    }

    std::uint32_t delete_subkey_tree(const std::string& name) override {
        const std::wstring wname = widen(name);
        // An empty name would empty this key itself instead of removing a subkey.
        if (wname.empty()) return ERROR_INVALID_PARAMETER;
        return static_cast<std::uint32_t>(::RegDeleteTreeW(key_.get(), wname.c_str()));
    }

    // The names are copied out before returning, so the caller can delete values while going
    // through the list; deleting during the enumeration would shift the indexes. An unreadable key
    // gives an empty list, just like a key with no values.
    std::vector<std::string> value_names() override {
        std::vector<std::string> names;
        std::wstring buffer(kMaxValueName, L'\0');
        for (DWORD index = 0;; ++index) {
            // Set anew on each turn, because the call replaces it with the length of the name
            // found, without the null. After a name of 4 characters the next call would otherwise
            // have room for only 4.
            DWORD length = kMaxValueName;
            const LSTATUS status =
                ::RegEnumValueW(key_.get(), index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
            if (status != ERROR_SUCCESS) break;  // ERROR_NO_MORE_ITEMS, or the key went away
            names.push_back(narrow(std::wstring_view(buffer.data(), length)));
        }
        return names;
    }

private:
    UniqueKey key_;
    REGSAM view_;
};

}  // namespace

// Anything but LocalMachine maps to the current user's hive. These are predefined handles, so they
// are not wrapped in a UniqueKey.
HKEY hive_root(pf::Hive hive) { return hive == pf::Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

std::unique_ptr<pf::RegKey> WinRegistry::open_key(pf::Hive hive, const std::string& path, std::uint32_t access,
                                                  bool wow64_32, std::uint32_t& status) {
    const std::wstring wpath = widen(path);
    // 0 leaves the choice of view to the system's default for this process.
    const REGSAM view = wow64_32 ? KEY_WOW64_32KEY : 0;
    UniqueKey key;
    status = static_cast<std::uint32_t>(::RegOpenKeyExW(hive_root(hive), wpath.c_str(), 0, access | view, key.out()));
    if (status != ERROR_SUCCESS) return nullptr;
    return std::make_unique<WinRegKey>(std::move(key), view);
}

std::string WinRegistry::error_text(std::uint32_t code) { return win32::error_text(code); }

}  // namespace ml::win32
