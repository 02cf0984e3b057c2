// Text rules: Unicode tables compared with Python over every code point, UTF-8 and
// UTF-16 conversion, trimming and lower-casing.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/unicode_tables.hpp"
#include "base/uuid.hpp"

namespace fs = std::filesystem;
using namespace ml::text;

namespace {

// Run by python3 as a child process. Modes:
//   table DATA_DIR OUT  every code point: isspace(), isalpha(), isnumeric(), lower()
//   utf8 IN OUT         each line of hex bytes: .decode("utf-8", "replace") and strict validity
//   utf16 IN OUT        each line of hex 16-bit units: .decode("utf-16-le", "replace")
constexpr const char* kPythonScript = R"PY(
import platform, re, struct, sys, unicodedata

def table(data_dir, out_path):
    data_version = "-"
    assigned = None
    try:
        with open(data_dir + "/DerivedCoreProperties.txt", encoding="utf-8") as f:
            m = re.match(r"#\s*\S+-(\d+\.\d+\.\d+)\.txt", f.readline())
        assigned = bytearray(0x110000)
        first = None
        with open(data_dir + "/UnicodeData.txt", encoding="utf-8") as f:
            for line in f:
                fields = line.split(";")
                cp = int(fields[0], 16)
                if fields[1].endswith(", First>"):
                    first = cp
                elif fields[1].endswith(", Last>"):
                    for c in range(first, cp + 1):
                        assigned[c] = 1
                else:
                    assigned[cp] = 1
        data_version = m.group(1) if m else "?"
    except OSError:
        assigned = None
    with open(out_path, "w", encoding="ascii") as out:
        out.write("V %s %s %s\n" % (platform.python_version(), unicodedata.unidata_version, data_version))
        for cp in range(0x110000):
            if 0xD800 <= cp <= 0xDFFF:
                continue
            ch = chr(cp)
            in_python = unicodedata.category(ch) != "Cn"
            in_data = bool(assigned[cp]) if assigned is not None else in_python
            if in_python != in_data:
                out.write("X %x %d\n" % (cp, 1 if in_data else 0))
                continue
            flags = "%d%d%d" % (ch.isspace(), ch.isalpha(), ch.isnumeric())
            lower = ch.lower()
            if flags != "000" or lower != ch:
                out.write("C %x %s %s\n" % (cp, flags, ",".join("%x" % ord(c) for c in lower)))

def decode(kind, in_path, out_path):
    with open(in_path, encoding="ascii") as f, open(out_path, "w", encoding="ascii") as out:
        for line in f:
            raw = bytes.fromhex(line.strip())
            if kind == "utf16":
                units = [int.from_bytes(raw[i:i + 2], "big") for i in range(0, len(raw), 2)]
                raw = struct.pack("<%dH" % len(units), *units)
                text = raw.decode("utf-16-le", "replace")
                valid = 1
            else:
                text = raw.decode("utf-8", "replace")
                try:
                    raw.decode("utf-8")
                    valid = 1
                except UnicodeDecodeError:
                    valid = 0
            out.write("%d %s\n" % (valid, " ".join("%x" % ord(c) for c in text) or "-"))

if sys.argv[1] == "table":
    table(sys.argv[2], sys.argv[3])
else:
    decode(sys.argv[1], sys.argv[2], sys.argv[3])
)PY";

