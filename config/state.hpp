// The one shared state object of the running program: each field under its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "display/display_types.hpp"

namespace ml::platform {
struct Platform;
}

namespace ml {

// A value guarded by its own exclusive lock. Only in-memory work happens under it.
template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    [[nodiscard]] T copy() const {
        const std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        const std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Runs `fn(T&)` under the lock and returns what it returns.
    template <typename Fn>
    auto with(Fn&& fn) -> decltype(fn(std::declval<T&>())) {
        const std::lock_guard lock(mutex_);
        return fn(value_);
    }
    template <typename Fn>
    auto with(Fn&& fn) const -> decltype(fn(std::declval<const T&>())) {
        const std::lock_guard lock(mutex_);
        return fn(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// The one unconfirmed display change.
struct PendingChange {
    std::string displayId;
    DesktopMode previous;
    std::string label;
    std::uint64_t pendingId = 0;
    std::uint32_t seconds = 10;
    bool updateRegistry = true;
};

// The game the watcher last switched a profile for.
struct ActiveGame {
    std::string bindingId;
    std::string gameName;
    std::string displayId;
    std::string desktopKey;
};

// Cached icon result: the data URL, or nothing for "no icon".
using IconCacheEntry = std::optional<std::string>;

class AppState {
public:
    AppState(platform::Platform& platform, std::string configPath, AppConfig config,
             std::vector<DisplayInfo> displays);

    const std::string configPath;
    Guarded<AppConfig> config;
    Guarded<std::vector<DisplayInfo>> displayCache;
    Guarded<std::optional<PendingChange>> pending;
    std::atomic<std::uint64_t> pendingCounter{1};
    Guarded<std::optional<ActiveGame>> activeGame;
    Guarded<std::map<std::string, std::string>> hotkeyMap;
    Guarded<std::map<std::string, IconCacheEntry>> iconCache;
    std::atomic<bool> watcherStarted{false};
    std::atomic<bool> quitting{false};

    // The shared save: saves run one at a time, and each takes its copy of the
    // configuration inside that turn, so a later save never writes an older state.
    Status save();

private:
    platform::Platform& platform_;
    std::mutex saveTurn_;
};

}  // namespace ml
