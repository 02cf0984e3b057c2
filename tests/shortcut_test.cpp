// The shortcut parser and its canonical text form.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/hotkeys.hpp"
#include "platform/shortcut.hpp"

namespace ml {
namespace {

// Checks how a shortcut text turns into a modifier mask plus a key name, and how that pair turns
// back into text. Tables of inputs go through Shortcut::parse; accepted ones are compared by mask,
// key, canonical text, lower-case map key and chord, refused ones by their exact error message.
// Chords built by hand then go the other way, through shortcut_map_key and Shortcut::from_chord,
// so both directions must agree on modifier order and key spelling. The tests share no state and
// can run in any order.
struct Valid {
    std::string text;
    std::uint32_t modifiers;
    std::string key;
    // Modifiers come out as Ctrl, Alt, Shift, Super and then the key, whatever order was typed:
    // "F5+Ctrl" gives "Ctrl+F5".
    std::string canonical;
};

TEST(Shortcut, ParsesValidTexts) {
    const std::vector<Valid> cases = {
        {"Ctrl+Alt+F5", kModCtrl | kModAlt, "F5", "Ctrl+Alt+F5"},
        {"F5", 0, "F5", "F5"},
        {"F24", 0, "F24", "F24"},
        {"Ctrl+Shift+P", kModCtrl | kModShift, "P", "Ctrl+Shift+P"},
        {"Super+F5", kModSuper, "F5", "Super+F5"},
        {"Ctrl+Alt+Shift+Super+NumMultiply", kModAll, "NumMultiply", "Ctrl+Alt+Shift+Super+NumMultiply"},
        // Wrong order and any letter case.
        {"Alt+Ctrl+F5", kModCtrl | kModAlt, "F5", "Ctrl+Alt+F5"},
        {"super+shift+alt+ctrl+a", kModAll, "A", "Ctrl+Alt+Shift+Super+A"},
        {"CTRL+ALT+PAGEUP", kModCtrl | kModAlt, "PageUp", "Ctrl+Alt+PageUp"},
        {"cTrL+num5", kModCtrl, "Num5", "Ctrl+Num5"},
        {"F5+Ctrl", kModCtrl, "F5", "Ctrl+F5"},
        {"Shift+0", kModShift, "0", "Shift+0"},
        {"Ctrl+numenter", kModCtrl, "NumEnter", "Ctrl+NumEnter"},
        {"Alt+backspace", kModAlt, "Backspace", "Alt+Backspace"},
        {"A", 0, "A", "A"},
    };
    for (const Valid& c : cases) {
        SCOPED_TRACE(c.text);
        const auto s = Shortcut::parse(c.text);
        // The assertion ends the whole test at the first refused text, because the lines below
        // read through the result; later cases then don't run.
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(s->modifiers, c.modifiers);
        EXPECT_EQ(s->key, c.key);
        EXPECT_EQ(s->text(), c.canonical);
        EXPECT_EQ(s->map_key(), text::ascii_lower(c.canonical));
        const platform::HotkeyChord chord = s->chord();
        EXPECT_EQ(chord.modifiers, c.modifiers);
        EXPECT_EQ(chord.key, c.key);
        // The chord route and the parsed route must build the same map key, or a lookup by chord
        // would miss a shortcut stored by its text.
        EXPECT_EQ(shortcut_map_key(chord), s->map_key());
        // The canonical text reads back to the same shortcut.
        const auto again = Shortcut::parse(s->text());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, *s);
    }
}

// Spells out the expected key list independently: 26 letters, 10 digits, 24 function keys, 10
// number pad digits and 20 named keys, 90 in all. A key added to or moved in the parser's table
// has to be changed here as well.
TEST(Shortcut, EveryKeyNameWithEveryModifierSet) {
    std::vector<std::string> expected;
    for (char c = 'A'; c <= 'Z'; ++c) expected.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) expected.emplace_back(1, c);
    for (int i = 1; i <= 24; ++i) expected.push_back("F" + std::to_string(i));
    for (int i = 0; i <= 9; ++i) expected.push_back("Num" + std::to_string(i));
    for (const char* k : {"Space",  "Up",          "Down",        "Left",      "Right",      "Enter",   "Tab",
                          "Home",   "End",         "PageUp",      "PageDown",  "Insert",     "Delete",  "Backspace",
                          "NumAdd", "NumSubtract", "NumMultiply", "NumDivide", "NumDecimal", "NumEnter"}) {
        expected.emplace_back(k);
    }
    const auto names = shortcut_key_names();
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(names.size(), expected.size());
    std::set<std::string> distinctLower;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], expected[i]);
        distinctLower.insert(text::ascii_lower(names[i]));
    }
    // Key names match in any letter case, so two names differing only in case would be ambiguous.
    EXPECT_EQ(distinctLower.size(), names.size());

    // The last prefix is deliberately out of canonical order.
    const std::vector<std::string> prefixes = {
        "", "Ctrl+", "Alt+", "Shift+", "Super+", "Ctrl+Alt+", "Shift+Super+Alt+Ctrl+"};
    for (const std::string& key : expected) {
        for (const std::string& prefix : prefixes) {
            std::string upper = key;
            for (char& ch : upper) {
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            }
            // Three spellings of each key, such as "PageUp", "pageup" and "PAGEUP"; for digits all
            // three are the same.
            for (const std::string& written : {key, text::ascii_lower(key), upper}) {
                const std::string input = prefix + written;
                SCOPED_TRACE(input);
                const auto s = Shortcut::parse(input);
                ASSERT_TRUE(s.ok()) << s.error();
                EXPECT_EQ(s->key, key);
                EXPECT_EQ(canonical_key_name(written), std::optional<std::string_view>(key));
            }
        }
    }
}