// Owns one temporary directory holding the script, its input files and its output files. The
// destructor deletes all of it, so a path returned by run() or write_input() is good only while
// the runner lives; the tests keep the runner in scope until they have read the results.
class PythonRunner {
public:
    // The UUID in the directory name keeps test processes running at the same time from
    // overwriting each other's script and results.
    PythonRunner() : dir_(fs::temp_directory_path() / ("modeloom-text-" + ml::new_uuid_v4())) {
        fs::create_directories(dir_);
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the script before python3 reads it.
        std::ofstream(dir_ / "oracle.py") << kPythonScript;
    }
    ~PythonRunner() {
        // With an error_code the removal reports failure instead of throwing; an exception leaving
        // a destructor would terminate the test process.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A copy would delete the directory while the other object still uses it.
    PythonRunner(const PythonRunner&) = delete;
    PythonRunner& operator=(const PythonRunner&) = delete;

    static bool available() {
        // Starts python3 once with an empty program and keeps the answer for the rest of the
        // process. Tests that need the oracle skip themselves when this is false.
        static const bool ok = std::system("python3 -c \"\" >/dev/null 2>&1") == 0;
        return ok;
    }

    // Runs the script; returns the path of its output file, empty on failure.
    fs::path run(const std::string& mode, const std::string& input) const {
        // The file is named after the mode ("utf8" gives utf8.out), so a second run in the same
        // mode on one runner overwrites the first result.
        const fs::path out = dir_ / (mode + ".out");
        // The paths are quoted so that spaces in the temporary directory survive the shell. The
        // mode goes in bare, so it has to be one plain word.
        const std::string cmd =
            "python3 \"" + (dir_ / "oracle.py").string() + "\" " + mode + " \"" + input + "\" \"" + out.string() + "\"";
        // An exception in the script ends python3 with a non-zero status, which becomes an empty
        // path here. Callers assert on that before opening the file.
        if (std::system(cmd.c_str()) != 0) return {};
        return out;
    }
    fs::path write_input(const std::string& name, const std::string& text) const {
        const fs::path p = dir_ / name;
        // Closed at the end of the statement, so the text is complete on disk before run() hands
        // the path to python3.
        std::ofstream(p) << text;
        return p;
    }

private:
    fs::path dir_;
};

// Two digits per byte without separators, so the bytes C3 A9 become "c3a9", the form the script
// passes to bytes.fromhex(). An empty string gives an empty line, which the script decodes as
// empty input. Failure messages use it too, since the raw bytes may not be printable.
std::string hex_bytes(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : s) {
        // char may be signed. Without the cast 0xC3 would be negative, and so would the index
        // after the shift.
        const auto b = static_cast<unsigned char>(ch);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

// Writes code points in the notation of the script: {U+0061, U+FFFD} gives "61 fffd" and an empty
// string gives "-". Comparing this text instead of the strings makes a failed expectation
// readable.
std::string u32_hex(std::u32string_view s) {
    std::ostringstream out;
    out << std::hex;
    // The cast makes the stream print a number; since C++20 a char32_t cannot be streamed to a
    // narrow stream at all.
    for (std::size_t i = 0; i < s.size(); ++i) out << (i ? " " : "") << static_cast<std::uint32_t>(s[i]);
    return s.empty() ? "-" : out.str();
}

// Reads the script's lists back: "69,307" with ',' gives U+0069 U+0307. The decode modes separate
// with a space, the table mode with a comma.
std::u32string parse_code_points(const std::string& list, char sep) {
    std::u32string out;
    // The script writes "-" for an empty text, so that the field is never missing from a line.
    if (list == "-") return out;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, sep)) {
        // std::stoul throws on an empty string, so empty items are passed over.
        if (!item.empty()) out.push_back(static_cast<char32_t>(std::stoul(item, nullptr, 16)));
    }
    return out;
}

std::string u8(std::u32string_view s) { return utf32_to_utf8(s); }

// ---------------------------------------------------------------------------
// Every code point against Python.

