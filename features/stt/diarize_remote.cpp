/*
 * Chooses how a recording is diarized and talks to the two outside services. The route is computed
 * from a plain struct of inputs, so the rule itself reads no environment. The pyannoteAI path is a
 * chain in which each answer feeds the next request: a presigned address, the upload, a submitted
 * job, then polling. The managed path sends one multipart request. Both end in the same parser,
 * which turns service labels into numbered speakers, and both take a cancel flag and a
 * steady-clock deadline.
 */
#include "features/stt/diarize_remote.h"

#include "core/http/http.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "features/stt/service_answers.h"
#include "features/stt/rtzr.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

namespace corvane::transcribe {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

// Opened here so an unreadable file is reported by its own message rather than as a failed send.
Result<void> readable(const fs::path& file) {
    // Close-on-exec keeps the descriptor out of a child process that another thread may start at
    // this moment.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // errno is read at once, before another library call can overwrite it.
    if (fd < 0) return fail("{}", std::strerror(errno));
    ::close(fd);
    return {};
}

// Trimmed but compared with case kept: " yes " counts as on, while "YES", "on" and an absent value
// count as off.
bool truthy_direct(const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string_view text = trim_white_space(*value);
    return text == "1" || text == "true" || text == "yes";
}

}  // namespace

RouteChoice choose_route(const RouteInputs& inputs) {
    RouteChoice choice;
    // The untouched default means Local with model, base and token all empty, so callers should
    // read those only for the routes that fill them.
    if (!wants_pyannote(inputs.proxy, inputs.backend)) return choice;
    // A blank model setting counts as none and gives the default name. The model is settled before
    // the route, so even LocalFallback carries one.
    const std::string_view model = inputs.model ? trim_white_space(*inputs.model) : std::string_view{};
    choice.model = model.empty() ? std::string(kDefaultPyannoteModel) : std::string(model);
    // Asked before the token, so a usable proxy address wins even when a token is present. A proxy
    // value of "/" gives no address and falls through to the token test.
    if (auto base = rtzr::proxy_from(inputs.proxy)) {
        choice.route = DiarizeRoute::Managed;
        choice.base = std::move(*base);
        return choice;
    }
    // A token file needs no switch. With an environment token, "1" selects Pyannote, whereas
    // "TRUE" or no switch leads to LocalFallback.
    if (inputs.token && (!inputs.token->from_environment || truthy_direct(inputs.direct))) {
        choice.route = DiarizeRoute::Pyannote;
        choice.token = inputs.token->token;
        return choice;
    }
    choice.route = DiarizeRoute::LocalFallback;
    return choice;
}

RouteInputs route_inputs_from_environment() {
    RouteInputs inputs;
    inputs.proxy = environment_text("CORVANE_RTZR_PROXY");
    inputs.backend = environment_text("CORVANE_DIARIZE_BACKEND");
    inputs.direct = environment_text("CORVANE_PYANNOTE_DIRECT");
    inputs.model = environment_text("CORVANE_PYANNOTE_MODEL");
    inputs.token = pyannote_token();
    return inputs;
}

