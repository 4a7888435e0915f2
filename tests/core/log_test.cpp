#include "core/log.h"

#include "core/fs_write.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Points fd 2 at an append-only file for the life of the object.
class CapturedStderr {
public:
    explicit CapturedStderr(const fs::path& file) : file_(file) {
        saved_ = dup(STDERR_FILENO);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~CapturedStderr() { restore(); }
    std::string take() {
        restore();
        return read_file_bytes(file_).value();
    }

private:
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_ = -1;
};

TEST(Diag, WritesOneTaggedLine) {
    TempDir dir;
    CapturedStderr capture(dir.path() / "stderr");
    diag_line("bridge", "listening on 127.0.0.1:7777");
    diag_line("", "");
    diag("mcp", "{} tools from {}", 3, "server");
    EXPECT_EQ(capture.take(),
              "[bridge] listening on 127.0.0.1:7777\n"
              "[] \n"
              "[mcp] 3 tools from server\n");
}

TEST(Diag, ConcurrentLinesNeverInterleave) {
    TempDir dir;
    CapturedStderr capture(dir.path() / "stderr");
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            std::string body(3000, char('a' + t));
            for (int i = 0; i < kLines; ++i) diag_line(fmt::format("t{}", t), body);
        });
    }
    for (auto& th : threads) th.join();

    std::istringstream lines(capture.take());
    std::map<int, int> per_thread;
    std::string line;
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.size(), 3005u) << line.substr(0, 40);
        int t = line[2] - '0';
        ASSERT_EQ(line.substr(0, 5), fmt::format("[t{}] ", t));
        ASSERT_EQ(line.substr(5), std::string(3000, char('a' + t))) << "line of thread " << t;
        ++per_thread[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines) << t;
}

class DebugLog : public ::testing::Test {
protected:
    void SetUp() override { saved_ = debug_log_path(); }
    void TearDown() override { set_debug_log_path_for_tests(saved_); }
    TempDir dir_;

private:
    fs::path saved_;
};

TEST_F(DebugLog, AppendsLinesToAPrivateFile) {
    fs::path log = dir_.path() / "debug.log";
    set_debug_log_path_for_tests(log);
    mode_t old_umask = umask(0);  // the 0600 must come from the open, not from the umask
    debug_log("first");
    umask(old_umask);
    debug_log("second line");
    EXPECT_EQ(read_file_bytes(log).value(), "first\nsecond line\n");
    struct stat st{};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DebugLog, DoesNotFollowASymlink) {
    fs::path target = dir_.path() / "elsewhere";
    std::FILE* f = std::fopen(target.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    fs::path log = dir_.path() / "debug.log";
    fs::create_symlink(target, log);
    set_debug_log_path_for_tests(log);

    debug_log("should not land anywhere");
    EXPECT_EQ(read_file_bytes(target).value(), "");
    EXPECT_TRUE(fs::is_symlink(log));
}

TEST_F(DebugLog, SkipsAPlantedFifoWithoutBlocking) {
    fs::path log = dir_.path() / "debug.log";
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    set_debug_log_path_for_tests(log);

    // Without a reader, a plain write-open of a FIFO waits forever.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        debug_log("nobody reads this");
        done = true;
    });
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool finished_alone = done.load();
    int unblock = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    EXPECT_TRUE(finished_alone) << "debug_log blocked on a FIFO";

    // With a reader present the open succeeds, and only the file-type check keeps it out.
    ASSERT_GE(unblock, 0);
    debug_log("still not for a FIFO");
    char buf[64];
    EXPECT_LE(read(unblock, buf, sizeof buf), 0);
    close(unblock);
}

TEST_F(DebugLog, SkipsAFileOwnedBySomeoneElse) {
    if (geteuid() != 0) CORVANE_MACHINE_SKIP("not-root");
    fs::path log = dir_.path() / "debug.log";
    std::FILE* f = std::fopen(log.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
    set_debug_log_path_for_tests(log);

    debug_log("not into a stranger's file");
    EXPECT_EQ(read_file_bytes(log).value(), "");
}

// A log file the caller names (in the user's temporary folder, say) is opened as safely as the
// fixed one: what someone planted at its name is never written through.
TEST(NamedLog, AppendsOnlyToOurOwnRegularFile) {
    struct Case {
        const char* what;
        bool needs_root;
        std::function<void(const fs::path& log, const fs::path& elsewhere)> plant;
        bool written;
    };
    const Case cases[] = {
        {"nothing there: created", false, [](const fs::path&, const fs::path&) {}, true},
        {"our own file: appended", false, [](const fs::path& log, const fs::path&) { write_file(log, "before\n"); }, true},
        {"a symlink to another file", false,
         [](const fs::path& log, const fs::path& elsewhere) { fs::create_symlink(elsewhere, log); }, false},
        {"someone else's file", true,
         [](const fs::path& log, const fs::path&) {
             write_file(log, "");
             ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        if (c.needs_root && geteuid() != 0) continue;
        TempDir dir;
        fs::path log = dir.path() / "corvane-debug.log";
        fs::path elsewhere = dir.path() / "elsewhere";
        write_file(elsewhere, "");
        c.plant(log, elsewhere);
        std::string before = fs::is_regular_file(log) && !fs::is_symlink(log) ? read_file_bytes(log).value() : "";
        auto appended = append_log_file(log, "[X] one\n");
        log_line_to(log, "[X] two");
        EXPECT_EQ(read_file_bytes(elsewhere).value(), "") << c.what;
        if (c.written) {
            EXPECT_TRUE(appended) << c.what << ": " << appended.error();
            EXPECT_EQ(read_file_bytes(log).value(), before + "[X] one\n[X] two\n") << c.what;
            struct stat st {};
            ASSERT_EQ(lstat(log.c_str(), &st), 0);
            if (before.empty()) {
                EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
            }
        } else {
            EXPECT_FALSE(appended) << c.what;
            if (!fs::is_symlink(log)) {
                EXPECT_EQ(read_file_bytes(log).value(), "") << c.what;
            }
        }
    }
}

}  // namespace
}  // namespace corvane