TEST(TextUnicode, EveryCodePointMatchesPython) {
    if (!PythonRunner::available()) GTEST_SKIP() << "python3 is not available";
    PythonRunner python;
    // In this mode the second argument is a directory, not an input file. If the script cannot
    // open the Unicode data there it goes on without it, reports "-" as the data version and
    // writes no X lines.
    const fs::path out = python.run("table", "/usr/share/unicode");
    ASSERT_FALSE(out.empty()) << "the python3 oracle failed";
    std::ifstream in(out);
    std::string tag;
    std::string python_version;
    std::string python_unicode;
    std::string data_unicode;
    in >> tag >> python_version >> python_unicode >> data_unicode;
    // The version line comes first and has to be consumed here, because the loop below accepts
    // only X and C lines.
    ASSERT_EQ(tag, "V");
    const std::string tables_unicode = unicode::unicode_version();
    std::cout << "[ note     ] Python " << python_version << " (Unicode " << python_unicode << "), tables Unicode "
              << tables_unicode << ", installed unicode-data " << data_unicode << "\n";
    if (python_unicode != tables_unicode) {
        // Code points assigned in only one of the two versions are left out (the oracle
        // marks them with X); only those installed data can say were assigned.
        if (data_unicode != tables_unicode) {
            // Leaves the test. Without matching data a newly assigned code point would look like
            // an error in the tables.
            GTEST_SKIP() << "Python has Unicode " << python_unicode << ", the tables " << tables_unicode
                         << ", and /usr/share/unicode (" << data_unicode
                         << ") cannot tell which code points both assign";
        }
        std::cout << "[ note     ] Unicode versions differ: comparing only code points assigned in both "
                     "(and those assigned in neither)\n";
    }

    // One bit per property, because a code point can have several. U+4E00 is both alphabetic and
    // numeric in Python, so its flags "011" become 2 | 4 = 6; the digit U+0031 has "001" and
    // becomes 4.
    constexpr std::uint8_t kSpace = 1, kAlpha = 2, kNumeric = 4, kSkipped = 8;
    // The script leaves out code points that have none of the three properties and are their own
    // lower case. Zero here, and no entry in `lower`, stand for exactly that.
    std::vector<std::uint8_t> flags(0x110000, 0);
    std::unordered_map<char32_t, std::u32string> lower;
    std::size_t new_in_tables = 0;
    std::size_t only_in_python = 0;
    while (in >> tag) {
        std::string cp_hex;
        in >> cp_hex;
        // The value indexes flags directly. The script counts below 0x110000, so it stays inside
        // the vector.
        const auto cp = static_cast<char32_t>(std::stoul(cp_hex, nullptr, 16));
        if (tag == "X") {
            // An X line carries one more field. It has to be read before the loop continues, or
            // its 0 or 1 would be taken for the next tag.
            int in_data = 0;
            in >> in_data;
            flags[cp] = kSkipped;
            (in_data ? new_in_tables : only_in_python) += 1;
            continue;
        }
        ASSERT_EQ(tag, "C");
        std::string f;
        std::string low;
        in >> f >> low;
        // The three characters are indexed next, so a shorter field must stop the test here.
        ASSERT_EQ(f.size(), 3u);
        // The digits stand in the order in which the script writes them: isspace, isalpha,
        // isnumeric.
        flags[cp] = static_cast<std::uint8_t>((f[0] == '1' ? kSpace : 0) | (f[1] == '1' ? kAlpha : 0) |
                                              (f[2] == '1' ? kNumeric : 0));
        const std::u32string mapped = parse_code_points(low, ',');
        // A C line also appears for a character that has a property but no different lower case,
        // such as a digit. Only real changes are stored; U+0130 arrives as "69,307" and is kept as
        // two code points.
        if (mapped != std::u32string(1, cp)) lower.emplace(cp, mapped);
    }
    std::cout << "[ note     ] skipped " << new_in_tables << " code points assigned only in the tables' version, "
              << only_in_python << " assigned only in Python's\n";

    std::size_t compared = 0;
    std::size_t mismatches = 0;
    // Counts every mismatch but prints only the first 30, so that a wrong table range does not
    // flood the log. The test still fails through the total checked at the end.
    auto report = [&](char32_t cp, const char* what, const std::string& got, const std::string& want) {
        if (++mismatches <= 30)
            ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp) << " " << what << ": got " << got
                          << ", Python " << want;
    };
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not scalar values. The script leaves them out too, and encoding one would
        // give U+FFFD, so there is nothing to compare.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (flags[cp] & kSkipped) continue;
        ++compared;
        const bool space = flags[cp] & kSpace;
        const bool alpha = flags[cp] & kAlpha;
        const bool numeric = flags[cp] & kNumeric;
        // Inside this branch the two booleans differ, so the value we got is simply the opposite
        // of the one wanted.
        if (is_whitespace(cp) != space) report(cp, "isspace", std::to_string(!space), std::to_string(space));
        if (unicode::is_alphabetic(cp) != alpha) report(cp, "isalpha", std::to_string(!alpha), std::to_string(alpha));
        if (unicode::is_numeric(cp) != numeric) {
            report(cp, "isnumeric", std::to_string(!numeric), std::to_string(numeric));
        }
        // Checks the combined function against either property. U+00BD, one half, is numeric but
        // not alphabetic and must still count.
        if (is_alphanumeric(cp) != (alpha || numeric)) {
            report(cp, "alphanumeric", std::to_string(!(alpha || numeric)), std::to_string(alpha || numeric));
        }
        const auto it = lower.find(cp);
        const std::u32string want = it == lower.end() ? std::u32string(1, cp) : it->second;
        // Lower-casing works on UTF-8 text, so the code point travels as a string of one
        // character. Alone, a capital sigma has no word before it, and Python gives U+03C3 as
        // well; the difference described in TextLower needs a whole word.
        const std::string got = to_lower(u8(std::u32string(1, cp)));
        if (got != u8(want)) report(cp, "lower", u32_hex(utf8_to_utf32(got)), u32_hex(want));
    }
    std::cout << "[ note     ] compared " << compared << " code points, " << mismatches << " mismatches\n";
    EXPECT_EQ(mismatches, 0u);
    // Keeps the test from passing because nearly everything was skipped. There are 1,112,064
    // scalar values, so at most 112,063 may be left out.
    EXPECT_GT(compared, 1000000u);
}