std::string pyannote_api_base() {
    if (auto base = environment_text("CORVANE_PYANNOTE_API_BASE")) {
        // A value such as " / " has nothing left after trimming and counts as unset. The trailing
        // slash has to go because request paths are appended starting with their own "/".
        auto trimmed = without_trailing_slashes(trim_white_space(*base));
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(kDefaultPyannoteApiBase);
}

// Numbers are given in array order, before sorting, so speaker 0 need not speak first. With B at
// 4.0, A at 1.0 and B at 6.0, B becomes 0 and A becomes 1, and the sorted turns carry speakers 1,
// 0, 0.
Result<std::vector<DiarTurn>> parse_pyannote_turns(const json& job) {
    const json* output = member(job, "output");
    const json* diarization = output ? member(*output, "diarization") : nullptr;
    if (!diarization || !diarization->is_array()) return fail("pyannote: no diarization in output");
    std::vector<DiarTurn> turns;
    std::map<std::string, std::int64_t> numbers;
    for (const json& element : *diarization) {
        const json* start = member(element, "start");
        const json* end = member(element, "end");
        const json* speaker = member(element, "speaker");
        if (!start || !start->is_number() || !end || !end->is_number() || !speaker || !speaker->is_string()) continue;
        // emplace leaves a known label untouched and returns its entry, so the size offered as a
        // number is used just for a new label. Skipped elements never get here and use up no
        // number.
        const auto [it, added] =
            numbers.emplace(speaker->get<std::string>(), static_cast<std::int64_t>(numbers.size()));
        turns.push_back({start->get<double>(), end->get<double>(), it->second});
    }
    std::stable_sort(turns.begin(), turns.end(), [](const DiarTurn& a, const DiarTurn& b) { return a.start < b.start; });
    return turns;
}

std::string pyannote_media_key(const fs::path& wav, std::uint64_t job_id) {
    std::string stem = wav.stem().string();
    // The key is placed in JSON request bodies, which must be UTF-8. With process 4242, job 7 and
    // "talk.wav" it ends in "corvane-4242-7-talk".
    if (stem.empty() || !is_valid_utf8(stem)) stem = "rec";
    return fmt::format("media://corvane-{}-{}-{}", ::getpid(), job_id, stem);
}

Result<std::vector<DiarTurn>> diarize_via_pyannote(const PyannoteSettings& settings, const fs::path& wav,
                                                   std::string_view token, std::string_view model,
                                                   const CancelFlag& cancel, steady_clock::time_point deadline) {
    if (!http::ready()) return fail("pyannote http client: the HTTP library could not be set up");
    const http::Header bearer{"Authorization", "Bearer " + std::string(token)};
    const std::string key = pyannote_media_key(wav, settings.job_id);
    // Shared by the two POST calls, which carry the bearer header and the per-request limit. That
    // limit is separate from the overall deadline, which is consulted only in the polling loop.
    auto json_post = [&](const std::string& url, const json& body) {
        http::Request request{.method = "POST", .url = url};
        request.headers = {bearer, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
        request.body = compact(body);
        request.timeouts.total = settings.request_limit;
        return http::send(request);
    };

    // The key sent here must be the one sent again with the submission, since it is how the
    // service ties the job to the uploaded audio.
    auto input = TRY(json_answer(json_post(settings.api_base + "/media/input", {{"url", key}}), "pyannote media/input"));
    const json* presigned = member(input, "url");
    if (!presigned || !presigned->is_string()) return fail("pyannote: no presigned url in {}", compact(input));

    if (auto ok = readable(wav); !ok) return fail("pyannote read audio: {}", ok.error());
    // The presigned address carries its own authorisation: the token stays with the API.
    http::Request upload{.method = "PUT", .url = presigned->get<std::string>()};
    upload.headers = {{"Content-Type", "application/octet-stream"}};
    upload.body_file = wav;
    upload.timeouts.total = settings.request_limit;
    auto uploaded = http::send(upload);
    if (!uploaded) return fail("pyannote upload: {}", uploaded.error().text);
    if (!success(uploaded->status)) return fail("pyannote upload: {}", http::status_text(uploaded->status));

    auto submitted = TRY(json_answer(
        json_post(settings.api_base + "/diarize", {{"model", std::string(model)}, {"url", key}}), "pyannote diarize"));
    const json* job_id = member(submitted, "jobId");
    if (!job_id || !job_id->is_string()) return fail("pyannote: no jobId in {}", compact(submitted));

    // Last look at the flag before polling; the requests up to here run through without consulting
    // it.
    if (cancelled(cancel)) return fail(kCancelled);
    // The id comes from the service: encoded, it can only ever name one piece of the path.
    http::Request poll{.method = "GET",
                       .url = settings.api_base + "/jobs/" + http::encode_path_segment(job_id->get<std::string>())};
    poll.headers = {bearer, {"Accept", "application/json"}};
    poll.timeouts.total = settings.request_limit;
    do {
        // Checked before the wait, so a poll begun just inside the deadline may finish after it by
        // up to the interval plus the request limit.
        if (steady_clock::now() > deadline) return fail("pyannote diarize timed out");
        std::this_thread::sleep_for(settings.poll_interval);
        // An error from one poll ends the whole call; it is not retried.
        auto job = TRY(json_answer(http::send(poll), "pyannote poll"));
        const json* status = member(job, "status");
        // A missing or non-string status becomes an empty state, which matches neither list below,
        // so the job is treated as still running.
        const std::string state = status && status->is_string() ? to_lower_unicode(status->get<std::string>()) : "";
        if (state == "done" || state == "succeeded" || state == "completed" || state == "success")
            return parse_pyannote_turns(job);
        if (state == "error" || state == "failed" || state == "canceled" || state == "cancelled")
            return fail("pyannote job {}", state);
    } while (!cancelled(cancel));
    // Reached only when the flag is set after an unfinished status. If that same poll reports the
    // job done, its turns are returned despite the flag.
    return fail(kCancelled);
}

Result<std::vector<DiarTurn>> diarize_via_proxy(std::string_view base, const fs::path& wav, std::string_view model,
                                                std::optional<std::uint32_t> speakers, std::string_view credential,
                                                const CancelFlag& cancel, steady_clock::time_point deadline) {
    // The one request is not interrupted, and its answer is kept whatever the flag says by then.
    if (cancelled(cancel)) return fail(kCancelled);
    if (!http::ready()) return fail("diar proxy http client: the HTTP library could not be set up");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    // With 600 s left the request gets 720 s. With the deadline already 5 s past, the minimum
    // replaces the negative value and it gets 60 + 120 = 180 s.
    const auto limit = std::max<std::chrono::milliseconds>(left, kProxyMinimum) + kProxyExtra;

    if (auto ok = readable(wav); !ok) return fail("diar proxy attach: {}", ok.error());
    http::Request request{.method = "POST", .url = std::string(base) + "/v1/diarize"};
    request.headers = {{std::string(rtzr::kServiceCredentialHeader), std::string(trim_white_space(credential))},
                       {"Accept", "application/json"}};
    request.form.push_back({.name = "model", .data = std::string(model)});
    // The audio is read from the real path; only the name shown to the service is made valid
    // UTF-8.
    request.form.push_back({.name = "file",
                            .file = wav,
                            .filename = to_utf8_lossy(wav.filename().string()),
                            .content_type = "audio/wav"});
    if (speakers) request.form.push_back({.name = "num_speakers", .data = std::to_string(*speakers)});
    request.timeouts.total = limit;
    auto job = TRY(json_answer(http::send(request), "diar proxy"));
    return parse_pyannote_turns(job);
}

}  // namespace corvane::transcribe
