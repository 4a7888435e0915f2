#pragma once
// One thread that runs posted tasks one at a time, in the order they were posted.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace corvane {

class SerialExecutor {
public:
    explicit SerialExecutor(std::string thread_name);
    ~SerialExecutor();  // finishes the task under way, drops the rest, joins
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(std::function<void()> task);
    bool on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::string name_;
    std::thread thread_;
};

}  // namespace corvane