// ---------------------------------------------------------------------------
// UTF-8 decoding.

struct Utf8Case {
    // The code points are the result of decoding with replacement, while `valid` is the strict
    // judgement. Both are needed: the bytes EF BF BD decode to U+FFFD and are valid, whereas a
    // lone 80 gives the same code point and is not.
    std::string bytes;
    std::u32string code_points;
    bool valid;
};

TEST(TextUtf8, DecodingCases) {
    constexpr char32_t R = 0xFFFD;
    // A row with invalid bytes says how many U+FFFD they give. In E2 82 'z' the first two bytes
    // begin a proper sequence, so they share one replacement, and 'z' is then read afresh. In E0
    // 80 AF the second byte may not follow E0, so E0 is replaced alone and the other two bytes
    // each give another. Strings containing a NUL pass their length, because a plain literal would
    // end there.
    const std::vector<Utf8Case> cases = {
        {"", U"", true},
        {"abc", U"abc", true},
        {std::string("a\0b", 3), std::u32string(U"a\0b", 3), true},
        {"\xC3\xA9", U"\u00E9", true},
        {"\xE2\x82\xAC", U"\u20AC", true},
        {"\xF0\x9F\x98\x80", U"\U0001F600", true},  // 4-byte.
        {"\xF4\x8F\xBF\xBF", U"\U0010FFFF", true},
        {"\xEF\xBF\xBD", U"\uFFFD", true},  // A literal U+FFFD is valid.
        {"\xEF\xBF\xBF", U"\uFFFF", true},
        {"\xE0\xA0\x80", U"\u0800", true},
        {"\xED\x9F\xBF", U"\uD7FF", true},
        {"\xEE\x80\x80", U"\uE000", true},
        {"\xF0\x90\x80\x80", U"\U00010000", true},
        // Overlong forms: each byte is its own maximal subpart.
        {"\xC0\xAF", {R, R}, false},
        {"\xC1\xBF", {R, R}, false},
        {"\xE0\x80\xAF", {R, R, R}, false},
        {"\xE0\x9F\xBF", {R, R, R}, false},
        {"\xF0\x80\x80\xAF", {R, R, R, R}, false},
        {"\xF0\x8F\xBF\xBF", {R, R, R, R}, false},
        // Surrogates encoded in UTF-8.
        {"\xED\xA0\x80", {R, R, R}, false},
        {"\xED\xBF\xBF", {R, R, R}, false},
        {"\xED\xA0\xBD\xED\xB8\x80", {R, R, R, R, R, R}, false},
        // Beyond U+10FFFF and bytes that never occur.
        {"\xF4\x90\x80\x80", {R, R, R, R}, false},
        {"\xF5\x80\x80\x80", {R, R, R, R}, false},
        {"\xF8\x88\x80\x80\x80", {R, R, R, R, R}, false},
        {"\xFE\xFF", {R, R}, false},
        // Lone continuation bytes.
        {"\x80", {R}, false},
        {"\x80\xBF", {R, R}, false},
        {"a\x80z", {U'a', R, U'z'}, false},
        // Truncated sequences: the valid prefix is one maximal subpart.
        {"\xC3", {R}, false},
        {"\xE2\x82", {R}, false},
        {"\xF0\x9F\x98", {R}, false},
        {"\xF0\x9F", {R}, false},
        {"a\xE2\x82", {U'a', R}, false},
        {"\xE2\x82z", {R, U'z'}, false},
        {"\xF0\x9F\x98z\xC3", {R, U'z', R}, false},
        {"\xE2\x82\xE2\x82\xAC", {R, U'\u20AC'}, false},
        // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", {U'a', R, R, R, U'b', R, U'c', R, R, U'd'}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bytes " + hex_bytes(c.bytes));
        EXPECT_EQ(u32_hex(utf8_to_utf32(c.bytes)), u32_hex(c.code_points));
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(utf8_lossy(c.bytes), u8(c.code_points));
        // Whatever came in, the lossy form has to be well-formed, including for the rows marked
        // invalid.
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
        // The replacement happens on the way to UTF-16, so the trip back has to give the same text
        // as the direct lossy conversion.
        EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(c.bytes)), u8(c.code_points));
    }
}

