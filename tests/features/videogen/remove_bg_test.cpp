#include "features/videogen/media.h"
#include "features/videogen/protocols.h"
#include "features/videogen/registries.h"

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/fake_video_providers.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvane::videogen {
namespace remove_bg_test {

namespace fs = std::filesystem;
using testing::recorded_header;
using namespace std::chrono_literals;

const bool memory_keys = (::setenv("CORVANE_KEYSTORE", "memory", 1), true);

// A subject (a skin-coloured box, 64×48 at (200, 40)) on pure green, 320×180, one second, with
// a tone; fitted into 1280×720 the box covers 800..1056 × 160..352.
void make_green_clip(const fs::path& path) {
    ProcessOptions options;
    options.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=0x00ff00:s=320x180:r=30:d=1,drawbox=x=200:y=40:w=64:h=48:color=0xE0A080:t=fill",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-t", "1", "-c:v", "libx264", "-preset",
                    "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", path.string()};
    options.timeout = 300s;
    auto ran = run_process(options);
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
}

struct Pixel {
    int r = 0, g = 0, b = 0;
};

// Pixels of the frame at `t`, scaled to 1280×720.
std::vector<Pixel> pixels_at(const std::string& video, double t, const std::vector<std::pair<int, int>>& points) {
    ProcessOptions options;
    options.argv = {"ffmpeg", "-v", "error", "-ss", fmt::format("{:.3f}", t), "-i", video, "-frames:v", "1",
                    "-vf", "scale=1280:720", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"};
    options.timeout = 120s;
    auto ran = run_process(options);
    std::vector<Pixel> out;
    if (!ran || !ran->success() || ran->out.size() < 1280u * 720u * 3u) return out;
    for (auto [x, y] : points) {
        const auto* p = reinterpret_cast<const unsigned char*>(ran->out.data()) + (y * 1280 + x) * 3;
        out.push_back({p[0], p[1], p[2]});
    }
    return out;
}

std::string probe(const std::string& video, const std::string& entries) {
    ProcessOptions options{.argv = {"ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", video},
                           .timeout = 60s};
    auto ran = run_process(options);
    return ran ? std::string(trim_white_space(ran->out)) : std::string();
}

struct World {
    testing::FakeVideoProviders fake;
    testing::TempDir workspace{"removebg-ws"};
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    std::mutex mutex;
    std::vector<std::string> lines;

    World() {
        set_poll_timing_for_tests({0.01, 300s});
        shell.set_event_observer([this](std::string_view name, std::string_view payload, std::string_view) {
            if (name != "video-edit:progress") return;
            std::lock_guard lock(mutex);
            lines.push_back(json::parse(payload)["line"].get<std::string>());
        });
        EXPECT_TRUE(video_provider_connect("fal", "fk"));
        fal_upload_cache_clear_for_tests();
        make_green_clip(workspace / "clip.mp4");
    }
    ~World() { set_poll_timing_for_tests({}); }

    RemoveBgRequest request() const {
        RemoveBgRequest req;
        req.source_path = (workspace / "clip.mp4").string();
        req.cwd = workspace.path().string();
        return req;
    }

    std::future<Result<std::string>> start(const RemoveBgRequest& req, CancelFlag flag = nullptr) {
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        video_remove_bg(app, 3, req, flag, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
        return future;
    }

    Result<std::string> run(const RemoveBgRequest& req) {
        auto future = start(req);
        if (future.wait_for(600s) != std::future_status::ready) return fail("the run did not end");
        return future.get();
    }

    std::vector<std::string> distinct_lines() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& line : lines)
            if (out.empty() || out.back() != line) out.push_back(line);
        return out;
    }

    // The run folders under .corvane, each with its files' names.
    std::vector<std::vector<std::string>> work_folders() const {
        std::vector<std::vector<std::string>> out;
        std::error_code ec;
        for (auto& entry : fs::directory_iterator(workspace / ".corvane", ec)) {
            if (!entry.path().filename().string().starts_with("removebg-")) continue;
            std::vector<std::string> names;
            for (auto& file : fs::directory_iterator(entry.path())) names.push_back(file.path().filename().string());
            std::sort(names.begin(), names.end());
            out.push_back(names);
        }
        return out;
    }
};

TEST(RemoveBg, ARedBackgroundOverTheWebmMatteKeepsTheSubject) {
    World world;
    auto req = world.request();
    req.color = "ff0000";
    auto out = world.run(req);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->starts_with((world.workspace / "nobg-").string())) << *out;
    EXPECT_TRUE(out->ends_with(".mp4"));
    EXPECT_EQ(probe(*out, "stream=codec_type,width,height"), "video,1280,720\naudio");

    auto px = pixels_at(*out, 0.5, {{20, 20}, {1260, 700}, {640, 600}, {928, 256}});
    ASSERT_EQ(px.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(px[i].r, 200) << i;
        EXPECT_LT(px[i].g, 60) << i;
        EXPECT_LT(px[i].b, 60) << i;
    }
    EXPECT_NEAR(px[3].r, 0xE0, 30);
    EXPECT_NEAR(px[3].g, 0xA0, 30);
    EXPECT_NEAR(px[3].b, 0x80, 30);

    EXPECT_EQ(world.work_folders(), (std::vector<std::vector<std::string>>{{"matte.webm", "src.mp4"}}));
    auto submits = world.fake.requests("/falq/fal-ai/birefnet/v2/video", "POST");
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(recorded_header(submits[0], "Authorization"), "Key fk");
    std::string body = submits[0]["body"];
    EXPECT_TRUE(body.starts_with(R"x({"model":"General Use (Heavy)","operating_resolution":"1024x1024",)x"
                                 R"x("refine_foreground":true,"video_output_type":"VP9 (.webm)","video_quality":"high",)x"
                                 R"x("video_url":"https://)x"))
        << body;
    for (auto& r : world.fake.requests("/falq/requests/")) EXPECT_EQ(recorded_header(r, "Authorization"), "Key fk");
    for (auto& r : world.fake.requests("/media/")) EXPECT_EQ(recorded_header(r, "Authorization"), "") << "the matte goes keyless";
    EXPECT_EQ(world.distinct_lines(), (std::vector<std::string>{"영상 업로드 준비 중…", "배경 제거 모델에 제출 중…",
                                                                "대기열 2번…", "배경 분석 중… (프레임별, 길이에 비례)",
                                                                "결과 다운로드 중…", "배경 적용 + 오디오 합치는 중…"}));
}

TEST(RemoveBg, TransparentGivesAMovWithAlpha) {
    World world;
    testing::TempDir logs("removebg-log");
    auto saved = debug_log_path();
    set_debug_log_path_for_tests(logs / "debug.log");
    auto req = world.request();
    req.background = "transparent";
    req.subject = "people";
    auto out = world.run(req);
    set_debug_log_path_for_tests(saved);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->ends_with(".mov")) << *out;
    auto format = probe(*out, "stream=codec_name,pix_fmt");
    EXPECT_TRUE(format.starts_with("prores,yuva")) << format;
    EXPECT_NE(format.find("aac"), std::string::npos) << format;
    EXPECT_EQ(world.work_folders(), (std::vector<std::vector<std::string>>{{"matte.mov", "src.mp4"}}));
    std::string body = world.fake.requests("/falq/fal-ai/birefnet/v2/video", "POST").at(0)["body"];
    EXPECT_TRUE(body.starts_with(R"({"model":"Portrait",)")) << body;
    EXPECT_NE(body.find(R"x("video_output_type":"PRORES4444 (.mov)")x"), std::string::npos) << body;
    auto log = testing::read_file(logs / "debug.log");
    EXPECT_NE(log.find("[partial-v2v] source=" + req.source_path + " | subject=Portrait | bg=transparent | cwd=" + req.cwd),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[partial-v2v] ffmpeg[mux] OK"), std::string::npos);
}

TEST(RemoveBg, AnImageBackgroundIsLookedAtAfterTheMatte) {
    World world;
    auto req = world.request();
    req.background = "image";
    auto out = world.run(req);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "pick a background image");
    EXPECT_EQ(world.work_folders(), (std::vector<std::vector<std::string>>{{"matte.webm", "src.mp4"}}));

    req.image_path = (world.workspace / "none.png").string();
    out = world.run(req);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "background image not found: " + *req.image_path);

    ProcessOptions png{.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x0000ff:s=64x36", "-frames:v",
                                "1", (world.workspace / "blue.png").string()},
                       .timeout = 60s};
    ASSERT_TRUE(run_process(png));
    req.image_path = (world.workspace / "blue.png").string();
    out = world.run(req);
    ASSERT_TRUE(out) << out.error();
    auto px = pixels_at(*out, 0.5, {{20, 20}, {928, 256}});
    ASSERT_EQ(px.size(), 2u);
    EXPECT_LT(px[0].r, 60);
    EXPECT_GT(px[0].b, 200);
    EXPECT_NEAR(px[1].r, 0xE0, 30);
    EXPECT_EQ(world.work_folders().size(), 3u) << "each run has a work folder of its own";
}

