/*
 * Callers queue callbacks in `waiting_`, and one thread, started by the first accepted request,
 * waits for that queue to fill, scans with the lock released, then swaps the queue out and calls
 * each callback with the one result. `mutex_` guards the queue, the limits, the counter and
 * `ended_`. Once `ended_` is set the queue can no longer grow, which lets the thread drain it and
 * return, and lets `stop()` join without holding the lock.
 */
#include "games/steam_scanner.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "base/lang.hpp"
#include "base/log.hpp"
#include "platform/clock.hpp"
#include "platform/platform.hpp"

namespace ml {

SteamScanner::SteamScanner(platform::Platform& platform, const std::atomic<bool>& quitting)
    : platform_(platform), quitting_(quitting) {}

SteamScanner::~SteamScanner() { stop(); }

void SteamScanner::stop() {
    {
        const std::lock_guard lock(mutex_);
        if (ended_) return;
        // From here on request() leaves thread_ alone: it is joined outside the lock.
        ended_ = true;
    }
    // Joining under `mutex_` would deadlock, since `run()` needs it to collect the waiting
    // answers. The stop request both wakes an idle wait and reaches the running scan through its
    // token.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void SteamScanner::request(Answer answer) {
    std::string refusal;
    {
        const std::lock_guard lock(mutex_);
        // The thread stays joinable until `stop()` joins it, and `ended_` is set before that, so
        // at most one is ever started.
        if (!ended_ && !thread_.joinable()) {
            try {
                thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
            } catch (const std::system_error& e) {
                refusal = e.what();
            }
        }
        if (!ended_ && refusal.empty()) {
            waiting_.push_back(std::move(answer));
            wake_.notify_all();
            return;
        }
    }
    // The scanner is going (nothing more is read), or no thread could be started.
    if (!refusal.empty()) {
        answer(fail(refusal));
    } else {
        answer(SteamScan{{}, true, std::string(scan_cut_name(ScanCut::Stopped))});
    }
}

void SteamScanner::set_limits(const ScanLimits& limits) {
    const std::lock_guard lock(mutex_);
    limits_ = limits;
}

std::uint64_t SteamScanner::scans_started() const {
    const std::lock_guard lock(mutex_);
    return started_;
}

Result<SteamScan> SteamScanner::scan(const ScanLimits& limits, const std::stop_token& stop) {
    try {
        platform::Clock* clock = platform_.clock;
        // The clock is captured as a raw pointer, which is enough because the budget lives no
        // longer than this call.
        ScanBudget::Now now = clock != nullptr ? ScanBudget::Now([clock] { return clock->steady_now(); })
                                               : ScanBudget::Now([] { return std::chrono::steady_clock::now(); });
        ScanBudget budget(limits, std::move(now), &quitting_, stop);
        return list_steam_games(platform_, budget);
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail(tr("the scan ended abnormally", "сканирование прервалось аварийно"));
    }
}

void SteamScanner::run(const std::stop_token& stop) {
    for (;;) {
        ScanLimits limits;
        {
            std::unique_lock lock(mutex_);
            // On a stop the wait returns the predicate's value, so requests already queued still
            // get one last scan, which the stopped token cuts short.
            wake_.wait(lock, stop, [this] { return !waiting_.empty(); });
            // Stopped with nobody waiting (later requests are answered at once).
            if (waiting_.empty()) return;
            limits = limits_;
            ++started_;
        }
        // Requests made from here on join this scan.
        const Result<SteamScan> answer = scan(limits, stop);
        // Callbacks run after the lock is released, so one may call `request()` again; that
        // request waits for the next round.
        std::vector<Answer> answered;
        {
            const std::lock_guard lock(mutex_);
            answered.swap(waiting_);
        }
        for (const Answer& each : answered) {
            // An exception leaving the thread function would terminate the program, and here it
            // would also deprive the remaining callbacks of their answer.
            try {
                each(answer);
            } catch (const std::exception& e) {
                log::error(std::string("Modeloom: a Steam scan's answer failed: ") + e.what());
            } catch (...) {
                log::error("Modeloom: a Steam scan's answer failed");
            }
        }
    }
}

}  // namespace ml