TEST(TextUtf8, EncodingReplacesSurrogatesAndOutOfRange) {
    EXPECT_EQ(u8(U"\U0001F600"), "\xF0\x9F\x98\x80");
    std::string out;
    // Each call appends to what is already there, so the four bad values leave four copies of EF
    // BF BD, twelve bytes in all.
    append_utf8(out, 0xD800);
    append_utf8(out, 0xDFFF);
    append_utf8(out, 0x110000);
    append_utf8(out, 0xFFFFFFFF);
    EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextUtf8, EveryScalarValueRoundTrips) {
    // Assertions are used instead of expectations, so a broken encoder stops at its first code
    // point and does not report up to a million failures.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::u32string one(1, cp);
        const std::string bytes = u8(one);
        ASSERT_TRUE(is_valid_utf8(bytes)) << std::hex << static_cast<std::uint32_t>(cp);
        ASSERT_EQ(utf8_to_utf32(bytes), one) << std::hex << static_cast<std::uint32_t>(cp);
        const std::u16string units = utf8_to_utf16(bytes);
        // The boundary lies between U+FFFF, one unit, and U+10000, the pair D800 DC00.
        ASSERT_EQ(units.size(), cp >= 0x10000 ? 2u : 1u);
        ASSERT_EQ(utf16_to_utf8(units), bytes) << std::hex << static_cast<std::uint32_t>(cp);
    }
}