TEST(RemoveBg, RefusedBeforeAnythingIsWrittenOrSent) {
    World world;
    struct Case {
        std::string name;
        std::function<void(RemoveBgRequest&)> change;
        std::string error;
    };
    const std::string missing = (world.workspace / "none.mp4").string();
    const std::vector<Case> cases = {
        {"no folder", [&](RemoveBgRequest& r) { r.cwd = (world.workspace / "none").string(); },
         "open a workspace folder first"},
        {"no source", [&](RemoveBgRequest& r) { r.source_path = missing; }, "source video not found: " + missing},
        {"filter text", [](RemoveBgRequest& r) { r.color = "ff0000:s=2x2,drawtext"; },
         "invalid colour: ff0000:s=2x2,drawtext"},
        {"hash", [](RemoveBgRequest& r) { r.color = "#ff0000"; }, "invalid colour: #ff0000"},
        {"short", [](RemoveBgRequest& r) { r.color = "fff"; }, "invalid colour: fff"},
        {"not hex", [](RemoveBgRequest& r) { r.color = "gg0000"; }, "invalid colour: gg0000"},
        {"empty", [](RemoveBgRequest& r) { r.color = ""; }, "invalid colour: "},
        {"other kind", [](RemoveBgRequest& r) {
             r.background = "checkerboard";
             r.color = "red;";
         }, "invalid colour: red;"},
    };
    for (const auto& c : cases) {
        auto req = world.request();
        c.change(req);
        auto out = world.run(req);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error(), c.error) << c.name;
    }
    // The colour is not looked at for an image or a transparent background.
    for (const char* background : {"image", "transparent"}) {
        auto req = world.request();
        req.background = background;
        req.color = "nonsense";
        req.cwd = (world.workspace / "none").string();
        auto out = world.run(req);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "open a workspace folder first");
    }
    EXPECT_TRUE(plain_hex_colour("A0b1C2"));

    ASSERT_TRUE(video_provider_connect("fal", ""));
    auto out = world.run(world.request());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "fal is not connected — add your API key in Settings → AI.");

    EXPECT_FALSE(fs::exists(world.workspace / ".corvane"));
    EXPECT_TRUE(world.fake.requests().empty());
    EXPECT_TRUE(world.distinct_lines().empty());
}

