#include "core/scratch_sweep.h"

#include "core/paths.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::read_file;
using corvane::testing::write_file;

bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// A folder as make_private_scratch_dir leaves it, with `record` as its owner record.
fs::path owned_folder(const fs::path& path, const std::string& record, fs::perms mode = fs::perms(0700)) {
    fs::create_directory(path);
    fs::permissions(path, mode);
    write_file(path / ".owner", record);
    return path;
}

ScratchOwner self() {
    auto owner = this_process_owner();
    EXPECT_TRUE(owner) << "/proc does not tell who this process is";
    return owner.value_or(ScratchOwner{});
}

// This process's id with another start time: what a record looks like once its process has gone
// and the id was given to a new one.
std::string reused_id_record() {
    ScratchOwner owner = self();
    owner.start_ticks += 1;
    return format_owner_record(owner);
}

TEST(ScratchOwnerRecord, NamesThisProcessAndReadsBackOnlyWhole) {
    const ScratchOwner me = self();
    EXPECT_EQ(me.pid, ::getpid());
    EXPECT_GT(me.start_ticks, 0u);
    EXPECT_EQ(me.boot_id + "\n", read_file("/proc/sys/kernel/random/boot_id"));
    EXPECT_EQ(me.pid_namespace.rfind("pid:[", 0), 0u) << me.pid_namespace;
    EXPECT_EQ(parse_owner_record(format_owner_record(me)), me);

    const std::string whole = "4242 123456 0b1c-boot pid:[4026531836]\n";
    EXPECT_EQ(parse_owner_record(whole), (ScratchOwner{4242, 123456, "0b1c-boot", "pid:[4026531836]"}));
    const char* damaged[] = {
        "",
        "4242 123456 0b1c-boot pid:[4026531836]",       // cut short before its newline
        "4242 123456 0b1c-boot\n",                      // a field missing
        "4242 123456 0b1c-boot pid:[1] more\n",         // one too many
        "4242  123456 0b1c-boot pid:[4026531836]\n",
        "0 123456 0b1c-boot pid:[4026531836]\n",
        "-7 123456 0b1c-boot pid:[4026531836]\n",
        "42x 123456 0b1c-boot pid:[4026531836]\n",
        "4242 -1 0b1c-boot pid:[4026531836]\n",
        "4242 99999999999999999999999 0b1c-boot pid:[4026531836]\n",
        "4242 123456 0b1c\tboot pid:[4026531836]\n",
    };
    for (const char* text : damaged) EXPECT_FALSE(parse_owner_record(text)) << text;
}

