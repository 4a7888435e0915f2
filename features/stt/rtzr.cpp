/*
 * Turns one audio file into an SRT file through a remote speech service. transcribe_with checks
 * the file, builds the settings text once and picks one of two routes, both of which yield a
 * finished job whose results.utterances become numbered cues. The direct route obtains a token,
 * submits the upload and polls with that token until a final state, a cancel or the deadline; the
 * managed route gets the job from a single request. Errors travel up as text, and the SRT is
 * written only once a non-empty transcript exists.
 */
#include "features/stt/rtzr.h"

#include "core/fs_write.h"
#include "core/http/http.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/text.h"
#include "features/stt/service_answers.h"
#include "features/files/file_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>

namespace corvane::rtzr {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

using transcribe::compact;
using transcribe::environment_text;
using transcribe::json_answer;
using transcribe::member;
using transcribe::without_trailing_slashes;

// The length limit counts code points, not bytes, so a Korean keyword may be as long as a Latin
// one.
constexpr std::size_t kKeywordMaxChars = 40;
constexpr std::size_t kKeywordMaxCount = 100;

// Each step advances by the byte length of the code point read, so "회의" counts as 2 although it
// takes 6 bytes.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += code_point_at(text, i).second;
    return count;
}

// The authentication answer with every text value masked: it is what carries tokens, and the
// message it goes into ends up in progress lines the user sees.
json masked(const json& value) {
    if (value.is_string()) return "***";
    if (value.is_object() || value.is_array()) {
        // Copying first keeps the keys and the nesting, so the message still shows which fields
        // came back; the recursion reaches strings at any depth.
        json out = value;
        for (auto& item : out) item = masked(item);
        return out;
    }
    // Numbers, booleans and null stay readable: {"code":401,"msg":"x"} becomes
    // {"code":401,"msg":"***"}.
    return value;
}

// A whole number that fits a signed 64-bit integer; anything else is 0.
std::int64_t whole_ms(const json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    // Unsigned values count as integers here too, but floating-point ones do not, so 1500.0 gives
    // 0.
    if (it == object.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        // Casting a value above the signed maximum would make it negative, so it is treated as
        // unreadable instead.
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(value);
    }
    return it->get<std::int64_t>();
}

std::string_view audio_content_type(const fs::path& path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
        {"m4a", "audio/mp4"},
        {"mp4", "video/mp4"},
        {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},
        {"flac", "audio/flac"},
        {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},
        {"opus", "audio/opus"},
        {"webm", "audio/webm"},
        {"aac", "audio/aac"},
        {"amr", "audio/amr"},
        {"mov", "video/quicktime"},
    }};
    // The table is compared exactly, so a new entry has to be spelled the way extension_of returns
    // it, without a dot.
    const std::string extension = files::extension_of(path.filename().native());
    for (const auto& [ext, type] : kTypes)
        if (ext == extension) return type;
    // An unknown extension does not stop the upload; it goes out under the generic binary type.
    return "application/octet-stream";
}