struct Refused {
    std::string text;
    std::string message;
};

// The table also fixes which error wins: 64 plus signs pass the length check and fail on the empty
// first part, while 65 letters are refused for length before any key lookup. Spaces aren't
// trimmed, so "Ctrl + F5" fails on "Ctrl " with its space.
TEST(Shortcut, RefusesWithClearMessages) {
    const std::vector<Refused> cases = {
        {"", "the shortcut is empty"},
        {"+", "part 1 is empty"},
        {"Ctrl+", "part 2 is empty"},
        {"+F5", "part 1 is empty"},
        {"Ctrl++F5", "part 2 is empty"},
        {"Ctrl+Alt", "modifiers without a key"},
        {"Ctrl", "modifiers without a key"},
        {"Super", "modifiers without a key"},
        {"Ctrl+Ctrl+F5", "modifier \"Ctrl\" appears twice"},
        {"ctrl+Alt+CTRL+F5", "modifier \"Ctrl\" appears twice"},
        {"Ctrl+A+B", "more than one key (\"A\" and \"B\")"},
        {"F5+f6", "more than one key (\"F5\" and \"f6\")"},
        {"Ctrl+F25", "unknown key \"F25\""},
        {"Ctrl+F0", "unknown key \"F0\""},
        {"Ctrl+Num10", "unknown key \"Num10\""},
        {"Ctrl+Plus", "unknown key \"Plus\""},
        {"Control+F5", "unknown key \"Control\""},
        {"Win+F5", "unknown key \"Win\""},
        {"Ctrl + F5", "unknown key \"Ctrl \""},
        {" F5", "unknown key \" F5\""},
        {"Ctrl+F5 ", "unknown key \"F5 \""},
        {"Ctrl+Ä", "unknown key \"Ä\""},
        {"Ctrl+AB", "unknown key \"AB\""},
        {"Ctrl+a\x01", "unknown key \"a\x01\""},
        {std::string("Ctrl+\0A", 7), "unknown key \"" + std::string("\0A", 2) + "\""},
        {"Ctrl+Unknown+F5", "unknown key \"Unknown\""},
        {std::string(64, '+'), "part 1 is empty"},
        {std::string(65, 'A'), "the shortcut is too long (65 bytes, at most 64)"},
        {"Ctrl+" + std::string(100000, 'F'), "the shortcut is too long (100005 bytes, at most 64)"},
    };
    for (const Refused& c : cases) {
        // Cut to 80 bytes so a failure doesn't print the 100005-byte input.
        SCOPED_TRACE(c.text.substr(0, 80));
        const auto s = Shortcut::parse(c.text);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.message);
    }
}

TEST(Shortcut, LongestValidTextFitsTheLimit) {
    std::size_t longest = 0;
    for (const std::string_view key : shortcut_key_names()) longest = std::max(longest, key.size());
    // The four modifiers with their plus signs take 21 bytes and the longest key name 11, so the
    // longest canonical text is 32 bytes.
    EXPECT_LE(std::string("Ctrl+Alt+Shift+Super+").size() + longest, kMaxShortcutText);
    const std::string padded = "Ctrl+Alt+Shift+Super+NumMultiply";
    EXPECT_TRUE(Shortcut::parse(padded).ok());
}

// Unlike parsing, this direction doesn't refuse an unknown key; it is lower-cased into the map key
// like the rest.
TEST(Shortcut, ChordFromServiceGivesTheSameMapKey) {
    const std::vector<std::pair<platform::HotkeyChord, std::string>> cases = {
        {{kModCtrl | kModAlt, "F5"}, "ctrl+alt+f5"},
        {{kModCtrl | kModAlt, "f5"}, "ctrl+alt+f5"},
        {{kModSuper | kModCtrl, "PAGEDOWN"}, "ctrl+super+pagedown"},
        {{0, "F12"}, "f12"},
        // Bits beyond the four modifiers are ignored; unknown keys kept as given.
        {{0xFFFFFFF0u | kModShift, "A"}, "shift+a"},
        {{kModAlt, "Mystery"}, "alt+mystery"},
    };
    for (const auto& [chord, key] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(shortcut_map_key(chord), key);
    }
    // from_chord also restores the key's canonical spelling, here from "numadd".
    EXPECT_EQ(Shortcut::from_chord({kModCtrl, "numadd"}).text(), "Ctrl+NumAdd");
}

}  // namespace
}  // namespace ml
