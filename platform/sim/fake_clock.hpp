// A clock for tests: time stands still until the test moves it. Sleepers wake
// only when advance() reaches their deadline (or their stop token is
// requested), so a 10-second timer runs in a few milliseconds of real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

#include "platform/clock.hpp"

namespace ml::sim {

class FakeClock final : public platform::Clock {
public:
    // Virtual time starts at `unixStart` seconds since 1970.
    explicit FakeClock(std::int64_t unixStart = 1'700'000'000);
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    std::int64_t unix_seconds() override;
    std::chrono::steady_clock::time_point steady_now() override;
    // Blocks until virtual time reaches now + duration (true) or `stop` is
    // requested (false). A zero or negative duration returns at once.
    bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override;

    // Moves virtual time forward by `duration`. Sleepers whose deadline falls
    // within are woken one at a time in deadline order (equal deadlines in the
    // order they went to sleep), time standing at each deadline while it
    // wakes; advance returns once each of them is awake. A thread that sleeps
    // again after waking is woken in the same advance only when its new
    // deadline falls within and it is already asleep when its turn comes: tests
    // that need that wait_for_sleepers() between smaller steps.
    void advance(std::chrono::milliseconds duration);
    // Waits (in real time, at most `timeout`) until at least `count` threads sleep.
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    [[nodiscard]] std::size_t sleeper_count();
    // Waits (in real time, at most `timeout`) until `count` threads sleep that
    // began a sleep of `duration` at the current virtual time: a given pause,
    // whatever other timers sleep meanwhile.
    bool wait_for_sleeps_of(std::chrono::milliseconds duration, std::size_t count = 1,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Virtual milliseconds since the clock was made.
    [[nodiscard]] std::int64_t elapsed_ms();

private:
    struct Sleeper {
        std::int64_t deadline;
        std::uint64_t order;
        bool woken = false;
    };

    std::mutex mu_;
    std::condition_variable_any changed_;
    std::int64_t unixStartMs_;
    std::chrono::steady_clock::time_point steadyStart_;
    std::int64_t nowMs_ = 0;
    std::uint64_t nextOrder_ = 0;
    std::vector<Sleeper*> sleepers_;
};

}  // namespace ml::sim