// Random byte strings decoded here and by Python's "replace" error handler.
TEST(TextUtf8, RandomBytesMatchPython) {
    if (!PythonRunner::available()) GTEST_SKIP() << "python3 is not available";
    // The seed is fixed and the engine's sequence is laid down by the standard. Plain remainders
    // are used below because library distributions may differ, so each run tests the same inputs
    // and a failure can be repeated.
    std::mt19937 rng(20240611);
    // Byte classes that matter to a UTF-8 decoder.
    const std::vector<std::pair<int, int>> classes = {
        {0x00, 0x7F}, {0x80, 0x8F}, {0x90, 0x9F}, {0xA0, 0xBF}, {0xC0, 0xC1}, {0xC2, 0xDF}, {0xE0, 0xE0},
        {0xE1, 0xEC}, {0xED, 0xED}, {0xEE, 0xEF}, {0xF0, 0xF0}, {0xF1, 0xF3}, {0xF4, 0xF4}, {0xF5, 0xFF}};
    std::vector<std::string> inputs;
    for (int n = 0; n < 20000; ++n) {
        std::string s;
        // Zero to nine parts, so empty strings are tested as well.
        const int len = static_cast<int>(rng() % 10);
        for (int k = 0; k < len; ++k) {
            // About a quarter of the parts are whole encoded characters, which puts valid
            // sequences beside broken ones. A surrogate drawn here is appended as U+FFFD, so the
            // part is well-formed either way.
            if (rng() % 4 == 0) {
                append_utf8(s, static_cast<char32_t>(rng() % 0x110000));
                continue;
            }
            // The class is drawn first and the byte second. E0, ED, F0 and F4, which restrict the
            // byte after them, therefore come up as often as the whole ASCII range.
            const auto& [lo, hi] = classes[rng() % classes.size()];
            // Both ends are included, hence the + 1; for the class {0xE0, 0xE0} the remainder is
            // taken by 1 and the byte is always E0.
            s.push_back(static_cast<char>(lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1))));
        }
        inputs.push_back(s);
    }
    std::string text;
    // One line per input, blank for an empty one. The answers are matched by position alone, so no
    // input may be dropped here.
    for (const auto& s : inputs) text += hex_bytes(s) + "\n";
    PythonRunner python;
    const fs::path out = python.run("utf8", python.write_input("utf8.in", text).string());
    ASSERT_FALSE(out.empty()) << "the python3 oracle failed";
    std::ifstream in(out);
    std::size_t mismatches = 0;
    for (const auto& s : inputs) {
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        // A line is the validity digit, a space and the code points, such as "0 fffd 7a". Even an
        // empty result is "1 -", so position 2 exists.
        const bool valid = line[0] == '1';
        const std::u32string want = parse_code_points(line.substr(2), ' ');
        // All three functions are judged together, so one input counts as one mismatch however
        // many of them are wrong.
        if (utf8_to_utf32(s) != want || is_valid_utf8(s) != valid || utf8_lossy(s) != u8(want)) {
            if (++mismatches <= 20) {
                ADD_FAILURE() << hex_bytes(s) << ": got " << u32_hex(utf8_to_utf32(s)) << " valid " << is_valid_utf8(s)
                              << ", Python " << u32_hex(want) << " valid " << valid;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// ---------------------------------------------------------------------------
// UTF-16.

TEST(TextUtf16, Cases) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::u16string units;
        std::string utf8;
    };
    const std::vector<Case> cases = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {{0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
        {{0xFFFF}, "\xEF\xBF\xBF"},
        {{0xD83D}, R},                                       // High surrogate at the end.
        {{0xD83D, u'a'}, R + "a"},                           // High surrogate before a non-surrogate.
        {{0xDE00}, R},                                       // Lone low surrogate.
        {{0xDE00, u'a'}, R + "a"},                           // Lone low surrogate first.
        {{0xDE00, 0xD83D}, R + R},                           // Reversed pair.
        {{0xD83D, 0xD83D, 0xDE00}, R + "\xF0\x9F\x98\x80"},  // High, then a whole pair.
        {{u'x', 0xD800, 0xD800, u'y'}, "x" + R + R + "y"},
    };
    for (const auto& c : cases) {
        // Widens each unit on its own for the trace, so surrogates show as they are and pairs are
        // not joined.
        SCOPED_TRACE(u32_hex(std::u32string(c.units.begin(), c.units.end())));
        EXPECT_EQ(utf16_to_utf8(c.units), c.utf8);
    }
    // The other direction: a character beyond U+FFFF becomes a pair, and a surrogate encoded in
    // UTF-8 becomes three replacements, never a lone surrogate unit.
    EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
    EXPECT_EQ(utf8_to_utf16("a\xFF"), (std::u16string{u'a', 0xFFFD}));
    EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));
}

