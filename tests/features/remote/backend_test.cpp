#include "features/remote/backend.h"

#include "core/process.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace corvane::remote {
namespace backend_test {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// "ok" or the error's display text, so one column of a table holds either outcome.
template <class T>
std::string outcome(const BackendResult<T>& result) {
    return result ? "ok" : result.error().message();
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

void run_ok(std::vector<std::string> argv) {
    auto done = run_process(ProcessOptions{.argv = std::move(argv), .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(done->success()) << done->err;
}

void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << std::strerror(errno); }

std::string s(const fs::path& path) { return path.string(); }

std::map<std::string, DirEntry> by_name(const std::vector<DirEntry>& entries) {
    std::map<std::string, DirEntry> out;
    for (const auto& entry : entries) out[entry.name] = entry;
    return out;
}

TEST(LocalBackendReadDir, ListsTheKindOfEachEntryItself) {
    TempDir dir;
    write_file(dir / "f.txt", "hello");
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink("sub", dir / "to-sub");
    fs::create_symlink("missing-target", dir / "dangling");
    make_fifo(dir / "pipe");

    LocalBackend backend;
    auto listed = backend.read_dir(s(dir.path()));
    ASSERT_TRUE(listed) << listed.error().message();
    auto entries = by_name(*listed);

    struct Case {
        std::string name;
        EntryKind kind;
        std::optional<std::uint64_t> size;
    };
    const Case cases[] = {
        {"f.txt", EntryKind::File, 5},
        {"sub", EntryKind::Dir, std::nullopt},
        {"to-sub", EntryKind::Symlink, 3},           // the link's own length: "sub"
        {"dangling", EntryKind::Symlink, 14},        // "missing-target"
        {"pipe", EntryKind::Other, 0},
    };
    EXPECT_EQ(listed->size(), std::size(cases));
    for (const auto& c : cases) {
        ASSERT_TRUE(entries.count(c.name)) << c.name;
        EXPECT_EQ(entries[c.name].kind, c.kind) << c.name;
        if (c.size) {
            EXPECT_EQ(entries[c.name].size, *c.size) << c.name;
        }
        EXPECT_GT(entries[c.name].mtime, 1'000'000'000) << c.name;
    }
    EXPECT_FALSE(entries.count(".")) << "never listed";
    EXPECT_FALSE(entries.count(".."));
}

TEST(LocalBackendReadDir, NamesComeOutAsValidNfcText) {
    struct Case {
        std::string stored, listed;
    };
    const Case cases[] = {
        {"e\xcc\x81t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},               // e + U+0301 -> é
        {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},                       // Hangul jamo -> 가
        {"bad-\xff\xfe.bin", "bad-\xef\xbf\xbd\xef\xbf\xbd.bin"},            // each invalid byte -> U+FFFD
        {"cut-\xc3", "cut-\xef\xbf\xbd"},                                     // a truncated sequence
        {"line\nbreak", "line\nbreak"},
        {"plain", "plain"},
    };
    TempDir dir;
    for (const auto& c : cases) write_file(dir / c.stored, "x");
    auto listed = LocalBackend().read_dir(s(dir.path()));
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> names;
    for (const auto& entry : *listed) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(c.listed);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST(LocalBackendReadDir, AgreesWithPythonsNfc) {
    // Names whose composition is less obvious: the oracle decides what NFC is.
    const std::vector<std::string> stored = {
        "A\xcc\x8a",              // A + ring above
        "\xe2\x84\xab",            // ANGSTROM SIGN, a singleton that NFC replaces
        "o\xcc\x88\xcc\x81",      // two accents that compose in order
        "q\xcc\xa3\xcc\x87",      // q with dot below and dot above: nothing composes
    };
    TempDir dir;
    std::string script = "import sys, unicodedata\nfor n in sys.argv[1:]: print(unicodedata.normalize('NFC', n))\n";
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    for (const auto& name : stored) {
        write_file(dir / name, "x");
        argv.push_back(name);
    }
    auto oracle = run_process(ProcessOptions{.argv = argv, .env = {{"PYTHONIOENCODING", "utf-8"}}, .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(oracle && oracle->success());
    auto expected = corvane::testing::lines_of(oracle->out);
    std::sort(expected.begin(), expected.end());

    auto listed = LocalBackend().read_dir(s(dir.path()));
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& entry : *listed) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
}

TEST(LocalBackendReadDir, SkipsEntriesWhoseMetadataCannotBeRead) {
    // A folder that can be read but not searched yields names whose lookup fails: the same path
    // as an entry that vanished between the listing and its lookup.
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::create_directory(dir / "closed");
    write_file(dir / "closed" / "a", "1");
    write_file(dir / "closed" / "b", "2");
    fs::permissions(dir / "closed", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::string path = s(dir / "closed");
    std::string seen = corvane::testing::run_unprivileged([&] {
        auto listed = LocalBackend().read_dir(path);
        if (!listed) return listed.error().message();
        return "entries: " + std::to_string(listed->size());
    });
    fs::permissions(dir / "closed", fs::perms::owner_all);
    EXPECT_EQ(seen, "entries: 0");
}

TEST(LocalBackendReadDir, ListingSucceedsWhileEntriesComeAndGo) {
    // Entries created and removed while the folder is listed: some vanish between the listing
    // and their lookup, and the listing still succeeds with whole entries only.
    TempDir dir;
    write_file(dir / "stays", "s");
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (unsigned i = 0; !stop.load(); ++i) {
            auto name = dir / ("churn-" + std::to_string(i % 64));
            if (i % 128 < 64) {
                std::ofstream(name) << "c";
            } else {
                std::error_code ignored;
                fs::remove(name, ignored);
            }
        }
    });
    std::string failure;
    LocalBackend backend;
    for (int round = 0; round < 2000 && failure.empty(); ++round) {
        auto listed = backend.read_dir(s(dir.path()));
        if (!listed) {
            failure = listed.error().message();
            break;
        }
        bool saw_stays = false;
        for (const auto& entry : *listed) {
            if (entry.name == "stays") saw_stays = true;
            if (entry.kind != EntryKind::File) failure = "kind of " + entry.name;
        }
        if (!saw_stays) failure = "lost the entry that stays";
    }
    stop = true;
    churn.join();
    EXPECT_EQ(failure, "");
}

TEST(LocalBackendReadDir, FailuresOfThePathItself) {
    TempDir dir;
    write_file(dir / "file", "x");
    struct Case {
        std::string path, prefix;
    };
    const Case cases[] = {
        {s(dir / "missing"), "not found: "},
        {s(dir / "file"), "io error: "},               // not a directory
        {s(dir / "file" / "below"), "io error: "},     // through a regular file
    };
    for (const auto& c : cases) EXPECT_TRUE(starts_with(outcome(LocalBackend().read_dir(c.path)), c.prefix)) << c.path;
}

TEST(LocalBackendStat, DescribesThePathItself) {
    TempDir dir;
    write_file(dir / "f", "12345");
    write_file(dir / "ro", "x");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::group_read);
    write_file(dir / "owner-only", "x");
    fs::permissions(dir / "owner-only", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(dir / "d");
    fs::create_directory_symlink("d", dir / "link");
    make_fifo(dir / "pipe");
    write_file(dir / "old", "x");
    run_ok({"touch", "-d", "1960-06-01 12:00:00 UTC", s(dir / "old")});
    write_file(dir / "epoch-minus-half", "x");
    run_ok({"touch", "-d", "@-0.5", s(dir / "epoch-minus-half")});
    write_file(dir / "dated", "x");
    run_ok({"touch", "-d", "@1700000000.9", s(dir / "dated")});

    struct Case {
        std::string name;
        EntryKind kind;
        std::optional<std::uint64_t> size;
        std::optional<std::int64_t> mtime;
        bool readonly;
    };
    const Case cases[] = {
        {"f", EntryKind::File, 5, std::nullopt, false},
        {"ro", EntryKind::File, 1, std::nullopt, true},
        {"owner-only", EntryKind::File, 1, std::nullopt, false},
        {"d", EntryKind::Dir, std::nullopt, std::nullopt, false},
        {"link", EntryKind::Symlink, 1, std::nullopt, false},  // the link's own length: "d"
        {"pipe", EntryKind::Other, 0, std::nullopt, false},
        {"old", EntryKind::File, 1, 0, false},                 // before 1970
        {"epoch-minus-half", EntryKind::File, 1, 0, false},   // half a second before 1970
        {"dated", EntryKind::File, 1, 1700000000, false},      // fraction dropped
    };
    for (const auto& c : cases) {
        auto attrs = LocalBackend().stat(s(dir / c.name));
        ASSERT_TRUE(attrs) << c.name << ": " << attrs.error().message();
        EXPECT_EQ(attrs->kind, c.kind) << c.name;
        if (c.size) {
            EXPECT_EQ(attrs->size, *c.size) << c.name;
        }
        if (c.mtime) {
            EXPECT_EQ(attrs->mtime, *c.mtime) << c.name;
        } else {
            EXPECT_GT(attrs->mtime, 1'000'000'000) << c.name;
        }
        EXPECT_EQ(attrs->readonly, c.readonly) << c.name;
    }
}

TEST(LocalBackendStat, LinkReportsItsOwnTimeNotTheTargets) {
    TempDir dir;
    write_file(dir / "target", "x");
    run_ok({"touch", "-d", "@1500000000", s(dir / "target")});
    fs::create_symlink("target", dir / "link");
    run_ok({"touch", "-h", "-d", "@1600000000", s(dir / "link")});
    auto attrs = LocalBackend().stat(s(dir / "link"));
    ASSERT_TRUE(attrs);
    EXPECT_EQ(attrs->mtime, 1600000000);
    EXPECT_EQ(attrs->kind, EntryKind::Symlink);
}

TEST(LocalBackendStat, ErrorKinds) {
    TempDir dir;
    write_file(dir / "file", "x");
    fs::create_symlink("nowhere", dir / "dangling");
    struct Case {
        std::string path, prefix;
    };
    const Case cases[] = {
        {s(dir / "missing"), "not found: No such file or directory (os error 2)"},
        {s(dir / "missing" / "deeper"), "not found: "},
        {s(dir / "file" / "x"), "io error: Not a directory (os error 20)"},
        {s(dir / "dangling"), "ok"},  // the link itself is there
        {"", "not found: "},
    };
    for (const auto& c : cases) EXPECT_TRUE(starts_with(outcome(LocalBackend().stat(c.path)), c.prefix)) << c.path;
}

TEST(LocalBackendReadRange, PositionsFirstThenReadsWhatIsThere) {
    TempDir dir;
    write_file(dir / "five", "hello");
    fs::create_directory(dir / "d");
    constexpr auto kMax = UINT64_MAX;
    struct Case {
        std::string name;
        std::uint64_t off, len;
        std::string expected;  // the bytes, or the start of the error text
        bool fails = false;
    };
    const Case cases[] = {
        {"five", 0, 5, "hello"},
        {"five", 2, 10, "llo"},
        {"five", 5, 1, ""},                 // at the end
        {"five", 9, 3, ""},                 // beyond the end: positioning succeeds
        {"five", 1, 0, ""},
        {"five", 1, 3, "ell"},
        {"five", 0, kMax, "hello"},         // a huge len sets aside only what the file holds
        {"five", 4, kMax, "o"},
        {"five", kMax, 1, "io error: ", true},  // an offset the system cannot position at
        {"missing", 0, 0, "not found: ", true}, // opened even for len 0
        {"missing", 0, 4, "not found: ", true},
        {"d", 0, 4, "io error: ", true},        // reading a directory
        {"d", 0, 0, ""},                        // opened and positioned: nothing read
    };
    for (const auto& c : cases) {
        auto got = LocalBackend().read_range(s(dir / c.name), c.off, c.len);
        std::string where = c.name + " " + std::to_string(c.off) + " " + std::to_string(c.len);
        if (c.fails) {
            ASSERT_FALSE(got) << where;
            EXPECT_TRUE(starts_with(got.error().message(), c.expected)) << where << ": " << got.error().message();
        } else {
            ASSERT_TRUE(got) << where << ": " << got.error().message();
            EXPECT_EQ(*got, c.expected) << where;
        }
    }
}

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (auto& ch : out) ch = static_cast<char>(gen());
    return out;
}

TEST(LocalBackendReadRange, LargeFilesComeBackByteForByte) {
    TempDir dir;
    std::string data = random_bytes((std::size_t{3} << 20) + 17);
    write_file(dir / "big", data);
    LocalBackend backend;
    auto whole = backend.read_file(s(dir / "big"));
    ASSERT_TRUE(whole);
    EXPECT_TRUE(*whole == data);
    auto part = backend.read_range(s(dir / "big"), 1000, std::uint64_t{2} << 20);
    ASSERT_TRUE(part);
    EXPECT_TRUE(*part == data.substr(1000, std::size_t{2} << 20));
    auto tail = backend.read_range(s(dir / "big"), data.size() - 10, UINT64_MAX);
    ASSERT_TRUE(tail);
    EXPECT_TRUE(*tail == data.substr(data.size() - 10));
}

TEST(LocalBackendReadFile, WholeFilesAndFailures) {
    TempDir dir;
    write_file(dir / "f", std::string("a\0b\n", 4));
    write_file(dir / "empty", "");
    fs::create_directory(dir / "d");
    make_fifo(dir / "pipe");
    struct Case {
        std::string name, expected;
        bool fails = false;
    };
    const Case cases[] = {
        {"f", std::string("a\0b\n", 4)},
        {"empty", ""},
        {"pipe", "io error: not a regular file (a named pipe)", true},  // refused without waiting for a writer
        {"missing", "not found: ", true},
        {"d", "io error: ", true},
        {"f/x", "io error: ", true},
    };
    for (const auto& c : cases) {
        auto got = LocalBackend().read_file(s(dir / c.name));
        if (c.fails) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_TRUE(starts_with(got.error().message(), c.expected)) << c.name << ": " << got.error().message();
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_EQ(*got, c.expected) << c.name;
        }
    }
}

TEST(LocalBackendWriteFile, CreatesOrTruncatesWithoutMakingParents) {
    TempDir dir;
    write_file(dir / "existing", "a much longer old content");
    write_file(dir / "plain", "x");
    struct Case {
        std::string name, data, outcome;
    };
    const Case cases[] = {
        {"new", "fresh", "ok"},
        {"existing", "short", "ok"},
        {"emptied", "", "ok"},
        {"no-such-dir/f", "x", "not found: "},
        {"plain/f", "x", "io error: "},
        {".", "x", "io error: "},  // a directory
    };
    for (const auto& c : cases) {
        std::string got = outcome(LocalBackend().write_file(s(dir / c.name), c.data));
        EXPECT_TRUE(starts_with(got, c.outcome)) << c.name << ": " << got;
        if (c.outcome == "ok") {
            EXPECT_EQ(corvane::testing::read_file(dir / c.name), c.data) << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "no-such-dir"));
}

// The outcome of `call`, or a note that it did not come back: a call that blocks for good must
// fail the test, not hang it.
std::string outcome_within(std::function<std::string()> call) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    std::thread([call = std::move(call), done] { done->set_value(call()); }).detach();
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "(still waiting)";
    return answer.get();
}

// Named pipes and devices are never read or written: they would hold the one serving thread for
// good or deliver bytes without end.
TEST(LocalBackendSpecialFiles, AreRefusedWithoutWaitingOrReadingWithoutEnd) {
    TempDir dir;
    make_fifo(dir / "lonely");   // nobody at either end
    make_fifo(dir / "busy");     // both ends held open here: a read would wait for bytes for ever
    int busy = ::open(s(dir / "busy").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    fs::create_symlink(dir / "busy", dir / "link-to-busy");
    const std::string pipe = "io error: not a regular file (a named pipe)";
    const std::string device = "io error: not a regular file (a character device)";
    // Small enough that a device read without end would be seen at once by the bound as well.
    LocalBackend backend(1 << 20);
    struct Case {
        std::string what;
        std::function<BackendResult<void>()> call;
        std::string expected;
    };
    auto read = [&](std::string path) {
        return [&backend, path] { return backend.read_file(path).map([](auto&&) {}); };
    };
    auto range = [&](std::string path) {
        return [&backend, path] { return backend.read_range(path, 0, UINT64_MAX).map([](auto&&) {}); };
    };
    auto write = [&](std::string path) { return [&backend, path] { return backend.write_file(path, "x"); }; };
    const Case cases[] = {
        {"read lonely pipe", read(s(dir / "lonely")), pipe},
        {"write lonely pipe", write(s(dir / "lonely")), pipe},
        {"read busy pipe", read(s(dir / "busy")), pipe},
        {"range of busy pipe", range(s(dir / "busy")), pipe},
        {"write busy pipe", write(s(dir / "busy")), pipe},
        {"read through a link", read(s(dir / "link-to-busy")), pipe},
        {"read /dev/zero", read("/dev/zero"), device},
        {"range of /dev/zero", range("/dev/zero"), device},
        {"read /dev/urandom", read("/dev/urandom"), device},
        {"range of /dev/urandom", range("/dev/urandom"), device},
        {"read /dev/full", read("/dev/full"), device},
        {"write /dev/full", write("/dev/full"), device},
        {"write /dev/null", write("/dev/null"), device},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome_within([&c] { return outcome(c.call()); }), c.expected) << c.what;
    }
    ::close(busy);
}

// The serving process's own standard streams are its conversation with its client, whatever
// kind of file they are: here standard input is a regular file, reached by three names.
TEST(LocalBackendSpecialFiles, OwnStandardStreamsAreNeverReadOrWritten) {
    TempDir dir;
    write_file(dir / "requests", "{\"op\":\"hello\"}\n");
    fs::create_hard_link(dir / "requests", dir / "same-file");
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    int file = ::open(s(dir / "requests").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::dup2(file, 0), 0);
    ::close(file);
    const std::string refused = "io error: refused: this is the serving process's own standard input";
    LocalBackend backend;
    for (const std::string& path : {std::string("/proc/self/fd/0"), std::string("/dev/stdin"), s(dir / "same-file")}) {
        EXPECT_EQ(outcome(backend.read_file(path)), refused) << path;
        EXPECT_EQ(outcome(backend.read_range(path, 0, 4)), refused) << path;
        EXPECT_EQ(outcome(backend.write_file(path, "injected\n")), refused) << path;
    }
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(corvane::testing::read_file(dir / "requests"), "{\"op\":\"hello\"}\n");
    // Another regular file is read and written as ever.
    EXPECT_EQ(outcome(backend.write_file(s(dir / "other"), "fine")), "ok");
    EXPECT_EQ(backend.read_file(s(dir / "other")).value_or("(failed)"), "fine");
}

// No read hands back more than the bound, whatever was asked: a larger file is read in ranges.
TEST(LocalBackendReadFile, NoReadHandsBackMoreThanTheBound) {
    TempDir dir;
    constexpr std::uint64_t bound = 1 << 20;
    write_file(dir / "exact", std::string(bound, 'e'));
    {
        std::ofstream sparse(dir / "sparse", std::ios::binary);
    }
    fs::resize_file(dir / "sparse", bound * 3);
    LocalBackend backend(bound);
    const std::string too_large = "io error: more than 1048576 bytes at once: read it in ranges";
    EXPECT_EQ(outcome(backend.read_file(s(dir / "sparse"))), too_large);
    EXPECT_EQ(outcome(backend.read_range(s(dir / "sparse"), 0, UINT64_MAX)), too_large);
    EXPECT_EQ(outcome(backend.read_range(s(dir / "sparse"), 1, bound + 1)), too_large);
    EXPECT_EQ(backend.read_range(s(dir / "sparse"), bound, bound).value_or("").size(), bound);
    EXPECT_EQ(backend.read_range(s(dir / "sparse"), bound * 2, UINT64_MAX).value_or("").size(), bound);
    EXPECT_EQ(backend.read_file(s(dir / "exact")).value_or("").size(), bound);
}

TEST(LocalBackendWriteFile, NewFilesTakeTheDefaultPermissions) {
    TempDir dir;
    mode_t old = ::umask(022);
    auto written = LocalBackend().write_file(s(dir / "f"), "x");
    ::umask(old);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(LocalBackendMkdir, MakesEveryMissingLevel) {
    TempDir dir;
    fs::create_directory(dir / "a");
    write_file(dir / "file", "x");
    fs::create_directory_symlink("a", dir / "link-to-a");
    struct Case {
        std::string path, outcome;
    };
    const Case cases[] = {
        {"a/b/c", "ok"},            // only the first level exists
        {"a", "ok"},                // an existing directory
        {"a/b/c", "ok"},            // again
        {"x/y/z/", "ok"},           // a trailing slash
        {"link-to-a/new", "ok"},    // through a link to a directory
        {"link-to-a", "ok"},        // a link to a directory is a directory here
        {"file", "io error: "},     // exists as something else
        {"file/sub", "io error: "},
    };
    for (const auto& c : cases) {
        std::string got = outcome(LocalBackend().mkdir(s(dir / c.path)));
        EXPECT_TRUE(starts_with(got, c.outcome)) << c.path << ": " << got;
        if (c.outcome == "ok") {
            EXPECT_TRUE(fs::is_directory(dir / c.path)) << c.path;
        }
    }
}

TEST(LocalBackendMkdir, RelativePathsStartAtTheWorkingDirectory) {
    TempDir dir;
    auto old = fs::current_path();
    fs::current_path(dir.path());
    auto made = LocalBackend().mkdir("rel/inner");
    fs::current_path(old);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(fs::is_directory(dir / "rel" / "inner"));
}

TEST(LocalBackendRemove, LinksGoAsLinks) {
    TempDir dir;
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "keep.txt", "keep");
    fs::create_directory_symlink("real", dir / "link");
    for (bool recursive : {true, false}) {
        if (!fs::is_symlink(dir / "link")) fs::create_directory_symlink("real", dir / "link");
        auto removed = LocalBackend().remove(s(dir / "link"), recursive);
        ASSERT_TRUE(removed) << removed.error().message();
        EXPECT_FALSE(fs::is_symlink(dir / "link"));
        EXPECT_EQ(corvane::testing::read_file(dir / "real" / "keep.txt"), "keep");
    }
}

TEST(LocalBackendRemove, RecursiveRemovalNeverFollowsLinksInside) {
    TempDir dir;
    fs::create_directory(dir / "outside");
    write_file(dir / "outside" / "precious", "p");
    fs::create_directories(dir / "tree" / "a" / "b");
    write_file(dir / "tree" / "a" / "b" / "f", "x");
    fs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "escape");
    fs::create_symlink(dir / "outside" / "precious", dir / "tree" / "file-link");
    make_fifo(dir / "tree" / "pipe");
    auto removed = LocalBackend().remove(s(dir / "tree"), true);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_EQ(corvane::testing::read_file(dir / "outside" / "precious"), "p");
}

TEST(LocalBackendRemove, Outcomes) {
    TempDir dir;
    write_file(dir / "f", "x");
    write_file(dir / "g", "x");
    write_file(dir / "kept", "x");
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "full");
    write_file(dir / "full" / "inside", "x");
    make_fifo(dir / "pipe");
    fs::create_symlink("nowhere", dir / "dangling");
    struct Case {
        std::string path;
        bool recursive;
        std::string outcome;
        bool gone;
    };
    const Case cases[] = {
        {"f", false, "ok", true},
        {"g", true, "ok", true},           // recursive is not looked at for a file
        {"empty", false, "ok", true},
        {"full", false, "io error: ", false},  // not empty: nothing removed
        {"pipe", false, "ok", true},
        {"dangling", false, "ok", true},
        {"missing", false, "not found: ", true},
        {"missing", true, "not found: ", true},
        {"kept/x", true, "io error: ", true},
    };
    for (const auto& c : cases) {
        std::string got = outcome(LocalBackend().remove(s(dir / c.path), c.recursive));
        EXPECT_TRUE(starts_with(got, c.outcome)) << c.path << ": " << got;
        EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.path)), c.gone) << c.path;
    }
    EXPECT_EQ(corvane::testing::read_file(dir / "full" / "inside"), "x");
}

