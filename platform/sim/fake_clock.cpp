/*
 * Keeps a virtual time that moves only through advance(), so sleeping threads wait for the test
 * instead of real time. Sleepers and the advancing thread share that time and a list of sleepers
 * under one mutex, and one condition variable announces changes both ways. A sleeper lists itself
 * and waits; advance() marks it woken, then waits until it has left the list. A thread that is not
 * yet listed is missed, so a test first calls one of the waiting methods.
 */
#include "platform/sim/fake_clock.hpp"

#include <algorithm>

namespace ml::sim {

FakeClock::FakeClock(std::int64_t unixStart)
    : unixStartMs_(unixStart * 1000), steadyStart_(std::chrono::steady_clock::time_point(std::chrono::hours(24))) {}

FakeClock::~FakeClock() = default;

std::int64_t FakeClock::unix_seconds() {
    const std::lock_guard lock(mu_);
    // The sum is negative only for times before 1970. There -1 ms gives -1 second, where plain
    // division would give 0.
    const std::int64_t ms = unixStartMs_ + nowMs_;
    // Whole seconds, rounded towards minus infinity.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::chrono::steady_clock::time_point FakeClock::steady_now() {
    const std::lock_guard lock(mu_);
    return steadyStart_ + std::chrono::milliseconds(nowMs_);
}

bool FakeClock::sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
    // Checked before the duration, so a requested stop gives false even for an empty sleep.
    if (stop.stop_requested()) return false;
    if (duration <= std::chrono::milliseconds::zero()) return true;
    std::unique_lock lock(mu_);
    // Lives on this thread's stack while the list holds only its address, so it must be erased
    // before the function returns.
    Sleeper self{nowMs_ + duration.count(), nextOrder_++};
    sleepers_.push_back(&self);
    changed_.notify_all();
    // Returns the value of the predicate: a sleeper already woken reports true even when a stop is
    // requested at the same moment.
    const bool woken = changed_.wait(lock, stop, [&] { return self.woken; });
    sleepers_.erase(std::remove(sleepers_.begin(), sleepers_.end(), &self), sleepers_.end());
    changed_.notify_all();
    return woken;
}

void FakeClock::advance(std::chrono::milliseconds duration) {
    std::unique_lock lock(mu_);
    const std::int64_t target = nowMs_ + std::max<std::int64_t>(0, duration.count());
    for (;;) {
        Sleeper* next = nullptr;
        for (Sleeper* s : sleepers_) {
            // The list is searched afresh in every round, since threads may join or leave it while
            // the wait below releases the mutex.
            if (s->woken || s->deadline > target) continue;
            if (!next || s->deadline < next->deadline || (s->deadline == next->deadline && s->order < next->order)) {
                next = s;
            }
        }
        if (!next) break;
        nowMs_ = std::max(nowMs_, next->deadline);
        next->woken = true;
        // Copied now because the sleeper may be gone as soon as the mutex is released.
        const std::uint64_t woken = next->order;
        changed_.notify_all();
        // Wait until it has left the list (it is awake). Compared by its number:
        // the same thread may already sleep again in a sleeper at the same address.
        changed_.wait(lock, [&] {
            return std::none_of(sleepers_.begin(), sleepers_.end(),
                                [&](const Sleeper* s) { return s->order == woken; });
        });
    }
    // With sleepers due at 100 and 250, advance(300) from 0 stands at 100, then at 250, and ends
    // at 300.
    nowMs_ = target;
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                                      [](const Sleeper* s) { return !s->woken; })) >= count;
    });
}

bool FakeClock::wait_for_sleeps_of(std::chrono::milliseconds duration, std::size_t count,
                                   std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
        // Worked out again at each check, as the virtual time may move during the wait.
        const std::int64_t deadline = nowMs_ + duration.count();
        return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper* s) {
                   return !s->woken && s->deadline == deadline;
               })) >= count;
    });
}

// Leaves out sleepers that are marked woken but have not yet left the list.
std::size_t FakeClock::sleeper_count() {
    const std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper* s) { return !s->woken; }));
}

std::int64_t FakeClock::elapsed_ms() {
    const std::lock_guard lock(mu_);
    return nowMs_;
}

}  // namespace ml::sim
