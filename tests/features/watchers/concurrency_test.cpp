// Watching and unwatching from many threads at once while the folder changes: the registry and
// each watcher's thread must neither race nor deadlock (run under ThreadSanitizer by
// scripts/test --sanitize=thread).
#include "features/watchers/watchers.h"

#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace corvane::watchers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DirectoryWatchersUnderLoad, ManyThreadsWatchAndStopWhileTheFolderChanges) {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    manage_state(states);
    const AppHandle app{&shell, &states};
    auto& registry = states.get<DirectoryWatchers>();
    corvane::testing::TempDir temp{"corvane-watch-load"};
    const fs::path a = fs::canonical(temp.path()) / "a";
    const fs::path b = fs::canonical(temp.path()) / "b";
    fs::create_directories(a);
    fs::create_directories(b);

    std::atomic<bool> changing{true};
    std::thread writer([&] {
        for (int i = 0; changing; ++i) {
            std::ofstream(a / fmt::format("f{}", i % 16)) << i;
            std::ofstream(b / fmt::format("f{}", i % 16)) << i;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&, t] {
            // Two path texts per folder: each text is its own registry entry.
            const std::string path = (t % 2 ? a : b).string() + (t % 3 == 0 ? "/" : "");
            for (int i = 0; i < 25; ++i) {
                auto watched = watch_directory(registry, path, app);
                EXPECT_TRUE(watched) << watched.error();
                if (i % 3 == 2) stop_watching(registry, path);
            }
        });
    }
    for (auto& t : callers) t.join();
    changing = false;
    writer.join();

    {
        std::lock_guard lock(registry.mutex);
        EXPECT_LE(registry.watchers.size(), 4u);
    }
    // What is still watched announces the next change, once per path text watching its folder.
    stop_watching(registry, b.string());
    stop_watching(registry, b.string() + "/");
    stop_watching(registry, a.string() + "/");
    ASSERT_TRUE(watch_directory(registry, a.string(), app));
    const size_t from = shell.event_log().size();
    fs::create_directory(a / "last");
    const std::string expected = (a / "last").string();
    auto announced = [&] {
        auto log = shell.event_log();
        size_t count = 0;
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].name == "file-changed" && log[i].payload == json(expected)) ++count;
        return count;
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (announced() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(announced(), 1u);
    stop_watching(registry, a.string());
    std::lock_guard lock(registry.mutex);
    EXPECT_TRUE(registry.watchers.empty());
}

}  // namespace
}  // namespace corvane::watchers
