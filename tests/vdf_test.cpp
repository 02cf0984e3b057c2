// The key/value parser: tokens, escapes, comments, structure, every error, lookup,
// and hostile input (deep nesting, huge texts, stray bytes).
#include <gtest/gtest.h>

#include <cstdlib>  // mkdtemp
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "games/vdf.hpp"
#include "support/vdf_reference.hpp"

namespace {

using ml::read_vdf;
using ml::VdfEntry;
using ml::VdfValue;

// A JSON-style quoted text; bytes that are not UTF-8 are kept as they are.
std::string quote(std::string_view s) {
    // The opening quote is added here and the closing one on return, so an empty text still shows
    // as a pair of quotes. A text of x, a line feed and y comes out as "x\ny", with the line feed
    // as two visible characters.
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The cast matters where char is signed: byte 0xC3 would be negative there, count
                // as below 0x20 and be escaped instead of being copied as it is.
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
                    out += kHex[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// A compact, exact rendering: texts quoted, lists as {"key":value,...} with every
// entry in order (repeated keys stay visible).
std::string show(const VdfValue& v) {
    // text() is null for a list, so past this line the value is a list and list() can be
    // dereferenced. The function calls itself once per level, so it is not for trees as deep as
    // the ones in DeepNestingNeitherOverflowsNorFails.
    if (const std::string* t = v.text()) return quote(*t);
    std::string out = "{";
    bool first = true;
    for (const VdfEntry& e : *v.list()) {
        // A comma goes before each entry except the first, so a list without entries renders as
        // {}.
        if (!first) out += ",";
        first = false;
        out += quote(e.key) + ":" + show(e.value);
    }
    return out + "}";
}

// Either the rendering of a successful parse or "error: <message>".
std::string parse_show(std::string_view input) {
    // A successful parse has a list at the top and renders with a leading brace, so it can't be
    // mistaken for a text that starts with "error: ".
    auto r = read_vdf(input);
    if (!r) return "error: " + r.error();
    return show(r.value());
}

// Must add the same prefix as parse_show, since the error rows of the table compare the two texts
// whole.
std::string err(std::string_view message) { return "error: " + std::string(message); }

// One row of the table. The input is a std::string and not a char pointer, so that a row can hold
// a NUL and still keep the bytes after it.
struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(Vdf, TableOfInputs) {
    using namespace std::string_literals;
    // The error texts come from the parser's constants, so the rows check which error is reported
    // and ErrorTextsAreTheParsersOwn checks how it is worded.
    const std::string unclosedString = err(ml::kVdfUnclosedString);
    const std::string unexpectedOpen = err(ml::kVdfUnexpectedOpen);
    const std::string unexpectedEnd = err(ml::kVdfUnexpectedEnd);
    const std::string expectedValue = err(ml::kVdfExpectedValue);
    const std::string unclosedObject = err(ml::kVdfUnclosedObject);

    // Expected texts are in the form show() writes, so one backslash in a value appears as two.
    // Some literals are cut in two after a \x escape because such an escape takes every hex digit
    // that follows: "\xA0b" would be read as one number, while "\xA0" "b" is a byte and a letter.
    const std::vector<Case> cases = {
        // Structure.
        {"empty", "", "{}"},
        {"only white space", " \t\r\n\v\f ", "{}"},
        {"quoted pair", R"("a" "b")", R"({"a":"b"})"},
        {"bare pair", "a b", R"({"a":"b"})"},
        {"mixed", R"(a "b" "c" d)", R"({"a":"b","c":"d"})"},
        {"nested", R"("a" { "b" "c" })", R"({"a":{"b":"c"}})"},
        {"nested without spaces", "a{b c}d e", R"({"a":{"b":"c"},"d":"e"})"},
        {"empty list", "a{}", R"({"a":{}})"},
        {"quote ends a bare token", R"(a"b"c"d")", R"({"a":"b","c":"d"})"},
        {"brace ends a bare token", "a{b}", expectedValue},
        {"repeated keys kept in order", "a 1 a 2 A 3", R"({"a":"1","a":"2","A":"3"})"},
        {"empty quoted texts", R"("" "")", R"({"":""})"},
        {"crlf lines", "\"a\"\r\n{\r\n\t\"b\"\t\t\"c\"\r\n}\r\n", R"({"a":{"b":"c"}})"},
        {"several top-level entries", "a{b c} d{e f}", R"({"a":{"b":"c"},"d":{"e":"f"}})"},
        {"NUL is an ordinary character", "a\0b c"s, "{\"a\\u0000b\":\"c\"}"},
        // Escapes.
        {"escaped quote", R"("k" "say \"hi\"")", R"({"k":"say \"hi\""})"},
        {"escaped backslash", R"("k" "C:\\Games\\Steam")", R"({"k":"C:\\Games\\Steam"})"},
        {"line feed, return, tab", R"("k" "a\nb\rc\td")", R"({"k":"a\nb\rc\td"})"},
        {"other escapes keep the backslash", R"("k" "C:\Games\x\'")", R"({"k":"C:\\Games\\x\\'"})"},
        {"backslash before a multibyte character", "\"k\" \"\\\xC3\xA9\"", "{\"k\":\"\\\\\xC3\xA9\"}"},
        {"escaped backslash then quote ends", R"("k" "a\\" "b" "c")", R"({"k":"a\\","b":"c"})"},
        {"escapes in bare tokens are literal", R"(a\n b\x)", R"({"a\\n":"b\\x"})"},
        {"escapes in keys", R"("a\tb" c)", R"({"a\tb":"c"})"},
        {"real newline inside quotes", "\"k\" \"a\nb\"", R"({"k":"a\nb"})"},
        {"comment marker inside quotes", R"("k" "//not a comment")", R"({"k":"//not a comment"})"},
        {"braces inside quotes", R"("{" "}")", R"({"{":"}"})"},
        // Comments.
        {"comment line", "// header\na b", R"({"a":"b"})"},
        {"comment at the end without newline", "a b // tail", R"({"a":"b"})"},
        {"comment between key and value", "a // note\n b", R"({"a":"b"})"},
        {"comment after a quoted value", "\"a\" \"b\"// note\nc d", R"({"a":"b","c":"d"})"},
        {"comment ends at line feed only", "a b // x\r y\nc d", R"({"a":"b","c":"d"})"},
        {"slashes inside a bare token", "a b//x c d", R"({"a":"b//x","c":"d"})"},
        {"single slash is a token", "/ b a /", R"({"/":"b","a":"/"})"},
        {"slash path", "a/b c", R"({"a/b":"c"})"},
        {"only a comment", "//", "{}"},
        {"comment hides an unclosed quote", "a b // \"", R"({"a":"b"})"},
        // Byte-order mark and Unicode white space.
        {"byte-order mark", "\xEF\xBB\xBF\"a\" \"b\"", R"({"a":"b"})"},
        {"second byte-order mark is text",
         "\xEF\xBB\xBF\xEF\xBB\xBF"
         "a b",
         "{\"\xEF\xBB\xBF"
         "a\":\"b\"}"},
        {"byte-order mark later is text",
         "a \xEF\xBB\xBF"
         "b",
         "{\"a\":\"\xEF\xBB\xBF"
         "b\"}"},
        {"no-break space separates",
         "a\xC2\xA0"
         "b",
         R"({"a":"b"})"},
        {"next line separates",
         "a\xC2\x85"
         "b",
         R"({"a":"b"})"},
        {"ideographic space separates",
         "a\xE3\x80\x80"
         "b",
         R"({"a":"b"})"},
        {"line separator separates",
         "a\xE2\x80\xA8"
         "b",
         R"({"a":"b"})"},
        {"zero-width space does not",
         "a\xE2\x80\x8B"
         "b c",
         "{\"a\xE2\x80\x8B"
         "b\":\"c\"}"},
        {"non-ASCII text", "\"имя\" \"Игра\"", "{\"имя\":\"Игра\"}"},
        // Stray closing brace at the top level ends the text.
        {"stray brace", "a b } c", R"({"a":"b"})"},
        {"stray brace hides later errors", "a b } \"unclosed", R"({"a":"b"})"},
        {"stray brace first", "} a b", "{}"},
        // Errors.
        {"unclosed string", R"("abc)", unclosedString},
        {"unclosed value", R"(a "b)", unclosedString},
        {"escaped closing quote", R"(a "b\")", unclosedString},
        {"backslash at the end", "a \"b\\", unclosedString},
        {"unclosed string in a list", R"(a { b "c )", unclosedString},
        {"open brace as key", "{", unexpectedOpen},
        {"open brace as later key", "a b {", unexpectedOpen},
        {"open brace as nested key", "a { { } }", unexpectedOpen},
        {"key at the end", "a", unexpectedEnd},
        {"key at the end of a list", "a { b", unexpectedEnd},
        {"quoted key at the end", R"("a" // comment)", unexpectedEnd},
        {"close brace as value", "a }", expectedValue},
        {"close brace as nested value", "a { b }", expectedValue},
        {"unclosed list", "a {", unclosedObject},
        {"unclosed list after entries", "a { b c", unclosedObject},
        {"unclosed inner list", "a { b { c d }", unclosedObject},
        // Bytes that are not UTF-8 stay in their token.
        {"stray byte in a bare token",
         "a\xFF"
         "b c",
         "{\"a\xFF"
         "b\":\"c\"}"},
        {"truncated sequence at the end", "a \xC2", "{\"a\":\"\xC2\"}"},
        {"stray byte key at the end", "\xC2", unexpectedEnd},
        {"overlong encoding is not space",
         "a\xC0\xA0"
         "b c",
         "{\"a\xC0\xA0"
         "b\":\"c\"}"},
    };
    for (const Case& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
        // failed.
        EXPECT_EQ(parse_show(c.input), c.expected) << c.name << "\ninput: " << c.input;
    }
}

TEST(Vdf, ErrorTextsAreTheParsersOwn) {
    // Written out as literals on purpose: a comparison through the constants, as in the table,
    // would follow a change of wording without failing.
    EXPECT_EQ(ml::kVdfUnclosedString, "Незакрытая строка в VDF");
    EXPECT_EQ(ml::kVdfUnexpectedOpen, "Неожиданная { в VDF");
    EXPECT_EQ(ml::kVdfUnexpectedEnd, "Неожиданный конец VDF");
    EXPECT_EQ(ml::kVdfExpectedValue, "Ожидалось значение в VDF");
    EXPECT_EQ(ml::kVdfUnclosedObject, "Незакрытый объект в VDF");
}

TEST(Vdf, LookupIgnoresAsciiCaseOnlyAndTakesTheFirstMatch) {
    // The keys repeat in different case and with different kinds of value, so each lookup below
    // has a later candidate that it must not pick.
    auto r = read_vdf(R"(
        "AppState" { "appid" "1" "APPID" "2" "Name" { "x" "y" } "name" "later" "ÉTAT" "1" }
        "appstate" "second")");
    // Stops the test here on a failed parse, because the lines below read the parsed value.
    ASSERT_TRUE(r.ok()) << r.error();
    const VdfValue* app = r->find("appstate");
    ASSERT_NE(app, nullptr);
    EXPECT_TRUE(app->is_list());
    ASSERT_NE(app->find_text("AppId"), nullptr);
    // Both "appid" and "APPID" match "AppId"; the answer is "1" because the earlier entry wins,
    // not the one closer in case.
    EXPECT_EQ(*app->find_text("AppId"), "1");
    // The first "name" is a list: no text, even though a later one is a text.
    EXPECT_NE(app->find("NAME"), nullptr);
    // find_text looks at the first match only. It does not go on to the entry holding "later" when
    // that match turns out to be a list.
    EXPECT_EQ(app->find_text("name"), nullptr);
    // Only ASCII letters fold.
    EXPECT_NE(app->find("ÉTAT"), nullptr);
    // É and é differ only in case, but they lie outside ASCII and so stay different keys; the
    // letters after them are the same in both lookups.
    EXPECT_EQ(app->find("éTAT"), nullptr);
    EXPECT_EQ(app->find("missing"), nullptr);
    // Looking up inside a text finds nothing.
    const VdfValue* text = app->find("appid");
    ASSERT_NE(text, nullptr);
    // A text has no entries, so even the key it was found under gives null, and so does an empty
    // key.
    EXPECT_EQ(text->find("appid"), nullptr);
    EXPECT_EQ(text->find(""), nullptr);
    EXPECT_EQ(text->list(), nullptr);
}

TEST(Vdf, ValuesCopyMoveAndCompare) {
    auto r = read_vdf("a { b c d { e f } } g h");
    ASSERT_TRUE(r.ok());
    // The source mixes a text and a list inside a list, so copying and comparing have to go down
    // more than one level.
    VdfValue copy = r.value();
    EXPECT_EQ(copy, r.value());
    // From here on only the new value is read; the one moved from is not looked at again.
    VdfValue moved = std::move(copy);
    EXPECT_EQ(moved, r.value());
    VdfValue other = VdfValue(std::string("text"));
    EXPECT_FALSE(other == moved);
    // The target holds a text and receives a list, so the assignment has to change the kind of
    // value and not just its content.
    other = moved;
    EXPECT_EQ(other, moved);
    // A default value is an empty text, not an empty list. Code that wants a list has to make one.
    EXPECT_TRUE(VdfValue().is_text());
    EXPECT_EQ(*VdfValue().text(), "");
}

// Nesting as deep as the input allows: no recursion in parsing or destruction.
TEST(Vdf, DeepNestingNeitherOverflowsNorFails) {
    constexpr std::size_t depth = 200000;
    std::string input;
    // Each level costs three bytes, two for "k{" and one for its closing brace, and "leaf v" takes
    // six, so 600006 bytes fit in the reserved 600008.
    input.reserve(depth * 3 + 8);
    for (std::size_t i = 0; i < depth; ++i) input += "k{";
    input += "leaf v";
    input.append(depth, '}');
    {
        // The inner block ends the tree's life before the next part starts, so its destruction at
        // full depth is part of what is tested.
        auto r = read_vdf(input);
        ASSERT_TRUE(r.ok()) << r.error();
        std::size_t seen = 0;
        const VdfValue* v = &r.value();
        // Goes down in a loop, since show() or a recursive walk would need a stack frame per
        // level. The innermost list has only "leaf", so find("k") returns null there and the count
        // stops at 200000.
        while (const VdfValue* next = v->find("k")) {
            v = next;
            ++seen;
        }
        EXPECT_EQ(seen, depth);
        ASSERT_NE(v->find_text("leaf"), nullptr);
        EXPECT_EQ(*v->find_text("leaf"), "v");
    }
    // The same text without its last brace: unclosed, and the partial tree is freed.
    input.pop_back();
    // With 199999 closing braces for 200000 opening ones, the outermost list is the one left open,
    // and the error appears only after everything inside it was built.
    auto bad = read_vdf(input);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), ml::kVdfUnclosedObject);
    // Only opening braces.
    std::string opens;
    for (std::size_t i = 0; i < depth; ++i) opens += "k{";
    // The text ends right after a brace, where a key or a closing brace could come, so the error
    // is the unclosed list. Had it ended after a key, as in the table's "a { b", it would be the
    // unexpected end.
    auto unclosed = read_vdf(opens);
    ASSERT_FALSE(unclosed.ok());
    EXPECT_EQ(unclosed.error(), ml::kVdfUnclosedObject);
}

TEST(Vdf, HugeInputs) {
    // Two hundred thousand entries.
    constexpr std::size_t entries = 200000;
    std::string many;
    // A line takes at most 14 bytes: a tab, six digits in quotes, a tab, a quoted v and a line
    // feed. Sixteen per entry therefore covers them all without the string growing.
    many.reserve(entries * 16);
    many += "\"root\" {\n";
    for (std::size_t i = 0; i < entries; ++i) many += "\t\"" + std::to_string(i) + "\"\t\"v\"\n";
    many += "}\n";
    auto r = read_vdf(many);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_NE(r->find("root"), nullptr);
    EXPECT_EQ(r->find("root")->list()->size(), entries);
    // The last key is "199999". Together with the size it shows that the entries kept their order
    // and that none was lost at the end.
    EXPECT_EQ(r->find("root")->list()->back().key, std::to_string(entries - 1));

    // One 8 MiB quoted text, and the same without its closing quote.
    std::string big = "k \"";
    // 8 << 20 is 8388608 bytes, all of them in a single token.
    big.append(std::size_t{8} << 20, 'x');
    big += "\"";
    auto one = read_vdf(big);
    ASSERT_TRUE(one.ok());
    // The size is that of the content alone; neither quote is counted.
    EXPECT_EQ(one->find_text("k")->size(), std::size_t{8} << 20);
    big.pop_back();
    // Without the closing quote the token runs to the end of the input, which is an error and not
    // a shortened value.
    auto open = read_vdf(big);
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error(), ml::kVdfUnclosedString);

    // A 4 MiB comment, and 4 MiB of white space.
    std::string comment = "//";
    // The added slashes belong to the comment, which lasts until the line feed, so the pair after
    // it is the only entry.
    comment.append(std::size_t{4} << 20, '/');
    comment += "\na b";
    EXPECT_EQ(parse_show(comment), R"({"a":"b"})");
    // White space in front of the first key adds nothing to the result, whatever its length.
    std::string spaces(std::size_t{4} << 20, ' ');
    spaces += "a b";
    EXPECT_EQ(parse_show(spaces), R"({"a":"b"})");
}

// Every byte value alone and after a key: the parser answers without crashing and
// its answers are consistent with the token rules.
TEST(Vdf, EveryByteAlone) {
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        auto r = read_vdf(one);
        if (b == '{') {
            EXPECT_FALSE(r.ok());
        } else if (b == '"') {
            ASSERT_FALSE(r.ok());
            // A lone quote opens a string that has no end.
            EXPECT_EQ(r.error(), ml::kVdfUnclosedString);
        } else if (b == '}' || (b < 0x80 && ml::text::is_whitespace(static_cast<char32_t>(b)))) {
            // A closing brace at the top level ends the text and white space is skipped, so both
            // give an empty list. The limit of 0x80 is needed because 0x85 and 0xA0 are white
            // space as characters, but as single bytes they are not UTF-8 and count as part of a
            // token.
            ASSERT_TRUE(r.ok());
            EXPECT_TRUE(r->list()->empty());
        } else {
            // Any other byte forms a one-byte key with no value after it. That includes a single
            // slash, a backslash, NUL and bytes that are not UTF-8.
            ASSERT_FALSE(r.ok()) << b;
            EXPECT_EQ(r.error(), ml::kVdfUnexpectedEnd) << b;
        }
    }
}

// Documents made of the pieces where the token rules have their corners (quotes,
// escapes, braces, comments, ASCII and other white space, bytes that are not UTF-8,
// a byte-order mark) read exactly as the one-character-at-a-time parser reads them.
TEST(Vdf, GeneratedDocumentsReadAsTheReferenceReadsThem) {
    // The quote is listed three times to make it more frequent, and the last pieces are whole
    // lines, which help documents to parse. Cut sequences can join with their neighbours:
    // "\xE2\x80" followed by "\x80" becomes U+2000, a space that no single piece holds. NUL is
    // built with a count because the literal "\0" would convert to an empty string.
    const std::vector<std::string> pieces = {"\"",
                                             "\"",
                                             "\"",
                                             "{",
                                             "}",
                                             " ",
                                             "\t",
                                             "\n",
                                             "\r\n",
                                             "\\",
                                             "\\\"",
                                             "\\\\",
                                             "\\n",
                                             "\\t",
                                             "\\r",
                                             "\\q",
                                             "//",
                                             "/",
                                             "key",
                                             "Value 12",
                                             "a",
                                             "C:\\\\Games\\\\",
                                             "\xC2\xA0",
                                             "\xC2\x85",
                                             "\xE2\x80\x83",
                                             "\xE3\x80\x80",
                                             "\xE2\x80\xA8",
                                             "\xC2",
                                             "\xE2\x80",
                                             "\xFF",
                                             "\x80",
                                             "\xED\xA0\x80",
                                             "\xF0\x9F\x8E\xAE",
                                             "é",
                                             "Игра",
                                             "\x0B",
                                             "\x1C",
                                             std::string(1, '\0'),
                                             "\"k\" \"v\"\n",
                                             "\"k\"\n{\n",
                                             "}\n"};
    // The standard fixes what mt19937 yields for a given seed, and the plain remainders below
    // avoid the library's distributions, so each run makes the same documents and a failure can be
    // repeated.
    std::mt19937 rng(20240611);
    std::size_t parsed = 0;
    for (int doc = 0; doc < 20000; ++doc) {
        // About one document in twenty starts with a byte-order mark. No piece contains one, so it
        // appears at the start or not at all.
        std::string text = rng() % 20 == 0 ? "\xEF\xBB\xBF" : "";
        // Between 0 and 39 pieces, so empty documents and ones holding nothing but the mark occur
        // too.
        const std::size_t count = rng() % 40;
        for (std::size_t i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
        const auto got = read_vdf(text);
        const auto want = ml::testing::vdf_reference::read_vdf(text);
        // ASSERT ends the test at the first difference, and quote() prints the document with its
        // control characters visible.
        ASSERT_EQ(got.ok(), want.ok()) << quote(text);
        if (got.ok()) {
            ++parsed;
            // The renderings are compared first because they show where two trees differ; the next
            // check covers the values' own equality.
            ASSERT_EQ(show(got.value()), show(want.value())) << quote(text);
            ASSERT_TRUE(got.value() == want.value()) << quote(text);
        } else {
            // A document with several faults must be refused for the same one by both parsers, so
            // the order in which faults are found counts.
            ASSERT_EQ(got.error(), want.error()) << quote(text);
        }
    }
    // Keeps the comparison of trees from becoming empty: if a change to the pieces made nearly
    // every document fail, fewer than one in twenty would parse and this would tell.
    EXPECT_GT(parsed, 1000u);  // both outcomes are well represented
}

}  // namespace

// ---------------------------------------------------------------- differential testing

#ifdef MODELOOM_SOURCE_DIR

namespace {

namespace fs = std::filesystem;

// The object a JavaScript parser builds: repeated keys keep their last value.
nlohmann::json as_object(const VdfValue& v) {
    if (const std::string* t = v.text()) return *t;
    nlohmann::json o = nlohmann::json::object();
    // Assigning by key overwrites, so "a 1 a 2 A 3" becomes {"a":"2","A":"3"}: the last value
    // stays, and keys that differ in case remain apart.
    for (const VdfEntry& e : *v.list()) o[e.key] = as_object(e.value);
    return o;
}

std::string slurp(const fs::path& p) {
    // Binary mode keeps carriage returns and all other bytes as they are in the file, since the
    // parser's treatment of them is under test.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compares read_vdf with the oracle's JSON for every NAME.{vdf,acf} + NAME.json in `dir`.
std::size_t compare_folder(const fs::path& dir) {
    // Counts the pairs really compared. The callers check the number, so a folder that is empty or
    // lacks its JSON files fails instead of passing with nothing done.
    std::size_t compared = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const fs::path p = entry.path();
        if (p.extension() != ".vdf" && p.extension() != ".acf") continue;
        fs::path expected = p;
        expected.replace_extension(".json");
        // A sample without an expected result is passed over and not counted.
        if (!fs::exists(expected)) continue;
        auto parsed = read_vdf(slurp(p));
        EXPECT_TRUE(parsed.ok()) << p << ": " << (parsed.ok() ? "" : parsed.error());
        // The failure is already recorded. Skipping here avoids reading a value that doesn't exist
        // and leaves the file out of the count.
        if (!parsed.ok()) continue;
        const nlohmann::json want = nlohmann::json::parse(slurp(expected));
        EXPECT_EQ(as_object(parsed.value()), want) << p << "\n" << slurp(p);
        ++compared;
    }
    return compared;
}

const fs::path kFixtures = fs::path(MODELOOM_SOURCE_DIR) / "tests" / "fixtures" / "vdf";
const fs::path kDiffTool = fs::path(MODELOOM_SOURCE_DIR) / "tests" / "vdf_diff";

// Eight is a lower bound, so fixtures can be added freely, but removing pairs until fewer are left
// fails.
TEST(VdfDifferential, CheckedInFixturesMatchTheOracle) { EXPECT_GE(compare_folder(kFixtures), 8u); }

bool oracle_available() {
    // The shell answers 0 when it finds node; the folder is looked for only then. Both are needed,
    // because node alone can't load the oracle.
    return std::system("command -v node >/dev/null 2>&1") == 0 && fs::exists(kDiffTool / "node_modules" / "kvparser");
}

// With node and the oracle installed (npm ci in tests/vdf_diff): the fixtures are
// re-parsed by the oracle, and a few hundred random documents are compared.
TEST(VdfDifferential, LiveRecheckWithTheOracle) {
    if (!oracle_available()) GTEST_SKIP() << "node or tests/vdf_diff/node_modules missing (npm ci there)";
    const std::string tool = (kDiffTool / "diff.js").string();
    // The tool reports through its exit status, so its output is thrown away. The single quotes
    // keep a path with spaces in one piece.
    EXPECT_EQ(std::system(("node '" + tool + "' check '" + kFixtures.string() + "' >/dev/null").c_str()), 0);

    // mkdtemp writes the final name over the six X characters, so the pattern must be a string
    // that can be changed.
    std::string pattern = (fs::temp_directory_path() / "modeloom-vdf-diff-XXXXXX").string();
    // A new folder for each run means that files from an earlier one can't add to the count below.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path out = pattern;
    ASSERT_EQ(std::system(("node '" + tool + "' random '" + out.string() + "' 400 20240601 >/dev/null").c_str()), 0);
    // Must equal the number passed to the tool. Being exact, it also fails when a pair is missing
    // or a document does not parse.
    EXPECT_EQ(compare_folder(out), 400u);
    fs::remove_all(out);
}

}  // namespace

#endif
