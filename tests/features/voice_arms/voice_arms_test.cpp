#include "features/voice_arms/voice_arms.h"
#include "tests/features/confine/bridge_app.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::voice_arms {
namespace {

namespace fs = std::filesystem;
using corvane::testing::answer_err;
using corvane::testing::answer_ok;
using corvane::testing::BridgeApp;
using corvane::testing::TempDir;
using corvane::testing::write_file;

struct VoiceKinds : ::testing::Test {
    BridgeApp app;
    void SetUp() override {
        register_kind_handlers();
        set_voice_operations({});
    }
    void TearDown() override { set_voice_operations({}); }
};

TEST_F(VoiceKinds, RecordingKindsAskTheFrontEnd) {
    EXPECT_EQ(app.ask("voice_record_start"), answer_ok({{"queued", true}}));
    EXPECT_EQ(app.ask("voice_record_start", {{"file_path", "/w/a.md"}, {"label", "idea"}}), answer_ok({{"queued", true}}));
    EXPECT_EQ(app.ask("voice_record_stop"), answer_ok({{"queued", true}}));
    auto starts = app.events("corvane:voice-record-start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].payload, (json{{"file_path", nullptr}, {"label", nullptr}}));
    EXPECT_EQ(starts[1].payload, (json{{"file_path", "/w/a.md"}, {"label", "idea"}}));
    EXPECT_EQ(starts[0].target, "*");
    EXPECT_EQ(app.events("corvane:voice-record-stop").at(0).payload, json::object());

    BridgeApp early(false);
    EXPECT_EQ(early.ask("voice_record_start"), answer_err("app handle not available"));
    EXPECT_EQ(early.ask("voice_record_stop"), answer_err("app handle not available"));
    EXPECT_TRUE(early.shell.event_log().empty());
}

TEST_F(VoiceKinds, FileOperationKindsWaitForTheVoiceRecorder) {
    const std::pair<std::string, json> kinds[] = {
        {"voice_list", json::object()},
        {"voice_get", {{"path", "/m.m4a"}}},
        {"voice_transcript_get", {{"path", "/m.m4a"}}},
        {"voice_transcript_set", {{"path", "/m.m4a"}, {"text", "t"}}},
        {"voice_delete", {{"path", "/m.m4a"}}},
        {"voice_rename", {{"path", "/m.m4a"}, {"new_label", "x"}}},
        {"voice_workspace_all", json::object()},
        {"voice_search", {{"query", "q"}}},
    };
    for (const auto& [kind, fields] : kinds)
        EXPECT_EQ(app.ask(kind, fields), answer_err(kind + ": not available in this build")) << kind;
}

struct VoiceWithOperations : VoiceKinds {
    TempDir tmp{"voice-arms"};
    fs::path ws = fs::canonical(tmp.path()) / "ws";
    fs::path memo = ws / ".corvane-voice" / "2026-01-02_03-04_notes.MP3";
    std::vector<std::string> calls;

    void SetUp() override {
        VoiceKinds::SetUp();
        write_file(ws / "notes.md", "n");
        write_file(memo, "ID3");
        ASSERT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", ws.string()}}));
        VoiceOperations ops;
        ops.list_for_dir = [this](const std::string& dir) -> Result<std::map<std::string, std::vector<MemoInfo>>> {
            calls.push_back("list " + dir);
            return std::map<std::string, std::vector<MemoInfo>>{
                {"notes", {{memo.string(), memo.filename().string(), 1767322440000, 3}}}, {"", {}}};
        };
        ops.read_bytes = [](const std::string& path) -> Result<std::string> { return corvane::testing::read_file(path); };
        ops.transcript_get = [](const std::string&) -> Result<std::optional<json>> { return std::nullopt; };
        ops.transcript_set = [this](const std::string& path, const std::string& text, std::optional<std::string> language,
                                    std::optional<std::string> provider,
                                    std::optional<std::vector<bridge::VoiceSegment>> segments) -> Result<void> {
            calls.push_back(fmt::format("set {} {} {} {} {}", path, text, language.value_or("-"), provider.value_or("-"),
                                        segments ? segments->size() : 99));
            return ok();
        };
        ops.delete_memo = [](const std::string&) -> Result<void> { return fail("path must be inside a .corvane-voice/ folder"); };
        ops.rename = [](const std::string& path, const std::string& label) -> Result<std::string> { return path + "." + label; };
        ops.workspace_all = [](const std::string&) -> Result<std::vector<json>> {
            return std::vector<json>{{{"memos", {1, 2}}, {"source_file_stem", "a"}, {"voice_dir", "/x"}},
                                     {{"memos", {3}}, {"source_file_stem", "b"}, {"voice_dir", "/y"}}};
        };
        ops.search = [this](const std::string& root, const std::string& query, std::optional<std::uint64_t> limit)
            -> Result<std::vector<json>> {
            calls.push_back(fmt::format("search {} {} {}", root, query, limit ? std::to_string(*limit) : "-"));
            return std::vector<json>{{{"path", "p"}}};
        };
        set_voice_operations(std::move(ops));
    }
};

TEST_F(VoiceWithOperations, ListingFollowsTheFileOrTheActiveOne) {
    EXPECT_EQ(app.ask("voice_list"), answer_err("no active file and no file_path given"));
    auto listed = app.ask("voice_list", {{"file_path", (ws / "notes.md").string()}});
    EXPECT_EQ(listed, answer_ok({{"count", 1},
                                 {"file_stem", "notes"},
                                 {"memos",
                                  {{{"created_at_ms", 1767322440000}, {"filename", memo.filename().string()},
                                    {"path", memo.string()}, {"size_bytes", 3}}}}}));
    EXPECT_EQ(calls.at(0), "list " + ws.string());
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_active_file", {{"path", (ws / "other.md").string()}}));
    EXPECT_EQ(app.ask("voice_list"), answer_ok({{"count", 0}, {"file_stem", "other"}, {"memos", json::array()}}));
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_active_file", {{"path", "/"}}));
    EXPECT_EQ(app.ask("voice_list"), answer_err("file has no parent dir"));
}

TEST_F(VoiceWithOperations, MemoPathsPassTheGuardAndAnswersAreShaped) {
    EXPECT_EQ(app.ask("voice_get", {{"path", memo.string()}}),
              answer_ok({{"base64", "SUQz"}, {"mime_type", "audio/mpeg"}, {"path", memo.string()}, {"size_bytes", 3}}));
    TempDir other("voice-outside");
    write_file(other / ".corvane-voice" / "m.m4a", "x");
    EXPECT_EQ(app.ask("voice_get", {{"path", (other / ".corvane-voice" / "m.m4a").string()}}),
              answer_err("refused: " + fs::canonical(other / ".corvane-voice" / "m.m4a").string() +
                         " is outside the current workspace. Open the file in Corvane Pro first or pass a path under "
                         "the workspace root."));
    EXPECT_EQ(app.ask("voice_transcript_get", {{"path", memo.string()}}), answer_ok({{"transcript", nullptr}}));
    EXPECT_EQ(app.ask("voice_transcript_set", {{"path", memo.string()}, {"text", "hi"}, {"language", "ko"}}),
              answer_ok({{"path", memo.string()}, {"saved", true}}));
    EXPECT_EQ(calls.back(), "set " + memo.string() + " hi ko - 99");
    EXPECT_EQ(app.ask("voice_delete", {{"path", memo.string()}}), answer_err("path must be inside a .corvane-voice/ folder"));
    EXPECT_EQ(app.ask("voice_rename", {{"path", memo.string()}, {"new_label", "x"}}), answer_ok({{"new_path", memo.string() + ".x"}}));
    EXPECT_EQ(app.ask("voice_workspace_all")["data"]["total_memos"], 3);
    EXPECT_EQ(app.ask("voice_workspace_all")["data"]["workspace_root"], ws.string());
    EXPECT_EQ(app.ask("voice_search", {{"query", "q"}, {"limit", 2}}), answer_ok({{"count", 1}, {"hits", {{{"path", "p"}}}}}));
    EXPECT_EQ(calls.back(), "search " + ws.string() + " q 2");

    ASSERT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", nullptr}}));
    app.state->launch_cwd.erase("main");
    EXPECT_EQ(app.ask("voice_workspace_all"), answer_err("no workspace root (open a folder first or pass `workspace_root`)"));
    EXPECT_EQ(app.ask("voice_search", {{"query", "q"}}), answer_err("no workspace root"));
}

TEST(MemoMimeType, FollowsTheExtension) {
    EXPECT_EQ(memo_mime_type("/a/x.m4a"), "audio/mp4");
    EXPECT_EQ(memo_mime_type("/a/x.MP3"), "audio/mpeg");
    EXPECT_EQ(memo_mime_type("/a/x.wav"), "audio/wav");
    EXPECT_EQ(memo_mime_type("/a.b/x"), "audio/mp4");
}

}  // namespace
}  // namespace corvane::voice_arms
