#include "features/media_sidecars/kinds.h"
#include "tests/features/confine/bridge_app.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvane::media_sidecars {
namespace {

namespace fs = std::filesystem;
using bridge::RequestKind;
using corvane::testing::answer_err;
using corvane::testing::BridgeApp;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

constexpr RequestKind kKinds[] = {RequestKind::AudioSegmentCreate, RequestKind::VideoChapterCreate,
                                  RequestKind::VideoReviewMarkerAdd, RequestKind::VideoSubtitleAlign,
                                  RequestKind::AudioQuoteExtract,  RequestKind::VideoSceneDetect,
                                  RequestKind::VideoBookmarks,     RequestKind::VideoClipRange};

class MediaKinds : public ::testing::Test {
protected:
    TempDir temp{"corvane-media-kinds"};
    TempDir outside_temp{"corvane-outside"};
    fs::path root = fs::canonical(temp.path());
    fs::path outside = fs::canonical(outside_temp.path());
    fs::path video = root / "clip.mp4";
    BridgeApp app;

    void SetUp() override {
        register_kind_handlers();
        write_file(video, "");
        app.state->workspace_root.set("main", root.string());
    }
    // The dispatcher's table is process-wide; other suites expect these kinds unplugged.
    void TearDown() override {
        for (auto kind : kKinds) bridge::set_kind_handler(kind, nullptr);
        set_scene_options({});
    }
};

TEST_F(MediaKinds, AgentPathsPassTheGuardBeforeAnythingIsTouched) {
    write_file(outside / "other.mp4", "");
    fs::create_symlink(outside / "other.mp4", root / "link.mp4");
    const std::string refused_outside = "refused: " + (outside / "other.mp4").string() +
                                        " is outside the current workspace. Open the file in Corvane Pro first or pass a path "
                                        "under the workspace root.";
    const json requests[] = {
        {{"kind", "audio_segment_create"}, {"start_sec", 0}, {"end_sec", 1}},
        {{"kind", "video_chapter_create"}, {"start_sec", 0}, {"end_sec", 1}, {"title", "t"}},
        {{"kind", "video_review_marker_add"}, {"t_sec", 1}},
        {{"kind", "video_subtitle_align"}, {"offset_sec", 1}},
        {{"kind", "audio_quote_extract"}, {"query", "q"}},
        {{"kind", "video_scene_detect"}},
    };
    for (json request : requests) {
        const std::string kind = request["kind"];
        request.erase("kind");
        for (const auto& path : {(outside / "other.mp4").string(), (root / "link.mp4").string()}) {
            request["file_path"] = path;
            EXPECT_EQ(app.ask(kind, request), answer_err(refused_outside)) << kind << " " << path;
        }
        request["file_path"] = (root / "gone.mp4").string();
        EXPECT_EQ(app.ask(kind, request),
                  answer_err("canonicalize " + (root / "gone.mp4").string() + ": No such file or directory"))
            << kind;
    }
    EXPECT_FALSE(fs::exists(root / ".corvane"));
    EXPECT_FALSE(fs::exists(outside / ".corvane"));

    for (const char* kind : {"video_bookmarks", "video_clip_range"})
        EXPECT_EQ(app.ask(kind, {{"path", (outside / "other.mp4").string()}}), answer_err(refused_outside)) << kind;
}

TEST_F(MediaKinds, WriteKindsAnswerTheOperationsValueAndDefaultsApply) {
    auto marker = app.ask("video_review_marker_add", {{"file_path", video.string()}, {"t_sec", 0}});
    ASSERT_EQ(marker["ok"], true) << marker.dump();
    EXPECT_EQ(marker["data"]["entry"]["kind"], "review");
    EXPECT_EQ(marker["data"]["total"], 1);
    EXPECT_EQ(marker["data"]["sidecar"], (root / ".corvane/bookmarks/clip.json").string());
    EXPECT_EQ(app.ask("video_review_marker_add", {{"file_path", video.string()}, {"t_sec", -1}}),
              answer_err("t_sec must be >= 0"));
    EXPECT_EQ(app.ask("audio_segment_create", {{"file_path", video.string()}, {"start_sec", 2}, {"end_sec", 2}}),
              answer_err("end_sec must be > start_sec"));
    EXPECT_EQ(app.ask("video_chapter_create", {{"file_path", video.string()}, {"start_sec", 0}, {"end_sec", 2}, {"title", ""}}),
              answer_err("title must not be empty"));

    json segments = json::array();
    for (int i = 0; i < 30; ++i) segments.push_back({{"text", "needle " + std::to_string(i)}});
    write_file(root / "clip.mp4.transcript.json", json{{"segments", segments}}.dump());
    EXPECT_EQ(app.ask("audio_quote_extract", {{"file_path", video.string()}, {"query", "NEEDLE"}})["data"]["count"], 20);
    EXPECT_EQ(app.ask("audio_quote_extract", {{"file_path", video.string()}, {"query", "needle"}, {"limit", 0}})["data"]["count"], 1);

    write_file(root / "subs.srt", "1\n00:00:02,000 --> 00:00:03,000\nx\n");
    EXPECT_EQ(app.ask("video_subtitle_align", {{"file_path", (root / "subs.srt").string()}, {"offset_sec", -5}})["data"],
              (json{{"offset_sec", -5.0}, {"path", (root / "subs.srt").string()}, {"shifted", 1}}));
    EXPECT_EQ(read_file(root / "subs.srt"), "1\n00:00:00,000 --> 00:00:00,000\nx");
}

TEST_F(MediaKinds, SceneDetectionNeedsTheAppHandleAndReportsAMissingFfmpeg) {
    BridgeApp early(false);
    early.state->workspace_root.set("main", root.string());
    EXPECT_EQ(early.ask("video_scene_detect", {{"file_path", "/anything"}}), answer_err("internal: app handle not initialised"));

    scene_detect::Options nothing_installed;
    nothing_installed.find_program = [](std::string_view) { return std::optional<fs::path>(); };
    set_scene_options(nothing_installed);
    EXPECT_EQ(app.ask("video_scene_detect", {{"file_path", video.string()}, {"threshold", 1.5}}),
              answer_err("threshold must be in [0.0, 1.0]"));
    EXPECT_TRUE(app.events("corvane:dependency-missing").empty());
    auto missing = app.ask("video_scene_detect", {{"file_path", video.string()}});
    EXPECT_EQ(missing["error"].get<std::string>().rfind("DEPENDENCY_MISSING:{\"dep_id\":\"ffmpeg\"", 0), 0u) << missing.dump();
    EXPECT_EQ(app.events("corvane:dependency-missing").size(), 1u);
}

TEST_F(MediaKinds, BookmarksAndClipRangeReadThePlayersSidecars) {
    EXPECT_EQ(app.ask("video_bookmarks"), answer_err("no path supplied and no active video tab"));
    EXPECT_EQ(app.ask("video_clip_range"), answer_err("no path supplied and no active video tab"));

    // Only the legacy file: found (and moved into place by the read).
    write_file(root / "clip.bookmarks.json", R"([{"t":1,"createdAt":5}])");
    auto legacy = app.ask("video_bookmarks", {{"path", video.string()}});
    EXPECT_EQ(legacy["data"], (json{{"bookmarks", json::parse(R"([{"t":1,"createdAt":5}])")}, {"path", video.string()}}));
    EXPECT_TRUE(fs::exists(root / ".corvane/bookmarks/clip.mp4.json"));
    EXPECT_EQ(app.ask("video_bookmarks", {{"path", video.string()}})["data"]["bookmarks"], json::parse(R"([{"t":1,"createdAt":5}])"));

    // The tab's video when no path is given; the versioned object is unwrapped for clips only.
    const json state = {{"path", video.string()}, {"duration", 10},  {"current_time", 1},
                        {"width", 1},             {"height", 1},     {"mime", ""},
                        {"subtitle_langs", json::array()}};
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_video_state", {{"video", state}}));
    EXPECT_EQ(app.ask("video_clip_range"), (corvane::testing::answer_ok({{"clips", json::array()}, {"path", video.string()}})));
    const json versioned = {{"version", 1}, {"kind", "clips"}, {"source", "player"}, {"updated_at", 3},
                            {"items", json::array({{{"start", 1}, {"end", 2}, {"createdAt", 3}}})}};
    write_file(root / ".corvane/clips/clip.mp4.json", versioned.dump());
    EXPECT_EQ(app.ask("video_clip_range")["data"]["clips"], versioned["items"]);
    write_file(root / ".corvane/clips/clip.mp4.json", "[{\"start\":4}]");
    EXPECT_EQ(app.ask("video_clip_range")["data"]["clips"], json::parse(R"([{"start":4}])"));
    write_file(root / ".corvane/clips/clip.mp4.json", "not json");
    EXPECT_EQ(app.ask("video_clip_range")["data"]["clips"], json::array());

    write_file(root / ".corvane/clips/clip.mp4.json", "\xff\xfe");
    EXPECT_EQ(app.ask("video_clip_range"), answer_err("read sidecar: read clips: stream did not contain valid UTF-8"));
}

}  // namespace
}  // namespace corvane::media_sidecars
