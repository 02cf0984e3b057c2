// Where work runs: the main-thread queue (driven by the shell's loop), the worker
// pool of asynchronous commands, and the pool of blocking jobs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.hpp"

namespace ml {

// Runs posted tasks in order on whichever thread drives it (the main thread).
class MainQueue {
public:
    using Task = std::function<void()>;
    void post(Task task);
    // Runs every task queued now; returns how many ran.
    std::size_t run_pending();
    // Waits up to `timeout` for a task and runs it; false when none came.
    bool run_one(std::chrono::milliseconds timeout);
    // Runs tasks until `stop()` is called.
    void run();
    void stop();
    [[nodiscard]] bool stopped() const;
    // Async-signal-safe: marks the queue to stop; run() notices within its poll period.
    void request_stop_from_signal() { signalStop_.store(true); }
    // A loop other than run() (a window system's) drives the queue: `wake` is called
    // after every post and stop, from whichever thread posted, and must make that
    // loop call run_pending() (and look at stopped()) soon. A signal's stop request
    // wakes nothing: such a loop also looks at stopped() at least every 200 ms. Set
    // it before the loop runs; an empty function removes it.
    void set_waker(Task wake);
    // Ends the queue for good, after its loop: the tasks it still holds are dropped
    // without running (with whatever they carry: a page's reply, a connection), and
    // every later post is dropped at once. Also stops it. Returns how many were dropped.
    std::size_t close();

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    bool stopped_ = false;
    bool closed_ = false;
    std::atomic<bool> signalStop_{false};
    std::shared_ptr<const Task> waker_;  // under mutex_; called outside it
};

class ThreadPool;

class Executors {
public:
    Executors(std::size_t workers = 4, std::size_t blockingThreads = 2);
    ~Executors();
    Executors(const Executors&) = delete;
    Executors& operator=(const Executors&) = delete;

    MainQueue main;
    void post_worker(std::function<void()> task);
    void post_blocking(std::function<void()> task);
    // Waits for both pools to finish their queued work and stops them.
    void join();

    // Runs `fn` as a blocking job and waits for it. A job that throws (ends
    // abnormally) becomes a failure carrying the exception's text.
    template <typename Fn>
    auto run_blocking(Fn fn) -> Result<decltype(fn())> {
        using T = decltype(fn());
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        post_blocking([promise, fn = std::move(fn)]() mutable {
            try {
                promise->set_value(fn());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        try {
            return future.get();
        } catch (const std::exception& e) {
            return fail(e.what());
        } catch (...) {
            return fail("the task was cancelled");
        }
    }

private:
    std::unique_ptr<ThreadPool> workers_;
    std::unique_ptr<ThreadPool> blocking_;
};

}  // namespace ml