TEST(RemoveBg, FalsAnswersEndTheRunWithItsText) {
    World world;
    struct Case {
        std::string name;
        json script;
        std::string error;  // a prefix when it ends in "…"
    };
    const Case cases[] = {
        {"failed", {{"statuses", {{"fal", {{{"status", "FAILED"}}}}}}}, "fal matte status: FAILED"},
        {"no status", {{"statuses", {{"fal", {json::object()}}}}}, "fal matte status: "},
        {"queued then failed", {{"statuses", {{"fal", {{{"status", "IN_QUEUE"}}, {{"status", "BROKEN"}}}}}}},
         "fal matte status: BROKEN"},
        {"detail without msg", {{"result", {{"detail", {{{"type", "value_error"}}}}}}}, "fal rejected the request: rejected"},
        {"detail msg", {{"result", {{"detail", {{{"msg", "clip too long"}}}}}}}, "fal rejected the request: clip too long"},
        {"no url", {{"result", {{"video", {{"file", 1}}}}}}, R"(no matte video url: {"video":{"file":1}})"},
        {"refused submit", {{"submit", {{"fal", {{"status", 422}, {"body", {{"detail", "bad"}}}}}}}},
         "fal rejected the request: 422 Unprocessable Entity…"},
        {"no status url", {{"submit", {{"fal", {{"body", {{"response_url", "{base}/falq/requests/x"}}}}}}}}, "no status_url"},
        {"elsewhere", {{"submit", {{"fal", {{"body", {{"status_url", "https://elsewhere.example/s"},
                                                     {"response_url", "{base}/falq/requests/x"}}}}}}}},
         "refusing to send the fal key to elsewhere.example"},
    };
    for (const auto& c : cases) {
        world.fake.script(c.script);
        {
            std::lock_guard lock(world.mutex);
            world.lines.clear();
        }
        auto out = world.run(world.request());
        ASSERT_FALSE(out) << c.name;
        if (c.error.ends_with("…")) {
            EXPECT_TRUE(out.error().starts_with(c.error.substr(0, c.error.size() - std::string("…").size())))
                << c.name << ": " << out.error();
        } else {
            EXPECT_EQ(out.error(), c.error) << c.name;
        }
        if (c.name == "queued then failed") {
            auto lines = world.distinct_lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), "대기열 0번…"), lines.end());
        }
    }
    for (auto& r : world.fake.requests("/falq/requests/"))
        EXPECT_EQ(r["path"].get<std::string>().find("elsewhere"), std::string::npos);
}

TEST(RemoveBg, CancelAndTheDeadlineStopThePolls) {
    World world;
    world.fake.script({{"statuses", {{"fal", {{{"status", "IN_PROGRESS"}}}}}}});
    auto flag = register_cancel(31);
    auto future = world.start(world.request(), flag);
    ASSERT_TRUE(world.fake.wait_for([](const json& r) {
        return r["path"].get<std::string>().ends_with("/status");
    }));
    video_gen_cancel(31);
    ASSERT_EQ(future.wait_for(120s), std::future_status::ready);
    auto out = future.get();
    clear_cancel(31);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "cancelled");

    set_poll_timing_for_tests({0.01, 500ms});
    out = world.run(world.request());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "matte timed out after 1200s");
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(world.workspace.path(), ec))
        EXPECT_FALSE(entry.path().filename().string().starts_with("nobg-")) << entry.path();
}

}  // namespace remove_bg_test
}  // namespace corvane::videogen
