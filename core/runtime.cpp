#include "core/runtime.h"

#include "core/log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace corvane {
namespace asio = boost::asio;

namespace {
// A task that throws must not take a worker thread (and with it the process) down.
void run_guarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        diag_line("runtime", std::string("task failed: ") + e.what());
    } catch (...) {
        diag_line("runtime", "task failed");
    }
}
}  // namespace

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::thread_pool blocking;
    std::vector<std::thread> workers;

    explicit Impl(unsigned blocking_threads) : blocking(blocking_threads) {}
};

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(std::max(1u, blocking_threads))) {
    for (unsigned i = 0; i < std::max(1u, worker_threads); ++i)
        impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
}

Runtime::~Runtime() {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->workers) t.join();
    impl_->blocking.stop();
    impl_->blocking.join();
}

void Runtime::spawn(std::function<void()> task) {
    asio::post(impl_->io, [task = std::move(task)] { run_guarded(task); });
}

void Runtime::spawn_blocking(std::function<void()> task) {
    asio::post(impl_->blocking, [task = std::move(task)] { run_guarded(task); });
}

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
        if (!ec) run_guarded(task);
    });
}

Runtime& runtime() {
    // Never destroyed: detached background tasks may still reach for it while the process exits.
    static Runtime* shared = [] {
        unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        return new Runtime(std::min(cores, 8u), 16);
    }();
    return *shared;
}

}  // namespace corvane
