// The one strict JSON reader: duplicate keys, depth, NUL bytes, byte-order marks,
// messages, and linear time on objects with very many keys.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_scan.hpp"

namespace ml {
namespace {

TEST(StrictJson, DuplicateKeysAreRecordedWithTheObjectsPointerAndTheLaterValueKept) {
    JsonDuplicateKeys duplicates;
    JsonRules rules;
    rules.plainMessages = true;
    rules.duplicates = &duplicates;
    // The parse succeeds although keys repeat: with a duplicates list set and uniqueKeys left
    // alone, repeats are recorded rather than refused.
    auto v = parse_json_within(R"({"a": 1, "b": {"x/y": [{"k": 1, "k": 2}]}, "a": 3})", rules);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->dump(), R"({"a":3,"b":{"x/y":[{"k":2}]}})");
    // The first part is a JSON Pointer to the object holding the repeated key: empty for the root,
    // and "~1" stands for the slash inside the key "x/y".
    EXPECT_EQ(duplicates, (JsonDuplicateKeys{{"", "a"}, {"/b/x~1y/0", "k"}}));
}

TEST(StrictJson, RefusalsAndMessages) {
    JsonRules rules;
    rules.plainMessages = true;
    rules.maxDepth = 3;
    // The limit is inclusive: with maxDepth 3, three nested arrays pass and a fourth is refused.
    EXPECT_TRUE(parse_json_within("[[[]]]", rules).ok());
    EXPECT_EQ(parse_json_within("[[[[]]]]", rules).error(), "nesting deeper than 3 levels");
    rules.refuseNul = true;
    EXPECT_EQ(parse_json_within(std::string("{\n \0}", 5), rules).error(),
              "parse error at line 2, column 2: a NUL byte is not allowed");
    rules.refuseByteOrderMark = true;
    EXPECT_EQ(parse_json_within("\xEF\xBB\xBF{}", rules).error(),
              "parse error at line 1, column 1: the text begins with a byte-order mark (U+FEFF)");
    const std::string syntax = parse_json_within("{\"a\": }", rules).error();
    // Only the start of the message is compared. Column 7 is the closing brace, found where a
    // value was due.
    EXPECT_EQ(syntax.rfind("parse error at line 1, column 7: syntax error", 0), 0U) << syntax;
}

TEST(StrictJson, ObjectsWithVeryManyKeysAreReadInLinearTime) {
    constexpr int kKeys = 100000;
    std::string text = "{";
    for (int i = 0; i < kKeys; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    // Key "7" comes once more at the very end, so its repeat is noticed only after all the other
    // keys have been read.
    text += ",\"7\":-1}";
    JsonDuplicateKeys duplicates;
    JsonRules rules;
    rules.plainMessages = true;
    rules.duplicates = &duplicates;
    auto v = parse_json_within(text, rules);  // a quadratic reader takes minutes here
    ASSERT_TRUE(v.ok()) << v.error();
    // The text holds 100001 members, but the repeated one replaces a value instead of adding an
    // entry.
    EXPECT_EQ(v->size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(v->begin().key(), "0");
    EXPECT_EQ((*v)["7"], -1);
    EXPECT_EQ(duplicates, (JsonDuplicateKeys{{"", "7"}}));
}

TEST(StrictJson, TooDeepTextIsNotBuiltAndBrokenTextStaysBroken) {
    JsonRules rules;
    rules.maxDepth = 3;
    JsonFault fault = JsonFault::None;
    // Without plainMessages the wording is "nested deeper", not the "nesting deeper" of the plain
    // messages.
    EXPECT_EQ(parse_json_within("[[[[1]]]]", rules, &fault).error(), "nested deeper than 3 levels");
    EXPECT_EQ(fault, JsonFault::BrokenRule);
    // A million levels: refused without building (or recursing into) anything.
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    EXPECT_EQ(parse_json_within(deep, rules, &fault).error(), "nested deeper than 3 levels");
    // Text that is not JSON says so, even when it is also too deep.
    EXPECT_FALSE(parse_json_within("[[[[1]]]", rules, &fault).ok());
    EXPECT_EQ(fault, JsonFault::NotJson);
    // From here a repeated key is a refusal. It counts as a broken rule, not as broken JSON.
    rules.uniqueKeys = true;
    EXPECT_EQ(parse_json_within(R"({"a": 1, "a": 2})", rules, &fault).error(),
              "the key \"a\" appears twice in one object");
    EXPECT_EQ(fault, JsonFault::BrokenRule);
}

}  // namespace
}  // namespace ml

TEST(JsonScan, FindsATopLevelMemberInTextTheStrictReaderRefuses) {
    // The expected result is the value's raw text, so a string keeps its quotes; nullopt means no
    // member was found.
    struct Case {
        std::string text;
        std::optional<std::string> found;
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The last of two equal keys wins, and a value found before the text breaks off still counts.
    // Keys are matched as written, so an escaped spelling of "id" is not found, nor is one inside
    // a nested object or a top-level array.
    const std::vector<Case> cases = {
        {R"({"id":7})", "7"},
        {R"( { "a" : "x\"id\":1" , "id" : "s-1" } )", R"("s-1")"},
        {R"({"args":{"id":2,"name":"\ud800"},"id":3})", "3"},
        {"{\"args\":" + deep + ",\"id\":4.5}", "4.5"},
        {R"({"id":1,"id":2})", "2"},
        {R"({"args":["}",{"]":"\\"}],"id":[1,{"b":2}]})", R"([1,{"b":2}])"},
        {R"({"id":5,"args":"never ends)", "5"},
        {R"({"args":"never ends,"id":5})", std::nullopt},
        {R"({"\u0069d":1})", std::nullopt},
        {R"([{"id":1}])", std::nullopt},
        {R"({"x":{"id":1}})", std::nullopt},
        {"", std::nullopt},
        {"{", std::nullopt},
        {R"({"id":})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = ml::find_top_level_member(c.text, "id");
        // The text is cut to 60 characters because the deep case is over 200000 long.
        EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, c.found)
            << c.text.substr(0, 60);
    }
}
