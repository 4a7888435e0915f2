#pragma once
// The records of video generation: what to generate, the remote task a provider accepted, and a
// job of the queue. Each is JSON on the wire, in the job file and in events, keys in declared
// order with every absent optional written as null.
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace corvane::videogen {

struct VideoGenRequest {
    std::string provider;
    std::string model;
    std::string prompt;
    std::optional<std::string> resolution;
    std::optional<std::string> duration;
    std::optional<std::string> aspect_ratio;
    std::optional<bool> generate_audio;
    std::optional<std::string> image_path;
    std::optional<std::vector<std::string>> image_paths;
    std::string cwd;
};

// A submitted remote task: enough to poll or cancel it later, also after a restart.
struct JobHandle {
    std::string provider;
    std::string id;
    std::string status_url;
    std::string response_url;
    std::string cancel_url;
};

struct QueueJob {
    std::uint64_t id = 0;
    std::string label;
    std::string provider;
    std::string status;
    std::optional<std::string> output;
    std::optional<std::string> error;
    std::string price;
    std::optional<VideoGenRequest> req;
    std::optional<JobHandle> handle;
};

// Readers that also take the array form (the values in declared order), as the job file may
// hold it. Inside a document read from text, repeated keys are reported at their second
// occurrence.
Result<VideoGenRequest> read_request(const json& value);
Result<JobHandle> read_handle(const json& value);
Result<QueueJob> read_job(const json& value);

// The job file's text: an array of jobs.
Result<std::vector<QueueJob>> parse_jobs(std::string_view text);
// The list two-space pretty printed ("[]" when empty, no line break at the end), or compact
// with indent < 0.
std::string dump_jobs(const std::vector<QueueJob>& jobs, int indent);

}  // namespace corvane::videogen

template <>
struct corvane::Record<corvane::videogen::VideoGenRequest> {
    using R = corvane::videogen::VideoGenRequest;
    static constexpr std::string_view name = "VideoGenRequest";
    static constexpr auto fields = std::tuple{
        field("provider", &R::provider, required),
        field("model", &R::model, required),
        field("prompt", &R::prompt, required),
        field("resolution", &R::resolution, null_if_absent),
        field("duration", &R::duration, null_if_absent),
        field("aspect_ratio", &R::aspect_ratio, null_if_absent),
        field("generate_audio", &R::generate_audio, null_if_absent),
        field("image_path", &R::image_path, null_if_absent),
        field("image_paths", &R::image_paths, null_if_absent),
        field("cwd", &R::cwd, required),
    };
};

template <>
struct corvane::Record<corvane::videogen::JobHandle> {
    using R = corvane::videogen::JobHandle;
    static constexpr std::string_view name = "JobHandle";
    static constexpr auto fields = std::tuple{
        field("provider", &R::provider, required),
        field("id", &R::id),
        field("status_url", &R::status_url),
        field("response_url", &R::response_url),
        field("cancel_url", &R::cancel_url),
    };
};

template <>
struct corvane::Record<corvane::videogen::QueueJob> {
    using R = corvane::videogen::QueueJob;
    static constexpr std::string_view name = "QueueJob";
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("label", &R::label, required),
        field("provider", &R::provider, required),
        field("status", &R::status, required),
        field("output", &R::output, null_if_absent),
        field("error", &R::error, null_if_absent),
        field("price", &R::price),
        field("req", &R::req, null_if_absent, &corvane::videogen::read_request),
        field("handle", &R::handle, null_if_absent, &corvane::videogen::read_handle),
    };
};
