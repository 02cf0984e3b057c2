// The real clock: the system wall clock, the steady clock and sleeps that end
// early when their stop token is requested.
#pragma once

#include <memory>

#include "platform/clock.hpp"

namespace ml::platform::posix {

class RealClock final : public Clock {
public:
    std::int64_t unix_seconds() override;
    std::chrono::steady_clock::time_point steady_now() override;
    bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override;
};

std::unique_ptr<Clock> make_clock();

}  // namespace ml::platform::posix
