#include "core/task_pool.h"

#include "core/log.h"

#include <algorithm>
#include <exception>

namespace corvane {

TaskPool::TaskPool(unsigned max_threads) : max_threads_(std::max(1u, max_threads)) {}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void TaskPool::post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    // Only start a thread when no idle one will pick the task up.
    if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
        ready_.notify_one();
        return;
    }
    try {
        threads_.emplace_back([this] { work(); });
        return;
    } catch (const std::system_error& e) {
        diag("pool", "could not start a thread: {}", e.what());
    }
    // The threads already running drain the queue; with none at all, run the task here.
    if (!threads_.empty()) return;
    auto run = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    try {
        run();
    } catch (...) {
        diag("pool", "task failed");
    }
}

unsigned TaskPool::threads_started() const {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(threads_.size());
}

void TaskPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, and nothing left to run
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // A task that throws must not take the thread (and with it the process) down.
        try {
            task();
        } catch (const std::exception& e) {
            diag("pool", "task failed: {}", e.what());
        } catch (...) {
            diag("pool", "task failed");
        }
        lock.lock();
    }
}

}  // namespace corvane
