/*
 * Queues tasks for a driving loop and passes other work to two Asio thread pools. Posting appends
 * under the mutex, then signals both the condition variable and the waker, so a loop that sleeps
 * on either finds the task. The loops take tasks out under the mutex but run them outside it, so a
 * task may post more.
 */
#include "base/executors.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ml {

void MainQueue::post(Task task) {
    std::shared_ptr<const Task> wake;
    {
        const std::lock_guard lock(mutex_);
        if (closed_) return;  // dropped: the task goes after the lock
        tasks_.push_back(std::move(task));
        // This copy keeps the waker alive through the call below even if set_waker() replaces it
        // meanwhile.
        wake = waker_;
    }
    cv_.notify_one();
    if (wake) (*wake)();
}

void MainQueue::set_waker(Task wake) {
    const std::lock_guard lock(mutex_);
    waker_ = wake ? std::make_shared<const Task>(std::move(wake)) : nullptr;
}

std::size_t MainQueue::run_pending() {
    std::deque<Task> batch;
    {
        const std::lock_guard lock(mutex_);
        // Tasks posted while the batch runs land in the emptied queue and wait for the next call,
        // so a task that reposts itself cannot hold the caller here.
        batch.swap(tasks_);
    }
    for (auto& task : batch) task();
    return batch.size();
}

bool MainQueue::run_one(std::chrono::milliseconds timeout) {
    Task task;
    {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return !tasks_.empty() || stopped_; })) return false;
        // After stop() the wait returns at once, yet tasks still queued are handed out one per
        // call; false then means the queue is empty.
        if (tasks_.empty()) return false;
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    task();
    return true;
}

void MainQueue::run() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            // A stop request from a signal sets only the atomic and notifies nothing, so the wait
            // ends at least every 200 ms to look at it.
            cv_.wait_for(lock, std::chrono::milliseconds(200),
                         [&] { return !tasks_.empty() || stopped_ || signalStop_.load(); });
            // Checked before the queue, so tasks still waiting at a stop are left in it.
            if (stopped_ || signalStop_.load()) return;
            if (tasks_.empty()) continue;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void MainQueue::stop() {
    std::shared_ptr<const Task> wake;
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        wake = waker_;
    }
    cv_.notify_all();
    if (wake) (*wake)();
}

std::size_t MainQueue::close() {
    std::deque<Task> dropped;
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        stopped_ = true;
        dropped.swap(tasks_);
    }
    cv_.notify_all();
    // The tasks go as this returns, outside the lock: what they carry may post as it
    // goes (and that is dropped at once).
    return dropped.size();
}

bool MainQueue::stopped() const {
    const std::lock_guard lock(mutex_);
    return stopped_ || signalStop_.load();
}

class ThreadPool {
public:
    explicit ThreadPool(std::size_t threads) : pool_(threads) {}
    void post(std::function<void()> task) { boost::asio::post(pool_, std::move(task)); }
    void join() { pool_.join(); }

private:
    boost::asio::thread_pool pool_;
};

Executors::Executors(std::size_t workers, std::size_t blockingThreads)
    : workers_(std::make_unique<ThreadPool>(workers)), blocking_(std::make_unique<ThreadPool>(blockingThreads)) {}

Executors::~Executors() { join(); }

void Executors::post_worker(std::function<void()> task) { workers_->post(std::move(task)); }
void Executors::post_blocking(std::function<void()> task) { blocking_->post(std::move(task)); }

void Executors::join() {
    // The blocking pool still runs while the workers finish, so a worker waiting in run_blocking()
    // gets its result.
    workers_->join();
    blocking_->join();
}

}  // namespace ml