TEST(TextUtf16, RandomUnitsMatchPython) {
    if (!PythonRunner::available()) GTEST_SKIP() << "python3 is not available";
    std::mt19937 rng(7);
    // Two of the five classes are surrogates, so whole pairs, reversed pairs and lone halves all
    // turn up often in short strings.
    const std::vector<std::pair<unsigned, unsigned>> classes = {
        {0x0000, 0x007F}, {0x0080, 0xD7FF}, {0xD800, 0xDBFF}, {0xDC00, 0xDFFF}, {0xE000, 0xFFFF}};
    std::vector<std::u16string> inputs;
    std::string text;
    for (int n = 0; n < 20000; ++n) {
        std::u16string s;
        const int len = static_cast<int>(rng() % 8);
        std::string hex;
        for (int k = 0; k < len; ++k) {
            const auto& [lo, hi] = classes[rng() % classes.size()];
            const auto u = static_cast<char16_t>(lo + rng() % (hi - lo + 1));
            s.push_back(u);
            // The high byte goes first, so D83D is written "d83d". The script reads every two
            // bytes in that order and repacks them in little-endian order for its decoder.
            hex += hex_bytes(std::string{static_cast<char>(u >> 8), static_cast<char>(u & 0xFF)});
        }
        inputs.push_back(s);
        text += hex + "\n";
    }
    PythonRunner python;
    const fs::path out = python.run("utf16", python.write_input("utf16.in", text).string());
    ASSERT_FALSE(out.empty()) << "the python3 oracle failed";
    std::ifstream in(out);
    std::size_t mismatches = 0;
    for (const auto& s : inputs) {
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        // The validity digit is always 1 in this mode and is passed over.
        const std::u32string want = parse_code_points(line.substr(2), ' ');
        // The counter sits behind the comparison, so it moves only on a mismatch; those after the
        // twentieth are counted but not printed.
        if (utf16_to_utf8(s) != u8(want) && ++mismatches <= 20) {
            ADD_FAILURE() << u32_hex(std::u32string(s.begin(), s.end())) << ": got "
                          << u32_hex(utf8_to_utf32(utf16_to_utf8(s))) << ", Python " << u32_hex(want);
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// ---------------------------------------------------------------------------
// Trimming, white space, letters and digits, lower-casing.

TEST(TextTrim, Cases) {
    // Trimming has to respect whole characters at both ends. In C2 A0 C2 the first two bytes are a
    // no-break space and go, while the final C2 is an unfinished sequence and stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"   ", ""},
        {"abc", "abc"},
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\u00A0abc\u00A0", "abc"},                                    // No-break space.
        {"\u3000\u540D\u524D\u3000", "\u540D\u524D"},                  // Ideographic space.
        {" \u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440 ",  // Cyrillic, inner space kept.
         "\u041F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440"},
        {"\u2028\u2029\u1680\u2000\u200A\u202F\u205Fz\u0085", "z"},
        {"\x1C\x1D a \x1E\x1F", "a"},        // Information separators (as Python's isspace()).
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // Zero width space is not white space.
        {"\uFEFFx", "\uFEFFx"},              // Nor is the byte order mark.
        {"\u180Ex", "\u180Ex"},              // Nor the Mongolian vowel separator.
        {" \xFF ", "\xFF"},                  // Invalid bytes stay.
        {" a\xC2", "a\xC2"},
        {"\xC2\xA0\xC2", "\xC2"},
        {" \u00E9 ", "\u00E9"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE("input " + hex_bytes(in));
        EXPECT_EQ(std::string(trim(in)), want);
        // A text is blank exactly when trimming leaves nothing, so the same table checks both
        // functions.
        EXPECT_EQ(is_blank(in), want.empty());
    }
    EXPECT_TRUE(is_blank("\u3000\u00A0\t"));
    EXPECT_FALSE(is_blank("\u3000.\u00A0"));
}

TEST(TextClasses, Examples) {
    EXPECT_TRUE(is_whitespace(U' '));
    EXPECT_TRUE(is_whitespace(0x3000));
    EXPECT_TRUE(is_whitespace(0x85));
    EXPECT_FALSE(is_whitespace(0x200B));
    EXPECT_FALSE(is_whitespace(0xFEFF));
    EXPECT_FALSE(is_whitespace(U'a'));
    // Beyond plain letters and digits the list has a title-case letter, a modifier letter, a
    // fraction, a Roman numeral and a circled digit, which all count.
    for (const char32_t c : {U'a', U'Z', U'7', U'\u00E9', U'\u0416', U'\u4E00', U'\u0663', U'\u00BD', U'\u2167',
                             U'\u2460', U'\u01C5', U'\u02B0', U'\U0001D7CE', U'\U00020000'}) {
        EXPECT_TRUE(is_alphanumeric(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
    // U+0345 and U+0903 are combining marks that Unicode's own Alphabetic property includes, but
    // Python's isalpha() does not. The last value lies past the end of Unicode and has to give
    // false as well.
    for (const char32_t c : {U'_', U' ', U'-', U'\u0301', U'\u0345', U'\u0903', U'\u00B7', U'\u2014', U'\U0001F600',
                             U'\uFFFD', char32_t{0x10FFFF}, char32_t{0x110000}}) {
        EXPECT_FALSE(is_alphanumeric(c)) << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(TextLower, Cases) {
    // The length can change either way: U+0130 grows from two bytes to three, and the Kelvin sign
    // shrinks from three bytes to one. In the last row the literals are split because a hex escape
    // would otherwise take the following letter as another digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"ABC xyz 123", "abc xyz 123"},
        {"\u00C0\u00C9\u00CE\u00D8\u00DE", "\u00E0\u00E9\u00EE\u00F8\u00FE"},
        {"\u0130", "i\u0307"},  // Capital I with dot above: two code points.
        {"I\u0130I", "ii\u0307i"},
        {"\u1E9E", "\u00DF"},  // Capital sharp s.
        {"\u00DF", "\u00DF"},  // Its upper-case expansion does not matter here.
        {"\u01C4\u01C5\u01C6", "\u01C6\u01C6\u01C6"},
        {"\u212A\u2126\u212B", "k\u03C9\u00E5"},  // Kelvin, ohm and angstrom signs.
        {"\u041F\u0420\u0418\u0412\u0415\u0422 \u0401\u0416", "\u043F\u0440\u0438\u0432\u0435\u0442 \u0451\u0436"},
        {"\u0391\u0392\u0393", "\u03B1\u03B2\u03B3"},
        // Final sigma is context-dependent in Python's str.lower() ("ΟΔΟΣ" → "οδος");
        // this lower-casing maps every capital sigma to U+03C3.
        {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C3"},
        {"\u1F88", "\u1F80"},
        {"\u13A0", "\uAB70"},          // Cherokee.
        {"\U00010400", "\U00010428"},  // Deseret.
        {"\U0001E900", "\U0001E922"},  // Adlam.
        {"\u0100\u0101\u0102", "\u0101\u0101\u0103"},
        {"\xFF"
         "A",
         "\xEF\xBF\xBD"
         "a"},  // Invalid bytes become U+FFFD.
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE("input " + hex_bytes(in));
        EXPECT_EQ(to_lower(in), want);
    }
    // Only the bytes of B and C change; the two bytes of U+00C0 pass through untouched.
    EXPECT_EQ(ascii_lower("\u00C0BC"), "\u00C0bc");
    EXPECT_TRUE(ascii_iequals("AbC", "aBc"));
    // The two letters are C3 80 and C3 A0 in UTF-8. The last bytes differ by 0x20, just like ASCII
    // cases, so a comparison that ignored that bit everywhere would call them equal.
    EXPECT_FALSE(ascii_iequals("\u00C0", "\u00E0"));
}

}  // namespace