// The multipart body both routes send: the settings first, then the audio as it is. The file
// is opened here so an unreadable one is reported by its own message rather than as a failed
// send.
Result<std::vector<http::FormPart>> upload_form(const fs::path& audio, const std::string& config) {
    // The descriptor only proves that the file can be opened. The form part below carries the
    // path, not the open file.
    int fd = ::open(audio.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("{}", std::strerror(errno));
    ::close(fd);
    std::vector<http::FormPart> form;
    form.push_back({.name = "config", .data = config});
    form.push_back({.name = "file",
                    .file = audio,
                    .filename = to_utf8_lossy(audio.filename().string()),
                    .content_type = std::string(audio_content_type(audio))});
    return form;
}

Result<json> run_direct(const Settings& settings, const ClientKey& key, const fs::path& audio,
                        const std::string& config, const transcribe::CancelFlag& cancel, std::uint64_t job_id,
                        command_write::ProgressSink& sink) {
    transcribe::emit_progress(sink, job_id, "Transcribing via ReturnZero (Korean)…");
    // The deadline is fixed before authentication, so the time spent on the token and the upload
    // counts against the job limit as well.
    const auto deadline = steady_clock::now() + settings.job_limit;
    if (!http::ready()) return fail("rtzr http client: the HTTP library could not be set up");
    http::Timeouts timeouts;
    timeouts.total = settings.request_limit;

    http::Request authenticate{.method = "POST", .url = settings.api_base + "/authenticate"};
    authenticate.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    // Form encoding keeps characters such as "&" or "=" inside the id or secret from splitting the
    // fields.
    authenticate.body = http::encode_form({{"client_id", key.client_id}, {"client_secret", key.client_secret}});
    authenticate.timeouts = timeouts;
    auto auth = TRY(json_answer(http::send(authenticate), "rtzr authenticate"));
    const json* token = member(auth, "access_token");
    // The answer is masked before it is quoted, since it may hold a token under another name.
    if (!token || !token->is_string()) return fail("rtzr: no access_token in {}", compact(masked(auth)));
    // The submit and every poll reuse this one header; the token is not renewed while the job
    // runs.
    const http::Header bearer{"Authorization", "Bearer " + token->get<std::string>()};

    auto form = upload_form(audio, config);
    if (!form) return fail("rtzr attach file: {}", form.error());
    http::Request submit{.method = "POST", .url = settings.api_base + "/transcribe"};
    submit.headers = {bearer, {"Accept", "application/json"}};
    submit.form = std::move(*form);
    submit.timeouts = timeouts;
    auto submitted = TRY(json_answer(http::send(submit), "rtzr transcribe submit"));
    const json* id = member(submitted, "id");
    if (!id || !id->is_string()) return fail("rtzr: no transcribe id in {}", compact(submitted));

    // The flag is first looked at here, so a cancel raised during authentication or upload takes
    // effect only after the submit has been answered.
    if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);

    // The id comes from the service: encoded, it can only ever name one piece of the path.
    const std::string job_path = "/transcribe/" + http::encode_path_segment(id->get<std::string>());
    http::Request poll{.method = "GET", .url = settings.api_base + job_path};
    poll.headers = {bearer, {"Accept", "application/json"}};
    poll.timeouts = timeouts;
    for (;;) {
        // The check comes before the wait, so a job can overrun the limit by one wait and one
        // request: with the defaults, up to about 1800 + 4 + 120 = 1924 s.
        if (steady_clock::now() > deadline) return fail("rtzr transcribe timed out");
        std::this_thread::sleep_for(settings.poll_interval);
        // A single failed poll ends the whole job; there is no retry.
        auto job = TRY(json_answer(http::send(poll), "rtzr poll"));
        const json* status = member(job, "status");
        // A missing or non-text status becomes an empty state, which matches no branch below, so
        // polling goes on.
        const std::string state = status && status->is_string() ? to_lower_unicode(status->get<std::string>()) : "";
        // Completion is tested before the cancel flag, so a transcript that is already finished is
        // kept.
        if (state == "completed") return job;
        if (state == "failed" || state == "error") {
            const json* message = member(job, "message");
            const bool has_message = message && message->is_string();
            return fail("rtzr job failed: {}", has_message ? message->get<std::string>() : "transcribe failed");
        }
        // A cancel is noticed only after a poll has been answered, which can take one full wait
        // plus one request.
        if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);
    }
}

Result<json> run_managed(const Settings& settings, const std::string& base, const fs::path& audio,
                         const std::string& config, const transcribe::CancelFlag& cancel, std::uint64_t job_id,
                         command_write::ProgressSink& sink) {
    transcribe::emit_progress(sink, job_id, "Transcribing via ReturnZero (managed)…");
    // The one request is not interrupted, and its answer is kept whatever the flag says by then.
    if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);
    if (!http::ready()) return fail("rtzr proxy http client: the HTTP library could not be set up");

    auto form = upload_form(audio, config);
    if (!form) return fail("rtzr proxy attach file: {}", form.error());
    http::Request request{.method = "POST", .url = base + "/v1/transcribe"};
    request.headers = {{std::string(kServiceCredentialHeader), std::string(trim_white_space(settings.credential))},
                       {"Accept", "application/json"}};
    request.form = std::move(*form);
    request.timeouts.total = settings.managed_limit;
    auto answer = http::send(request);
    if (!answer) return fail("rtzr proxy: {}", answer.error().text);
    // This status has to be caught before json_answer, which would reduce it to its status text
    // and drop the body holding the remaining time.
    if (answer->status == 402) return fail(quota_message(answer->body));
    return json_answer(answer, "rtzr proxy");
}

}  // namespace

