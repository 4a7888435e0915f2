#pragma once
// What every generation path shares: progress lines, the debug log, the reference images of a
// request, the search for the clip's address in an answer, the download of the clip, and the
// submit-and-poll frame that follows a remote task on timers rather than on a thread.
#include "core/fs_write.h"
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

// The names an output may take in `folder`: "{stem}.{ext}", then "{stem}_2.{ext}", "{stem}_3.{ext}", …
std::filesystem::path output_name(const std::filesystem::path& folder, std::string_view stem, std::string_view ext,
                                  int n);
// The first of those names that nothing has yet.
std::filesystem::path free_output_name(const std::filesystem::path& folder, std::string_view stem, std::string_view ext);
// Names a finished writer with the first free one of those names, never replacing a file (a
// name taken between the look and the naming is passed over). The path it got.
Result<std::filesystem::path> commit_free_name(AtomicFileWriter& writer, const std::filesystem::path& folder,
                                               std::string_view stem, std::string_view ext);

// The clip into `folder` as "{provider}-{secs}.mp4" (or the first free "_2", "_3", … name).
// Streamed into an unnamed file in that folder that takes its name only once it is whole and
// checked; never held whole in memory.
Result<std::string> download_video(const Client& client, const std::string& url, const std::filesystem::path& folder,
                                   std::string_view provider, const AppHandle& app, std::uint64_t job_id,
                                   const std::optional<http::Header>& extra_header);
// The largest clip taken.
inline constexpr std::uint64_t kMaxClipBytes = std::uint64_t{4} << 30;
// Lowered by tests that check the cap without sending gigabytes.
void set_clip_cap_for_tests(std::uint64_t bytes);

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
