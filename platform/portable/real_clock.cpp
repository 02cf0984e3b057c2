#include "platform/portable/real_clock.hpp"

#include <condition_variable>
#include <mutex>

namespace ml::platform::posix {

std::int64_t RealClock::unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Whole seconds, rounded towards minus infinity for times before 1970.
    return std::chrono::floor<std::chrono::seconds>(since).count();
}

std::chrono::steady_clock::time_point RealClock::steady_now() { return std::chrono::steady_clock::now(); }

bool RealClock::sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    if (duration <= std::chrono::milliseconds::zero()) return true;
    // Nothing ever notifies this variable but the stop token; the predicate
    // makes spurious wake-ups go back to sleep until the deadline.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + duration;
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

std::unique_ptr<Clock> make_clock() { return std::make_unique<RealClock>(); }

}  // namespace ml::platform::posix
