#include "features/videogen/protocols.h"

#include "features/videogen/queue.h"
#include "platform/keystore/keystore.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/fake_video_providers.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/runtime.h"

#include <future>
#include <thread>

namespace corvane::videogen {
namespace protocols_test {

namespace fs = std::filesystem;
using testing::recorded_header;
using namespace std::chrono_literals;

const bool memory_keys = (::setenv("CORVANE_KEYSTORE", "memory", 1), true);

// The services' stand-in, a workspace, a shell that records the progress lines, the keys of all
// six providers, and polls a hundred times faster than the real ones.
struct World {
    testing::FakeVideoProviders fake;
    testing::TempDir workspace{"videogen-ws"};
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::string>> lines;

    explicit World(std::chrono::milliseconds deadline = 120s) {
        set_poll_timing_for_tests({0.01, deadline});
        shell.set_event_observer([this](std::string_view name, std::string_view payload, std::string_view) {
            if (name != "video-edit:progress") return;
            auto value = json::parse(payload);
            std::lock_guard lock(mutex);
            lines.emplace_back(value["jobId"].get<std::uint64_t>(), value["line"].get<std::string>());
        });
        for (auto [id, key] : {std::pair{"fal", "fk"}, {"runway", "rk"}, {"minimax", "mk"}, {"luma", "lk"},
                               {"kling", "AK:se:cret"}, {"veo", "vk"}})
            EXPECT_TRUE(video_provider_connect(id, key));
        fal_upload_cache_clear_for_tests();
    }
    ~World() { set_poll_timing_for_tests({}); }

    VideoGenRequest request(const std::string& provider, const std::string& model) const {
        return VideoGenRequest{.provider = provider, .model = model, .prompt = "  a cat \n", .cwd = workspace.path().string()};
    }

    Result<std::string> run(const VideoGenRequest& request, CancelFlag flag = nullptr, std::uint64_t id = 7) {
        if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        dispatch_video(app, id, request, flag, [promise](Result<std::string> result) { promise->set_value(result); });
        if (future.wait_for(120s) != std::future_status::ready) return fail("the run did not end");
        return future.get();
    }

    std::vector<std::string> lines_of(std::uint64_t id) {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& [job, line] : lines)
            if (job == id && (out.empty() || out.back() != line)) out.push_back(line);
        return out;
    }

