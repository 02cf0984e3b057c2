// A value under its own lock.
#pragma once

#include <mutex>
#include <utility>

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

}  // namespace ml
