// Text at the seam, system error texts, command lines against the system's own
// parser (CommandLineToArgvW), and the key and modifier tables.
#include "support.hpp"

#include <shellapi.h>

#include "platform/win32/command_line.hpp"
#include "platform/win32/hotkey_keys.hpp"

namespace ml::win32 {
namespace {

// Widening and narrowing have to be exact inverses for valid text, so the sample mixes characters
// of one to four UTF-8 bytes, and a slip in any length breaks the comparison.
TEST(WinText, RoundTripsUtf8ThroughUtf16) {
    const std::string text = "Modeloom — Монитор 🖥 ß";
    const std::wstring wide = widen(text);
    // Up to the last space before the emoji there are 19 units: 8 + 1 + 1 + 1 + 7 + 1. The emoji
    // lies outside the basic plane and adds a surrogate pair, then a space and ß make 23.
    EXPECT_EQ(wide.size(), 23u);  // the emoji takes two units
    EXPECT_EQ(narrow(wide), text);
}

TEST(WinText, ReplacesInvalidDataWithReplacementCharacter) {
    // 0xFF occurs in no valid UTF-8 sequence. The literals are split because a hex escape takes
    // every hex digit that follows it, so "\xFFb" would be read as one escape that swallows the b.
    EXPECT_EQ(narrow(widen("a\xFF"
                           "b")),
              "a\xEF\xBF\xBD"
              "b");
    // A high surrogate followed by an ordinary letter has no partner. It must turn into one
    // U+FFFD, and the y after it must survive instead of being taken as the second half of a pair.
    const std::wstring lone{L'x', static_cast<wchar_t>(0xD800), L'y'};
    EXPECT_EQ(narrow(lone), "x\xEF\xBF\xBDy");
}

// Fixed-size fields of system structures may be filled to the last unit, so the count is the only
// limit that can be relied on; a NUL merely ends the text earlier.
TEST(WinText, FieldsEndAtTheirFirstNulOrTheirEnd) {
    const wchar_t field[6] = {L'a', L'b', L'\0', L'c', L'd', L'e'};
    EXPECT_EQ(narrow_field(field, 6), "ab");
    // No terminator here: a search for a NUL beyond the count would read past the array.
    const wchar_t full[3] = {L'x', L'y', L'z'};
    EXPECT_EQ(narrow_field(full, 3), "xyz");
}

TEST(WinText, SystemErrorsCarryTheSystemsTrimmedText) {
    const platform::SysError e = sys_error(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(e.code, 2u);
    // Fatal on purpose, since back() on an empty string is undefined. The system's message texts
    // usually end in a line break, which the next checks expect to be gone.
    ASSERT_FALSE(e.text.empty());
    EXPECT_NE(e.text.back(), '\n');
    EXPECT_NE(e.text.back(), ' ');
    EXPECT_EQ(e.format(), e.text + " (os error 2)");
    EXPECT_FALSE(sys_error(ERROR_HOTKEY_ALREADY_REGISTERED).text.empty());
}

// Splits a line with the system's parser. A failure gives an empty vector, which the caller's size
// check then reports.
std::vector<std::wstring> parse(const std::wstring& line) {
    int argc = 0;
    // The pointers and the strings they point to share one block, so everything is copied into
    // `out` before the single LocalFree.
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
    std::vector<std::wstring> out;
    if (argv == nullptr) return out;
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    ::LocalFree(argv);
    return out;
}

TEST(WinCommandLine, TheSystemParserGivesBackEveryArgument) {
    const std::wstring program = L"C:\\Program Files\\Some Tool\\tool.exe";
    // The hard cases are backslashes before a quote: the parser halves them there and takes them
    // literally elsewhere. A quoted argument that ends in a backslash therefore needs it doubled,
    // or the closing quote would become part of the text. The empty argument must keep its place
    // too.
    const std::vector<std::wstring> args = {
        L"/restart-device",
        L"PCI\\VEN_10DE&DEV_2684&SUBSYS_16F310DE&REV_A1\\4&2b8260c3&0&0008",
        L"",
        L"two words",
        L"tab\there",
        L"say \"hi\"",
        L"\"",
        L"\\",
        L"ends with a backslash\\",
        L"ends with two\\\\",
        L"C:\\path with space\\",
        L"back\\\\\"quote",
        L"\\\\server\\share",
        L"trailing space ",
        L"new\nline",
        L"Монитор 🖥",
        L"%PATH% ^& | < > ( )",
    };
    const auto line = build_command_line(program, args);
    ASSERT_TRUE(line);
    const auto parsed = parse(*line);
    // The program itself is entry 0, so argument i comes back as entry i + 1. The size is fatal
    // because the loop indexes by it.
    ASSERT_EQ(parsed.size(), args.size() + 1);
    EXPECT_EQ(parsed[0], program);
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(parsed[i + 1], args[i]) << "argument " << i;
}

TEST(WinCommandLine, PlainArgumentsStayAsTheyAre) {
    EXPECT_EQ(quote_argument(L"/restart-device"), L"/restart-device");
    EXPECT_EQ(quote_argument(L"--hidden"), L"--hidden");
    EXPECT_EQ(quote_argument(L"a\\b"), L"a\\b");
    // Without the quotes an empty argument would vanish from the line and shift those after it.
    EXPECT_EQ(quote_argument(L""), L"\"\"");
    EXPECT_EQ(quote_argument(L"a b\\"), L"\"a b\\\\\"");
    EXPECT_EQ(quote_argument(L"a\"b"), L"\"a\\\"b\"");
}

TEST(WinCommandLine, RefusesWhatNoCommandLineCanCarry) {
    // The parser knows no escape for a quote inside the program name, unlike in the arguments
    // after it.
    EXPECT_FALSE(build_command_line(L"C:\\a\"b.exe", {}));
    EXPECT_FALSE(build_command_line(L"", {}));
    // The explicit length 3 keeps the NUL inside the string; a command line ends at its first NUL,
    // so the y would be lost.
    EXPECT_FALSE(build_command_line(L"C:\\a.exe", {std::wstring(L"x\0y", 3)}));
}

TEST(WinKeys, EveryCanonicalKeyNameHasAVirtualKey) {
    EXPECT_EQ(virtual_key("A"), 0x41u);
    EXPECT_EQ(virtual_key("Z"), 0x5Au);
    EXPECT_EQ(virtual_key("0"), 0x30u);
    EXPECT_EQ(virtual_key("9"), 0x39u);
    EXPECT_EQ(virtual_key("F1"), static_cast<std::uint32_t>(VK_F1));
    EXPECT_EQ(virtual_key("F12"), static_cast<std::uint32_t>(VK_F12));
    EXPECT_EQ(virtual_key("F24"), static_cast<std::uint32_t>(VK_F24));
    EXPECT_EQ(virtual_key("Num0"), static_cast<std::uint32_t>(VK_NUMPAD0));
    EXPECT_EQ(virtual_key("Num9"), static_cast<std::uint32_t>(VK_NUMPAD9));
    EXPECT_EQ(virtual_key("Space"), static_cast<std::uint32_t>(VK_SPACE));
    EXPECT_EQ(virtual_key("Up"), static_cast<std::uint32_t>(VK_UP));
    EXPECT_EQ(virtual_key("Down"), static_cast<std::uint32_t>(VK_DOWN));
    EXPECT_EQ(virtual_key("Left"), static_cast<std::uint32_t>(VK_LEFT));
    EXPECT_EQ(virtual_key("Right"), static_cast<std::uint32_t>(VK_RIGHT));
    EXPECT_EQ(virtual_key("Enter"), static_cast<std::uint32_t>(VK_RETURN));
    EXPECT_EQ(virtual_key("Tab"), static_cast<std::uint32_t>(VK_TAB));
    EXPECT_EQ(virtual_key("Home"), static_cast<std::uint32_t>(VK_HOME));
    EXPECT_EQ(virtual_key("End"), static_cast<std::uint32_t>(VK_END));
    EXPECT_EQ(virtual_key("PageUp"), static_cast<std::uint32_t>(VK_PRIOR));
    EXPECT_EQ(virtual_key("PageDown"), static_cast<std::uint32_t>(VK_NEXT));
    EXPECT_EQ(virtual_key("Insert"), static_cast<std::uint32_t>(VK_INSERT));
    EXPECT_EQ(virtual_key("Delete"), static_cast<std::uint32_t>(VK_DELETE));
    EXPECT_EQ(virtual_key("Backspace"), static_cast<std::uint32_t>(VK_BACK));
    EXPECT_EQ(virtual_key("NumAdd"), static_cast<std::uint32_t>(VK_ADD));
    EXPECT_EQ(virtual_key("NumSubtract"), static_cast<std::uint32_t>(VK_SUBTRACT));
    EXPECT_EQ(virtual_key("NumMultiply"), static_cast<std::uint32_t>(VK_MULTIPLY));
    EXPECT_EQ(virtual_key("NumDivide"), static_cast<std::uint32_t>(VK_DIVIDE));
    EXPECT_EQ(virtual_key("NumDecimal"), static_cast<std::uint32_t>(VK_DECIMAL));
    // Both Enter keys share one virtual key code, so a chord on one cannot be told from the other
    // by code.
    EXPECT_EQ(virtual_key("NumEnter"), static_cast<std::uint32_t>(VK_RETURN));
    // The codes of F1 to F24 are consecutive: n = 24 gives 0x70 + 23 = 0x87, which is VK_F24.
    for (int n = 1; n <= 24; ++n) {
        std::string name(1, 'F');
        name.append(std::to_string(n));
        EXPECT_EQ(virtual_key(name), static_cast<std::uint32_t>(VK_F1 + n - 1)) << name;
    }
}

TEST(WinKeys, UnknownNamesHaveNone) {
    // Names match exactly: case counts ("a", "space"), leading zeros do not pass ("F01"), and
    // numbers just outside the range are refused ("F0", "F25", "Num10").
    for (const char* name : {"", "a", "F0", "F25", "F01", "Num10", "Num", "NumX", "Esc", "PrintScreen", "space"}) {
        EXPECT_FALSE(virtual_key(name)) << name;
    }
}

// The bits cannot be passed through as they are: here 1 is Ctrl and 2 is Alt, while MOD_ALT is 1
// and MOD_CONTROL is 2. MOD_NOREPEAT is added every time, even with no modifier.
TEST(WinKeys, ModifierBitsBecomeHotkeyModifiers) {
    EXPECT_EQ(hotkey_modifiers(0), static_cast<std::uint32_t>(MOD_NOREPEAT));
    EXPECT_EQ(hotkey_modifiers(1), static_cast<std::uint32_t>(MOD_CONTROL | MOD_NOREPEAT));
    EXPECT_EQ(hotkey_modifiers(2), static_cast<std::uint32_t>(MOD_ALT | MOD_NOREPEAT));
    EXPECT_EQ(hotkey_modifiers(4), static_cast<std::uint32_t>(MOD_SHIFT | MOD_NOREPEAT));
    EXPECT_EQ(hotkey_modifiers(8), static_cast<std::uint32_t>(MOD_WIN | MOD_NOREPEAT));
    EXPECT_EQ(hotkey_modifiers(15),
              static_cast<std::uint32_t>(MOD_CONTROL | MOD_ALT | MOD_SHIFT | MOD_WIN | MOD_NOREPEAT));
    // 16 is the first bit beyond the four known ones (1 + 2 + 4 + 8 = 15); it is refused, not
    // ignored.
    EXPECT_FALSE(hotkey_modifiers(16));
}

}  // namespace
}  // namespace ml::win32
