/*
 * Checks the recording commands through the table they are registered in: a list build under way
 * must turn a second one away, and each command must have its expected mode. The first test puts a
 * shell script named ffprobe ahead on PATH and steers it through two files in HELD_DIR. The script
 * makes "started" when the build reaches its probe, and the build then waits there until the test
 * makes "release", so the second call is sure to overlap the first.
 */
#include "features/recordings/commands.h"

#include "features/recordings/scan.h"
#include "platform/commands/command_table.h"
#include "tests/features/recordings/fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixture;

// An ffprobe that says it started, then waits until the test lets it answer.
constexpr std::string_view kHeldProbe =
    "#!/bin/sh\n"
    "touch \"$HELD_DIR/started\"\n"
    "while [ ! -e \"$HELD_DIR/release\" ]; do sleep 0.05; done\n"
    "echo 2.5\n";

// Polls every 50 ms and gives false after 1200 tries, so a probe that never starts fails the test
// instead of hanging it.
bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 1200; ++i) {  // a minute, for a busy machine
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(RecordingsCommands, OneListBuildAtATime) {
    corvane::testing::TempDir ws("rec-cmd-ws");
    corvane::testing::TempDir bin("rec-cmd-bin");
    memo(ws / ".corvane-voice/2025-03-02_14-05_a.m4a");
    put(bin / "ffprobe", kHeldProbe);
    fs::permissions(bin / "ffprobe", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    corvane::testing::ScopedEnv env;
    env.set("PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.set("HELD_DIR", bin.path().string());

    commands::CommandTable table;
    register_commands(table);
    const auto* list = table.find("recordings_list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->mode, commands::Mode::async);
    auto call = [&] {
        // The promise is shared because the callback holds it beyond this lambda's return. It can
        // be answered only once: a second set_value would throw.
        auto answer = std::make_shared<std::promise<Result<ordered_json>>>();
        auto future = answer->get_future();
        list->async(commands::Args("recordings_list", json{{"workspacePath", ws.path().string()}}),
                    commands::CallContext{"main", {}}, [answer](Result<ordered_json> r) { answer->set_value(std::move(r)); });
        return future;
    };

    auto first = call();
    ASSERT_TRUE(wait_for_file(bin / "started"));
    auto busy = call().get();  // answered at once, while the first build waits on its probe
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), kScanBusy);

    // The script looks only at whether this file exists, so the default content will do.
    put(bin / "release");
    auto rows = first.get();
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    // The 2.5 that the held script echoes after its release comes back as the row's duration.
    EXPECT_EQ((*rows)[0]["duration_sec"], 2.5);
    EXPECT_EQ((*rows)[0]["label"], "a");

    // The flag is down again once the build ended.
    auto again = call().get();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->size(), 1u);
}

TEST(RecordingsCommands, RunWhereTheyBelong) {
    commands::CommandTable table;
    register_commands(table);
    const std::pair<std::string_view, commands::Mode> modes[] = {
        {"voice_list_for_dir", commands::Mode::sync},         {"voice_search", commands::Mode::sync},
        {"recordings_manifest_read", commands::Mode::sync},   {"recording_detail", commands::Mode::sync},
        {"recording_delete", commands::Mode::sync},           {"recordings_action_items", commands::Mode::sync},
        {"action_item_set_done", commands::Mode::sync},       {"recordings_import", commands::Mode::async},
        {"scan_import", commands::Mode::async},               {"recording_move", commands::Mode::async},
        {"transcript_place_beside", commands::Mode::async},   {"recording_route_suggest", commands::Mode::async},
        {"voice_workspace_all_scan", commands::Mode::async},  {"notes_workspace_all_scan", commands::Mode::async},
        {"recordings_list", commands::Mode::async},
    };
    for (const auto& [name, mode] : modes) {
        const auto* command = table.find(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->mode, mode) << name;
    }
    // The blocking ones run their body on the pool; the scans manage their own answer.
    EXPECT_TRUE(table.find("recordings_import")->sync);
    EXPECT_TRUE(table.find("recordings_list")->async);
    // Equal sizes make a command registered without a row above fail here, so a new command needs
    // its expected mode added to the list.
    EXPECT_EQ(table.size(), std::size(modes));
}

}  // namespace
}  // namespace corvane::recordings