std::optional<ClientKey> key_from(const std::optional<std::string>& environment,
                                  const std::optional<std::string>& file_text) {
    for (const auto* source : {&environment, &file_text}) {
        // Only an unset or blank source lets the next one be tried; a malformed one ends the
        // search below.
        if (!*source) continue;
        std::string_view text = trim_white_space(**source);
        if (text.empty()) continue;
        // Splitting at the first colon leaves later ones in the secret: " ab : c:d " gives the id
        // "ab" and the secret "c:d".
        auto colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        auto id = trim_white_space(text.substr(0, colon));
        auto secret = trim_white_space(text.substr(colon + 1));
        if (id.empty() || secret.empty()) return std::nullopt;
        return ClientKey{std::string(id), std::string(secret)};
    }
    return std::nullopt;
}

std::optional<std::string> proxy_from(const std::optional<std::string>& environment) {
    if (!environment) return std::nullopt;
    // White space goes first, because a trailing blank would hide the slashes behind it. A value
    // of only slashes counts as unset.
    auto base = without_trailing_slashes(trim_white_space(*environment));
    if (base.empty()) return std::nullopt;
    return std::string(base);
}

std::optional<ClientKey> rtzr_key() {
    std::optional<std::string> file_text;
    if (auto home = home_dir()) {
        auto bytes = read_file_bytes(*home / ".corvane" / "rtzr.token");
        // A missing home directory, an unreadable file or one that is not UTF-8 simply leaves the
        // file source unset.
        if (bytes && is_valid_utf8(*bytes)) file_text = std::move(*bytes);
    }
    return key_from(environment_text("CORVANE_RTZR_KEY"), file_text);
}

std::optional<std::string> rtzr_proxy() { return proxy_from(environment_text("CORVANE_RTZR_PROXY")); }

bool is_configured() { return rtzr_key().has_value() || rtzr_proxy().has_value(); }

std::vector<std::string> keywords_from(const std::optional<std::string>& prompt) {
    std::vector<std::string> out;
    if (!prompt) return out;
    std::string_view rest = *prompt;
    // Only kept pieces count towards the limit; empty and overlong ones do not use up a place.
    while (out.size() < kKeywordMaxCount) {
        auto cut = rest.find_first_of("\n,");
        auto piece = trim_white_space(rest.substr(0, cut));
        // An overlong piece is dropped whole rather than shortened. "회의, ,예산" gives two keywords.
        if (!piece.empty() && char_count(piece) <= kKeywordMaxChars) out.emplace_back(piece);
        // This must come before the removal below: npos + 1 wraps to 0, so the loop would read the
        // same piece again.
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return out;
}

std::string config_json(const std::optional<std::string>& language, const std::optional<std::string>& prompt) {
    // A plain object keeps its keys in byte order, which is the order the service is sent.
    json config = json::object();
    // Without usable keywords the key is left out entirely instead of being sent as an empty list.
    if (auto keywords = keywords_from(prompt); !keywords.empty()) config["keywords"] = keywords;
    config["language"] = language && !language->empty() ? *language : std::string("ko");
    config["model_name"] = "sommers";
    config["use_diarization"] = false;
    config["use_itn"] = true;
    config["use_paragraph_splitter"] = false;
    config["use_word_timestamp"] = false;
    return compact(config);
}

std::string srt_time(std::int64_t ms) {
    if (ms < 0) ms = 0;
    // Each remainder strips the larger units: 3,723,004 ms gives 1 h, 2 min, 3 s and 4 ms, written
    // "01:02:03,004".
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3'600'000, ms % 3'600'000 / 60'000, ms % 60'000 / 1000,
                       ms % 1000);
}

std::string srt_from_utterances(const json& utterances) {
    std::string out;
    if (!utterances.is_array()) return out;
    std::uint64_t counter = 1;
    for (const auto& utterance : utterances) {
        const json* msg = member(utterance, "msg");
        // The text is a view into the string held by the JSON value; get_ref avoids a temporary
        // copy that the view would outlive.
        std::string_view text = msg && msg->is_string() ? trim_white_space(msg->get_ref<const std::string&>()) : "";
        // Skipping before the counter moves keeps the cue numbers free of gaps.
        if (text.empty()) continue;
        // A negative start is kept for the sum and clamped only when written: start -500 with
        // duration 2000 gives a cue from 0 to 1500 ms.
        const std::int64_t start = whole_ms(utterance, "start_at");
        const std::int64_t duration = std::max<std::int64_t>(whole_ms(utterance, "duration"), 0);
        std::int64_t end = 0;
        // Signed overflow is undefined in C++, so the sum is checked. As the duration is never
        // negative, it can only overflow upwards, and the end is held at the maximum.
        if (__builtin_add_overflow(start, duration, &end)) end = std::numeric_limits<std::int64_t>::max();
        out += fmt::format("{}\n{} --> {}\n{}\n\n", counter, srt_time(start), srt_time(end), text);
        ++counter;
    }
    return out;
}

