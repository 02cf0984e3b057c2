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
    // Three messages make four lines: the newline inside "two\nlines" is written as it is.
    EXPECT_EQ(err.text(), "Modeloom 0.0.0 on a test\nModeloom: не удалось прочитать конфиг (x).\ntwo\nlines\n");
}

TEST(Log, LevelsBelowTheChosenOneAreDropped) {
    testing::CerrCapture err;
    // The test ends by setting Info by hand, so it first makes sure that Info is the level it
    // found.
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
        // The inner block ends the capture's life, so that "after" goes to standard error again.
        const log::Capture capture;
        log::info("first");
        log::error("second\n");
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_EQ(lines[0].level, log::Level::Info);
        EXPECT_EQ(lines[0].text, "first");
        EXPECT_EQ(lines[1].level, log::Level::Error);
        // "second\n" brings its own newline, and text() still ends that line with just one.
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
    // next[t] is the number thread t must show next. Lines of different threads may mix freely,
    // but those of one thread must keep the order they were logged in, from 0 to 499.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        // "thread " is seven characters long, so text[7] is the thread's digit; this holds for at
        // most ten threads.
        const int t = line.text[7] - '0';
        ASSERT_EQ(line.text,
                  "thread " + std::to_string(t) + " line " + std::to_string(next[static_cast<std::size_t>(t)]));
        ++next[static_cast<std::size_t>(t)];
    }
}

}  // namespace
}  // namespace ml
