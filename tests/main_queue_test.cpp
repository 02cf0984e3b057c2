// The main queue driven by a loop of its own (as a window system's loop drives it):
// every post and the stop wake that loop, and every task runs on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/executors.hpp"

namespace {

// A stand-in for a window system's loop: it sleeps until woken, then runs what is queued.
class ForeignLoop {
public:
    explicit ForeignLoop(ml::MainQueue& queue) : queue_(queue) {
        queue_.set_waker([this] {
            {
                const std::lock_guard lock(m_);
                woken_ = true;
                ++wakes_;
            }
            cv_.notify_one();
        });
        thread_ = std::thread([this] { run(); });
    }
    ~ForeignLoop() {
        queue_.stop();
        if (thread_.joinable()) thread_.join();
        queue_.set_waker({});
    }
    ForeignLoop(const ForeignLoop&) = delete;
    ForeignLoop& operator=(const ForeignLoop&) = delete;

    void join() { thread_.join(); }
    [[nodiscard]] std::thread::id id() const { return thread_.get_id(); }
    [[nodiscard]] int wakes() {
        const std::lock_guard lock(m_);
        return wakes_;
    }

private:
    void run() {
        for (;;) {
            {
                std::unique_lock lock(m_);
                // No timed poll: a lost wake would hang the test.
                cv_.wait(lock, [this] { return woken_; });
                woken_ = false;
            }
            (void)queue_.run_pending();
            if (queue_.stopped()) return;
        }
    }

    ml::MainQueue& queue_;
    std::mutex m_;
    std::condition_variable cv_;
    bool woken_ = false;
    int wakes_ = 0;
    std::thread thread_;
};

TEST(MainQueueWaker, PostsFromManyThreadsRunOnTheLoopAndStopEndsIt) {
    ml::MainQueue queue;
    ForeignLoop loop(queue);
    const std::thread::id loopThread = loop.id();
    std::atomic<int> ran{0};
    std::atomic<int> elsewhere{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                queue.post([&] {
                    if (std::this_thread::get_id() != loopThread) ++elsewhere;
                    ++ran;
                });
            }
        });
    }
    for (auto& p : posters) p.join();
    queue.post([&queue] { queue.stop(); });
    loop.join();
    EXPECT_EQ(ran.load(), 4000);
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_GE(loop.wakes(), 1);
}

TEST(MainQueueWaker, ARemovedWakerIsNotCalled) {
    ml::MainQueue queue;
    int wakes = 0;
    queue.set_waker([&wakes] { ++wakes; });
    queue.post([] {});
    queue.set_waker({});
    queue.post([] {});
    queue.stop();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(queue.run_pending(), 2U);
}

// What a task carries (a page's reply holding its connection) goes when the queue
// is closed, without the task running; a capture that posts as it goes is dropped
// too, and so is every later post.
TEST(MainQueueClose, DropsWhatItHoldsUnrunAndEveryLaterPost) {
    ml::MainQueue queue;
    struct PostsAsItGoes {
        ml::MainQueue& queue;
        ~PostsAsItGoes() {
            queue.post([] {});
        }
    };
    auto carried = std::make_shared<int>(0);
    auto posting = std::make_shared<PostsAsItGoes>(queue);
    int ran = 0;
    queue.post([carried, &ran] { ++ran; });
    queue.post([posting = std::move(posting), &ran] { ++ran; });
    EXPECT_EQ(carried.use_count(), 2);

    EXPECT_EQ(queue.close(), 2U);
    EXPECT_EQ(carried.use_count(), 1);
    queue.post([carried, &ran] { ++ran; });
    EXPECT_EQ(carried.use_count(), 1);
    EXPECT_EQ(queue.run_pending(), 0U);
    EXPECT_FALSE(queue.run_one(std::chrono::milliseconds(0)));
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(queue.stopped());
}

}  // namespace