TEST(LocalBackendRename, OneRenameByTheSystem) {
    TempDir dir;
    write_file(dir / "a", "from a");
    write_file(dir / "b", "old b");
    fs::create_directory(dir / "d1");
    fs::create_directory(dir / "d2");
    write_file(dir / "d2" / "x", "x");
    struct Case {
        std::string from, to, outcome;
    };
    const Case cases[] = {
        {"a", "b", "ok"},                 // replaces an existing file
        {"missing", "c", "not found: "},
        {"d1", "d2", "io error: "},       // onto a non-empty directory
        {"b", "no-dir/b", "not found: "},
    };
    for (const auto& c : cases) {
        std::string got = outcome(LocalBackend().rename(s(dir / c.from), s(dir / c.to)));
        EXPECT_TRUE(starts_with(got, c.outcome)) << c.from << " -> " << c.to << ": " << got;
    }
    EXPECT_EQ(corvane::testing::read_file(dir / "b"), "from a");
    EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(LocalBackendExists, FollowsLinks) {
    TempDir dir;
    write_file(dir / "f", "x");
    fs::create_directory(dir / "d");
    fs::create_directory_symlink("d", dir / "to-d");
    fs::create_symlink("nowhere", dir / "dangling");
    struct Case {
        std::string path, outcome;
    };
    const Case cases[] = {
        {"f", "true"},
        {"d", "true"},
        {"to-d", "true"},
        {"dangling", "false"},          // links are followed
        {"missing", "false"},
        {"missing/deeper", "false"},
        {"f/x", "io error: "},           // a parent that is a file is not "not found"
    };
    for (const auto& c : cases) {
        auto got = LocalBackend().exists(s(dir / c.path));
        std::string text = got ? (*got ? "true" : "false") : got.error().message();
        EXPECT_TRUE(starts_with(text, c.outcome)) << c.path << ": " << text;
    }
}

TEST(LocalBackendExists, APermissionErrorIsAnError) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::create_directory(dir / "locked");
    write_file(dir / "locked" / "f", "x");
    fs::permissions(dir / "locked", fs::perms::none);
    std::string path = s(dir / "locked" / "f");
    std::string seen = corvane::testing::run_unprivileged([&] { return outcome(LocalBackend().exists(path)); });
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_EQ(seen, "io error: Permission denied (os error 13)");
}