    std::vector<fs::path> clips() const {
        std::vector<fs::path> out;
        for (auto& entry : fs::directory_iterator(workspace.path()))
            if (entry.path().extension() == ".mp4") out.push_back(entry.path());
        return out;
    }
};

// Polls until the stand-in has seen `count` Luma submits (or a minute passes).
bool eventually_count(const World& world, std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (world.fake.requests("/luma/dream-machine/v1/generations", "POST").size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(VideoProtocols, EachProviderFromSubmitToSavedClip) {
    World world;
    struct Case {
        const char* provider;
        const char* model;
        std::string submit_path;
        std::string body;
        std::string auth_header;
        std::string auth_value;
        std::vector<std::string> lines;
        std::string clip_prefix;
        std::string clip_body;
    };
    std::string veo_path = "/gemini/v1beta/models/veo-3.1-generate-preview:predictLongRunning";
    const Case cases[] = {
        {"fal", "bytedance/seedance-2.0/text-to-video", "/falq/bytedance/seedance-2.0/text-to-video",
         R"({"aspect_ratio":"16:9","duration":"5","generate_audio":false,"prompt":"a cat","resolution":"720p"})",
         "Authorization", "Key fk", {"fal.ai에 제출 중…", "대기열 2번…", "생성 중…", "클립 다운로드 중…"}, "falai-",
         "CLIP:/media/fal.mp4"},
        {"runway", "gen4_turbo", "/runway/v1/text_to_video",
         R"({"model":"gen4_turbo","promptText":"a cat","ratio":"1280:720","duration":5})", "X-Runway-Version",
         "2024-11-06", {"Runway에 제출 중…", "대기 중…", "클립 다운로드 중…"}, "runway-", "CLIP:/media/runway.mp4"},
        {"minimax", "MiniMax-Hailuo-2.3", "/minimax/v1/video_generation",
         R"({"model":"MiniMax-Hailuo-2.3","prompt":"a cat","duration":6,"resolution":"768P"})", "Authorization",
         "Bearer mk", {"MiniMax에 제출 중…", "준비 중…", "클립 다운로드 중…"}, "minimax-", "CLIP:/media/minimax.mp4"},
        {"luma", "ray-2", "/luma/dream-machine/v1/generations",
         R"({"prompt":"a cat","model":"ray-2","resolution":"720p","duration":"5s","aspect_ratio":"16:9"})",
         "Authorization", "Bearer lk", {"Luma에 제출 중…", "생성 중…", "클립 다운로드 중…"}, "luma-",
         "CLIP:/media/luma.mp4"},
        {"kling", "kling-v1", "/kling/v1/videos/text2video",
         R"({"model_name":"kling-v1","prompt":"a cat","duration":"5","aspect_ratio":"16:9","mode":"std"})", "", "",
         {"Kling에 제출 중…", "대기 중…", "클립 다운로드 중…"}, "kling-", "CLIP:/media/kling.mp4"},
        {"veo", "veo-3.1-generate-preview", veo_path,
         R"({"instances":[{"prompt":"a cat"}],"parameters":{"aspectRatio":"16:9","resolution":"720p"}})",
         "x-goog-api-key", "vk", {"Veo에 제출 중…", "생성 중…", "클립 다운로드 중…"}, "veo-", "CLIP:/media/veo.mp4"},
    };
    std::uint64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        ++id;
        for (auto& clip : world.clips()) fs::remove(clip);
        std::size_t before = world.fake.requests().size();
        auto result = world.run(world.request(c.provider, c.model), nullptr, id);
        ASSERT_TRUE(result) << result.error();
        auto all = world.fake.requests();
        std::vector<json> mine(all.begin() + static_cast<long>(before), all.end());
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(mine[0]["method"], "POST");
        EXPECT_EQ(mine[0]["path"], c.submit_path);
        EXPECT_EQ(mine[0]["body"], c.body);
        for (auto& r : mine) {
            if (r["path"].get<std::string>().starts_with("/media")) {
                // Only Veo's clip comes with the key, from Google's own host.
                EXPECT_EQ(recorded_header(r, "x-goog-api-key"), std::string(c.provider) == "veo" ? "vk" : "");
                EXPECT_EQ(recorded_header(r, "Authorization"), "");
                continue;
            }
            if (!c.auth_header.empty()) { EXPECT_EQ(recorded_header(r, c.auth_header), c.auth_value) << r.dump(); }
            if (std::string(c.provider) == "runway") { EXPECT_EQ(recorded_header(r, "Authorization"), "Bearer rk"); }
            if (std::string(c.provider) == "kling") { EXPECT_TRUE(recorded_header(r, "Authorization").starts_with("Bearer ey")); }
        }
        EXPECT_EQ(world.lines_of(id), c.lines);
        auto clips = world.clips();
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_EQ(result->rfind(world.workspace.path().string(), 0), 0u);
        EXPECT_TRUE(clips[0].filename().string().starts_with(c.clip_prefix)) << clips[0];
        EXPECT_EQ(testing::read_file(clips[0]), c.clip_body);
    }
}

TEST(VideoProtocols, FalRunsLeaveTheirLinesInTheDebugLogWithoutTheKey) {
    World world;
    testing::TempDir logs("videogen-log");
    auto saved = debug_log_path();
    set_debug_log_path_for_tests(logs / "debug.log");
    testing::write_file(world.workspace / "a.png", "A");
    auto request = world.request("fal", "m/text-to-video");
    request.image_path = (world.workspace / "a.png").string();
    auto result = world.run(request);
    set_debug_log_path_for_tests(saved);
    ASSERT_TRUE(result) << result.error();
    auto lines = testing::lines_of(testing::read_file(logs / "debug.log"));
    for (auto& line : lines) {
        EXPECT_TRUE(line.starts_with("[partial-v2v] fal ")) << line;
        EXPECT_EQ(line.find("fk"), std::string::npos) << "the key is never logged: " << line;
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("[partial-v2v] fal uploaded " + (world.workspace / "a.png").string() + " → https://"));
    EXPECT_TRUE(lines[1].starts_with("[partial-v2v] fal submit_url=" + world.fake.origin() + "/falq/m/image-to-video | result JSON: {"));
    EXPECT_EQ(lines[2], "[partial-v2v] fal chosen video url = " + world.fake.origin() + "/media/fal.mp4");
}

TEST(VideoProtocols, FailuresEndTheRunWithTheProvidersText) {
    World world;
    struct Case {
        const char* provider;
        json script;
        std::string error;  // a prefix when it ends in "…"
    };
    const Case cases[] = {
        {"runway", {{"statuses", {{"runway", {{{"status", "FAILED"}}}}}}}, "Runway task failed"},
        {"runway", {{"statuses", {{"runway", {{{"status", "CANCELLED"}, {"failure", "moderation"}}}}}}}, "Runway task moderation"},
        {"runway", {{"statuses", {{"runway", {{{"status", "SUCCEEDED"}, {"output", json::array()}}}}}}},
         "Runway succeeded but returned no output URL"},
        {"runway", {{"submit", {{"runway", {{"status", 200}, {"body", {{"id", 5}}}}}}}}, "no task id from Runway"},
        {"runway", {{"submit", {{"runway", {{"status", 401}, {"body", {{"error", "bad key"}}}}}}}},
         "Runway rejected the request: 401 Unauthorized…"},
        {"runway", {{"submit", {{"runway", {{"status", 200}, {"body", "not json"}}}}}}, "submit decode: …"},
        {"luma", {{"statuses", {{"luma", {{{"state", "failed"}}}}}}}, "Luma: failed"},
        {"luma", {{"statuses", {{"luma", {{{"state", "completed"}, {"assets", json::object()}}}}}}},
         "Luma completed but returned no video URL"},
        {"kling", {{"statuses", {{"kling", {{{"data", {{"task_status", "failed"}, {"task_status_msg", "nsfw"}}}}}}}}},
         "Kling: nsfw"},
        {"kling", {{"submit", {{"kling", {{"status", 200}, {"body", {{"data", json::object()}}}}}}}}, "no task_id from Kling"},
        {"veo", {{"statuses", {{"veo", {{{"done", true}, {"error", {{"message", "quota"}}}}}}}}}, "Veo: quota"},
        {"veo", {{"statuses", {{"veo", {{{"error", {{"code", 3}}}}}}}}}, "Veo: error"},
        {"veo", {{"statuses", {{"veo", {{{"done", true}}}}}}}, "Veo finished but returned no video uri"},
        {"minimax", {{"statuses", {{"minimax", {{{"status", "Fail"}}}}}}}, "MiniMax generation failed"},
        {"minimax", {{"statuses", {{"minimax", {{{"status", "Success"}}}}}}}, "MiniMax succeeded but returned no file_id"},
        {"minimax", {{"retrieve", json::object()}, {"statuses", {{"minimax", {{{"status", "Success"}, {"file_id", "f"}}}}}}},
         "MiniMax returned no download_url"},
        {"fal", {{"statuses", {{"fal", {{{"status", "WEIRD"}}}}}}}, "fal status: WEIRD"},
        {"fal", {{"statuses", {{"fal", {{{"queue_position", 1}}}}}}}, "fal status: "},
        {"fal", {{"result", {{"detail", {{{"type", "content_policy"}, {"msg", "no"}}}}}}},
         "fal rejected the generation (content_policy): no"},
        {"fal", {{"result", {{"detail", {{{"type", "t"}}}}}}}, "fal rejected the generation (t): request rejected"},
        {"fal", {{"result", {{"images", {{{"url", "https://x.example/a.png"}}}}}}}, "no video URL in result: …"},
        {"fal", {{"submit", {{"fal", {{"status", 200}, {"body", {{"response_url", "x"}}}}}}}}, "no status_url in fal response"},
        {"fal", {{"submit", {{"fal", {{"status", 422}, {"body", {{"detail", "bad"}}}}}}}}, "fal rejected the request: 422 …"},
        {"fal", {{"clip", {{"status", 200}, {"body", " \n<!DOCTYPE html><html></html>"}}}},
         "the URL returned a web page, not a video: https://127.0.0.1:…"},
        {"fal", {{"clip", {{"status", 200}, {"body", ""}}}}, "downloaded file is empty"},
        {"fal", {{"clip", {{"status", 404}, {"body", "gone"}}}}, "download status: 404 Not Found"},
    };
    const std::map<std::string, std::string> models{{"fal", "m/text-to-video"}, {"runway", "gen4_turbo"},
                                                    {"luma", "ray-2"},          {"kling", "kling-v1"},
                                                    {"veo", "veo-3.1-generate-preview"}, {"minimax", "MiniMax-Hailuo-2.3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider + (" " + c.script.dump()));
        world.fake.script(c.script);
        auto result = world.run(world.request(c.provider, models.at(c.provider)));
        ASSERT_FALSE(result);
        if (c.error.ends_with("…")) {
            std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
            EXPECT_TRUE(result.error().starts_with(prefix)) << result.error();
        } else {
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_TRUE(world.clips().empty()) << "nothing is written for a failed run";
    }
    world.fake.script(json::object());
}

TEST(VideoProtocols, RefusedBeforeAnyRequest) {
    World world;
    testing::TempDir elsewhere("videogen-img");
    struct Case {
        VideoGenRequest request;
        std::string error;
    };
    auto runway_image = world.request("runway", "gen4_turbo");
    runway_image.image_path = (elsewhere / "missing.png").string();
    auto veo_image = world.request("veo", "veo-3.1-generate-preview");
    veo_image.image_paths = std::vector<std::string>{(elsewhere / "missing.jpg").string()};
    auto kling = world.request("kling", "kling-v1");
    const Case cases[] = {
        {world.request("Runway", "gen4_turbo"), "unknown provider: Runway"},
        {runway_image, "read image: …"},
        {veo_image, "read image: …"},
    };
    for (const auto& c : cases) {
        auto result = world.run(c.request);
        ASSERT_FALSE(result);
        if (c.error.ends_with("…")) { EXPECT_TRUE(result.error().starts_with("read image: ")) << result.error(); }
        else EXPECT_EQ(result.error(), c.error);
    }
    ASSERT_TRUE(video_provider_connect("kling", "no-colon"));
    auto result = world.run(kling);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Kling key must be in the form AccessKey:SecretKey");
    EXPECT_TRUE(world.fake.requests().empty());
    std::lock_guard lock(world.mutex);
    EXPECT_TRUE(world.lines.empty()) << "nothing reported before the submit";
}

TEST(VideoProtocols, ReferenceImagesPickTheEndpointAndUploadOnce) {
    World world;
    testing::write_file(world.workspace / "a.png", "A");
    testing::write_file(world.workspace / "b.webp", "B");
    testing::write_file(world.workspace / "c.jpg", "C");
    testing::write_file(world.workspace / "d.png", "D");
    auto one = world.request("fal", "bytedance/seedance-2.0/fast/text-to-video");
    one.image_path = (world.workspace / "a.png").string();
    ASSERT_TRUE(world.run(one));
    auto submits = world.fake.requests("/falq/bytedance", "POST");
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0]["path"], "/falq/bytedance/seedance-2.0/fast/image-to-video");
    auto body = json::parse(submits[0]["body"].get<std::string>());
    EXPECT_TRUE(body["image_url"].get<std::string>().ends_with(".png"));
    EXPECT_FALSE(body.contains("image_urls"));
    auto initiates = world.fake.requests("/falrest");
    ASSERT_EQ(initiates.size(), 1u);
    EXPECT_EQ(initiates[0]["path"], "/falrest/storage/upload/initiate?storage_type=fal-cdn-v3");
    EXPECT_EQ(recorded_header(initiates[0], "Authorization"), "Key fk");
    EXPECT_EQ(json::parse(initiates[0]["body"].get<std::string>()),
              (json{{"content_type", "image/png"}, {"file_name", "a.png"}}));
    auto puts = world.fake.requests("/upload");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["method"], "PUT");
    EXPECT_EQ(recorded_header(puts[0], "Authorization"), "");
    EXPECT_EQ(recorded_header(puts[0], "Content-Type"), "image/png");
    EXPECT_EQ(puts[0]["body"], "A");

    auto three = world.request("fal", "bytedance/seedance-2.0/text-to-video");
    three.image_paths = std::vector<std::string>{(world.workspace / "b.webp").string(), (world.workspace / "a.png").string(),
                                                 (world.workspace / "c.jpg").string()};
    ASSERT_TRUE(world.run(three));
    submits = world.fake.requests("/falq/bytedance", "POST");
    ASSERT_EQ(submits.size(), 2u);
    EXPECT_EQ(submits[1]["path"], "/falq/bytedance/seedance-2.0/reference-to-video");
    body = json::parse(submits[1]["body"].get<std::string>());
    ASSERT_EQ(body["image_urls"].size(), 3u);
    EXPECT_EQ(body["image_urls"][1], json::parse(submits[0]["body"].get<std::string>())["image_url"])
        << "a.png came from the cache";
    // b.webp and c.jpg were new: two more uploads, in order.
    puts = world.fake.requests("/upload");
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[1]["body"], "B");
    EXPECT_EQ(puts[2]["body"], "C");
    // The cache answers by the path as given, even once the file is gone.
    fs::remove(world.workspace / "a.png");
    auto client = make_client(30s);
    ASSERT_TRUE(client);
    auto again = fal_upload_image(*client, "fk", (world.workspace / "a.png").string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(world.fake.requests("/upload").size(), 3u);
}

TEST(VideoProtocols, RunwayAndVeoSendTheFirstImageInline) {
    World world;
    testing::write_file(world.workspace / "first.JPG", std::string("\xff\xd8\xff", 3));
    testing::write_file(world.workspace / "second.png", "P");
    auto runway = world.request("runway", "gen4_turbo");
    runway.image_paths = std::vector<std::string>{"", (world.workspace / "first.JPG").string(), (world.workspace / "second.png").string()};
    runway.duration = "+7";
    ASSERT_TRUE(world.run(runway));
    auto submits = world.fake.requests("/runway/v1/", "POST");
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0]["path"], "/runway/v1/image_to_video");
    EXPECT_EQ(submits[0]["body"],
              R"({"model":"gen4_turbo","promptImage":"data:image/jpeg;base64,/9j/","promptText":"a cat","ratio":"1280:720","duration":7})");
    auto veo = world.request("veo", "veo-3.1-fast-generate-preview");
    veo.image_path = (world.workspace / "second.png").string();
    veo.aspect_ratio = "9:16";
    ASSERT_TRUE(world.run(veo));
    submits = world.fake.requests("/gemini/v1beta/models/", "POST");
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0]["body"], R"({"instances":[{"prompt":"a cat","image":{"bytesBase64Encoded":"UA==","mimeType":"image/png"}}],)"
                                  R"("parameters":{"aspectRatio":"9:16","resolution":"720p"}})");
    // Kling's token names the access key and is signed with everything after the first colon.
    ASSERT_TRUE(world.run(world.request("kling", "kling-v2-master")));
    auto kling = world.fake.requests("/kling/v1/videos/text2video", "POST");
    ASSERT_EQ(kling.size(), 1u);
    std::string token = recorded_header(kling[0], "Authorization").substr(std::string("Bearer ").size());
    auto now = unix_seconds();
    bool matches = false;
    for (std::uint64_t t = now - 120; t <= now && !matches; ++t) matches = kling_jwt_at("AK", "se:cret", t).value_or("") == token;
    EXPECT_TRUE(matches) << token;
}

