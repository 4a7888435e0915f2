#include "features/video/commands.h"

#include "platform/commands/command_table.h"
#include "tests/features/video/video_fixture.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <future>

namespace corvane::video {
namespace {

namespace fs = std::filesystem;
using commands::Args;
using commands::CallContext;
using commands::CommandTable;
using corvane::testing::TempDir;

Result<ordered_json> call(const CommandTable& table, const std::string& name, const json& args) {
    const auto* command = table.find(name);
    EXPECT_NE(command, nullptr) << name;
    if (!command || !command->sync) return fail("no such command");
    return command->sync(Args(name, args), CallContext{"main", AppHandle{}});
}

TEST(VideoCommands, RegisterWithTheirModes) {
    CommandTable table;
    register_commands(table);
    const std::map<std::string, commands::Mode> expected{
        {"recipe_load", commands::Mode::sync},          {"recipe_save", commands::Mode::sync},
        {"video_edit_cancel", commands::Mode::sync},    {"video_cut", commands::Mode::async},
        {"video_compose", commands::Mode::async},       {"video_autoclean", commands::Mode::async},
        {"moviepy_render", commands::Mode::async},      {"auto_editor_available", commands::Mode::async},
        {"whisper_available", commands::Mode::async},
        {"video_transcribe", commands::Mode::async},    {"video_diarize", commands::Mode::async},
        {"higgsfield_generate", commands::Mode::async}, {"hyperframes_render", commands::Mode::async},
        {"revideo_render", commands::Mode::async},
    };
    auto modes = table.modes();
    // The narration commands are registered with them; their own test checks their modes.
    CommandTable narration;
    register_narration_commands(narration);
    for (const auto& [name, mode] : narration.modes()) EXPECT_EQ(modes.erase(name), 1u) << name;
    EXPECT_EQ(modes, expected);
}

TEST(VideoCommands, ArgumentsAreReadBeforeAnythingRuns) {
    CommandTable table;
    register_commands(table);
    struct Case {
        std::string name;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"video_cut", {{"req", json::object()}}, "command video_cut missing required key jobId"},
        {"video_cut", {{"jobId", 1}}, "command video_cut missing required key req"},
        {"video_cut", {{"jobId", -1}, {"req", json::object()}},
         "invalid args `jobId` for command `video_cut`: invalid value: integer `-1`, expected u64"},
        {"video_cut", {{"jobId", 1}, {"req", {{"keep_ranges", json::array()}}}},
         "invalid args `req` for command `video_cut`: missing field `input_path`"},
        {"video_compose", {{"jobId", 1}, {"source", "/v/a.mp4"}}, "command video_compose missing required key recipe"},
        {"video_autoclean", {{"jobId", 1}, {"req", {{"input_path", "/v/a.mp4"}, {"threshold", 0.04}}}},
         "invalid args `req` for command `video_autoclean`: invalid type: floating point `0.04`, expected a string"},
        {"recipe_save", {{"source", "/v/a.mp4"}, {"recipe", {{"cards", json::array()}}}},
         "invalid args `recipe` for command `recipe_save`: missing field `source`"},
    };
    for (const auto& c : cases) {
        auto result = call(table, c.name, c.args);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error);
    }
    auto cancelled = call(table, "video_edit_cancel", {{"jobId", 424242}});
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());
}

TEST(VideoCommands, CancelReachesARunningJobAndRecipesRoundTrip) {
    CORVANE_NEEDS("ffmpeg", "ffprobe");
    CommandTable table;
    register_commands(table);
    TempDir dir;
    auto clip = fixture::make_clip(dir.path() / "long.mp4", 20);
    json ranges = json::array();
    for (int i = 0; i < 40; ++i) ranges.push_back({{"start", 0}, {"end", 20}});
    auto job = std::async(std::launch::async, [&] {
        return call(table, "video_cut",
                    {{"jobId", 31337}, {"req", {{"input_path", clip.string()}, {"keep_ranges", ranges}, {"output_suffix", "tablecut"}}}});
    });
    ASSERT_TRUE(fixture::eventually([&] {
        ProcessOptions options;
        options.argv = {"pgrep", "-f", "long_tablecut.mp4"};
        auto run = run_process(options);
        return run && run->exit_code == 0;
    }));
    ASSERT_TRUE(call(table, "video_edit_cancel", {{"jobId", 31337}}));
    ASSERT_EQ(job.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto result = job.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");

    const json recipe = {{"source", clip.string()}, {"cards", {{{"id", "a"}, {"kind", "fade"}}}}};
    EXPECT_TRUE(call(table, "recipe_load", {{"source", clip.string()}})->is_null());
    ASSERT_TRUE(call(table, "recipe_save", {{"source", clip.string()}, {"recipe", recipe}}));
    auto loaded = call(table, "recipe_load", {{"source", (dir.path() / "long.mkv").string()}});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->dump(), R"({"source":")" + clip.string() + R"(","cards":[{"id":"a","kind":"fade","enabled":true,"params":null}]})");
}

}  // namespace
}  // namespace corvane::video
