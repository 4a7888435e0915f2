#include "features/videogen/media.h"

#include "core/runtime.h"
#include "core/text.h"
#include "features/tools_probe/tools_probe.h"
#include "features/videogen/media_paths.h"
#include "features/videogen/protocols.h"

#include <cctype>
#include <filesystem>

namespace corvane::videogen {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string* string_member(const json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// One status answer of the matte job; the result is fetched once it is complete.
Result<PollOutcome> matte_status(const Client& client, const std::string& key, const std::string& status_url,
                                 const std::string& response_url) {
    std::vector<http::Header> auth{{"Authorization", "Key " + key}};
    auto answer = client.send("GET", status_url, auth);
    if (!answer) return fail("status: {}", answer.error().text);
    auto status = body_json(*answer);
    if (!status) return fail("status decode: {}", status.error());
    const std::string* text = string_member(*status, "status");
    std::string state = text ? *text : std::string();
    if (state == "IN_QUEUE") {
        std::uint64_t position = 0;
        auto it = status->find("queue_position");
        if (it != status->end() && it->is_number_unsigned()) position = it->get<std::uint64_t>();
        return PollOutcome{PollOutcome::Kind::waiting, fmt::format("대기열 {}번…", position), false};
    }
    if (state == "IN_PROGRESS") return PollOutcome{PollOutcome::Kind::waiting, "배경 분석 중… (프레임별, 길이에 비례)", false};
    if (state != "COMPLETED") return fail("fal matte status: {}", state);

    auto fetched = client.send("GET", response_url, auth);
    if (!fetched) return fail("result: {}", fetched.error().text);
    auto result = body_json(*fetched);
    if (!result) return fail("result decode: {}", result.error());
    plog("birefnet result: " + json_head(*result, 400));
    if (result->is_object()) {
        auto detail = result->find("detail");
        if (detail != result->end() && detail->is_array() && !detail->empty()) {
            const std::string* msg = string_member((*detail)[0], "msg");
            return fail("fal rejected the request: {}", msg ? *msg : "rejected");
        }
    }
    const std::string* url = nullptr;
    if (result->is_object()) {
        auto video = result->find("video");
        if (video != result->end()) url = string_member(*video, "url");
    }
    if (!url) return fail("no matte video url: {}", json_head(*result, 200));
    return PollOutcome{PollOutcome::Kind::done, *url, false};
}

}  // namespace

void fal_birefnet_matte(const Client& client, const std::string& key, const std::string& clip_url,
                        const std::string& model, const std::string& output_type, const AppHandle& app,
                        std::uint64_t job_id, CancelFlag flag, Done done) {
    ordered_json body = ordered_json::object();
    body["model"] = model;
    body["operating_resolution"] = "1024x1024";
    body["refine_foreground"] = true;
    body["video_output_type"] = output_type;
    body["video_quality"] = "high";
    body["video_url"] = clip_url;
    const std::string base = endpoints().fal_queue;
    auto answer = client.send("POST", base + "/fal-ai/birefnet/v2/video", {{"Authorization", "Key " + key}},
                              body.dump(-1, ' ', false, json::error_handler_t::replace));
    if (!answer) return done(fail("submit: {}", answer.error().text));
    if (answer->status >= 400 && answer->status <= 599)
        return done(fail("fal rejected the request: {}", status_error(*answer)));
    auto reply = body_json(*answer);
    if (!reply) return done(fail("submit decode: {}", reply.error()));
    const std::string* status_url = string_member(*reply, "status_url");
    if (!status_url) return done(fail("no status_url"));
    const std::string* response_url = string_member(*reply, "response_url");
    if (!response_url) return done(fail("no response_url"));
    // Both addresses came in fal's answer, and the key goes with each request to them.
    if (auto allowed = key_destination("fal", *status_url, base); !allowed) return done(Failure(allowed.error()));
    if (auto allowed = key_destination("fal", *response_url, base); !allowed) return done(Failure(allowed.error()));

    auto task = std::make_shared<Follow>();
    task->app = app;
    task->job_id = job_id;
    task->flag = std::move(flag);
    task->after = scaled(3000ms);
    task->timeout_text = fmt::format("matte timed out after {}s", kDeadlineSeconds);
    task->deadline = std::chrono::steady_clock::now() + poll_timing().deadline;
    task->poll = [client, key, status = *status_url, response = *response_url] {
        return matte_status(client, key, status, response);
    };
    follow(task, [done](Result<PollOutcome> outcome) {
        if (!outcome) return done(Failure(std::move(outcome).error()));
        done(std::move(outcome->text));
    });
}

bool plain_hex_colour(std::string_view colour) {
    if (colour.size() != 6) return false;
    for (char c : colour)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

namespace {

bool matte_stopped(const CancelFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

// What one run carries from step to step.
struct BgRun {
    AppHandle app;
    std::uint64_t job_id = 0;
    RemoveBgRequest req;
    CancelFlag flag;
    Done done;
    std::string ffmpeg;
    std::string source;
    fs::path cwd;
    fs::path work;
    std::string background;
    std::string colour;
    bool transparent = false;
    std::uint64_t stamp = 0;
    Client client;
};

Result<void> download_matte(const BgRun& run, const std::string& url, const fs::path& target) {
    http::Request request;
    request.url = url;
    request.max_redirects = 5;  // no key goes with it, so a storage host's redirect may be followed
    auto answer = run.client.send_into(request, http::IntoFile{target, kMaxClipBytes});
    if (!answer) {
        const auto& error = answer.error();
        if (error.kind == http::Error::Kind::file) return fail("write: {}", error.text);
        if (error.kind == http::Error::Kind::cut_off || error.kind == http::Error::Kind::too_large)
            return fail("download body: {}", error.text);
        return fail("download: {}", error.text);
    }
    if (answer->status < 200 || answer->status > 299) return fail("download status: {}", http::status_text(answer->status));
    return ok();
}

std::vector<std::string> composite_args(const BgRun& run, const std::string& matte, const std::string& output) {
    const std::string fg =
        "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2:color=black@0,"
        "format=yuva420p[fg];";
    // Debian's ffmpeg decodes VP9 with its own decoder unless told otherwise, and that one drops
    // the alpha plane: the matte would cover the new background whole.
    const std::vector<std::string> matte_input = {"-c:v", "libvpx-vp9", "-i", matte};
    std::vector<std::string> args;
    if (run.background == "image") {
        args = {"-y", "-loop", "1", "-i", media_detail::absolute_text(*run.req.image_path)};
        args.insert(args.end(), matte_input.begin(), matte_input.end());
        args.insert(args.end(),
                    {"-i", run.source, "-filter_complex",
                     "[0:v]scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720,setsar=1[bg];[1:v]" + fg +
                         "[bg][fg]overlay=shortest=1,format=yuv420p[v]"});
    } else {
        args = {"-y", "-f", "lavfi", "-i", fmt::format("color=c=0x{}:s=1280x720:r=30", run.colour)};
        args.insert(args.end(), matte_input.begin(), matte_input.end());
        args.insert(args.end(), {"-i", run.source, "-filter_complex",
                                 "[1:v]" + fg + "[0:v][fg]overlay=shortest=1,format=yuv420p[v]"});
    }
    args.insert(args.end(), {"-map", "[v]", "-map", "2:a:0?", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-r", "30",
                             "-c:a", "aac", "-shortest", output});
    return args;
}

void finish(std::shared_ptr<BgRun> run, const std::string& matte_url) {
    if (matte_stopped(run->flag)) return run->done(fail("cancelled"));
    emit(run->app, run->job_id, "결과 다운로드 중…");
    const std::string ext = run->transparent ? "mov" : "webm";
    const fs::path matte = run->work / ("matte." + ext);
    if (auto got = download_matte(*run, matte_url, matte); !got) return run->done(Failure(got.error()));
    if (matte_stopped(run->flag)) return run->done(fail("cancelled"));
    emit(run->app, run->job_id, "배경 적용 + 오디오 합치는 중…");
    // The image is looked at only now, as the composite starts.
    if (run->background == "image") {
        if (!run->req.image_path || run->req.image_path->empty()) return run->done(fail("pick a background image"));
        if (!media_detail::is_file(*run->req.image_path))
            return run->done(fail("background image not found: {}", *run->req.image_path));
    }
    auto output = media_detail::reserve_output(run->cwd, fmt::format("nobg-{}", run->stamp), run->transparent ? "mov" : "mp4");
    if (!output) return run->done(Failure(output.error()));
    const std::string out = output->string();
    Result<void> ran = ok();
    if (run->transparent) {
        ran = run_ffmpeg(run->ffmpeg, "mux",
                         {"-y", "-i", matte.string(), "-i", run->source, "-map", "0:v:0", "-map", "1:a:0?", "-c:v",
                          "copy", "-c:a", "aac", "-shortest", out},
                         run->flag);
    } else {
        ran = run_ffmpeg(run->ffmpeg, "composite", composite_args(*run, matte.string(), out), run->flag);
    }
    if (!ran) {
        if (matte_stopped(run->flag)) media_detail::drop_output(*output);
        else media_detail::drop_if_empty(*output);
        return run->done(Failure(ran.error()));
    }
    plog("video_remove_bg output = " + out);
    run->done(out);
}

}  // namespace

void video_remove_bg(const AppHandle& app, std::uint64_t job_id, const RemoveBgRequest& req, CancelFlag flag,
                     Done done) {
    runtime().spawn_blocking([app, job_id, req, flag, done] {
        using namespace media_detail;
        auto key = key_get("fal");
        if (!key) return done(fail("fal is not connected — add your API key in Settings → AI."));
        if (!is_dir(req.cwd)) return done(fail("open a workspace folder first"));
        if (!is_file(req.source_path)) return done(fail("source video not found: {}", req.source_path));
        auto found = tools_probe::which("ffmpeg");
        if (!found) return done(fail("ffmpeg not found"));

        auto run = std::make_shared<BgRun>();
        run->app = app;
        run->job_id = job_id;
        run->req = req;
        run->flag = flag;
        run->done = done;
        run->ffmpeg = to_utf8_lossy(*found);
        run->source = absolute_text(req.source_path);
        run->cwd = absolute_text(req.cwd);
        run->background = req.background.value_or("color");
        run->transparent = run->background == "transparent";
        if (run->background != "image" && !run->transparent) {
            // The colour is written into the colour source's text, where ":" or "," would add
            // options or filters: only the six digits it stands for are taken.
            run->colour = req.color.value_or("101018");
            if (!plain_hex_colour(run->colour)) return done(fail("invalid colour: {}", run->colour));
        }
        const std::string model = req.subject && *req.subject == "people" ? "Portrait" : "General Use (Heavy)";
        const std::string output_type = run->transparent ? "PRORES4444 (.mov)" : "VP9 (.webm)";
        run->stamp = unix_seconds();
        auto work = media_detail::make_run_folder(run->cwd, run->stamp);
        if (!work) return done(Failure(work.error()));
        run->work = *work;

        plog("──────── video_remove_bg START ────────");
        plog(fmt::format("source={} | subject={} | bg={} | cwd={}", req.source_path, model, run->background, req.cwd));
        emit(app, job_id, "영상 업로드 준비 중…");
        const std::string src = (run->work / "src.mp4").string();
        auto normalized = run_ffmpeg(run->ffmpeg, "src",
                                     {"-y", "-i", run->source, "-an", "-vf",
                                      "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/"
                                      "2,fps=30",
                                      "-c:v", "libx264", "-pix_fmt", "yuv420p", src},
                                     flag);
        if (!normalized) return done(Failure(normalized.error()));
        if (matte_stopped(flag)) return done(fail("cancelled"));
        emit(app, job_id, "배경 제거 모델에 제출 중…");
        auto client = make_client(std::chrono::seconds(180));
        if (!client) return done(fail("http: {}", client.error()));
        run->client = *client;
        auto clip_url = fal_upload_image(run->client, *key, src);
        if (!clip_url) return done(Failure(clip_url.error()));
        if (matte_stopped(flag)) return done(fail("cancelled"));
        fal_birefnet_matte(run->client, *key, *clip_url, model, output_type, app, job_id, flag,
                           [run](Result<std::string> matte) {
                               if (!matte) return run->done(Failure(matte.error()));
                               std::string url = *matte;
                               runtime().spawn_blocking([run, url] { finish(run, url); });
                           });
    });
}

}  // namespace corvane::videogen
