#include "core/fs_write.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using namespace std::string_literals;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST(WriteFileAtomic, CreatesThenReplacesContent) {
    TempDir dir;
    fs::path file = dir.path() / "state.json";
    const std::string first = "{\"a\":1}\n";
    const std::string second = "short";  // shorter: no tail of the old content may survive

    ASSERT_TRUE(write_file_atomic(file, first));
    EXPECT_EQ(read_file_bytes(file).value(), first);
    ASSERT_TRUE(write_file_atomic(file, second));
    EXPECT_EQ(read_file_bytes(file).value(), second);
    ASSERT_TRUE(write_file_atomic(file, ""));
    EXPECT_EQ(read_file_bytes(file).value(), "");

    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
}

TEST(WriteFileAtomic, KeepsBinaryBytesAndAppliesMode) {
    TempDir dir;
    fs::path file = dir.path() / "secret";
    std::string bytes;
    for (int i = 0; i < 3 << 20; ++i) bytes += char(i * 7 + i / 256);
    bytes += "\0\xFF"s;
    mode_t old_umask = umask(022);
    auto written = write_file_atomic(file, bytes, 0600);
    umask(old_umask);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file_bytes(file).value(), bytes);
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(WriteFileAtomic, FailuresNameTheStepAndLeaveNothingBehind) {
    TempDir dir;
    fs::path no_parent = dir.path() / "missing" / "file";
    auto result = write_file_atomic(no_parent, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "create " + no_parent.string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));

    // A non-empty directory at the target: everything works up to the rename.
    fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked / "inside");
    result = write_file_atomic(blocked, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("rename " + blocked.string() + ": ", 0), 0u) << result.error();
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"blocked"});
}

TEST(WriteFileAtomic, ConcurrentWritersLeaveOneWholeContent) {
    TempDir dir;
    fs::path file = dir.path() / "shared";
    constexpr int kThreads = 8, kRounds = 20;
    std::vector<std::string> contents;
    for (int t = 0; t < kThreads; ++t) contents.emplace_back(256 * 1024, char('a' + t));

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r)
                if (!write_file_atomic(file, contents[t])) ++failures;
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures.load(), 0);
    std::string final_content = read_file_bytes(file).value();
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end())
        << "mixed or partial content of size " << final_content.size();
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"shared"});
}

TEST(WriteFileAtomic, AKilledWriterLeavesTheOldOrNewContentAndNothingBeside) {
    // A writer killed at any moment: the file holds one whole content, and temporary files do
    // not stay behind to pile up over the runs.
    TempDir dir;
    fs::path file = dir.path() / "state.json";
    const std::string old_content(2 << 20, 'o'), new_content(4 << 20, 'n');
    ASSERT_TRUE(write_file_atomic(file, old_content));
    std::set<std::string> leftovers;
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) (void)write_file_atomic(file, new_content);
        }
        // Somewhere inside a write: each takes a few milliseconds (4 MiB and a sync).
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + 1500 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        std::string now = read_file_bytes(file).value();
        EXPECT_TRUE(now == old_content || now == new_content) << "round " << round << ": " << now.size() << " bytes";
        for (const auto& name : names_in(dir.path()))
            if (name != "state.json") leftovers.insert(name);
    }
    // The file gets its name only between two system calls just before the rename; a kill can
    // still land there, but hardly ever twice in a dozen rounds, while a temporary file written
    // under its name from the start is left in most of them.
    EXPECT_LE(leftovers.size(), 1u) << leftovers.size() << " left, e.g. " << *leftovers.begin();
}

