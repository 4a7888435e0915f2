/*
 * Sends watch and stop commands through a command table against real folders on disk and checks
 * the announcements that a headless shell keeps in its event log. A test notes the log's length,
 * changes the folder, then waits for the changed path to appear past that point. Events arrive
 * while the test goes on running, so a missing or duplicate event is normally judged after a later
 * marker change has come through. Folders are watched through a symbolic link, while expected
 * paths use the resolved folder. The fixture stops whatever is still watched before its temporary
 * folder is removed.
 */
#include "features/watchers/watchers.h"

#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace corvane::watchers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Members are destroyed in reverse order, so temp goes before states and shell. The destructor
// body runs before that, which is why the watchers are stopped there and not left to the
// registry's own destruction.
struct Fixture {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    commands::CommandTable table;
    corvane::testing::TempDir temp{"corvane-watch"};
    fs::path base = temp.path();
    fs::path real;  // the watched folder, resolved: how events name its entries
    fs::path link;  // a symbolic link to it: how the tests name it to the watcher

    Fixture() {
        // The state has to be set up before the first command runs, because the commands reach it
        // through the AppHandle built in call().
        manage_state(states);
        register_commands(table);
        fs::create_directories(base / "folder");
        // The folder must exist before canonical() can resolve it. Resolving also covers a
        // temporary directory that itself sits behind a link; without it the string comparisons in
        // count_since() could fail.
        real = fs::canonical(base / "folder");
        link = base / "link";
        fs::create_directory_symlink(real, link);
    }
    ~Fixture() {
        // Stop every watcher before its folder goes away.
        auto& registry = states.get<DirectoryWatchers>();
        std::vector<std::string> paths;
        {
            // Stopping removes entries from the registry, which would upset a loop still walking
            // it. The keys are copied under the lock and the stops run after it is released.
            std::lock_guard lock(registry.mutex);
            for (auto& [path, watcher] : registry.watchers) paths.push_back(path);
        }
        for (auto& path : paths) stop_watching(registry, path);
    }

    Result<json> call(const std::string& name, json args) {
        // An unknown name comes back as an error Result, so a mistyped command fails the test's
        // assertion instead of dereferencing null.
        const auto* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        return command->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", AppHandle{&shell, &states}});
    }

    size_t watcher_count() {
        auto& registry = states.get<DirectoryWatchers>();
        std::lock_guard lock(registry.mutex);
        return registry.watchers.size();
    }

    // The mark is an index, not a time: with 7 events logged it is 7, and changed_since(7) starts
    // at the eighth event. Take it before making the change, or a quick event may land in front of
    // it.
    size_t mark() const { return shell.event_log().size(); }

    // The "file-changed" paths announced since `from`.
    std::vector<std::string> changed_since(size_t from) const {
        std::vector<std::string> paths;
        // This is a copy of the log, so the loop works on a fixed snapshot while watchers go on
        // adding events.
        auto log = shell.event_log();
        for (size_t i = from; i < log.size(); ++i) {
            // Any other event after the mark fails the test, so these helpers suit stretches in
            // which nothing but watchers emits.
            EXPECT_EQ(log[i].name, "file-changed");
            EXPECT_EQ(log[i].target, "*");
            paths.push_back(log[i].payload.get<std::string>());
        }
        return paths;
    }

    size_t count_since(size_t from, const fs::path& path) const {
        auto paths = changed_since(from);
        return std::count(paths.begin(), paths.end(), path.string());
    }