TEST(BackendError, ConvertsSystemErrorsByKind) {
    struct Case {
        int error_number;
        BackendError::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {ENOENT, BackendError::Kind::NotFound, "not found: No such file or directory (os error 2)"},
        {ENOTDIR, BackendError::Kind::Io, "io error: Not a directory (os error 20)"},
        {EACCES, BackendError::Kind::Io, "io error: Permission denied (os error 13)"},
        {EISDIR, BackendError::Kind::Io, "io error: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        auto error = backend_error_from_errno(c.error_number);
        EXPECT_EQ(error.kind, c.kind) << c.error_number;
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(backend_error(std::error_code(c.error_number, std::generic_category())).kind, c.kind);
    }
    EXPECT_EQ(BackendError::unsupported("symlinks").message(), "unsupported: symlinks");
    EXPECT_EQ(BackendError::io("bad base64: x").message(), "io error: bad base64: x");
}

TEST(BackendError, AsResultCarriesTheDisplayText) {
    EXPECT_EQ(as_result<bool>(backend_fail(BackendError::not_found("gone"))).error(), "not found: gone");
    EXPECT_EQ(as_result<void>(backend_fail(BackendError::unsupported("x"))).error(), "unsupported: x");
    EXPECT_EQ(as_result<std::string>(std::string("bytes")).value(), "bytes");
    EXPECT_TRUE(as_result<void>(BackendResult<void>()).has_value());
}

TEST(MtimeSecs, ZeroForNoTimeOrBefore1970) {
    struct Case {
        std::optional<std::int64_t> seconds;
        std::uint64_t expected;
    };
    const Case cases[] = {{std::nullopt, 0}, {-1, 0}, {INT64_MIN, 0}, {0, 0}, {1, 1}, {INT64_MAX, INT64_MAX}};
    for (const auto& c : cases) {
        Metadata meta;
        meta.mtime_seconds = c.seconds;
        EXPECT_EQ(mtime_secs(meta), c.expected);
    }
}

TEST(BackendRecords, WriteInFieldOrder) {
    EXPECT_EQ(dump_record(Attrs{EntryKind::Dir, 4096, 1700000000, true}),
              R"({"kind":"dir","size":4096,"mtime":1700000000,"readonly":true})");
    EXPECT_EQ(dump_record(DirEntry{"a\nb", EntryKind::Symlink, 18446744073709551615u, 0}),
              R"({"name":"a\nb","kind":"symlink","size":18446744073709551615,"mtime":0})");
    EXPECT_EQ(dump_record(DirEntry{"p", EntryKind::Other, 0, -5}), R"({"name":"p","kind":"other","size":0,"mtime":-5})");
    EXPECT_EQ(write_record(Attrs{EntryKind::File, 1, 2, false}).dump(),
              R"({"kind":"file","size":1,"mtime":2,"readonly":false})");
}

TEST(BackendRecords, ReadAnyOrderRequireAllSkipUnknown) {
    struct Case {
        std::string text, outcome;
    };
    const Case cases[] = {
        {R"({"readonly":false,"mtime":3,"size":2,"kind":"file","extra":[1]})", "file 2 3 false"},
        {R"({"kind":"symlink","size":0,"mtime":-1,"readonly":true})", "symlink 0 -1 true"},
        {R"({"kind":"file","size":2,"mtime":3})", "missing field `readonly`"},
        {R"({"kind":"file","kind":"dir","size":2,"mtime":3,"readonly":true})", "duplicate field `kind`"},
        {R"({"kind":"File","size":2,"mtime":3,"readonly":true})", "unknown variant `File`"},
        {R"({"kind":1,"size":2,"mtime":3,"readonly":true})", "invalid type: integer `1`"},
        {R"({"kind":"dir","size":-2,"mtime":3,"readonly":true})", "invalid value: integer `-2`, expected u64"},
        {R"({"kind":"dir","size":2.5,"mtime":3,"readonly":true})", "invalid type: floating point"},
    };
    for (const auto& c : cases) {
        auto got = parse_record<Attrs>(c.text);
        std::string text = got ? fmt::format("{} {} {} {}", entry_kind_name(got->kind), got->size, got->mtime, got->readonly)
                               : got.error();
        EXPECT_TRUE(starts_with(text, c.outcome)) << c.text << ": " << text;
    }
    auto entry = parse_record<DirEntry>(R"({"mtime":9,"kind":"other","name":"x","size":1})");
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(*entry, (DirEntry{"x", EntryKind::Other, 1, 9}));
    EXPECT_EQ(parse_record<DirEntry>(R"({"kind":"dir","size":1,"mtime":9})").error(), "missing field `name`");
}

TEST(BackendRecords, KindNamesRoundTrip) {
    for (auto kind : {EntryKind::File, EntryKind::Dir, EntryKind::Symlink, EntryKind::Other}) {
        EXPECT_EQ(entry_kind_from_name(entry_kind_name(kind)), kind);
        auto back = parse_record<DirEntry>(dump_record(DirEntry{"n", kind, 1, 2}));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind, kind);
    }
    EXPECT_EQ(entry_kind_variant(EntryKind::Symlink), "Symlink");
    EXPECT_EQ(entry_kind_from_name("Dir"), std::nullopt);
    EXPECT_EQ(entry_kind_from_name(""), std::nullopt);
}

}  // namespace backend_test
}  // namespace corvane::remote
