#include "core/serial_executor.h"

#include "core/log.h"

#include <pthread.h>

#include <exception>

namespace corvane {

SerialExecutor::SerialExecutor(std::string thread_name) : name_(std::move(thread_name)) {
    thread_ = std::thread([this] { loop(); });
}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

void SerialExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialExecutor::loop() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            diag_line(name_, std::string("task failed: ") + e.what());
        } catch (...) {
            diag_line(name_, "task failed");
        }
    }
}

}  // namespace corvane
