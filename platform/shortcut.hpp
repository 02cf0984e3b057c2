// Keyboard shortcuts as the settings page writes them ("Ctrl+Alt+F5"): the one
// parser and the one canonical text form that every hotkey service shares.
//
// Syntax: parts joined by "+"; each part is a modifier (Ctrl, Alt, Shift, Super)
// or a key name, letters in any case, modifiers in any order; exactly one key.
// Canonical form: the modifiers present in the order Ctrl, Alt, Shift, Super,
// then the key in its listed spelling, joined by "+".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/hotkeys.hpp"

namespace ml {

// Modifier bits of a shortcut (the same bits as platform::HotkeyChord::modifiers).
inline constexpr std::uint32_t kModCtrl = 1u << 0;
inline constexpr std::uint32_t kModAlt = 1u << 1;
inline constexpr std::uint32_t kModShift = 1u << 2;
inline constexpr std::uint32_t kModSuper = 1u << 3;
inline constexpr std::uint32_t kModAll = kModCtrl | kModAlt | kModShift | kModSuper;

// Longest shortcut text the parser reads, in bytes; the longest valid text
// ("Ctrl+Alt+Shift+Super+NumMultiply") is 32.
inline constexpr std::size_t kMaxShortcutText = 64;

// Every key name, in its canonical spelling: A–Z, 0–9, F1–F24, Num0–Num9,
// Space, arrows, Enter, Tab, Home, End, PageUp, PageDown, Insert, Delete,
// Backspace and the keypad operators.
std::span<const std::string_view> shortcut_key_names();

// The canonical spelling of a key name given in any letter case, or nothing.
std::optional<std::string_view> canonical_key_name(std::string_view name);

struct Shortcut {
    std::uint32_t modifiers = 0;  // kMod* bits
    std::string key;              // canonical key name

    // Parses the text form; the failure names the fault (empty part, unknown
    // key, modifier only, duplicate modifier, two keys, oversized text).
    static Result<Shortcut> parse(std::string_view text);
    // From a chord delivered by a service; a key name it does not list is kept as given.
    static Shortcut from_chord(const platform::HotkeyChord& chord);

    [[nodiscard]] platform::HotkeyChord chord() const;
    // "Ctrl+Alt+Shift+Super+Key" with only the modifiers present.
    [[nodiscard]] std::string text() const;
    // The canonical text, lower-cased: the key of the hotkey map.
    [[nodiscard]] std::string map_key() const;

    bool operator==(const Shortcut&) const = default;
};

// The hotkey-map key of a chord (canonical text, lower-cased).
std::string shortcut_map_key(const platform::HotkeyChord& chord);

}  // namespace ml