TEST(VideoProtocols, EveryKlingTokenVerifiesWithPythonsJwt) {
    World world;
    world.fake.script(json::parse(R"({"kling_key": "AK:se:cret", "statuses": {"kling": [
        {"data": {"task_status": "submitted"}},
        {"data": {"task_status": "processing"}},
        {"data": {"task_status": "succeed", "task_result": {"videos": [{"url": "{base}/media/k.mp4"}]}}}]}})"));
    auto result = world.run(world.request("kling", "kling-v1"));
    ASSERT_TRUE(result) << result.error();
    auto kling = world.fake.requests("/kling/");
    ASSERT_GE(kling.size(), 4u) << "the submit and three polls";
    for (auto& r : kling) {
        SCOPED_TRACE(r.dump());
        ASSERT_TRUE(r["jwt"]["ok"].get<bool>());
        EXPECT_EQ(r["jwt"]["claims"]["iss"], "AK");
        EXPECT_EQ(r["jwt"]["claims"]["exp"].get<std::int64_t>() - r["jwt"]["claims"]["nbf"].get<std::int64_t>(), 1805);
        EXPECT_EQ(r["jwt"]["header"]["alg"], "HS256");
    }
    // The stand-in refuses a token signed with another secret: the app's signature is what it checks.
    world.fake.script({{"kling_key", "AK:other"}});
    auto refused = world.run(world.request("kling", "kling-v1"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Kling rejected the request: 401")) << refused.error();
    world.fake.script(json::object());
}

TEST(VideoProtocols, UploadAnswersThatDoNotNameTheFile) {
    World world;
    testing::write_file(world.workspace / "a.png", "A");
    auto client = make_client(30s);
    ASSERT_TRUE(client);
    struct Case {
        json initiate;
        std::string error;  // empty: the address
    };
    std::string base = world.fake.origin();
    const Case cases[] = {
        {{{"upload_url", base + "/upload/1"}, {"url", "https://cdn.example/u.png"}}, ""},
        {{{"upload_url", base + "/upload/1"}, {"file_url", 7}, {"url", "https://cdn.example/u.png"}},
         R"(no file_url: {"file_url":7,"upload_url":")" + base + R"(/upload/1","url":"https://cdn.example/u.png"})"},
        {{{"file_url", "https://cdn.example/u.png"}}, R"(no upload_url: {"file_url":"https://cdn.example/u.png"})"},
    };
    for (const auto& c : cases) {
        fal_upload_cache_clear_for_tests();
        world.fake.script({{"initiate", c.initiate}});
        auto url = fal_upload_image(*client, "fk", (world.workspace / "a.png").string());
        if (c.error.empty()) {
            ASSERT_TRUE(url) << url.error();
            EXPECT_EQ(*url, "https://cdn.example/u.png");
        } else {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error(), c.error);
        }
    }
    auto missing = fal_upload_image(*client, "fk", (world.workspace / "gone.png").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("read image: ")) << missing.error();
}

TEST(VideoProtocols, UploadCacheEmptiesAtSixtyFourEntries) {
    World world;
    auto client = make_client(30s);
    ASSERT_TRUE(client);
    for (int i = 0; i < 65; ++i) {
        auto path = world.workspace / ("f" + std::to_string(i) + ".png");
        testing::write_file(path, "x");
        ASSERT_TRUE(fal_upload_image(*client, "fk", path.string()));
        EXPECT_EQ(fal_upload_cache_size(), i < 64 ? static_cast<std::size_t>(i + 1) : 1u);
    }
}

TEST(VideoProtocols, CancelStopsThePollAndTellsOnlyRunwayAndFal) {
    World world;
    world.fake.script({{"statuses",
                        {{"runway", {{{"status", "PENDING"}}}},
                         {"luma", {{{"state", "queued"}}}},
                         {"veo", {{{"done", false}}}},
                         {"fal", {{{"status", "IN_QUEUE"}}}}}}});
    struct Case {
        const char* provider;
        const char* model;
        std::string cancel_method;  // empty: nothing goes to the provider
        std::string poll_prefix;
    };
    const Case cases[] = {
        {"runway", "gen4_turbo", "DELETE", "/runway/v1/tasks/"},
        {"luma", "ray-2", "", "/luma/dream-machine/v1/generations/"},
        {"veo", "veo-3.1-generate-preview", "", "/gemini/v1beta/models/veo/operations/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto future = promise->get_future();
        dispatch_video(world.app, 9, world.request(c.provider, c.model), flag,
                       [promise](Result<std::string> r) { promise->set_value(r); });
        ASSERT_TRUE(world.fake.wait_for([&](const json& r) {
            return r["method"] == "GET" && r["path"].get<std::string>().starts_with(c.poll_prefix);
        }));
        flag->store(true);
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
        auto result = future.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "cancelled");
        auto polls = world.fake.requests(c.poll_prefix);
        ASSERT_FALSE(polls.empty());
        std::size_t cancels = 0;
        for (auto& r : polls)
            if (r["method"] != "GET") {
                ++cancels;
                EXPECT_EQ(r["method"], c.cancel_method);
                EXPECT_EQ(recorded_header(r, "X-Runway-Version"), "2024-11-06");
                EXPECT_EQ(recorded_header(r, "Authorization"), "Bearer rk");
            }
        EXPECT_EQ(cancels, c.cancel_method.empty() ? 0u : 1u);
    }
    // A flag set before the first poll: fal's cancel goes out before any status request.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    auto result = world.run(world.request("fal", "m/text-to-video"), flag);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    auto fal = world.fake.requests("/falq/requests/");
    ASSERT_EQ(fal.size(), 1u);
    EXPECT_EQ(fal[0]["method"], "PUT");
    EXPECT_TRUE(fal[0]["path"].get<std::string>().ends_with("/cancel"));
    EXPECT_EQ(recorded_header(fal[0], "Authorization"), "Key fk");
}

TEST(VideoProtocols, WaitingRunsHoldNoThread) {
    World world;
    // Luma waits 4 s before each poll; at this scale 16 s, twice what the check below allows.
    set_poll_timing_for_tests({4.0, 120s});
    world.fake.script({{"statuses", {{"luma", {{{"state", "queued"}}}}}}});
    constexpr int runs = 24;  // more than the blocking pool's threads
    std::vector<CancelFlag> flags;
    std::vector<std::shared_ptr<std::promise<Result<std::string>>>> ends;
    for (int i = 0; i < runs; ++i) {
        flags.push_back(std::make_shared<std::atomic<bool>>(false));
        ends.push_back(std::make_shared<std::promise<Result<std::string>>>());
        dispatch_video(world.app, 300 + i, world.request("luma", "ray-2"), flags.back(),
                       [end = ends.back()](Result<std::string> r) { end->set_value(r); });
    }
    ASSERT_TRUE(eventually_count(world, runs));
    // Every run is between its submit and its first poll, waiting on a timer: the blocking pool
    // still takes new work at once.
    std::promise<void> probe;
    auto started = std::chrono::steady_clock::now();
    runtime().spawn_blocking([&probe] { probe.set_value(); });
    ASSERT_EQ(probe.get_future().wait_for(8s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_TRUE(world.fake.requests("/luma/dream-machine/v1/generations/", "GET").empty())
        << "the probe ran while the runs still waited";
    for (auto& flag : flags) flag->store(true);
    for (auto& end : ends) {
        auto future = end->get_future();
        ASSERT_EQ(future.wait_for(90s), std::future_status::ready);
        EXPECT_EQ(future.get().error(), "cancelled");
    }
}

TEST(VideoProtocols, RemoteCancelByProvider) {
    World world;
    std::string base = world.fake.origin();
    struct Case {
        JobHandle handle;
        std::string method;  // empty: nothing goes out
        std::string path;
        std::string auth;
    };
    const Case cases[] = {
        {{"luma", "g1", "", "", ""}, "DELETE", "/luma/dream-machine/v1/generations/g1", "Bearer lk"},
        {{"runway", "t1", "", "", ""}, "DELETE", "/runway/v1/tasks/t1", "Bearer rk"},
        {{"fal", "", base + "/falq/requests/f1/status", base + "/falq/requests/f1", base + "/falq/requests/f1/cancel"}, "PUT",
         "/falq/requests/f1/cancel", "Key fk"},
        {{"fal", "", base + "/falq/requests/f2/status", base + "/falq/requests/f2", ""}, "", "", ""},
        {{"fal", "", "", "", "https://localhost:1/falq/requests/f3/cancel"}, "", "", ""},
        {{"minimax", "m1", "", "", ""}, "", "", ""},
        {{"kling", "k1", "", "", ""}, "", "", ""},
        {{"veo", "models/v/operations/o1", "", "", ""}, "", "", ""},
        {{"luma", "../../runway/v1/tasks/x", "", "", ""}, "DELETE", "/luma/dream-machine/v1/generations/..%2F..%2Frunway%2Fv1%2Ftasks%2Fx", "Bearer lk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handle.provider + " " + c.handle.id + c.handle.cancel_url);
        auto before = world.fake.requests().size();
        cancel_job_sync(c.handle);
        auto all = world.fake.requests();
        std::vector<json> sent(all.begin() + static_cast<long>(before), all.end());
        if (c.method.empty()) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["method"], c.method);
        EXPECT_EQ(sent[0]["path"], c.path);
        EXPECT_EQ(recorded_header(sent[0], "Authorization"), c.auth);
        if (c.handle.provider == "runway") { EXPECT_EQ(recorded_header(sent[0], "X-Runway-Version"), "2024-11-06"); }
    }
    // Without a stored key nothing is sent.
    ASSERT_TRUE(video_provider_connect("luma", ""));
    auto before = world.fake.requests().size();
    cancel_job_sync(JobHandle{"luma", "g2", "", "", ""});
    EXPECT_EQ(world.fake.requests().size(), before);
}

TEST(VideoProtocols, EndlessWaitEndsAtTheDeadline) {
    World world(600ms);
    world.fake.script({{"statuses", {{"luma", {{{"state", "queued"}}}}}}});
    auto started = std::chrono::steady_clock::now();
    auto result = world.run(world.request("luma", "ray-2"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "generation timed out after 1200s");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
    EXPECT_GE(world.fake.requests("/luma/dream-machine/v1/generations/", "GET").size(), 2u);
}

TEST(VideoProtocols, KeysStayWithTheirOwnHosts) {
    World world;
    std::string other = world.fake.origin();
    other.replace(other.find("127.0.0.1"), 9, "localhost");
    // fal names a status address on another host: nothing goes there with the key.
    world.fake.script({{"submit",
                        {{"fal",
                          {{"status", 200},
                           {"body", {{"status_url", other + "/falq/requests/x/status"},
                                     {"response_url", other + "/falq/requests/x"}}}}}}}});
    std::string other_host = other.substr(std::string("https://").size());
    auto result = world.run(world.request("fal", "m/text-to-video"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "refusing to send the fal key to " + other_host);
    EXPECT_TRUE(world.fake.requests("/falq/requests/").empty());
    // A cancel address on another host refuses the run as well, before any status request.
    std::string own = world.fake.origin();
    world.fake.script({{"submit",
                        {{"fal",
                          {{"status", 200},
                           {"body", {{"status_url", own + "/falq/requests/y/status"},
                                     {"response_url", own + "/falq/requests/y"},
                                     {"cancel_url", other + "/falq/requests/y/cancel"}}}}}}}});
    auto refused = world.run(world.request("fal", "m/text-to-video"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refusing to send the fal key to " + other_host);
    EXPECT_TRUE(world.fake.requests("/falq/requests/").empty());
    // Veo's clip on another host: the run ends there, and nothing is fetched.
    world.fake.script({{"statuses",
                        {{"veo", {{{"done", true},
                                   {"response", {{"generateVideoResponse",
                                                  {{"generatedSamples", {{{"video", {{"uri", other + "/media/v.mp4"}}}}}}}}}}}}}}}});
    auto veo = world.run(world.request("veo", "veo-3.1-generate-preview"));
    ASSERT_FALSE(veo);
    EXPECT_EQ(veo.error(), "refusing to send the veo key to " + other_host);
    EXPECT_TRUE(world.fake.requests("/media/v.mp4").empty());
    EXPECT_TRUE(world.clips().empty());
    // Google's own clip address redirecting to a storage host: the key stays behind.
    world.fake.script({{"redirects", {{"/media/veo.mp4", other + "/media/stored.mp4"}, {"/media/stored.mp4", "/media/final.mp4"}}}});
    auto result2 = world.run(world.request("veo", "veo-3.1-generate-preview"));
    ASSERT_TRUE(result2) << result2.error();
    EXPECT_EQ(testing::read_file(*result2), "CLIP:/media/final.mp4");
    auto first = world.fake.requests("/media/veo.mp4");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(recorded_header(first.back(), "x-goog-api-key"), "vk");
    for (const char* path : {"/media/stored.mp4", "/media/final.mp4"}) {
        auto hop = world.fake.requests(path);
        ASSERT_EQ(hop.size(), 1u) << path;
        EXPECT_EQ(recorded_header(hop[0], "x-goog-api-key"), "") << path;
    }
}

// Files of the folder whose names are not `keep`'s, temporary siblings included.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(VideoDownload, FreeNamesNeverReplaceAFile) {
    testing::TempDir folder("videogen-names");
    struct Case {
        std::vector<std::string> existing;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "nobg-7.mp4"},
        {{"nobg-7.mp4"}, "nobg-7_2.mp4"},
        {{"nobg-7.mp4", "nobg-7_2.mp4"}, "nobg-7_3.mp4"},
        {{"nobg-7.mp4", "nobg-7_3.mp4"}, "nobg-7_2.mp4"},
        {{"nobg-7_2.mp4"}, "nobg-7.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        for (auto& name : names_in(folder.path())) fs::remove(folder / name);
        for (auto& name : c.existing) testing::write_file(folder / name, "old " + name);
        EXPECT_EQ(free_output_name(folder.path(), "nobg-7", "mp4"), folder / c.expected);
        auto writer = AtomicFileWriter::open(folder / "nobg-7.mp4");
        ASSERT_TRUE(writer) << writer.error();
        ASSERT_TRUE(writer->write("new"));
        auto named = commit_free_name(*writer, folder.path(), "nobg-7", "mp4");
        ASSERT_TRUE(named) << named.error();
        EXPECT_EQ(*named, folder / c.expected);
        EXPECT_EQ(testing::read_file(*named), "new");
        for (auto& name : c.existing) EXPECT_EQ(testing::read_file(folder / name), "old " + name);
        EXPECT_EQ(names_in(folder.path()).size(), c.existing.size() + 1) << "no temporary file left behind";
    }
    // A link to elsewhere under the first name counts as taken and is not followed.
    for (auto& name : names_in(folder.path())) fs::remove(folder / name);
    testing::TempDir outside("videogen-outside");
    fs::create_symlink(outside / "target.mp4", folder / "nobg-7.mp4");
    auto writer = AtomicFileWriter::open(folder / "nobg-7.mp4");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write("new"));
    auto named = commit_free_name(*writer, folder.path(), "nobg-7", "mp4");
    ASSERT_TRUE(named);
    EXPECT_EQ(*named, folder / "nobg-7_2.mp4");
    EXPECT_FALSE(fs::exists(outside / "target.mp4"));
}

TEST(VideoDownload, AClipOfAnEarlierRunIsKeptUnderItsName) {
    World world;
    // Whatever second the download starts in, its first name is already taken.
    auto now = unix_seconds();
    for (std::uint64_t s = now; s < now + 120; ++s) testing::write_file(world.workspace / fmt::format("runway-{}.mp4", s), "earlier");
    auto client = make_client(60s);
    ASSERT_TRUE(client);
    auto saved = download_video(*client, world.fake.origin() + "/media/a.mp4", world.workspace.path(), "runway", world.app, 3,
                                std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->ends_with("_2.mp4")) << *saved;
    EXPECT_EQ(testing::read_file(*saved), "CLIP:/media/a.mp4");
    for (std::uint64_t s = now; s < now + 120; ++s)
        EXPECT_EQ(testing::read_file(world.workspace / fmt::format("runway-{}.mp4", s)), "earlier");
}

// The file takes the pieces in stretches of its own: a clip of any length around a stretch's
// edge is saved byte for byte, its last part included.
TEST(VideoDownload, AClipOfManyPiecesIsSavedWhole) {
    World world;
    auto client = make_client(60s);
    ASSERT_TRUE(client);
    constexpr std::size_t kStretch = 256 * 1024;
    for (std::size_t size : {std::size_t{64}, kStretch - 1, kStretch, kStretch + 64, 3 * kStretch + 17}) {
        SCOPED_TRACE(size);
        std::string body;
        for (std::size_t i = 0; body.size() < size; ++i) body += fmt::format("{:07d}\n", i);
        body.resize(size);
        world.fake.script({{"clip", {{"status", 200}, {"body", body}}}});
        auto saved = download_video(*client, world.fake.origin() + "/media/long.mp4", world.workspace.path(), "luma",
                                    world.app, 3, std::nullopt);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_TRUE(testing::read_file(*saved) == body);
        fs::remove(*saved);
    }
    world.fake.script(json::object());
}

TEST(VideoDownload, ClipsLargerThanTheCapAreDroppedWhole) {
    World world;
    auto client = make_client(60s);
    ASSERT_TRUE(client);
    set_clip_cap_for_tests(100);
    struct Case {
        std::size_t size;
        bool kept;
    };
    const Case cases[] = {{100, true}, {101, false}, {5000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        for (auto& name : names_in(world.workspace.path())) fs::remove(world.workspace / name);
        world.fake.script({{"clip", {{"status", 200}, {"body", std::string(c.size, 'v')}}}});
        auto saved = download_video(*client, world.fake.origin() + "/media/big.mp4", world.workspace.path(), "luma",
                                    world.app, 3, std::nullopt);
        if (c.kept) {
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(fs::file_size(*saved), c.size);
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), "download body: the clip is larger than 100 bytes");
            EXPECT_TRUE(names_in(world.workspace.path()).empty()) << "nothing under any name";
        }
    }
    set_clip_cap_for_tests(0);
    EXPECT_EQ(kMaxClipBytes, std::uint64_t{4} << 30);
    world.fake.script(json::object());
}

}  // namespace protocols_test
}  // namespace corvane::videogen
