// The Steam scans of the running program: one at a time, on a thread of their own.
// Requests made while a scan runs share its answer, and no scan ever takes a thread of
// the worker or blocking pools, so the other asynchronous commands never wait for one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "games/steam.hpp"

namespace ml::platform {
struct Platform;
}  // namespace ml::platform

namespace ml {

class SteamScanner {
public:
    // Called once with a scan's answer, on the scanner's thread (or at once, on the
    // caller's, when the scanner has stopped or cannot start its thread).
    using Answer = std::function<void(const Result<SteamScan>&)>;

    // Scans `platform`'s Steam installation within the limits, ending early once `quitting` is set.
    SteamScanner(platform::Platform& platform, const std::atomic<bool>& quitting);
    // Stops, as stop() does.
    ~SteamScanner();
    SteamScanner(const SteamScanner&) = delete;
    SteamScanner& operator=(const SteamScanner&) = delete;

    // Answers with the scan that runs now, or with a new one when none does. Returns at once.
    void request(Answer answer);

    // Ends the scanner: the running scan stops at its next folder or manifest, the
    // requests made until then are answered with what it found, and the thread is
    // joined before this returns. Later requests are answered at once ("stopped", no
    // games); no scan starts again. Idempotent.
    void stop();

    // The budget of the scans that start from now on.
    void set_limits(const ScanLimits& limits);
    // How many scans have started.
    [[nodiscard]] std::uint64_t scans_started() const;

private:
    Result<SteamScan> scan(const ScanLimits& limits, const std::stop_token& stop);
    void run(const std::stop_token& stop);

    platform::Platform& platform_;
    const std::atomic<bool>& quitting_;
    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<Answer> waiting_;  // answered by the running scan, or by the next one
    ScanLimits limits_{};
    std::uint64_t started_ = 0;
    bool ended_ = false;   // stop() was called: no thread starts, requests are answered at once
    std::jthread thread_;  // started by the first request; last, so that it ends first
};

}  // namespace ml