    // Waits until `path` has been announced `times` times since `from`. A watcher delivers its
    // events in order, so once a later change has arrived, every earlier one has too.
    bool wait_for(size_t from, const fs::path& path, size_t times = 1) const {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            // At least `times` is enough here. A test that needs an exact number calls
            // count_since() afterwards.
            if (count_since(from, path) >= times) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

// The temporary stream is closed at the end of the statement, so the text has reached the file
// before the next step runs.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(DirectoryWatcher, AnnouncesCreationsChangesAndRenamesButNotRemovals) {
    Fixture f;
    write(f.real / "existing.txt", "v1");
    write(f.real / "doomed.txt", "bye");
    fs::create_directories(f.real / "old-sub");
    ASSERT_TRUE(f.call("watch_directory", {{"path", f.link.string()}}));

    struct Step {
        std::string what;
        std::function<void()> change;
        std::vector<std::string> announced;  // names inside the folder ("" = the folder itself)
        std::vector<std::string> silent;
    };
    // The steps share one folder and build on each other: existing.txt is saved, then has its
    // metadata changed, then is renamed, and "sub" must exist before inner.txt is written into it.
    // Reordering them breaks later steps.
    const Step steps[] = {
        {"create a file", [&] { write(f.real / "new.txt", "hello"); }, {"new.txt"}, {}},
        {"save an existing file", [&] { write(f.real / "existing.txt", "v2"); }, {"existing.txt"}, {}},
        {"change its metadata", [&] { fs::permissions(f.real / "existing.txt", fs::perms::owner_all); }, {"existing.txt"}, {}},
        {"rename within the folder", [&] { fs::rename(f.real / "existing.txt", f.real / "renamed.txt"); },
         {"existing.txt", "renamed.txt"}, {}},
        {"move a file in from outside", [&] { write(f.base / "arrival.txt", "x"); fs::rename(f.base / "arrival.txt", f.real / "arrival.txt"); },
         {"arrival.txt"}, {}},
        {"delete a file", [&] { fs::remove(f.real / "doomed.txt"); }, {}, {"doomed.txt"}},
        {"delete a folder", [&] { fs::remove(f.real / "old-sub"); }, {}, {"old-sub"}},
        {"create a sub-folder", [&] { fs::create_directory(f.real / "sub"); }, {"sub"}, {}},
        {"create a file inside the sub-folder", [&] { write(f.real / "sub" / "inner.txt", "deep"); }, {}, {"sub/inner.txt"}},
        {"change the folder's own metadata", [&] { fs::permissions(f.real, fs::perms::owner_all | fs::perms::group_read); }, {""}, {}},
        {"create a hidden file", [&] { write(f.real / ".hidden", "h"); }, {".hidden"}, {}},
    };
    int sentinel = 0;
    for (const auto& step : steps) {
        const size_t from = f.mark();
        step.change();
        // A later change that is announced for sure marks the point by which the step's own
        // events have all arrived.
        const fs::path marker = f.real / fmt::format("marker-{}", ++sentinel);
        fs::create_directory(marker);
        ASSERT_TRUE(f.wait_for(from, marker)) << step.what;
        // Joining an empty name would add a trailing slash, and that text would not equal the
        // announced folder path.
        auto path_of = [&](const std::string& name) { return name.empty() ? f.real : f.real / name; };
        // One file change may raise several notifications, such as creation and then writing, so
        // announced names need at least one while silent names need exactly zero.
        for (const auto& name : step.announced) EXPECT_GE(f.count_since(from, path_of(name)), 1u) << step.what << ": " << name;
        for (const auto& name : step.silent) EXPECT_EQ(f.count_since(from, path_of(name)), 0u) << step.what << ": " << name;
        // Every announcement names an entry of the folder, or the folder itself, by its resolved path.
        for (const auto& path : f.changed_since(from))
            EXPECT_TRUE(fs::path(path) == f.real || fs::path(path).parent_path() == f.real) << step.what << ": " << path;
    }
}

// The path text is the registry key. Watching the same text twice replaces the first watcher,
// while adding a slash gives a second watcher on the same folder.
TEST(DirectoryWatcher, OneWatcherPerPathTextUntilStopped) {
    Fixture f;
    const std::string path = f.link.string();
    const std::string with_slash = path + "/";
    // Creating a folder is exactly one notification per watcher, so counts tell watchers apart.
    auto created = [&](const std::string& name) {
        const size_t from = f.mark();
        fs::create_directory(f.real / name);
        return from;
    };

    ASSERT_TRUE(f.call("watch_directory", {{"path", path}}));
    ASSERT_TRUE(f.call("watch_directory", {{"path", path}}));
    EXPECT_EQ(f.watcher_count(), 1u);
    size_t from = created("d1");
    ASSERT_TRUE(f.wait_for(from, f.real / "d1"));
    // A later folder gives a second d1 announcement time to show up before the exact count is
    // read.
    fs::create_directory(f.real / "d1-after");
    ASSERT_TRUE(f.wait_for(from, f.real / "d1-after"));
    EXPECT_EQ(f.count_since(from, f.real / "d1"), 1u) << "the replaced watcher must be stopped";

    auto watched = f.call("watch_directory", {{"path", with_slash}});
    ASSERT_TRUE(watched) << watched.error();
    EXPECT_EQ(*watched, json(nullptr));
    EXPECT_EQ(f.watcher_count(), 2u);
    from = created("d2");
    // Both entries watch the same folder, so one creation is announced twice.
    EXPECT_TRUE(f.wait_for(from, f.real / "d2", 2));

    auto stopped = f.call("stop_watching", {{"path", path}});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, json(nullptr));
    EXPECT_EQ(f.watcher_count(), 1u);
    from = created("d3");
    ASSERT_TRUE(f.wait_for(from, f.real / "d3"));
    fs::create_directory(f.real / "d3-after");
    ASSERT_TRUE(f.wait_for(from, f.real / "d3-after"));
    EXPECT_EQ(f.count_since(from, f.real / "d3"), 1u);

    // The first with_slash stops the last watcher. The unknown path and the repeated with_slash
    // have nothing to stop and still answer null, so stopping is harmless to repeat.
    for (const std::string& text : {with_slash, std::string("/never/watched"), with_slash}) {
        auto result = f.call("stop_watching", {{"path", text}});
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, json(nullptr));
    }
    EXPECT_EQ(f.watcher_count(), 0u);
    from = created("d4");
    // With no watcher left, no marker could arrive to end the wait, so a fixed pause is used.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.count_since(from, f.real / "d4"), 0u);
}

TEST(DirectoryWatcher, RefusesWhatCannotBeWatchedWithTheirTexts) {
    Fixture f;
    const std::string missing = (f.base / "gone").string();
    const std::string file = (f.base / "plain.txt").string();
    write(file, "x");
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // A missing folder is expected to give the text about not responding, not a separate not-found
    // error. An absent key and a null value also have different texts.
    const Case cases[] = {
        {"watch_directory", {{"path", missing}},
         "Workspace path did not respond within 3 s (likely a stuck network mount): " + missing},
        {"watch_directory", {{"path", file}}, "Path is not a directory: " + file},
        {"watch_directory", json::object(), "command watch_directory missing required key path"},
        {"watch_directory", {{"path", nullptr}}, "invalid args `path` for command `watch_directory`: invalid type: null, expected a string"},
        {"stop_watching", json::object(), "command stop_watching missing required key path"},
        {"stop_watching", {{"path", 3}}, "invalid args `path` for command `stop_watching`: invalid type: integer `3`, expected a string"},
    };
    for (const auto& c : cases) {
        auto result = f.call(c.command, c.args);
        ASSERT_FALSE(result) << c.command << " " << c.args.dump();
        EXPECT_EQ(result.error(), c.error);
    }
    // A refused watch must not leave an entry behind in the registry.
    EXPECT_EQ(f.watcher_count(), 0u);
}

}  // namespace
}  // namespace corvane::watchers
