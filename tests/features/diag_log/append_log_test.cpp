#include "features/diag_log/append_log.h"

#include "core/log.h"
#include "platform/commands/command_table.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace corvane::diag_log {
namespace {

namespace fs = std::filesystem;
using corvane::testing::run_unprivileged;

// Points the debug log into a private folder for the life of the object. The folder is in /tmp,
// where the unprivileged user of run_unprivileged can reach it.
class TempLog {
public:
    TempLog() { set_debug_log_path_for_tests(file()); }
    ~TempLog() { set_debug_log_path_for_tests(saved_); }
    const fs::path& dir() const { return dir_.path(); }
    fs::path file() const { return dir_ / "corvane-debug.log"; }
    std::string content() const { return corvane::testing::read_file(file()); }

private:
    corvane::testing::TempDir dir_{"corvane-applog", "/tmp"};
    fs::path saved_ = debug_log_path();
};

TEST(AppendLog, AppendsExactlyWhatIsSentAndRecreatesTheFile) {
    TempLog log;
    ASSERT_TRUE(append_log("a"));
    ASSERT_TRUE(append_log("b"));
    ASSERT_TRUE(append_log(""));
    EXPECT_EQ(log.content(), "ab");
    ASSERT_TRUE(append_log("\n[12:00:00.123] [ui] one\n[12:00:00.200] [ui] two\n"));
    EXPECT_EQ(log.content(), "ab\n[12:00:00.123] [ui] one\n[12:00:00.200] [ui] two\n");

    fs::remove(log.file());
    ASSERT_TRUE(append_log("again"));
    EXPECT_EQ(log.content(), "again");
    // Only the user who runs the app can read what its front-end traces.
    EXPECT_EQ(fs::status(log.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AppendLog, RefusesPlantedFilesAndReportsTheReason) {
    TempLog log;
    const fs::path victim = log.dir() / "victim";
    std::ofstream(victim) << "keep";

    fs::create_symlink(victim, log.file());
    auto through_link = append_log("x");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), "Too many levels of symbolic links");
    fs::remove(log.file());

    ASSERT_EQ(::mkfifo(log.file().c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(append_log("x"));  // nobody reads the pipe: refused, not blocked
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "a blocked open never returns";
    fs::remove(log.file());

    fs::create_directory(log.file());
    auto directory = append_log("x");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "Is a directory");
    fs::remove(log.file());

    if (::geteuid() == 0) {
        std::ofstream(log.file()) << "theirs";
        ASSERT_EQ(::chown(log.file().c_str(), 65534, 65534), 0);
        auto foreign = append_log("x");
        ASSERT_FALSE(foreign);
        EXPECT_EQ(foreign.error(), log.file().string() + " is not a regular file owned by this user");
        EXPECT_EQ(log.content(), "theirs");
    }
    std::ifstream in(victim);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
}

TEST(AppendLog, ReportsAFileThatIsNotWritable) {
    TempLog log;
    fs::permissions(log.dir(), fs::perms::owner_all | fs::perms::others_exec);
    std::ofstream(log.file()) << "old";
    fs::permissions(log.file(), fs::perms::owner_read | fs::perms::others_read);
    // As root, hand the file to the unprivileged user, who owns it but may not write it.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(log.file().c_str(), 65534, 65534), 0);
    }

    auto error = run_unprivileged([] {
        auto result = append_log("x");
        nw_log("quiet");
        return result ? std::string("written") : result.error();
    });
    EXPECT_EQ(error, "Permission denied");
    EXPECT_EQ(log.content(), "old");
}

TEST(NwLog, WritesTaggedLinesAndNeverReports) {
    TempLog log;
    nw_log("created main-1700000000000");
    ASSERT_TRUE(append_log("front"));
    nw_log("");
    EXPECT_EQ(log.content(), "[new-window] created main-1700000000000\nfront[new-window] \n");

    fs::remove(log.file());
    fs::create_directory(log.file());
    nw_log("lost");  // nothing to write into, and nothing said
    EXPECT_TRUE(fs::is_directory(log.file()));
}

TEST(AppendLogCommand, AnswersNullOrTheBindingError) {
    TempLog log;
    commands::CommandTable table;
    register_commands(table);
    ASSERT_EQ(table.modes(), (std::map<std::string, commands::Mode>{{"append_log", commands::Mode::sync}}));
    auto call = [&](json args) {
        return table.find("append_log")->sync(commands::Args("append_log", std::move(args)), commands::CallContext{"main", {}});
    };
    EXPECT_EQ(call({{"content", "line\n"}}).value(), nullptr);
    EXPECT_EQ(log.content(), "line\n");
    EXPECT_EQ(call(json::object()).error(), "command append_log missing required key content");
    EXPECT_EQ(call({{"content", 1}}).error(),
              "invalid args `content` for command `append_log`: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace corvane::diag_log
