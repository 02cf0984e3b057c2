// Wall time, a steady clock and sleeping that a stop request cuts short.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace ml::platform {
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01 UTC (may be negative on a broken clock).
    virtual std::int64_t unix_seconds() = 0;
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    // Sleeps for `duration`; returns false early when `stop` is requested.
    virtual bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

}  // namespace ml::platform
