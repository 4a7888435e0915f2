/*
 * Turns a video request into calls to one of six hosted providers and downloads the finished clip.
 * dispatch_video picks the run function, which works on a blocking task: it builds the body,
 * submits it, registers a JobHandle and gives follow a poll closure that sorts an answer into
 * waiting, done or failed. A done outcome carries the clip's URL, which follow_and_download
 * fetches before it calls done. poll_resume takes up a handle again through the same classifiers
 * but downloads nothing itself, and cancel_job_sync asks a provider to stop. The fal upload cache
 * is the one mutable state held here between jobs, behind its own mutex.
 */
#include "features/videogen/protocols.h"

#include "core/fs_write.h"
#include "core/runtime.h"
#include "core/text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <map>
#include <mutex>

namespace corvane::videogen {

using namespace std::chrono_literals;

// The provider name has to match exactly, in lower case. A known provider returns as soon as its
// task is spawned and reports later through done; an unknown one calls done right here, on the
// caller's thread, before this returns. Each branch returns, so flag and done are moved from once
// at most.
void dispatch_video(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag,
                    Done done) {
    const std::string& p = request.provider;
    if (p == "fal") return run_fal(app, job_id, request, std::move(flag), std::move(done));
    if (p == "runway") return run_runway(app, job_id, request, std::move(flag), std::move(done));
    if (p == "minimax") return run_minimax(app, job_id, request, std::move(flag), std::move(done));
    if (p == "luma") return run_luma(app, job_id, request, std::move(flag), std::move(done));
    if (p == "kling") return run_kling(app, job_id, request, std::move(flag), std::move(done));
    if (p == "veo") return run_veo(app, job_id, request, std::move(flag), std::move(done));
    done(fail("unknown provider: {}", p));
}

namespace {

// Changes A to Z only, whatever the locale, and leaves other bytes as they are, so UTF-8 text in a
// path is not damaged: "PNG" becomes "png".
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trimmed_prompt(const VideoGenRequest& request) { return std::string(trim_white_space(request.prompt)); }

// Gives a pointer into value, not a copy, so it is good only while that JSON lives unchanged. A
// missing path, a null and a number all come back as nullptr; the contains test comes first
// because at() throws on a path that is not there.
const std::string* string_at(const json& value, std::string_view pointer) {
    json::json_pointer p{std::string(pointer)};
    if (!value.contains(p)) return nullptr;
    const json& found = value.at(p);
    return found.is_string() ? &found.get_ref<const std::string&>() : nullptr;
}

// Missing and non-string both become an empty string. The classifiers then fall through to their
// last branch, which means waiting for Runway, MiniMax, Luma and Kling but failed for fal.
std::string status_of(const json& value, std::string_view pointer) {
    const std::string* s = string_at(value, pointer);
    return s ? *s : std::string();
}

// Compact output in insertion order. The replace handler puts U+FFFD in place of invalid UTF-8,
// where the default handler would throw out of the worker on a prompt with a broken byte.
std::string ordered_text(const ordered_json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

// The text of an outcome changes its meaning with the kind: a progress line when waiting, the
// clip's URL when done, the error message when failed.
PollOutcome waiting(std::string line) { return {PollOutcome::Kind::waiting, std::move(line), false}; }
// key_header says that the download itself needs the API key as a header; classify_veo is the one
// caller that sets it.
PollOutcome finished(std::string url, bool key_header = false) { return {PollOutcome::Kind::done, std::move(url), key_header}; }
PollOutcome failed(std::string text) { return {PollOutcome::Kind::failed, std::move(text), false}; }

// A GET (or other body-less request) whose HTTP status is not looked at: any JSON body counts.
Result<json> poll_json(const Client& client, const std::string& method, const std::string& url,
                       std::vector<http::Header> headers, std::string_view send_fail, std::string_view decode_fail) {
    // Trouble with sending or decoding comes back as a Failure, apart from a failed outcome, which
    // is a verdict drawn from a decoded answer. Since an HTTP error with a JSON body is passed on
    // like any other, the classifiers must cope with bodies that lack their status field.
    auto answer = client.send(method, url, std::move(headers));
    // The message is a parameter, so its format is checked at run time only: a caller must pass a
    // text that fits one argument, such as "status: {}".
    if (!answer) return Failure(fmt::format(fmt::runtime(send_fail), answer.error().text));
    auto parsed = body_json(*answer);
    if (!parsed) return Failure(fmt::format(fmt::runtime(decode_fail), parsed.error()));
    return std::move(*parsed);
}

// The submit of a direct provider and its shared failure texts.
Result<json> submit(const Client& client, const std::string& url, std::vector<http::Header> headers,
                    const std::string& body, std::string_view who) {
    auto answer = client.send("POST", url, std::move(headers), body);
    if (!answer) return fail("submit: {}", answer.error().text);
    // Only 400 to 599 counts as a rejection. Any other status goes on to decoding, and a body
    // without the expected id is then caught by the caller's own check.
    if (answer->status >= 400 && answer->status <= 599) return fail("{} rejected the request: {}", who, status_error(*answer));
    auto parsed = body_json(*answer);
    if (!parsed) return fail("submit decode: {}", parsed.error());
    return std::move(*parsed);
}

// An id that goes into an address as one piece of its path.
std::string piece(const std::string& id) { return http::encode_path_segment(id); }

// A Veo operation name is a path of its own ("models/…/operations/…"): only the characters such
// names are made of, and no step up.
bool plain_operation_name(const std::string& name) {
    // The name is joined to the address without encoding, because its slashes must survive, so
    // this check stands in for piece(). Characters such as '?', '#', '%' and ':' are refused.
    if (name.empty()) return false;
    // The cast matters: a byte above 127 may be a negative char, and passing that to isalnum is
    // undefined.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '-' || c == '_' || c == '.')) return false;
    // Walks the name part by part: "models/a/operations/b" passes, "models/../b" stops at "..",
    // and a leading or doubled slash gives an empty part, which is refused too. Dots inside a
    // longer part, as in "v1.5", are fine.
    std::string_view rest = name;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        if (part == "." || part == ".." || part.empty()) return false;
        // The last part has no slash behind it. Without this break npos + 1 would wrap to 0,
        // remove_prefix would take nothing away and the loop would never end.
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

// Follows a submitted task, then downloads its clip.
void follow_and_download(std::shared_ptr<Follow> task, Setup setup, std::string provider, Done done) {
    // The callback keeps a share of the task, since the download still needs its app and job_id
    // after polling is over.
    follow(task, [task, setup = std::move(setup), provider = std::move(provider), done](Result<PollOutcome> outcome) {
        // A Failure ends the job without a download. Past this line the text is used as an address
        // with no look at the kind, so this relies on follow passing on finished outcomes only.
        if (!outcome) return done(Failure(std::move(outcome).error()));
        std::string url = outcome->text;
        bool key_header = outcome->key_header;
        // The download gets a blocking task of its own, so the thread that runs the follow
        // callback is not held for the length of a transfer. The URL and the flag are copied
        // because outcome is gone by then.
        runtime().spawn_blocking([task, setup, provider, done, url, key_header] {
            // Stays empty unless the outcome asked for the key, so the clips of the other
            // providers are fetched without credentials.
            std::optional<http::Header> header;
            if (key_header) {
                // The clip's address came in an answer: the key goes only to the provider's own host.
                if (auto allowed = key_destination(provider, url, endpoints().gemini); !allowed)
                    return done(Failure(std::move(allowed).error()));
                // Reached only after key_destination has accepted the address against the Gemini
                // endpoint; a refused one has already ended the job with its error.
                header = http::Header{"x-goog-api-key", setup.key};
            }
            done(download_video(setup.client, url, setup.folder, provider, task->app, task->job_id, header));
        });
    });
}

// Gathers what the pollers share; the caller adds poll and, where it has one, on_cancel before
// follow starts. fal passes 0 ms before and 3000 ms after, the others 4000 to 8000 ms before and 0
// after.
std::shared_ptr<Follow> new_follow(const AppHandle& app, std::uint64_t job_id, CancelFlag flag,
                                   std::chrono::milliseconds before, std::chrono::milliseconds after,
                                   std::string timeout_text) {
    auto task = std::make_shared<Follow>();
    task->app = app;
    task->job_id = job_id;
    task->flag = std::move(flag);
    task->before = scaled(before);
    task->after = scaled(after);
    task->timeout_text = std::move(timeout_text);
    // The clock starts when the follow is built, after the submit, so time spent on uploads and on
    // submitting does not count. steady_clock keeps a change of the system time from moving the
    // deadline.
    task->deadline = std::chrono::steady_clock::now() + poll_timing().deadline;
    return task;
}

// The number comes from kDeadlineSeconds, while new_follow takes the real deadline from
// poll_timing(); the text is right only as long as the two agree.
std::string generation_timeout() { return fmt::format("generation timed out after {}s", kDeadlineSeconds); }

// ---- fal ----

std::mutex fal_cache_mutex;
// Local path to the URL it was uploaded under, kept for the life of the process and touched only
// under fal_cache_mutex. The path text alone is the key, so two spellings of one file are two
// entries.
std::map<std::string, std::string> fal_cache;

}  // namespace

// Goes by the extension, never by the content: "a/B.MOV" gives "mov" and so video/quicktime. jpg,
// jpeg, an unknown extension and a path without a dot all end at image/jpeg.
std::string fal_content_type(const std::string& path) {
    auto dot = path.rfind('.');
    std::string ext = lower_ascii(dot == std::string::npos ? path : path.substr(dot + 1));
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "mp4") return "video/mp4";
    if (ext == "mov") return "video/quicktime";
    if (ext == "webm") return "video/webm";
    return "image/jpeg";
}

void fal_upload_cache_clear_for_tests() {
    std::lock_guard lock(fal_cache_mutex);
    fal_cache.clear();
}

std::size_t fal_upload_cache_size() {
    std::lock_guard lock(fal_cache_mutex);
    return fal_cache.size();
}

// Works in three steps: look in the cache, ask fal for an upload address, then PUT the bytes
// there. The URL returned is the one the generation request refers to, not the one the bytes were
// sent to.
Result<std::string> fal_upload_image(const Client& client, const std::string& key, const std::string& path) {
    {
        // The lock covers the lookup only and is gone before the file is read or anything is sent,
        // so a slow upload does not hold up other jobs. Two jobs with the same new path may
        // therefore both upload it; the later one's URL stays in the cache.
        std::lock_guard lock(fal_cache_mutex);
        if (auto it = fal_cache.find(path); it != fal_cache.end()) return it->second;
    }
    // Read before the first request, so an unreadable image costs no call to fal.
    auto bytes = read_file_bytes(path);
    if (!bytes) return fail("read image: {}", bytes.error());
    std::string type = fal_content_type(path);
    std::string name = std::filesystem::path(path).filename().string();
    // A path that ends in a slash has no file name and gets a stand-by one. The conversion to
    // UTF-8 is needed because body.dump() throws on invalid bytes, which a file name may contain.
    name = name.empty() ? std::string("image.jpg") : to_utf8_lossy(name);
    json body = {{"content_type", type}, {"file_name", name}};
    auto answer = client.send("POST", endpoints().fal_rest + "/storage/upload/initiate?storage_type=fal-cdn-v3",
                              {{"Authorization", "Key " + key}}, body.dump());
    if (!answer) return fail("fal initiate: {}", answer.error().text);
    if (answer->status < 200 || answer->status > 299) return fail("fal initiate status: {}", status_error(*answer));
    auto reply = body_json(*answer);
    if (!reply) return fail("fal initiate decode: {}", reply.error());
    // The contains test comes first because operator[] on this non-const object would insert a
    // null under a missing key.
    const json* upload = reply->is_object() && reply->contains("upload_url") ? &(*reply)["upload_url"] : nullptr;
    if (!upload || !upload->is_string()) return fail("no upload_url: {}", json_head(*reply, 200));
    const json* file_url = nullptr;
    // The reply is known to be an object here, or the upload_url check would have returned.
    // "file_url" wins over "url"; if it is present but not a string, that is an error and "url" is
    // not tried.
    if (reply->contains("file_url")) file_url = &(*reply)["file_url"];
    else if (reply->contains("url")) file_url = &(*reply)["url"];
    if (!file_url || !file_url->is_string()) return fail("no file_url: {}", json_head(*reply, 200));
    std::string url = file_url->get<std::string>();
    http::Request put;
    put.method = "PUT";
    put.url = upload->get<std::string>();
    // The content type is the same one announced in the initiate call. No Authorization header is
    // set: the address came from an answer, and the key is not sent along.
    put.headers = {{"Content-Type", type}};
    put.body = std::move(*bytes);
    // The answer to the PUT is taken into memory with a limit of 1 << 20, that is 1,048,576 bytes;
    // only its status and, on failure, its error text are used.
    auto sent = client.send_into(put, http::IntoMemory{std::size_t{1} << 20});
    if (!sent) return fail("fal upload PUT: {}", sent.error().text);
    if (sent->status < 200 || sent->status > 299) return fail("fal upload PUT status: {}", status_error(*sent));
    plog(fmt::format("fal uploaded {} → {}", path, url));
    // The cache is written only after the PUT has succeeded, so a failed upload is tried again the
    // next time.
    std::lock_guard lock(fal_cache_mutex);
    // Keeps the map at 64 entries or fewer without tracking their age: with 64 present, the next
    // upload empties it and leaves one. Dropped paths are simply uploaded again when needed.
    if (fal_cache.size() >= 64) fal_cache.clear();
    fal_cache.insert_or_assign(path, url);
    return url;
}

namespace {

// The classification of a fal status answer, and the fetch of the result once it is complete.
Result<PollOutcome> fal_status(const Client& client, const std::string& key, const JobHandle& handle,
                               bool resumed, const std::string& submit_url) {
    // One poll makes one GET, or two once the status says COMPLETED, and both carry the key. The
    // caller must have passed the handle through fal_addresses_allowed before it gets here.
    std::vector<http::Header> auth{{"Authorization", "Key " + key}};
    auto status = poll_json(client, "GET", handle.status_url, auth, "status: {}", resumed ? "decode: {}" : "status decode: {}");
    if (!status) return Failure(std::move(status).error());
    std::string text = status->is_object() ? status_of(*status, "/status") : std::string();
    if (text == "IN_QUEUE") {
        if (resumed) return waiting("생성 중…(재개)");
        std::uint64_t position = 0;
        // The position is shown only if it is a non-negative integer; a missing, negative or
        // non-numeric one is shown as 0. The status object is certain here, because a non-object
        // answer would have left text empty.
        if (status->contains("queue_position") && (*status)["queue_position"].is_number_unsigned())
            position = (*status)["queue_position"].get<std::uint64_t>();
        return waiting(fmt::format("대기열 {}번…", position));
    }
    if (text == "IN_PROGRESS") return waiting(resumed ? "생성 중…(재개)" : "생성 중…");
    // Any status outside the three known ones ends the job, unlike the other providers, where an
    // unknown status keeps waiting. A JSON error body without a "status" string lands here too, as
    // "fal status: " with nothing after it.
    if (text != "COMPLETED") return failed(fmt::format("fal status: {}", text));
    auto result = poll_json(client, "GET", handle.response_url, auth, "result: {}", resumed ? "decode: {}" : "result decode: {}");
    if (!result) return Failure(std::move(result).error());
    // A resumed job reports short fixed texts, logs nothing and does not look into "detail"; a
    // result without a clip is simply "no video URL".
    if (resumed) {
        auto url = extract_video_url(*result);
        if (!url) return failed("no video URL");
        return finished(*url);
    }
    plog(fmt::format("fal submit_url={} | result JSON: {}", submit_url, json_head(*result, 900)));
    // A request can be COMPLETED and still have been turned down, with the reasons in a "detail"
    // array. Looking here before extract_video_url lets the user see fal's first reason instead of
    // a missing URL. A "detail" that is no array, or an empty one, falls through.
    if (result->is_object() && result->contains("detail")) {
        const json& detail = (*result)["detail"];
        if (detail.is_array() && !detail.empty()) {
            const json& first = detail[0];
            std::string type = first.is_object() ? status_of(first, "/type") : std::string();
            const std::string* msg = first.is_object() ? string_at(first, "/msg") : nullptr;
            return failed(fmt::format("fal rejected the generation ({}): {}", type, msg ? *msg : "request rejected"));
        }
    }
    auto url = extract_video_url(*result);
    if (!url) return failed(fmt::format("no video URL in result: {}", json_head(*result, 300)));
    plog(fmt::format("fal chosen video url = {}", *url));
    return finished(*url);
}

// The addresses a fal handle holds came from an answer or from the job file; the key goes with
// each of them.
Result<void> fal_addresses_allowed(const JobHandle& handle) {
    // The first refused address ends the check with its error, so a handle passes as a whole or
    // not at all.
    std::string queue = endpoints().fal_queue;
    TRY(key_destination("fal", handle.status_url, queue));
    TRY(key_destination("fal", handle.response_url, queue));
    // An empty cancel_url means that fal offered none, which is allowed; the other two are needed
    // for polling and are checked in any case.
    if (!handle.cancel_url.empty()) TRY(key_destination("fal", handle.cancel_url, queue));
    return ok();
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match everywhere and the
// string would grow without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// The worker captures copies of app, request, flag and done, since the caller's references may be
// gone when it runs. Each early return goes through done, so a job that fails before polling still
// gets its answer.
void run_fal(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag, Done done) {
    runtime().spawn_blocking([app, job_id, request, flag, done] {
        auto setup = gen_setup(request);
        if (!setup) return done(Failure(std::move(setup).error()));
        std::string auth = "Key " + setup->key;
        json body = json::object();
        body["prompt"] = trimmed_prompt(request);
        body["resolution"] = request.resolution.value_or("720p");
        // The duration is sent as text, "5" and not 5, and is passed on as the request has it.
        body["duration"] = request.duration.value_or("5");
        body["aspect_ratio"] = request.aspect_ratio.value_or("16:9");
        body["generate_audio"] = request.generate_audio.value_or(false);
        std::string endpoint = request.model;
        auto images = image_args(request);
        // The number of images picks the endpoint: a model "x/text-to-video" becomes
        // "x/image-to-video" with one image and "x/reference-to-video" with several, and stays as
        // it is with none. A model name without that piece is left unchanged.
        if (images.size() == 1) {
            auto url = fal_upload_image(setup->client, setup->key, images[0]);
            if (!url) return done(Failure(std::move(url).error()));
            body["image_url"] = *url;
            endpoint = replace_all(endpoint, "text-to-video", "image-to-video");
        } else if (images.size() > 1) {
            json urls = json::array();
            // Uploads run one after another, so the URLs keep the order of the images. The first
            // failure ends the job before anything is submitted; images already sent stay in the
            // cache for another try.
            for (const auto& image : images) {
                auto url = fal_upload_image(setup->client, setup->key, image);
                if (!url) return done(Failure(std::move(url).error()));
                urls.push_back(*url);
            }
            body["image_urls"] = std::move(urls);
            endpoint = replace_all(endpoint, "text-to-video", "reference-to-video");
        }
        emit(app, job_id, std::string(kFalName) + "에 제출 중…");
        // Object keys go out in byte order: the body's keys are alphabetical.
        std::string submit_url = fmt::format("{}/{}", endpoints().fal_queue, endpoint);
        auto answer = setup->client.send("POST", submit_url, {{"Authorization", auth}}, body.dump());
        if (!answer) return done(fail("submit: {}", answer.error().text));
        if (answer->status < 200 || answer->status > 299)
            return done(fail("fal rejected the request: {}", status_error(*answer)));
        auto reply = body_json(*answer);
        if (!reply) return done(fail("submit decode: {}", reply.error()));
        // The object test guards this and the two lookups below, because a non-object reply
        // returns on the next line. The pointers lead into reply, and JobHandle copies the strings
        // out.
        const std::string* status_url = reply->is_object() ? string_at(*reply, "/status_url") : nullptr;
        if (!status_url) return done(fail("no status_url in fal response"));
        const std::string* response_url = string_at(*reply, "/response_url");
        if (!response_url) return done(fail("no response_url in fal response"));
        // Optional, unlike the other two: without it the handle holds an empty string and no
        // cancel request is set up.
        const std::string* cancel_url = string_at(*reply, "/cancel_url");
        // fal is addressed by the three URLs and leaves the id empty; the handles of the other
        // providers hold an id and leave the URLs empty.
        JobHandle handle{"fal", "", *status_url, *response_url, cancel_url ? *cancel_url : std::string()};
        // The key goes with every status, result and cancel request: only to fal's own queue host.
        if (auto allowed = fal_addresses_allowed(handle); !allowed) return done(Failure(std::move(allowed).error()));
        // Registered only after the addresses were accepted, and before polling starts, so a
        // cancel during the first poll already finds the handle.
        set_handle(app, job_id, handle);
        auto task = new_follow(app, job_id, flag, 0ms, 3000ms, generation_timeout());
        // The client and the key are copied for the closures here because setup is moved away in
        // the last call of this function.
        Client client = setup->client;
        std::string key = setup->key;
        task->poll = [client, key, handle, submit_url] { return fal_status(client, key, handle, false, submit_url); };
        if (!handle.cancel_url.empty())
            task->on_cancel = [client, auth, handle, job_id] {
                // Unless the queue's cancel took the handle and told fal itself.
                if (take_handle(job_id)) (void)client.send("PUT", handle.cancel_url, {{"Authorization", auth}});
            };
        // "falai" is the name the download goes under; "fal" in the handle is the one poll_resume
        // and cancel_job_sync compare with, so the two are not interchangeable.
        follow_and_download(task, std::move(*setup), "falai", done);
    });
}

// ---- Runway, MiniMax, Luma, Kling, Veo ----

std::uint32_t integer_duration(const std::optional<std::string>& text, std::uint32_t fallback) {
    // Takes a whole decimal number or nothing: "8" and "+8" give 8, while "5s", "-3", "+" and
    // 4294967296, which is past 32 bits, give the fallback. The plus is removed by hand because
    // from_chars does not accept one.
    if (!text) return fallback;
    std::string_view s = *text;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return fallback;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // has to be compared as well; otherwise "5s" would pass as 5.
    if (ec != std::errc() || end != s.data() + s.size()) return fallback;
    return value;
}

namespace {

// Shared by submit, poll and both ways of cancelling, so that all of them name the same API
// version.
std::vector<http::Header> runway_headers(const std::string& key) {
    return {{"Authorization", "Bearer " + key}, {"X-Runway-Version", "2024-11-06"}};
}

// Only SUCCEEDED, FAILED and CANCELLED end the job. Any other status, also a missing one, keeps it
// waiting, so a stray error body ends at the deadline and not at once.
PollOutcome classify_runway(const json& answer, bool resumed) {
    std::string status = answer.is_object() ? status_of(answer, "/status") : std::string();
    if (status == "SUCCEEDED") {
        const std::string* url = string_at(answer, "/output/0");
        if (!url) return failed(resumed ? "no output URL" : "Runway succeeded but returned no output URL");
        return finished(*url);
    }
    if (status == "FAILED" || status == "CANCELLED") {
        if (resumed) return failed("Runway failed");
        const std::string* why = string_at(answer, "/failure");
        // Without a "failure" string the text reads "Runway task failed"; with one, that string
        // takes the place of the last word.
        return failed(fmt::format("Runway task {}", why ? *why : "failed"));
    }
    if (resumed) return waiting("생성 중…(재개)");
    if (status == "PENDING" || status == "THROTTLED") return waiting("대기 중…");
    return waiting("생성 중…");
}

// Success does not bring an address, only a file_id, so the same poll makes a second GET to turn
// it into a download URL. If that GET fails, the poll returns a Failure and not a failed outcome.
Result<PollOutcome> minimax_status(const Client& client, const std::string& key, const std::string& task_id, bool resumed) {
    std::vector<http::Header> auth{{"Authorization", "Bearer " + key}};
    std::string base = endpoints().minimax;
    auto answer = poll_json(client, "GET", base + "/v1/query/video_generation?task_id=" + piece(task_id), auth, "status: {}",
                            resumed ? "decode: {}" : "status decode: {}");
    if (!answer) return Failure(std::move(answer).error());
    std::string status = answer->is_object() ? status_of(*answer, "/status") : std::string();
    if (status == "Success") {
        // The id must be a JSON string; a number counts as no file_id.
        const std::string* file_id = string_at(*answer, "/file_id");
        if (!file_id) return failed(resumed ? "no file_id" : "MiniMax succeeded but returned no file_id");
        auto file = poll_json(client, "GET", base + "/v1/files/retrieve?file_id=" + piece(*file_id), auth, "retrieve: {}",
                              resumed ? "decode: {}" : "retrieve decode: {}");
        if (!file) return Failure(std::move(file).error());
        const std::string* url = file->is_object() ? string_at(*file, "/file/download_url") : nullptr;
        if (!url) return failed(resumed ? "no download_url" : "MiniMax returned no download_url");
        return finished(*url);
    }
    if (status == "Fail") return failed(resumed ? "MiniMax failed" : "MiniMax generation failed");
    if (resumed) return waiting("생성 중…(재개)");
    if (status == "Preparing") return waiting("준비 중…");
    return waiting("생성 중…");
}

// Only "completed" and "failed" are final; every other state, an absent one included, is shown as
// in progress.
PollOutcome classify_luma(const json& answer, bool resumed) {
    std::string state = answer.is_object() ? status_of(answer, "/state") : std::string();
    if (state == "completed") {
        const std::string* url = string_at(answer, "/assets/video");
        if (!url) return failed(resumed ? "no video URL" : "Luma completed but returned no video URL");
        return finished(*url);
    }
    if (state == "failed") {
        if (resumed) return failed("Luma failed");
        const std::string* why = string_at(answer, "/failure_reason");
        return failed(fmt::format("Luma: {}", why ? *why : "failed"));
    }
    return waiting(resumed ? "생성 중…(재개)" : "생성 중…");
}

// The fields sit under "data", and only the first video of the result is used. An answer without
// data.task_status gives an empty status and keeps the job waiting.
PollOutcome classify_kling(const json& answer, bool resumed) {
    std::string status = answer.is_object() ? status_of(answer, "/data/task_status") : std::string();
    if (status == "succeed") {
        const std::string* url = string_at(answer, "/data/task_result/videos/0/url");
        if (!url) return failed(resumed ? "no video URL" : "Kling succeeded but returned no video URL");
        return finished(*url);
    }
    if (status == "failed") {
        if (resumed) return failed("Kling failed");
        const std::string* why = string_at(answer, "/data/task_status_msg");
        return failed(fmt::format("Kling: {}", why ? *why : "failed"));
    }
    if (resumed) return waiting("생성 중…(재개)");
    if (status == "submitted") return waiting("대기 중…");
    return waiting("생성 중…");
}

PollOutcome classify_veo(const json& answer, bool resumed) {
    // Looked at before "done", so that an operation carrying an error is reported with that error
    // and not as finished without a clip.
    if (answer.is_object() && answer.contains("error")) {
        if (resumed) return failed("Veo error");
        const std::string* message = string_at(answer, "/error/message");
        return failed(fmt::format("Veo: {}", message ? *message : "error"));
    }
    // Only the JSON boolean true counts, not the string "true". The contains test must stay in
    // front: operator[] on a const object with a missing key is undefined.
    if (answer.is_object() && answer.contains("done") && answer["done"] == true) {
        const std::string* uri = string_at(answer, "/response/generateVideoResponse/generatedSamples/0/video/uri");
        if (!uri) return failed(resumed ? "no video uri" : "Veo finished but returned no video uri");
        // The true marks the clip as one that needs the key for its download; follow_and_download
        // checks the host before adding it.
        return finished(*uri, true);
    }
    return waiting(resumed ? "생성 중…(재개)" : "생성 중…");
}

struct KlingKey {
    std::string access;
    std::string secret;
};
// Splits at the first colon, so "a:b:c" gives access "a" and secret "b:c". A key without a colon
// gives nothing, and the callers turn that into their own error.
std::optional<KlingKey> split_kling_key(const std::string& key) {
    auto colon = key.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return KlingKey{key.substr(0, colon), key.substr(colon + 1)};
}

std::string veo_base() { return endpoints().gemini + "/v1beta"; }

}  // namespace

// The closures of poll and on_cancel share one task URL, built once from the returned id.
// ordered_json sends the body's keys in the order they are set here.
void run_runway(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag, Done done) {
    runtime().spawn_blocking([app, job_id, request, flag, done] {
        auto setup = gen_setup(request);
        if (!setup) return done(Failure(std::move(setup).error()));
        ordered_json body = ordered_json::object();
        body["model"] = request.model;
        std::string path = "/v1/text_to_video";
        // An image changes both the body and the path. It travels inside the JSON as a data URL,
        // "data:image/png;base64,…" for a PNG, so no upload step is needed.
        if (auto image = image_arg(request)) {
            auto data = read_image_b64(*image);
            if (!data) return done(Failure(std::move(data).error()));
            body["promptImage"] = fmt::format("data:{};base64,{}", data->mime, data->base64);
            path = "/v1/image_to_video";
        }
        body["promptText"] = trimmed_prompt(request);
        // Fixed for each Runway job; the aspect ratio and resolution of the request are not read
        // here.
        body["ratio"] = "1280:720";
        // Sent as a number, where fal, Luma and Kling get text; a missing or unreadable duration
        // becomes 5.
        body["duration"] = integer_duration(request.duration, 5);
        emit(app, job_id, "Runway에 제출 중…");
        std::string base = endpoints().runway;
        auto reply = submit(setup->client, base + path, runway_headers(setup->key), ordered_text(body), "Runway");
        if (!reply) return done(Failure(std::move(reply).error()));
        const std::string* id = reply->is_object() ? string_at(*reply, "/id") : nullptr;
        if (!id) return done(fail("no task id from Runway"));
        JobHandle handle{"runway", *id, "", "", ""};
        set_handle(app, job_id, handle);
        auto task = new_follow(app, job_id, flag, 5000ms, 0ms, generation_timeout());
        Client client = setup->client;
        std::string key = setup->key;
        std::string url = base + "/v1/tasks/" + piece(*id);
        // The return type is spelled out because the body returns both a Failure and a
        // PollOutcome, from which a lambda could not deduce one type.
        task->poll = [client, key, url]() -> Result<PollOutcome> {
            auto answer = poll_json(client, "GET", url, runway_headers(key), "status: {}", "status decode: {}");
            if (!answer) return Failure(std::move(answer).error());
            return classify_runway(*answer, false);
        };
        task->on_cancel = [client, key, url, job_id] {
            // Unless the queue's cancel took the handle and deleted the task itself.
            if (take_handle(job_id)) (void)client.send("DELETE", url, runway_headers(key));
        };
        follow_and_download(task, std::move(*setup), "runway", done);
    });
}

void run_minimax(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag, Done done) {
    runtime().spawn_blocking([app, job_id, request, flag, done] {
        auto setup = gen_setup(request);
        if (!setup) return done(Failure(std::move(setup).error()));
        ordered_json body = ordered_json::object();
        body["model"] = request.model;
        body["prompt"] = trimmed_prompt(request);
        // Sent as a number, with 6 for a missing or unreadable duration; the resolution below has
        // its own default, "768P".
        body["duration"] = integer_duration(request.duration, 6);
        body["resolution"] = request.resolution.value_or("768P");
        emit(app, job_id, "MiniMax에 제출 중…");
        auto reply = submit(setup->client, endpoints().minimax + "/v1/video_generation",
                            {{"Authorization", "Bearer " + setup->key}}, ordered_text(body), "MiniMax");
        if (!reply) return done(Failure(std::move(reply).error()));
        // A task_id that comes as a number instead of a string is treated as missing.
        const std::string* id = reply->is_object() ? string_at(*reply, "/task_id") : nullptr;
        if (!id) return done(fail("no task_id from MiniMax"));
        JobHandle handle{"minimax", *id, "", "", ""};
        set_handle(app, job_id, handle);
        auto task = new_follow(app, job_id, flag, 5000ms, 0ms, generation_timeout());
        Client client = setup->client;
        std::string key = setup->key;
        std::string task_id = *id;
        // The task id is kept raw, and minimax_status encodes it at each poll; the resumed path
        // does the same with the id from the handle.
        task->poll = [client, key, task_id] { return minimax_status(client, key, task_id, false); };
        follow_and_download(task, std::move(*setup), "minimax", done);
    });
}

void run_luma(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag, Done done) {
    runtime().spawn_blocking([app, job_id, request, flag, done] {
        auto setup = gen_setup(request);
        if (!setup) return done(Failure(std::move(setup).error()));
        ordered_json body = ordered_json::object();
        body["prompt"] = trimmed_prompt(request);
        body["model"] = request.model;
        body["resolution"] = request.resolution.value_or("720p");
        // Passed on as text with its unit, so the default is "5s" and not "5"; the request's own
        // value is not converted.
        body["duration"] = request.duration.value_or("5s");
        body["aspect_ratio"] = request.aspect_ratio.value_or("16:9");
        emit(app, job_id, "Luma에 제출 중…");
        std::string base = endpoints().luma;
        auto reply = submit(setup->client, base + "/dream-machine/v1/generations", {{"Authorization", "Bearer " + setup->key}},
                            ordered_text(body), "Luma");
        if (!reply) return done(Failure(std::move(reply).error()));
        const std::string* id = reply->is_object() ? string_at(*reply, "/id") : nullptr;
        if (!id) return done(fail("no generation id from Luma"));
        JobHandle handle{"luma", *id, "", "", ""};
        set_handle(app, job_id, handle);
        auto task = new_follow(app, job_id, flag, 4000ms, 0ms, generation_timeout());
        Client client = setup->client;
        std::string key = setup->key;
        std::string url = base + "/dream-machine/v1/generations/" + piece(*id);
        task->poll = [client, key, url]() -> Result<PollOutcome> {
            auto answer = poll_json(client, "GET", url, {{"Authorization", "Bearer " + key}}, "status: {}", "status decode: {}");
            if (!answer) return Failure(std::move(answer).error());
            return classify_luma(*answer, false);
        };
        follow_and_download(task, std::move(*setup), "luma", done);
    });
}

void run_kling(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag, Done done) {
    runtime().spawn_blocking([app, job_id, request, flag, done] {
        auto setup = gen_setup(request);
        if (!setup) return done(Failure(std::move(setup).error()));
        // Split before anything is sent, so a key in the wrong form ends the job without a
        // request.
        auto parts = split_kling_key(setup->key);
        if (!parts) return done(fail("Kling key must be in the form AccessKey:SecretKey"));
        ordered_json body = ordered_json::object();
        body["model_name"] = request.model;
        body["prompt"] = trimmed_prompt(request);
        body["duration"] = request.duration.value_or("5");
        body["aspect_ratio"] = request.aspect_ratio.value_or("16:9");
        body["mode"] = "std";
        // This token serves the submit alone; the poll closure signs its own.
        auto token = kling_jwt(parts->access, parts->secret);
        if (!token) return done(Failure(std::move(token).error()));
        emit(app, job_id, "Kling에 제출 중…");
        std::string base = endpoints().kling;
        auto reply = submit(setup->client, base + "/v1/videos/text2video", {{"Authorization", "Bearer " + *token}},
                            ordered_text(body), "Kling");
        if (!reply) return done(Failure(std::move(reply).error()));
        const std::string* id = reply->is_object() ? string_at(*reply, "/data/task_id") : nullptr;
        if (!id) return done(fail("no task_id from Kling"));
        JobHandle handle{"kling", *id, "", "", ""};
        set_handle(app, job_id, handle);
        auto task = new_follow(app, job_id, flag, 5000ms, 0ms, generation_timeout());
        Client client = setup->client;
        // Both halves of the key are kept for the closure, because it has to sign again and a
        // finished token would not be enough.
        KlingKey key = *parts;
        std::string url = base + "/v1/videos/text2video/" + piece(*id);
        task->poll = [client, key, url]() -> Result<PollOutcome> {
            // A token runs out 1800 seconds after it was signed. Signing at each poll keeps the
            // length of the wait from mattering.
            auto fresh = kling_jwt(key.access, key.secret);
            if (!fresh) return Failure(std::move(fresh).error());
            auto answer = poll_json(client, "GET", url, {{"Authorization", "Bearer " + *fresh}}, "status: {}", "status decode: {}");
            if (!answer) return Failure(std::move(answer).error());
            return classify_kling(*answer, false);
        };
        follow_and_download(task, std::move(*setup), "kling", done);
    });
}

void run_veo(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag, Done done) {
    runtime().spawn_blocking([app, job_id, request, flag, done] {
        auto setup = gen_setup(request);
        if (!setup) return done(Failure(std::move(setup).error()));
        ordered_json instance = ordered_json::object();
        instance["prompt"] = trimmed_prompt(request);
        // The picture goes into the instance next to the prompt, so it must be added before the
        // instance is copied into the body below.
        if (auto image = image_arg(request)) {
            auto data = read_image_b64(*image);
            if (!data) return done(Failure(std::move(data).error()));
            ordered_json picture = ordered_json::object();
            picture["bytesBase64Encoded"] = data->base64;
            picture["mimeType"] = data->mime;
            instance["image"] = std::move(picture);
        }
        ordered_json body = ordered_json::object();
        // The instance is wrapped in an array of one element, the shape in which the prompt and
        // the picture are sent.
        body["instances"] = ordered_json::array({instance});
        ordered_json parameters = ordered_json::object();
        parameters["aspectRatio"] = request.aspect_ratio.value_or("16:9");
        parameters["resolution"] = request.resolution.value_or("720p");
        body["parameters"] = std::move(parameters);
        emit(app, job_id, "Veo에 제출 중…");
        // Only the model name is encoded. The method suffix is added afterwards, so its colon
        // reaches the server as it is.
        auto reply = submit(setup->client, veo_base() + "/models/" + piece(request.model) + ":predictLongRunning",
                            {{"x-goog-api-key", setup->key}}, ordered_text(body), "Veo");
        if (!reply) return done(Failure(std::move(reply).error()));
        const std::string* name = reply->is_object() ? string_at(*reply, "/name") : nullptr;
        if (!name) return done(fail("no operation name from Veo"));
        // The name is put into the poll address unencoded, so one that is not plain is treated
        // like a missing one, before a handle is registered.
        if (!plain_operation_name(*name)) return done(fail("no operation name from Veo"));
        JobHandle handle{"veo", *name, "", "", ""};
        set_handle(app, job_id, handle);
        auto task = new_follow(app, job_id, flag, 8000ms, 0ms, generation_timeout());
        Client client = setup->client;
        std::string key = setup->key;
        std::string url = veo_base() + "/" + *name;
        task->poll = [client, key, url]() -> Result<PollOutcome> {
            auto answer = poll_json(client, "GET", url, {{"x-goog-api-key", key}}, "status: {}", "status decode: {}");
            if (!answer) return Failure(std::move(answer).error());
            return classify_veo(*answer, false);
        };
        follow_and_download(task, std::move(*setup), "veo", done);
    });
}

namespace {
// The alphabet of JWT parts: '+' and '/' become '-' and '_', and the padding goes. The bytes FB FF
// are "+/8=" in plain base64 and "-_8" here.
std::string base64url(std::string_view bytes) {
    std::string text = base64_encode(bytes);
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}
}  // namespace

// The time is a parameter, so the same key and time give the same token. The token is header,
// claims and signature, joined by dots.
Result<std::string> kling_jwt_at(std::string_view access_key, std::string_view secret_key, std::uint64_t now) {
    ordered_json header = ordered_json::object();
    header["alg"] = "HS256";
    header["typ"] = "JWT";
    ordered_json claims = ordered_json::object();
    claims["iss"] = std::string(access_key);
    // With now = 1000 the token holds from 995 to 2800: half an hour ahead, and five seconds back
    // for a provider whose clock runs behind.
    claims["exp"] = now + 1800;
    // The test keeps the unsigned subtraction from wrapping: with now = 3 the result is 0 and not
    // a huge number that would put the start far in the future.
    claims["nbf"] = now >= 5 ? now - 5 : 0;
    // The signature covers exactly these bytes, so the same string is sent below; writing the JSON
    // out a second time in another form would make the token invalid.
    std::string signing = base64url(ordered_text(header)) + "." + base64url(ordered_text(claims));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC gives null on failure and otherwise sets length, which is 32 for SHA-256; the buffer
    // has room for the longest digest OpenSSL knows.
    if (!HMAC(EVP_sha256(), secret_key.data(), static_cast<int>(secret_key.size()),
              reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &length))
        return fail("kling jwt: {}", "HMAC-SHA256 failed");
    // The raw digest bytes are encoded, not their hex form: 32 bytes give 43 characters once the
    // padding is gone.
    return signing + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), length));
}

Result<std::string> kling_jwt(std::string_view access_key, std::string_view secret_key) {
    return kling_jwt_at(access_key, secret_key, unix_seconds());
}

// ---- resumed polling ----

void poll_resume(const JobHandle& handle, const std::string& key, const Client& client, CancelFlag flag,
                 const AppHandle& app, std::uint64_t job_id, std::function<void(Result<PollOutcome>)> done) {
    // The deadline starts afresh, however long the job had been running before. Nothing is
    // submitted, and done gets the outcome as it is, so fetching the clip is left to the caller.
    auto task = new_follow(app, job_id, std::move(flag), 5000ms, 0ms,
                           fmt::format("resume timed out after {}s", kDeadlineSeconds));
    // The closure owns copies of handle, key and client, since it runs after this function has
    // returned.
    task->poll = [handle, key, client]() -> Result<PollOutcome> {
        const std::string& p = handle.provider;
        Endpoints at = endpoints();
        if (p == "fal") {
            // The addresses came from a file in the workspace: the key goes only to fal's host.
            if (auto allowed = fal_addresses_allowed(handle); !allowed) return failed(std::move(allowed).error());
            // The empty submit_url does no harm: only the log line of a job that is not resumed
            // uses it.
            return fal_status(client, key, handle, true, "");
        }
        if (p == "veo") {
            // The stored name is checked again because it goes into the address unencoded, just as
            // in run_veo; a name that does not pass ends the job as failed.
            if (!plain_operation_name(handle.id)) return failed("Veo error");
            auto answer = poll_json(client, "GET", at.gemini + "/v1beta/" + handle.id, {{"x-goog-api-key", key}}, "status: {}",
                                    "decode: {}");
            if (!answer) return Failure(std::move(answer).error());
            return classify_veo(*answer, true);
        }
        if (p == "luma") {
            auto answer = poll_json(client, "GET", at.luma + "/dream-machine/v1/generations/" + piece(handle.id),
                                    {{"Authorization", "Bearer " + key}}, "status: {}", "decode: {}");
            if (!answer) return Failure(std::move(answer).error());
            return classify_luma(*answer, true);
        }
        if (p == "kling") {
            // The key is split and signed anew at each poll, as in run_kling. A key without a
            // colon is a failed outcome here, not a Failure.
            auto parts = split_kling_key(key);
            if (!parts) return failed("bad Kling key");
            auto token = kling_jwt(parts->access, parts->secret);
            if (!token) return Failure(std::move(token).error());
            auto answer = poll_json(client, "GET", at.kling + "/v1/videos/text2video/" + piece(handle.id),
                                    {{"Authorization", "Bearer " + *token}}, "status: {}", "decode: {}");
            if (!answer) return Failure(std::move(answer).error());
            return classify_kling(*answer, true);
        }
        if (p == "runway") {
            auto answer = poll_json(client, "GET", at.runway + "/v1/tasks/" + piece(handle.id), runway_headers(key),
                                    "status: {}", "decode: {}");
            if (!answer) return Failure(std::move(answer).error());
            return classify_runway(*answer, true);
        }
        if (p == "minimax") return minimax_status(client, key, handle.id, true);
        // A handle with a provider name none of the branches knows ends as failed at its first
        // poll.
        return failed(fmt::format("unknown provider: {}", p));
    };
    follow(task, std::move(done));
}

// Best effort: it returns nothing, and without a client or a stored key it leaves quietly. Answers
// are thrown away, so the caller cannot tell whether the provider really stopped.
void cancel_job_sync(const JobHandle& handle) {
    auto client = make_client(std::chrono::seconds(30));
    if (!client) return;
    auto key = key_get(handle.provider);
    if (!key) return;
    Endpoints at = endpoints();
    // Luma, Runway and fal are the providers told to stop; for the others no request goes out. fal
    // also needs a cancel address that key_destination accepts, because the key is sent to it.
    if (handle.provider == "luma") {
        (void)client->send("DELETE", at.luma + "/dream-machine/v1/generations/" + piece(handle.id),
                           {{"Authorization", "Bearer " + *key}});
    } else if (handle.provider == "runway") {
        (void)client->send("DELETE", at.runway + "/v1/tasks/" + piece(handle.id), runway_headers(*key));
    } else if (handle.provider == "fal" && !handle.cancel_url.empty() &&
               key_destination("fal", handle.cancel_url, at.fal_queue)) {
        (void)client->send("PUT", handle.cancel_url, {{"Authorization", "Key " + *key}});
    }
}

}  // namespace corvane::videogen
