// Threads that are stopped (stop token) and joined before their owner goes, so no
// thread outlives the state it touches.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace ml {

class ThreadGroup {
public:
    ThreadGroup() = default;
    ~ThreadGroup() { stop_and_join(); }
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Runs `fn` on a new thread of the group; throws when no thread can be started.
    void spawn(std::function<void(std::stop_token)> fn) {
        const std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(fn));
    }

    // Asks every thread to stop and waits for all of them.
    void stop_and_join() {
        std::vector<std::jthread> threads;
        {
            const std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.request_stop();
        threads.clear();  // joins
    }

private:
    std::mutex mutex_;
    std::vector<std::jthread> threads_;
};

}  // namespace ml
