#include "features/videogen/run.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"

#include <atomic>
#include <mutex>
#include <system_error>

namespace corvane::videogen {

void emit(const AppHandle& app, std::uint64_t job_id, std::string_view line) {
    if (!app.shell) return;
    ordered_json payload = ordered_json::object();
    payload["jobId"] = job_id;
    payload["line"] = std::string(line);
    app.emit_ordered("video-edit:progress", payload);
}

void plog(std::string_view line) { debug_log(std::string("[partial-v2v] ") + std::string(line)); }

std::vector<std::string> image_args(const VideoGenRequest& request) {
    std::vector<std::string> out;
    if (request.image_paths)
        for (const auto& path : *request.image_paths)
            if (!path.empty()) out.push_back(path);
    if (out.empty() && request.image_path && !request.image_path->empty()) out.push_back(*request.image_path);
    return out;
}

std::optional<std::string> image_arg(const VideoGenRequest& request) {
    auto all = image_args(request);
    if (all.empty()) return std::nullopt;
    return all.front();
}

namespace {
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string extension_of(const std::string& path) {
    auto dot = path.rfind('.');
    return lower_ascii(dot == std::string::npos ? path : path.substr(dot + 1));
}
}  // namespace

Result<ImageData> read_image_b64(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return fail("read image: {}", bytes.error());
    std::string ext = extension_of(path.string());
    std::string mime = "image/png";
    if (ext == "jpg" || ext == "jpeg") mime = "image/jpeg";
    else if (ext == "webp") mime = "image/webp";
    else if (ext == "gif") mime = "image/gif";
    return ImageData{base64_encode(*bytes), mime};
}

namespace {
void walk(const json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.starts_with("https://")) out.push_back(s);
    } else if (value.is_array()) {
        for (const auto& item : value) walk(item, out);
    } else if (value.is_object()) {
        for (const auto& [key, item] : value.items()) walk(item, out);  // keys in byte order
    }
}
}  // namespace

std::optional<std::string> extract_video_url(const json& value) {
    static const char* pointers[] = {"/video/url", "/url", "/output/url", "/videos/0/url", "/output/0/url", "/video/0/url"};
    for (const char* pointer : pointers) {
        json::json_pointer p(pointer);
        if (!value.contains(p)) continue;
        const json& found = value.at(p);
        if (found.is_string() && found.get_ref<const std::string&>().starts_with("https://")) return found.get<std::string>();
    }
    std::vector<std::string> candidates;
    walk(value, candidates);
    std::string media = lower_ascii(endpoints().fal_media_host) + "/";
    for (const auto& url : candidates) {
        std::string lower = lower_ascii(url);
        bool image = false;
        for (const char* ext : {".jpg", ".jpeg", ".png", ".webp", ".gif"}) image |= lower.find(ext) != std::string::npos;
        if (image) continue;
        bool video = lower.find(media) != std::string::npos;
        for (const char* ext : {".mp4", ".webm", ".mov"}) video |= lower.find(ext) != std::string::npos;
        if (video) return url;
    }
    return std::nullopt;
}

std::uint64_t unix_seconds() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

namespace {

bool looks_like_page(std::string_view head) {
    std::string text = to_utf8_lossy(head);
    std::string_view rest = text;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                             rest.front() == '\r' || rest.front() == '\f' || rest.front() == '\v'))
        rest.remove_prefix(1);
    std::string lower = lower_ascii(rest);
    return lower.starts_with("<!doctype") || lower.starts_with("<html");
}

std::atomic<std::uint64_t> clip_cap{kMaxClipBytes};

}  // namespace

void set_clip_cap_for_tests(std::uint64_t bytes) { clip_cap = bytes ? bytes : kMaxClipBytes; }

std::filesystem::path output_name(const std::filesystem::path& folder, std::string_view stem, std::string_view ext,
                                  int n) {
    if (n <= 1) return folder / fmt::format("{}.{}", stem, ext);
    return folder / fmt::format("{}_{}.{}", stem, n, ext);
}