std::string quota_message(std::string_view body) {
    double seconds = 0;
    // A body that does not parse, or lacks a numeric detail.remainingSeconds, leaves the seconds
    // at 0.
    if (auto parsed = parse_strict(body)) {
        const json* detail = member(*parsed, "detail");
        const json* remaining = detail ? member(*detail, "remainingSeconds") : nullptr;
        if (remaining && remaining->is_number()) seconds = remaining->get<double>();
    }
    // std::round takes halves away from zero; a result of zero is written without a sign.
    const double minutes = std::round(seconds / 60.0);
    // For example, 90 s is 1.5 and shows as 2, while 29 s shows as 0. Negative zero also equals 0,
    // so -20 s does not print "-0".
    return minutes == 0 ? std::string("QUOTA_SHORT: 0 min left") : fmt::format("QUOTA_SHORT: {:.0f} min left", minutes);
}

std::string service_credential() {
    // The sign-in keeps no credential of the user's on this platform (it hands its code to the
    // page and holds nothing), so the managed routes go with an empty one.
    return {};
}

Settings settings_from_environment() {
    Settings settings;
    if (auto base = environment_text("CORVANE_RTZR_API_BASE")) {
        auto trimmed = without_trailing_slashes(trim_white_space(*base));
        // A value that trims away to nothing leaves the default address in place.
        if (!trimmed.empty()) settings.api_base = std::string(trimmed);
    }
    settings.proxy = rtzr_proxy();
    settings.key = rtzr_key();
    settings.credential = service_credential();
    return settings;
}

Result<std::string> transcribe_with(const Settings& settings, const transcribe::VideoTranscribeRequest& req,
                                    const transcribe::CancelFlag& cancel, std::uint64_t job_id,
                                    command_write::ProgressSink& sink) {
    const fs::path audio = req.input_path;
    std::error_code ec;
    // With the error code overload, a file system error reads as "not found" instead of throwing.
    if (!fs::is_regular_file(audio, ec)) return fail("audio not found: {}", req.input_path);
    const std::string config = config_json(req.language, req.prompt);

    // Only a placeholder: each branch below either replaces it or returns.
    Result<json> result = Failure("");
    // The choice is final; a failed managed request does not fall back to the client key.
    if (settings.proxy)
        result = run_managed(settings, *settings.proxy, audio, config, cancel, job_id, sink);
    else if (settings.key)
        result = run_direct(settings, *settings.key, audio, config, cancel, job_id, sink);
    else
        return fail("ReturnZero key not configured");
    if (!result) return Failure(std::move(result).error());

    const json* results = member(*result, "results");
    const json* utterances = results ? member(*results, "utterances") : nullptr;
    if (!utterances || !utterances->is_array()) return fail("rtzr: no results.utterances");
    const std::string srt = srt_from_utterances(*utterances);
    // Utterances may be present yet all lack text; failing here keeps an empty SRT from being
    // written.
    if (trim_white_space(srt).empty()) return fail("rtzr returned an empty transcript");

    fs::path srt_path = audio;
    // The last extension is swapped, so "talk.m4a" gives "talk.srt" in the same directory.
    srt_path.replace_extension("srt");
    if (auto written = write_file_atomic(srt_path, srt); !written) return fail("rtzr write srt: {}", written.error());
    return to_utf8_lossy(srt_path.string());
}

Result<std::string> rtzr_transcribe(const transcribe::VideoTranscribeRequest& req, transcribe::CancelFlag cancel,
                                    std::uint64_t job_id, transcribe::SinkPtr sink) {
    // Stands in for a null sink, so the functions below can take a reference without testing it.
    // It lives on this stack frame, which lasts until the blocking call returns.
    struct Silent final : command_write::ProgressSink {
        void emit(std::string_view, const ordered_json&) override {}
    };
    Silent silent;
    return transcribe_with(settings_from_environment(), req, cancel, job_id, sink ? *sink : silent);
}

}  // namespace corvane::rtzr
