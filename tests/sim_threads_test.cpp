// The simulated machine from many threads, and the fake clock.
#include <gtest/gtest.h>

#include "tests/support/sim_machine_support.hpp"

namespace ml::sim {
namespace {

using namespace simtest;

// ---------------------------------------------------------------- the fake clock

TEST(FakeClockThreads, SleepersWakeInDeadlineOrder) {
    // The constructor argument is the starting Unix second; elapsed time counts from zero, so both
    // can be checked separately at the end.
    FakeClock clock(1000);
    EXPECT_EQ(clock.unix_seconds(), 1000);
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::int64_t> seen(3, -1);
    std::vector<std::jthread> threads;
    const std::vector<int> durations = {300, 100, 200};
    for (std::size_t i = 0; i < durations.size(); ++i) {
        // `i` is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference. `std::jthread` passes its own stop token as the argument.
        threads.emplace_back([&, i](std::stop_token stop) {
            EXPECT_TRUE(clock.sleep_for(std::chrono::milliseconds(durations[i]), stop));
            const std::lock_guard lock(mu);
            seen[i] = clock.elapsed_ms();
            order.push_back(durations[i]);
        });
    }
    // All three must be asleep before time moves: a thread that began its sleep after an advance
    // would count its deadline from the later time.
    ASSERT_TRUE(clock.wait_for_sleepers(3));
    // An advance can return before the woken thread has recorded itself, so this polls `order`.
    // The lock is released before each yield, or the sleeper could not append.
    auto woken = [&](std::size_t n) {
        for (;;) {
            {
                const std::lock_guard lock(mu);
                if (order.size() >= n) return;
            }
            std::this_thread::yield();
        }
    };
    clock.advance(std::chrono::milliseconds(150));  // only the 100 ms sleeper
    woken(1);
    EXPECT_EQ(clock.sleeper_count(), 2u);
    // 150 + 50 = 200, so a deadline that is just reached already counts as passed.
    clock.advance(std::chrono::milliseconds(50));  // exactly the 200 ms deadline
    woken(2);
    EXPECT_EQ(clock.sleeper_count(), 1u);
    clock.advance(std::chrono::milliseconds(1000));
    // Destroying the threads joins them, so `order` and `seen` can be read below without the
    // mutex.
    threads.clear();
    EXPECT_EQ(order, (std::vector<int>{100, 200, 300}));
    // Index 1 is the 100 ms sleeper. It recorded its time before `woken(1)` returned, while the
    // clock still stood at 150.
    EXPECT_GE(seen[1], 100);
    EXPECT_LE(seen[1], 150);
    EXPECT_GE(seen[0], 300);  // every sleeper sees at least its deadline
    EXPECT_EQ(clock.elapsed_ms(), 1200);
    // 1200 ms add one whole second to 1000; the remaining 200 ms are dropped.
    EXPECT_EQ(clock.unix_seconds(), 1001);
    const auto before = clock.steady_now();
    clock.advance(std::chrono::milliseconds(2500));
    EXPECT_EQ(clock.steady_now() - before, std::chrono::milliseconds(2500));
}

TEST(FakeClockThreads, StopTokenEndsASleepEarly) {
    FakeClock clock;
    // -1 stays until the sleep returns, which keeps "ended by the stop" (0) apart from "slept in
    // full" (1).
    std::atomic<int> result{-1};
    std::jthread sleeper(
        [&](std::stop_token stop) { result = clock.sleep_for(std::chrono::seconds(10), stop) ? 1 : 0; });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    sleeper.request_stop();
    sleeper.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(clock.sleeper_count(), 0u);
    std::stop_source stopped;
    stopped.request_stop();
    // Nobody advances the clock here, so both calls must return at once: false for a token already
    // stopped, true for a zero duration.
    EXPECT_FALSE(clock.sleep_for(std::chrono::milliseconds(5), stopped.get_token()));
    EXPECT_TRUE(clock.sleep_for(std::chrono::milliseconds(0), {}));
    EXPECT_FALSE(clock.wait_for_sleepers(1, std::chrono::milliseconds(10)));
}

TEST(FakeClockThreads, RepeatedSleepsFollowVirtualTime) {
    FakeClock clock;
    std::atomic<int> ticks{0};
    // Declared after `clock` and `ticks`, so it is destroyed first: its destructor requests the
    // stop that ends the loop, then joins.
    std::jthread loop([&](std::stop_token stop) {
        while (clock.sleep_for(std::chrono::milliseconds(1500), stop)) ++ticks;
    });
    for (int i = 1; i <= 5; ++i) {
        // Without this wait the advance could come before the next sleep began, and the wait for
        // the tick would never end.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(std::chrono::milliseconds(1500));
        while (ticks.load() < i) std::this_thread::yield();
    }
    EXPECT_EQ(clock.elapsed_ms(), 7500);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // The sixth deadline is 7500 + 1500 = 9000 and the clock stops at 8999.
    clock.advance(std::chrono::milliseconds(1499));  // not yet
    EXPECT_EQ(ticks.load(), 5);
}

// ---------------------------------------------------------------- threads

TEST(SimMachineConcurrent, ServicesFromManyThreads) {
    auto m = controlled(demo_machine(test_options()));
    m->set_host_processes(false);
    pf::Platform& p = m->platform();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                (void)p.display->enum_display_devices("", static_cast<std::uint32_t>(i % 5));
                (void)p.display->enum_display_settings("\\\\.\\DISPLAY1", static_cast<std::uint32_t>(i % 70));
                (void)p.display->change_display_settings_ex("\\\\.\\DISPLAY2", request(1280, 1024, i % 2 ? 60 : 75), 0);
                std::uint32_t status = 0;
                if (auto key =
                        p.registry->open_key(pf::Hive::CurrentUser, "Software", pf::kKeyReadWrite, false, status)) {
                    (void)key->set_value("v" + std::to_string(t), pf::kRegDword, {1, 0, 0, 0});
                    std::vector<std::uint8_t> buffer(4);
                    (void)key->query_value("v0", buffer);
                }
                // Every thread starts and stops the same name, so they contend for one entry in
                // the process list.
                m->start_process("p.exe");
                (void)p.processes->snapshot_process_names();
                (void)m->stop_process("p.exe");
                pf::SysError error;
                (void)p.processes->run_captured("pnputil.exe", {"/restart-device", kAdapterId}, error);
            }
        });
    }
    threads.clear();
    // 4 threads of 200 rounds, each with one display change: a lost record would leave fewer than
    // 800.
    EXPECT_EQ(m->change_calls().size(), 800u);
    EXPECT_TRUE(m->process_names().size() >= 14u);
}

}  // namespace
}  // namespace ml::sim
