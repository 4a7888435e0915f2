#pragma once
// What every generation path shares: progress lines, the debug log, the reference images of a
// request, the search for the clip's address in an answer, the download of the clip, and the
// submit-and-poll frame that follows a remote task on timers rather than on a thread.
#include "core/json.h"
#include "core/result.h"
#include "features/videogen/providers.h"
#include "features/videogen/records.h"
#include "features/videogen/registries.h"
#include "platform/app_handle.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::videogen {

// A run's end: the saved clip's path, or the failure text (one holding "cancelled" when it was
// stopped on request).
using Done = std::function<void(Result<std::string>)>;

// "video-edit:progress" {"jobId", "line"} to every window; a failed emission is ignored.
void emit(const AppHandle& app, std::uint64_t job_id, std::string_view line);
// "[partial-v2v] {line}" into the debug log.
void plog(std::string_view line);

std::vector<std::string> image_args(const VideoGenRequest& request);
std::optional<std::string> image_arg(const VideoGenRequest& request);

struct ImageData {
    std::string base64;
    std::string mime;
};
Result<ImageData> read_image_b64(const std::filesystem::path& path);

std::optional<std::string> extract_video_url(const json& value);

// The clip into `folder` as "{provider}-{secs}.mp4" ("-2", "-3", … when that name is taken).
// Streamed into a file that takes its name only once it is whole and checked.
Result<std::string> download_video(const Client& client, const std::string& url, const std::filesystem::path& folder,
                                   std::string_view provider, const AppHandle& app, std::uint64_t job_id,
                                   const std::optional<http::Header>& extra_header);
// The largest clip taken.
inline constexpr std::uint64_t kMaxClipBytes = std::uint64_t{2} << 30;

inline constexpr int kDeadlineSeconds = 1200;

// The waits of the poll loops; tests shorten them.
struct PollTiming {
    double scale = 1.0;                              // multiplies every interval
    std::chrono::milliseconds deadline{kDeadlineSeconds * 1000};
};
void set_poll_timing_for_tests(PollTiming timing);
PollTiming poll_timing();
std::chrono::milliseconds scaled(std::chrono::milliseconds interval);

// One status answer, classified.
struct PollOutcome {
    enum class Kind { waiting, done, failed };
    Kind kind = Kind::waiting;
    std::string text;         // the progress line, the clip's address, or the failure
    bool key_header = false;  // the clip must be fetched with the provider's key header
};

// A followed remote task. Each cycle: the cancel flag (then `on_cancel`, then "cancelled"), the
// deadline (then `timeout_text`), a wait of `before`, one status request (`poll`, which blocks
// and runs on the blocking pool), its outcome, a wait of `after`.
struct Follow {
    AppHandle app;
    std::uint64_t job_id = 0;
    CancelFlag flag;
    std::chrono::milliseconds before{0};
    std::chrono::milliseconds after{0};
    std::function<Result<PollOutcome>()> poll;
    std::function<void()> on_cancel;
    std::string timeout_text;
    std::chrono::steady_clock::time_point deadline;
};
// Calls `done` with the final outcome (done, or a failure) from a thread of the runtime.
void follow(std::shared_ptr<Follow> task, std::function<void(Result<PollOutcome>)> done);

// The JSON body of an answer, or the reader's text.
Result<json> body_json(const http::Response& response);

// The start of a JSON value's compact text, for messages and the debug log.
std::string json_head(const json& value, std::size_t chars);

// Seconds since the epoch, 0 before it.
std::uint64_t unix_seconds();

}  // namespace corvane::videogen