namespace {
constexpr int kNameTries = 10000;
}

std::filesystem::path free_output_name(const std::filesystem::path& folder, std::string_view stem, std::string_view ext) {
    std::error_code ec;
    for (int n = 1; n < kNameTries; ++n) {
        auto candidate = output_name(folder, stem, ext, n);
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
    }
    return output_name(folder, stem, ext, kNameTries);
}

Result<std::filesystem::path> commit_free_name(AtomicFileWriter& writer, const std::filesystem::path& folder,
                                               std::string_view stem, std::string_view ext) {
    for (int n = 1; n < kNameTries; ++n) {
        auto candidate = output_name(folder, stem, ext, n);
        auto named = writer.commit_if_absent(candidate);
        if (!named) return Failure(std::move(named).error());
        if (*named) return candidate;
    }
    writer.abandon();
    return fail("write: no free name for {} in {}", stem, folder.string());
}

namespace {
constexpr std::size_t kClipWriteBytes = 256 * 1024;
}

Result<std::string> download_video(const Client& client, const std::string& url, const std::filesystem::path& folder,
                                   std::string_view provider, const AppHandle& app, std::uint64_t job_id,
                                   const std::optional<http::Header>& extra_header) {
    emit(app, job_id, "클립 다운로드 중…");
    const std::string stem = fmt::format("{}-{}", provider, unix_seconds());
    const std::uint64_t cap = clip_cap.load();
    http::Request request;

    bool head_seen = false;
    long bad_status = 0;
    std::string location;  // where a redirect points
    std::string head;  // the first bytes, held until they are checked
    bool checked = false;
    std::optional<AtomicFileWriter> writer;
    std::optional<std::string> failure;
    std::uint64_t total = 0;
    // Pieces arrive a TLS record (16 KiB) at a time; the file takes them in stretches of
    // kClipWriteBytes, which costs the receiving thread far less than a system call per piece.
    std::string pending;

    auto write_pending = [&]() -> bool {
        if (pending.empty()) return true;
        auto wrote = writer->write(pending);
        pending.clear();
        if (!wrote) {
            failure = fmt::format("write: {}", wrote.error());
            return false;
        }
        return true;
    };

    auto start_file = [&]() -> bool {
        if (looks_like_page(std::string_view(head).substr(0, 64))) {
            failure = fmt::format("the URL returned a web page, not a video: {}", url);
            return false;
        }
        checked = true;
        auto opened = AtomicFileWriter::open(output_name(folder, stem, "mp4", 1));
        if (!opened) {
            failure = fmt::format("write: {}", opened.error());
            return false;
        }
        writer.emplace(std::move(*opened));
        auto wrote = writer->write(head);
        if (!wrote) {
            failure = fmt::format("write: {}", wrote.error());
            return false;
        }
        return true;
    };

    http::IntoCallback into;
    into.on_head = [&](const http::Response& response) {
        if (response.status == 301 || response.status == 302 || response.status == 303 || response.status == 307 ||
            response.status == 308) {
            const std::string* to = response.header("Location");
            location = to ? *to : std::string();
            if (!location.empty()) return false;
        }
        head_seen = true;
        if (response.status >= 400 && response.status <= 599) {
            bad_status = response.status;
            return false;
        }
        return true;
    };
    into.on_piece = [&](std::string_view piece) {
        total += piece.size();
        if (total > cap) {
            failure = fmt::format("download body: the clip is larger than {} bytes", cap);
            return false;
        }
        if (!checked) {
            head.append(piece);
            if (head.size() < 64) return true;
            return start_file();
        }
        if (pending.empty()) pending.reserve(kClipWriteBytes);
        pending.append(piece);
        return pending.size() < kClipWriteBytes || write_pending();
    };
    // Redirects are followed here rather than by the client, so the provider's key header goes
    // only to the host it was meant for (clip addresses often redirect to a storage host).
    std::string current = url;
    std::optional<http::Header> header = extra_header;
    http::Expected<http::Response> answer = tl::unexpected(http::Error{});
    for (int hop = 0;; ++hop) {
        request.url = current;
        request.headers.clear();
        if (header) request.headers.push_back(*header);
        location.clear();
        answer = client.send_into(request, into);
        if (location.empty()) break;
        if (hop >= 5) return fail("download: too many redirects");
        std::string next = location;
        if (next.starts_with("/")) {
            auto origin = origin_of(current);
            if (!origin) return fail("download: redirect to an address that is not http or https");
            next = *origin + next;
        }
        if (!origin_of(next) || (current.starts_with("https://") && !next.starts_with("https://")))
            return fail("download: redirect to another scheme");
        if (header && !same_origin(next, current)) header.reset();
        current = next;
    }
    if (bad_status) return fail("download status: {}", http::status_text(bad_status));
    if (failure) return Failure(*failure);
    if (!answer) {
        if (head_seen) return fail("download body: {}", answer.error().text);
        return fail("download: {}", answer.error().text);
    }
    if (!checked) {
        if (head.empty()) return fail("downloaded file is empty");
        if (!start_file()) return Failure(*failure);
    }
    if (!write_pending()) return Failure(*failure);
    auto named = commit_free_name(*writer, folder, stem, "mp4");
    if (!named) return fail("write: {}", named.error());
    return to_utf8_lossy(named->string());
}

