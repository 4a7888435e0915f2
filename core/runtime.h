#pragma once
// The shared async runtime: a few worker threads for short tasks and timers, and a separate
// blocking pool for files, outside programs and network calls, so slow work never starves the
// workers that answer asynchronous commands.
#include <chrono>
#include <functional>
#include <memory>

namespace corvane {

class Runtime {
public:
    Runtime(unsigned worker_threads, unsigned blocking_threads);
    ~Runtime();  // stops both pools and joins their threads; queued tasks that never ran are dropped
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> task);
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide runtime, created on first use and kept for the life of the process.
Runtime& runtime();

}  // namespace corvane
