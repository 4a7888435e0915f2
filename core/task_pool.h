#pragma once
// A pool whose threads start only when work needs them: a task posted while every thread is busy
// starts one more, up to a cap; idle threads wait for the next task. Short-lived processes that
// may never run a task (or only one) then pay for no threads at start-up.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

class TaskPool {
public:
    explicit TaskPool(unsigned max_threads);
    ~TaskPool();  // runs every task already posted, then joins the threads
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(std::function<void()> task);
    unsigned threads_started() const;

private:
    void work();

    const unsigned max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    unsigned idle_ = 0;
    bool stopping_ = false;
};

}  // namespace corvane
