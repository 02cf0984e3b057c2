// The program's log: the exact text of each line, levels, the capture for
// tests, and whole lines when several threads write at once.
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "tests/support/scoped.hpp"

namespace ml {
namespace {

TEST(Log, OneLinePerMessageOnStandardErrorWithTheTextAsGiven) {
    testing::CerrCapture err;
    log::info("Modeloom 0.0.0 on a test");
    log::warning("Modeloom: не удалось прочитать конфиг (x).\n");  // a final newline is not doubled
    log::error("two\nlines");
    EXPECT_EQ(err.text(), "Modeloom 0.0.0 on a test\nModeloom: не удалось прочитать конфиг (x).\ntwo\nlines\n");
}

TEST(Log, LevelsBelowTheChosenOneAreDropped) {
    testing::CerrCapture err;
    ASSERT_EQ(log::level(), log::Level::Info);
    log::debug("not shown");
    log::set_level(log::Level::Error);
    log::warning("not shown either");
    log::error("shown");
    log::set_level(log::Level::Info);
    EXPECT_EQ(err.text(), "shown\n");
}

TEST(Log, ACaptureKeepsTheLinesInsteadOfWritingThem) {
    testing::CerrCapture err;
    {
        const log::Capture capture;
        log::info("first");
        log::error("second\n");
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_EQ(lines[0].level, log::Level::Info);
        EXPECT_EQ(lines[0].text, "first");
        EXPECT_EQ(lines[1].level, log::Level::Error);
        EXPECT_EQ(capture.text(), "first\nsecond\n");
    }
    log::info("after");
    EXPECT_EQ(err.text(), "after\n");
}

TEST(LogThreads, LinesFromManyThreadsStayWhole) {
    const log::Capture capture;
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) log::info("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        const int t = line.text[7] - '0';
        ASSERT_EQ(line.text,
                  "thread " + std::to_string(t) + " line " + std::to_string(next[static_cast<std::size_t>(t)]));
        ++next[static_cast<std::size_t>(t)];
    }
}

// ------------------------------------------------------------------ the strict JSON reader

TEST(StrictJson, DuplicateKeysAreRecordedWithTheObjectsPointerAndTheLaterValueKept) {
    JsonDuplicateKeys duplicates;
    StrictJsonOptions rules;
    rules.duplicates = &duplicates;
    auto v = parse_json_strict(R"({"a": 1, "b": {"x/y": [{"k": 1, "k": 2}]}, "a": 3})", rules);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->dump(), R"({"a":3,"b":{"x/y":[{"k":2}]}})");
    EXPECT_EQ(duplicates, (JsonDuplicateKeys{{"", "a"}, {"/b/x~1y/0", "k"}}));
}

TEST(StrictJson, RefusalsAndMessages) {
    StrictJsonOptions rules;
    rules.maxDepth = 3;
    EXPECT_TRUE(parse_json_strict("[[[]]]", rules).ok());
    EXPECT_EQ(parse_json_strict("[[[[]]]]", rules).error(), "nesting deeper than 3 levels");
    rules.refuseNul = true;
    EXPECT_EQ(parse_json_strict(std::string("{\n \0}", 5), rules).error(),
              "parse error at line 2, column 2: a NUL byte is not allowed");
    rules.refuseByteOrderMark = true;
    EXPECT_EQ(parse_json_strict("\xEF\xBB\xBF{}", rules).error(),
              "parse error at line 1, column 1: the text begins with a byte-order mark (U+FEFF)");
    const std::string syntax = parse_json_strict("{\"a\": }", rules).error();
    EXPECT_EQ(syntax.rfind("parse error at line 1, column 7: syntax error", 0), 0U) << syntax;
}

TEST(StrictJson, ObjectsWithVeryManyKeysAreReadInLinearTime) {
    constexpr int kKeys = 100000;
    std::string text = "{";
    for (int i = 0; i < kKeys; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    text += ",\"7\":-1}";
    JsonDuplicateKeys duplicates;
    StrictJsonOptions rules;
    rules.duplicates = &duplicates;
    auto v = parse_json_strict(text, rules);  // a quadratic reader takes minutes here
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(v->begin().key(), "0");
    EXPECT_EQ((*v)["7"], -1);
    EXPECT_EQ(duplicates, (JsonDuplicateKeys{{"", "7"}}));
}

}  // namespace
}  // namespace ml
