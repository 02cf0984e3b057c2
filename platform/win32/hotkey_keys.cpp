/*
 * Turns a shortcut's key name and modifier bits into the numbers RegisterHotKey takes. The two
 * public functions share no state and answer unsupported input with an empty result. A key name is
 * tried as a single character, then against the fixed table, then as a numbered keypad or function
 * key. Matching is case-sensitive.
 */
#include "platform/win32/hotkey_keys.hpp"

#include "platform/win32/win_api.hpp"

#include <array>
#include <utility>

namespace ml::win32 {

namespace {

struct NamedKey {
    std::string_view name;
    std::uint32_t vk;
};

constexpr std::array<NamedKey, 20> kNamedKeys{{
    {"Space", VK_SPACE},
    {"Up", VK_UP},
    {"Down", VK_DOWN},
    {"Left", VK_LEFT},
    {"Right", VK_RIGHT},
    {"Enter", VK_RETURN},
    {"Tab", VK_TAB},
    {"Home", VK_HOME},
    {"End", VK_END},
    {"PageUp", VK_PRIOR},
    {"PageDown", VK_NEXT},
    {"Insert", VK_INSERT},
    {"Delete", VK_DELETE},
    {"Backspace", VK_BACK},
    {"NumAdd", VK_ADD},
    {"NumSubtract", VK_SUBTRACT},
    {"NumMultiply", VK_MULTIPLY},
    {"NumDivide", VK_DIVIDE},
    {"NumDecimal", VK_DECIMAL},
    {"NumEnter", VK_RETURN},
}};

// The number after a prefix, when the rest is 1 or 2 digits without a leading zero.
std::optional<std::uint32_t> number_after(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    // "F5" and "F12" pass, "F05" and "F100" do not, so each key has one spelling. Two digits also
    // keep the value at 99 or less.
    if (digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::uint32_t> virtual_key(std::string_view keyName) {
    if (keyName.size() == 1) {
        const char c = keyName[0];
        if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c);  // VK_A… equal the letters
        if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c);  // VK_0… equal the digits
        return std::nullopt;
    }
    for (const NamedKey& key : kNamedKeys) {
        if (key.name == keyName) return key.vk;
    }
    if (const auto n = number_after(keyName, "Num"); n && *n <= 9 && keyName.size() == 4) {
        return static_cast<std::uint32_t>(VK_NUMPAD0) + *n;
    }
    // number_after also lets "F0" and "F25" through, so the range is checked here. "F24" gives
    // VK_F1 + 23.
    if (const auto n = number_after(keyName, "F"); n && *n >= 1 && *n <= 24) {
        return static_cast<std::uint32_t>(VK_F1) + *n - 1;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> hotkey_modifiers(std::uint32_t modifierBits) {
    // An unknown bit fails the whole call, so a shortcut is never returned with fewer modifiers
    // than asked for. Zero is accepted.
    if ((modifierBits & ~0xFu) != 0) return std::nullopt;
    std::uint32_t mods = MOD_NOREPEAT;
    // Mapped one by one because the bit orders differ: bit 0 is Ctrl here, while MOD_ALT has the
    // value 1.
    if ((modifierBits & 1u) != 0) mods |= MOD_CONTROL;
    if ((modifierBits & 2u) != 0) mods |= MOD_ALT;
    if ((modifierBits & 4u) != 0) mods |= MOD_SHIFT;
    if ((modifierBits & 8u) != 0) mods |= MOD_WIN;
    return mods;
}

}  // namespace ml::win32