namespace {
std::mutex timing_mutex;
PollTiming timing_value;
}  // namespace

void set_poll_timing_for_tests(PollTiming timing) {
    std::lock_guard lock(timing_mutex);
    timing_value = timing;
}

PollTiming poll_timing() {
    std::lock_guard lock(timing_mutex);
    return timing_value;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds interval) {
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(interval.count()) * poll_timing().scale));
}

namespace {

using FollowDone = std::function<void(Result<PollOutcome>)>;

void cycle(std::shared_ptr<Follow> task, FollowDone done);

void request_once(std::shared_ptr<Follow> task, FollowDone done) {
    runtime().spawn_blocking([task, done] {
        auto outcome = task->poll();
        if (!outcome) return done(Failure(std::move(outcome).error()));
        switch (outcome->kind) {
            case PollOutcome::Kind::done:
                return done(std::move(*outcome));
            case PollOutcome::Kind::failed:
                return done(Failure(std::move(outcome->text)));
            case PollOutcome::Kind::waiting:
                if (!outcome->text.empty()) emit(task->app, task->job_id, outcome->text);
                break;
        }
        if (task->after.count() > 0) runtime().spawn_after(task->after, [task, done] { cycle(task, done); });
        else runtime().spawn([task, done] { cycle(task, done); });
    });
}

void cycle(std::shared_ptr<Follow> task, FollowDone done) {
    if (task->flag && task->flag->load()) {
        if (task->on_cancel) {
            runtime().spawn_blocking([task, done] {
                task->on_cancel();
                done(fail("cancelled"));
            });
        } else {
            done(fail("cancelled"));
        }
        return;
    }
    if (std::chrono::steady_clock::now() >= task->deadline) return done(Failure(task->timeout_text));
    if (task->before.count() > 0) runtime().spawn_after(task->before, [task, done] { request_once(task, done); });
    else request_once(task, done);
}

}  // namespace

void follow(std::shared_ptr<Follow> task, std::function<void(Result<PollOutcome>)> done) {
    runtime().spawn([task, done = std::move(done)] { cycle(task, done); });
}

Result<json> body_json(const http::Response& response) {
    auto parsed = parse_strict(response.body);
    if (!parsed) return Failure(std::string(without_exception_tag(parsed.error())));
    return std::move(*parsed);
}

std::string json_head(const json& value, std::size_t chars) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    return std::string(first_chars(text, chars));
}

}  // namespace corvane::videogen
