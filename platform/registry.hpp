// The registry: keys, values and their types, as the Windows registry calls answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ml::platform {
enum class Hive { LocalMachine, CurrentUser };

inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyWrite = 0x20006;
inline constexpr std::uint32_t kKeyReadWrite = 0x2001F;

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

struct RegValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;

    friend bool operator==(const RegValue&, const RegValue&) = default;
};

// Answer of RegQueryValueExW with a caller-sized buffer.
struct RegQueryAnswer {
    std::uint32_t status = 0;  // ERROR_SUCCESS, ERROR_MORE_DATA, or another error code
    std::uint32_t type = 0;
    std::uint32_t size = 0;  // bytes written, or bytes needed on ERROR_MORE_DATA
};

// An open registry key; closing happens in the destructor (RegCloseKey).
class RegKey {
public:
    virtual ~RegKey() = default;
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // RegQueryValueExW into `buffer` (its size is the buffer size offered).
    virtual RegQueryAnswer query_value(const std::string& name, std::vector<std::uint8_t>& buffer) = 0;
    // RegSetValueExW; returns the error code (0 on success).
    virtual std::uint32_t set_value(const std::string& name, std::uint32_t type,
                                    const std::vector<std::uint8_t>& data) = 0;
    // RegDeleteValueW; returns the error code.
    virtual std::uint32_t delete_value(const std::string& name) = 0;
    // RegCreateKeyExW for a subkey with read/write access.
    virtual std::unique_ptr<RegKey> create_subkey(const std::string& name, std::uint32_t& status) = 0;
    // RegOpenKeyExW for a subkey.
    virtual std::unique_ptr<RegKey> open_subkey(const std::string& name, std::uint32_t access,
                                                std::uint32_t& status) = 0;
    // RegDeleteTreeW on a subkey (the subkey, its values and its subkeys).
    virtual std::uint32_t delete_subkey_tree(const std::string& name) = 0;
    // RegEnumValueW names, in index order.
    virtual std::vector<std::string> value_names() = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // RegOpenKeyExW(hive, path, 0, access | (wow64_32 ? KEY_WOW64_32KEY : 0)).
    virtual std::unique_ptr<RegKey> open_key(Hive hive, const std::string& path, std::uint32_t access, bool wow64_32,
                                             std::uint32_t& status) = 0;
    // The system's text for an error code that a registry call answered with
    // (FormatMessageW). Services that know no texts answer "".
    virtual std::string error_text(std::uint32_t code) {
        (void)code;
        return {};
    }
};

}  // namespace ml::platform