TEST(WriteFileAtomic, RemovesTemporaryFilesThatDeadWritersLeft) {
    // A writer killed between naming its file and the rename leaves "<name>.<pid>.<n>.tmp"; the
    // next write of that file removes those of processes that are gone, and nothing else.
    TempDir dir;
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = fmt::format("state.json.{}.7.tmp", gone);
    const std::string alive = fmt::format("state.json.{}.3.tmp", ::getppid());
    const std::vector<std::string> kept = {alive, "state.json.bak", "state.json.x.1.tmp", "other.json.1.1.tmp",
                                           "state.json.12.tmp", "state.jsonx.1.1.tmp"};
    for (const auto& name : kept) corvane::testing::write_file(dir / name, "x");
    corvane::testing::write_file(dir / dead, "half");

    ASSERT_TRUE(write_file_atomic(dir / "state.json", "{}"));
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert("state.json");
    EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(AtomicFileWriter, PiecesBecomeTheFileOnlyOnCommit) {
    TempDir dir;
    fs::path file = dir.path() / "download.bin";
    corvane::testing::write_file(file, "earlier");

    // Dropped, or abandoned after some pieces: the earlier content stays, nothing appears beside it.
    for (bool explicit_abandon : {false, true}) {
        auto writer = AtomicFileWriter::open(file, 0600);
        ASSERT_TRUE(writer) << writer.error();
        ASSERT_TRUE(writer->write("half of a "));
        EXPECT_EQ(read_file_bytes(file).value(), "earlier");
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"download.bin"});
        if (explicit_abandon) writer->abandon();
    }
    EXPECT_EQ(read_file_bytes(file).value(), "earlier");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"download.bin"});

    auto writer = AtomicFileWriter::open(file, 0600);
    ASSERT_TRUE(writer) << writer.error();
    std::string whole;
    for (int i = 0; i < 100; ++i) {
        std::string piece(10'000 + i, char('a' + i % 26));
        ASSERT_TRUE(writer->write(piece));
        whole += piece;
    }
    EXPECT_EQ(writer->size(), whole.size());
    ASSERT_TRUE(writer->commit());
    EXPECT_EQ(read_file_bytes(file).value(), whole);
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"download.bin"});

    auto nowhere = AtomicFileWriter::open(dir.path() / "missing" / "file");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "create " + (dir.path() / "missing" / "file").string() + ": No such file or directory");
}

TEST(AtomicFileWriter, AFileOfManyMegabytesIsStillWholeOrNothing) {
    TempDir dir;
    fs::path file = dir.path() / "clip.mp4";
    corvane::testing::write_file(file, "earlier");
    // Pieces of an odd size, so that they cross the points where the write-back starts.
    std::string whole;
    for (bool commit : {false, true}) {
        auto writer = AtomicFileWriter::open(file);
        ASSERT_TRUE(writer) << writer.error();
        whole.clear();
        for (int i = 0; i < 7; ++i) {
            std::string piece((3 << 20) + 4097 * i, char('a' + i));
            ASSERT_TRUE(writer->write(piece));
            whole += piece;
        }
        EXPECT_EQ(read_file_bytes(file).value(), "earlier");
        if (commit) { ASSERT_TRUE(writer->commit()); }
    }
    EXPECT_EQ(read_file_bytes(file).value(), whole);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"clip.mp4"});
}

TEST(AtomicFileWriter, CommitIfAbsentNeverReplacesAName) {
    TempDir dir;
    const fs::path taken = dir.path() / "clip.mp4";
    const fs::path free = dir.path() / "clip_2.mp4";
    corvane::testing::write_file(taken, "earlier");
    // A dangling link under a name counts as taken and is not followed.
    const fs::path link = dir.path() / "link.mp4";
    fs::create_symlink(dir.path() / "elsewhere.mp4", link);

    auto writer = AtomicFileWriter::open(taken, 0600);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->write("new clip"));
    for (const fs::path& name : {taken, link}) {
        auto named = writer->commit_if_absent(name);
        ASSERT_TRUE(named) << named.error();
        EXPECT_FALSE(*named) << name;
    }
    EXPECT_EQ(read_file_bytes(taken).value(), "earlier");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.mp4"));
    auto named = writer->commit_if_absent(free);
    ASSERT_TRUE(named) << named.error();
    EXPECT_TRUE(*named);
    EXPECT_EQ(read_file_bytes(free).value(), "new clip");
    struct stat st{};
    ASSERT_EQ(stat(free.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"clip.mp4", "clip_2.mp4", "link.mp4"}));

    // Once named the writer is done.
    auto again = writer->commit_if_absent(dir.path() / "clip_3.mp4");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "write " + (dir.path() / "clip_3.mp4").string() + ": Bad file descriptor");
    EXPECT_FALSE(fs::exists(dir.path() / "clip_3.mp4"));
}

TEST(ReadFileBytes, ReportsWhatWentWrong) {
    TempDir dir;
    fs::path missing = dir.path() / "nope";
    auto result = read_file_bytes(missing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "read " + missing.string() + ": No such file or directory");

    result = read_file_bytes(dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "read " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace corvane
