/*
 * Turns shortcut text into modifier bits and a key name, and back again, with two constant tables
 * as the vocabulary. Parsing looks each part up among the modifiers first and then the keys,
 * ignoring ASCII case, and stores the table's spelling rather than the input's. Writing walks the
 * modifier table in its order, so two spellings of one shortcut parse to equal values and share
 * one map key.
 */
#include "platform/shortcut.hpp"

#include <array>

#include "base/text.hpp"

namespace ml {

namespace {

// The array size has to match the list: a size too large would leave empty entries at the end, and
// an empty name would then count as a key.
constexpr std::array<std::string_view, 90> kKeyNames = {
    "A",      "B",      "C",         "D",      "E",           "F",           "G",         "H",          "I",
    "J",      "K",      "L",         "M",      "N",           "O",           "P",         "Q",          "R",
    "S",      "T",      "U",         "V",      "W",           "X",           "Y",         "Z",          "0",
    "1",      "2",      "3",         "4",      "5",           "6",           "7",         "8",          "9",
    "F1",     "F2",     "F3",        "F4",     "F5",          "F6",          "F7",        "F8",         "F9",
    "F10",    "F11",    "F12",       "F13",    "F14",         "F15",         "F16",       "F17",        "F18",
    "F19",    "F20",    "F21",       "F22",    "F23",         "F24",         "Num0",      "Num1",       "Num2",
    "Num3",   "Num4",   "Num5",      "Num6",   "Num7",        "Num8",        "Num9",      "Space",      "Up",
    "Down",   "Left",   "Right",     "Enter",  "Tab",         "Home",        "End",       "PageUp",     "PageDown",
    "Insert", "Delete", "Backspace", "NumAdd", "NumSubtract", "NumMultiply", "NumDivide", "NumDecimal", "NumEnter",
};

struct ModifierName {
    std::string_view name;
    std::uint32_t bit;
};

// In canonical order.
constexpr std::array<ModifierName, 4> kModifiers = {{
    {"Ctrl", kModCtrl},
    {"Alt", kModAlt},
    {"Shift", kModShift},
    {"Super", kModSuper},
}};

const ModifierName* find_modifier(std::string_view part) {
    for (const ModifierName& m : kModifiers) {
        if (text::ascii_iequals(part, m.name)) return &m;
    }
    return nullptr;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    out += s;
    out += '"';
    return out;
}

}  // namespace

std::span<const std::string_view> shortcut_key_names() { return kKeyNames; }

// The returned view points into the constant table, so it stays valid after `name` is gone.
std::optional<std::string_view> canonical_key_name(std::string_view name) {
    for (const std::string_view key : kKeyNames) {
        if (text::ascii_iequals(name, key)) return key;
    }
    return std::nullopt;
}

Result<Shortcut> Shortcut::parse(std::string_view input) {
    if (input.empty()) return fail("the shortcut is empty");
    // Checked before any part is read, which also bounds the input text quoted in the later
    // failures.
    if (input.size() > kMaxShortcutText) {
        return fail("the shortcut is too long (" + std::to_string(input.size()) + " bytes, at most " +
                    std::to_string(kMaxShortcutText) + ")");
    }
    Shortcut result;
    std::string_view keyAsWritten;
    std::size_t index = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = input.find('+', start);
        // With no "+" left, `plus` is npos and the part runs to the end. A trailing "+" leaves
        // `start` at the input's size, which substr accepts, so "Ctrl+" fails because part 2 is
        // empty.
        const std::string_view part = input.substr(start, plus == std::string_view::npos ? plus : plus - start);
        ++index;
        if (part.empty()) return fail("part " + std::to_string(index) + " is empty");
        if (const ModifierName* mod = find_modifier(part)) {
            if ((result.modifiers & mod->bit) != 0) return fail("modifier " + quoted(mod->name) + " appears twice");
            result.modifiers |= mod->bit;
        } else if (const auto key = canonical_key_name(part)) {
            // An empty key means none was found yet, which works because no listed name is empty.
            if (!result.key.empty()) {
                return fail("more than one key (" + quoted(keyAsWritten) + " and " + quoted(part) + ")");
            }
            result.key = std::string(*key);
            keyAsWritten = part;
        } else {
            return fail("unknown key " + quoted(part));
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (result.key.empty()) return fail("modifiers without a key");
    return result;
}

Shortcut Shortcut::from_chord(const platform::HotkeyChord& chord) {
    Shortcut s;
    // Bits outside the four modifiers are dropped, since they would make otherwise equal shortcuts
    // compare unequal without showing in the text.
    s.modifiers = chord.modifiers & kModAll;
    const auto key = canonical_key_name(chord.key);
    s.key = key ? std::string(*key) : chord.key;
    return s;
}

platform::HotkeyChord Shortcut::chord() const { return platform::HotkeyChord{modifiers, key}; }

std::string Shortcut::text() const {
    std::string out;
    for (const ModifierName& m : kModifiers) {
        if ((modifiers & m.bit) != 0) {
            out += m.name;
            out += '+';
        }
    }
    out += key;
    return out;
}

// Lower-casing the whole text also folds a key that from_chord kept unlisted, so its ASCII letter
// case does not matter in the map.
std::string Shortcut::map_key() const { return text::ascii_lower(text()); }

std::string shortcut_map_key(const platform::HotkeyChord& chord) { return Shortcut::from_chord(chord).map_key(); }

}  // namespace ml