// The real thing: a child makes its scratch folder and is killed with SIGKILL, which no exit
// handler survives.
TEST(ScratchSweep, AKilledProcesssFolderGoesAtTheNextSweepAndALiveOnesStays) {
    TempDir tmp("corvane-sweep");
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("TMPDIR", tmp.path().string());

    int path_pipe[2], hold_pipe[2];
    ASSERT_EQ(::pipe(path_pipe), 0);
    ASSERT_EQ(::pipe(hold_pipe), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(path_pipe[0]);
        ::close(hold_pipe[1]);
        auto dir = make_private_scratch_dir();
        if (!dir) _exit(3);
        std::string line = dir->string() + "\n";
        if (::write(path_pipe[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
        char byte;
        while (::read(hold_pipe[0], &byte, 1) != 0) {
        }
        _exit(0);  // not reached: the test kills it first
    }
    ::close(path_pipe[1]);
    ::close(hold_pipe[0]);
    std::string line;
    char c;
    while (::read(path_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(path_pipe[0]);
    const fs::path theirs = line;
    ASSERT_EQ(theirs.parent_path(), tmp.path()) << line;
    auto record = parse_owner_record(read_file(theirs / ".owner"));
    ASSERT_TRUE(record) << read_file(theirs / ".owner");
    EXPECT_EQ(record->pid, child);

    const fs::path mine = make_private_scratch_dir().value();
    write_file(theirs / "work" / "answer.txt", "half written");

    remove_dead_scratch_dirs();
    EXPECT_TRUE(present(theirs)) << "the child still runs";
    EXPECT_TRUE(present(mine));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ::close(hold_pipe[1]);
    EXPECT_TRUE(present(theirs)) << "nothing removed it on the way out";

    remove_dead_scratch_dirs();
    EXPECT_FALSE(present(theirs)) << "the killed child's folder";
    EXPECT_TRUE(present(mine / ".owner")) << "a live process's folder is never touched";
    fs::remove_all(mine);
}

TEST(ScratchSweep, TakesOnlyThisUsersOwnFoldersOfOwnersThatAreGone) {
    TempDir tmp("corvane-sweep"), outside("corvane-sweep-outside");
    const fs::path base = tmp.path();
    const std::string gone = reused_id_record();
    ScratchOwner earlier_boot = self();
    earlier_boot.boot_id = "00000000-0000-0000-0000-000000000000";
    ScratchOwner other_namespace = self();
    other_namespace.pid_namespace = "pid:[1]";
    other_namespace.start_ticks += 1;

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        bool stays;
    };
    const Case cases[] = {
        {"corvane-Reuse1", [&](const fs::path& p) { owned_folder(p, gone); }, false},
        {"corvane-Boot12", [&](const fs::path& p) { owned_folder(p, format_owner_record(earlier_boot)); }, false},
        {"corvane-Alive1", [&](const fs::path& p) { owned_folder(p, format_owner_record(self())); }, true},
        {"corvane-NsOth1", [&](const fs::path& p) { owned_folder(p, format_owner_record(other_namespace)); }, true},
        // An older build's folder, or one whose maker has not written its record yet.
        {"corvane-NoRec1", [](const fs::path& p) { fs::create_directory(p); fs::permissions(p, fs::perms(0700)); }, true},
        {"corvane-Torn12", [&](const fs::path& p) { owned_folder(p, gone.substr(0, gone.size() - 1)); }, true},
        {"corvane-RecLnk",
         [&](const fs::path& p) {
             write_file(outside / "record", gone);
             fs::create_directory(p);
             fs::permissions(p, fs::perms(0700));
             fs::create_symlink(outside / "record", p / ".owner");
         },
         true},
        {"corvane-Mode75", [&](const fs::path& p) { owned_folder(p, gone, fs::perms(0755)); }, true},
        {"corvane-abc1234", [&](const fs::path& p) { owned_folder(p, gone); }, true},
        {"corvane-ab_123", [&](const fs::path& p) { owned_folder(p, gone); }, true},
        {"Corvane-abc123", [&](const fs::path& p) { owned_folder(p, gone); }, true},
        {"corvane-File12", [&](const fs::path& p) { write_file(p, gone); }, true},
        // A link named like ours, to a folder that would go if it were followed.
        {"corvane-Link12",
         [&](const fs::path& p) {
             owned_folder(outside / "target", gone);
             write_file(outside / "target" / "keep.txt", "theirs");
             fs::create_directory_symlink(outside / "target", p);
         },
         true},
    };
    for (const auto& c : cases) c.make(base / c.name);
    if (::geteuid() == 0) {
        owned_folder(base / "corvane-Other1", gone);
        ASSERT_EQ(::lchown((base / "corvane-Other1").c_str(), 65534, 65534), 0);
    }

    remove_dead_scratch_dirs(base);
    for (const auto& c : cases) EXPECT_EQ(present(base / c.name), c.stays) << c.name;
    EXPECT_EQ(read_file(outside / "target" / "keep.txt"), "theirs");
    EXPECT_EQ(read_file(outside / "record"), gone);
    if (::geteuid() == 0) {
        EXPECT_TRUE(present(base / "corvane-Other1" / ".owner")) << "another user's folder";
    }
}

TEST(ScratchSweep, EmptiesADeadFolderWithoutFollowingItsLinks) {
    TempDir tmp("corvane-sweep"), outside("corvane-sweep-outside");
    write_file(outside / "keep" / "file.txt", "outside");
    const fs::path dead = owned_folder(tmp / "corvane-Dead12", reused_id_record());
    write_file(dead / "print.html", "<p>x</p>");
    write_file(dead / "tray" / "deep" / "icon.png", "png");
    fs::create_directory_symlink(outside / "keep", dead / "dirlink");
    fs::create_symlink(outside / "keep" / "file.txt", dead / "filelink");
    fs::create_symlink(outside / "missing", dead / "dangling");
    write_file(dead / "locked" / "object", "git made me read-only");
    fs::permissions(dead / "locked", fs::perms(0500));

    remove_dead_scratch_dirs(tmp.path());
    EXPECT_FALSE(present(dead));
    EXPECT_EQ(read_file(outside / "keep" / "file.txt"), "outside");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(outside / "keep")));
}

// A process that has ended and been reaped: its id names nobody now.
pid_t dead_pid() {
    pid_t child = ::fork();
    if (child == 0) _exit(0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return child;
}

// A child that runs until the returned pipe end is closed.
struct LiveChild {
    pid_t pid = -1;
    int hold = -1;
    LiveChild() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[1]);
            char byte;
            while (::read(fds[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        ::close(fds[0]);
        hold = fds[1];
    }
    ~LiveChild() {
        ::close(hold);
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
    }
};

// What a writer killed between naming its temporary file and renaming it leaves behind.
fs::path temporary_of(const fs::path& target, long pid, int counter = 0) {
    fs::path temp = target;
    temp += "." + std::to_string(pid) + "." + std::to_string(counter) + ".tmp";
    write_file(temp, "{\"token\":\"0123456789abcdef\"}");
    return temp;
}

void set_mtime(const fs::path& path, std::time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(AtomicTemporarySweep, RemovesWhatDeadWritersLeftInTheStateFoldersOnly) {
    corvane::testing::TempHome home;
    const fs::path state = home.path() / ".corvane";
    fs::create_directories(state / "devices");
    const pid_t dead = dead_pid();
    LiveChild live;
    const fs::path gone[] = {
        temporary_of(state / "devices" / "d1.json", dead),          // the device store's own
        temporary_of(state / "live.token", dead, 7),
        temporary_of(state / "a.b.json", dead, 12),                  // dots inside the name
    };
    // Written long before the live child started: its id was another process's then.
    const fs::path reused = temporary_of(state / "devices" / "d2.json", live.pid);
    set_mtime(reused, 1000000000);
    const fs::path kept[] = {
        temporary_of(state / "devices" / "d3.json", live.pid),     // a live writer's, written now
        temporary_of(state / "devices" / "d4.json", ::getpid()),   // this process's
        state / "devices" / "d5.json",                              // the finished file itself
    };
    write_file(kept[2], "{}");
    // Named like a temporary but not one: no name before the id, no counter, not digits.
    const std::string not_ours[] = {
        "." + std::to_string(dead) + ".0.tmp",
        "x." + std::to_string(dead) + ".tmp",
        "x." + std::to_string(dead) + ".1a.tmp",
        "x." + std::to_string(dead) + ".0.tmp.bak",
    };
    for (const auto& name : not_ours) write_file(state / name, "x");
    // Links and folders named so stay, and nothing outside is reached through a link.
    TempDir outside;
    const fs::path far = temporary_of(outside.path() / "f.json", dead);
    fs::create_symlink(far, state / ("l.json." + std::to_string(dead) + ".0.tmp"));
    fs::create_directory_symlink(outside.path(), state / "link-out");
    fs::create_directory(state / ("dir." + std::to_string(dead) + ".0.tmp"));
    // The app's data folder is a state folder too.
    ScopedEnv env;
    env.set("XDG_DATA_HOME", (home.path() / "data").string());
    fs::create_directories(home.path() / "data" / "com.velmora.corvane-pro");
    const fs::path data_temp = temporary_of(home.path() / "data" / "com.velmora.corvane-pro" / "s.json", dead);

    remove_dead_atomic_temporaries();

    for (const auto& path : gone) EXPECT_FALSE(present(path)) << path;
    EXPECT_FALSE(present(reused)) << "a reused id is not its writer";
    EXPECT_FALSE(present(data_temp));
    for (const auto& path : kept) EXPECT_TRUE(present(path)) << path;
    for (const auto& name : not_ours) EXPECT_TRUE(present(state / name)) << name;
    EXPECT_TRUE(present(far));
    EXPECT_TRUE(present(state / ("l.json." + std::to_string(dead) + ".0.tmp")));
    EXPECT_TRUE(present(state / ("dir." + std::to_string(dead) + ".0.tmp")));
}

// A writer killed by SIGKILL between naming its file and the rename, as the device store's write
// can be: kept while it runs, removed by the next sweep once it is gone.
TEST(AtomicTemporarySweep, AKilledWritersFileGoesAtTheNextSweep) {
    corvane::testing::TempHome home;
    const fs::path devices = home.path() / ".corvane" / "devices";
    fs::create_directories(devices);
    LiveChild writer;
    const fs::path left = temporary_of(devices / "phone.json", writer.pid);
    remove_dead_atomic_temporaries();
    EXPECT_TRUE(present(left)) << "its writer still runs";
    ASSERT_EQ(::kill(writer.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(writer.pid, &status, 0), writer.pid);
    writer.pid = -1;
    remove_dead_atomic_temporaries();
    EXPECT_FALSE(present(left));
}

}  // namespace
}  // namespace corvane
