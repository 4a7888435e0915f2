#include "features/live/commands.h"

#include "core/json_strict.h"
#include "core/text.h"
#include "features/access_log/access_log.h"
#include "features/live/devices.h"
#include "features/live/live.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvane::live {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::write_file;

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

TEST(LiveOwnerToken, IsMadeOnlyWhenMissingOrBlankAndThenPrivate) {
    corvane::testing::TempDir dir;
    const auto file = dir / "state" / "live.token";
    auto made = ensure_owner_token(file);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 64u);
    EXPECT_EQ(made->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read_file(file), *made);  // no line end
    EXPECT_EQ(stat_of(file).st_mode & 0777, 0600u);

    // A present token is used as it is: neither rewritten nor re-permissioned.
    write_file(file, "  given-token\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const auto before = stat_of(file);
    EXPECT_EQ(ensure_owner_token(file), "given-token");
    const auto after = stat_of(file);
    EXPECT_EQ(read_file(file), "  given-token\n");
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    write_file(file, " \n\t");
    auto replaced = ensure_owner_token(file);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size(), 64u);
    EXPECT_EQ(read_file(file), *replaced);
    EXPECT_EQ(stat_of(file).st_mode & 0777, 0600u);
}

TEST(LiveNodeId, PrefersHostnameUntrimmedThenTheProgram) {
    corvane::testing::ScopedEnv env;
    env.set("HOSTNAME", " desk-1 ");
    EXPECT_EQ(node_id(), " desk-1 ");
    env.set("HOSTNAME", "   ");
    const std::string from_program = node_id();
    EXPECT_FALSE(from_program.empty());
    EXPECT_EQ(from_program, std::string(trim_white_space(from_program)));
    EXPECT_NE(from_program, "   ");
    env.set("HOSTNAME", std::nullopt);
    EXPECT_EQ(node_id(), from_program);
    // Without the program on PATH the fixed name is left.
    env.set("PATH", "/nonexistent");
    EXPECT_EQ(node_id(), "corvane-desktop");
}

TEST(LiveWritable, FlagFileFollowsTheSwitch) {
    corvane::testing::TempDir workspace;
    EXPECT_FALSE(writable_get(workspace.path()));
    EXPECT_EQ(writable_set(workspace.path(), false), false);
    EXPECT_EQ(writable_set(workspace.path(), true), true);  // makes the dot-directory
    EXPECT_TRUE(fs::is_regular_file(workspace / ".corvane" / "live-writable"));
    EXPECT_TRUE(writable_get(workspace.path()));
    EXPECT_EQ(writable_set(workspace.path(), false), false);
    EXPECT_FALSE(writable_get(workspace.path()));
    EXPECT_FALSE(writable_get(workspace / "missing"));

    write_file(workspace / "file", "x");
    auto refused = writable_set(workspace / "file", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("mkdir failed: ", 0), 0u) << refused.error();
}

TEST(LiveAccount, DefaultsUntilSetAndStoresAnAbsentNameAsEmpty) {
    EXPECT_FALSE(account_get().signed_in);
    EXPECT_EQ(account_get().at, 0u);
    account_set(true, std::nullopt);
    const auto account = account_get();
    EXPECT_TRUE(account.signed_in);
    EXPECT_EQ(account.name, "");
    EXPECT_GT(account.at, 1'600'000'000'000u);  // milliseconds
    EXPECT_EQ(dump_record(account).rfind(R"({"signed_in":true,"name":"",)", 0), 0u);
    account_set(false, "Ana");
    EXPECT_EQ(account_get().name, "Ana");
}

TEST(LiveOverview, ListsDevicesWithoutTokensAndWithTheirLastAccess) {
    corvane::testing::TempHome home;
    access_log::drop_sessions();
    uint64_t now = 1'700'000'000;
    access_log::set_clock([&] { return now; });
    ASSERT_TRUE(save_paired_device({"secret-token-1", "dev1", "Pixel", "android", 5, "", {{"node", "node-secret"}}}));
    ASSERT_TRUE(save_paired_device({"secret-token-2", "dev2", "Desk", "linux", 6, "node", {}}));
    access_log::record_request("dev1", "100.64.0.2", "/live/health", true);
    access_log::record_request("", "100.64.0.9", "/live/health", false);
    access_log::flush_all();

    const json overview = paired_devices_overview();
    const std::string text = overview.dump();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    ASSERT_EQ(overview["devices"].size(), 2u);
    for (const auto& device : overview["devices"]) {
        if (device["deviceId"] == "dev1") {
            EXPECT_EQ(device["lastIp"], "100.64.0.2");
            EXPECT_EQ(device["lastSeen"], now);
            EXPECT_EQ(device["pairedAt"], 5);
            EXPECT_EQ(device["role"], "");
        } else {
            EXPECT_EQ(device["lastIp"], "");
            EXPECT_EQ(device["lastSeen"], 0);
            EXPECT_EQ(device["role"], "node");
        }
    }
    ASSERT_EQ(overview["refusals"].size(), 1u);
    EXPECT_EQ(overview["refusals"][0]["ip"], "100.64.0.9");
    EXPECT_TRUE(overview["unpaired"].is_array());
    access_log::drop_sessions();
    access_log::set_clock({});
}

}  // namespace
}  // namespace corvane::live
