/*
 * Registers the editor's speech, AI clip and project render commands and defines the JSON field
 * lists they need. Each handler reads `jobId` and its request first, so a bad argument is returned
 * before any job begins. It then hands run_job the call context, a text for a crashed task and a
 * lambda that does the work with the job's cancel flag and message sink. Those lambdas capture the
 * handler's locals by reference, so the work has to be finished before the handler returns.
 */
#include "features/video/render_commands.h"

#include "core/json_record.h"
#include "features/stt/transcribe.h"
#include "features/video/higgsfield.h"
#include "features/video/job_command.h"
#include "features/video/project_render.h"
#include "features/video/segment_record.h"
#include "features/video/speech_jobs.h"
#include "platform/commands/command_table.h"

namespace corvane {

template <>
struct Record<video::DiarizeRequest> {
    static constexpr std::string_view name = "DiarizeRequest";
    // The elements of `segments` are read through Record<SyncedSegment>, which is why
    // segment_record.h is included here. The speaker count and threshold may be left out and are
    // passed on to the diarizer as empty optionals.
    static constexpr auto fields = std::tuple{
        field("source_path", &video::DiarizeRequest::source_path, required),
        field("segments", &video::DiarizeRequest::segments, required),
        field("num_speakers", &video::DiarizeRequest::num_speakers),
        field("threshold", &video::DiarizeRequest::threshold),
    };
};

template <>
struct Record<video::DiarizeResult> {
    static constexpr std::string_view name = "DiarizeResult";
    // Nothing is marked required because this record is only written here, as the reply of
    // video_diarize.
    static constexpr auto fields = std::tuple{
        field("speakers", &video::DiarizeResult::speakers),
        field("count", &video::DiarizeResult::count),
    };
};

template <>
struct Record<video::HiggsfieldGenRequest> {
    static constexpr std::string_view name = "HiggsfieldGenRequest";
    // The reference is the only key a caller may leave out.
    static constexpr auto fields = std::tuple{
        field("cli", &video::HiggsfieldGenRequest::cli, required),
        field("prompt", &video::HiggsfieldGenRequest::prompt, required),
        field("reference_path", &video::HiggsfieldGenRequest::reference_path),
        field("cwd", &video::HiggsfieldGenRequest::cwd, required),
    };
};

template <>
struct Record<video::HyperframesRenderRequest> {
    static constexpr std::string_view name = "HyperframesRenderRequest";
    static constexpr auto fields = std::tuple{
        field("dir", &video::HyperframesRenderRequest::dir, required),
    };
};

}  // namespace corvane

namespace corvane::video {

using commands::Args;
using commands::CallContext;
using commands::CommandTable;

// The command names and argument keys are the interface to the callers: a changed string still
// compiles, but calls using the old one no longer match.
void register_render_commands(CommandTable& table) {
    table.blocking("video_transcribe", [](const Args& args, const CallContext& context) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        // The speech-to-text module owns this request's field list; only its reader is public.
        auto value = TRY(args.get<json>("req"));
        auto req = transcribe::read_video_transcribe_request(value);
        // That reader knows neither the command nor the argument name, so both are added to its
        // error here.
        if (!req) return fail("invalid args `req` for command `{}`: {}", args.command(), req.error());
        // The braces in the text are not filled in here; run_job receives it as a pattern.
        return run_job(job_id, context, "transcribe task panicked: {}",
                       [&](const CancelFlag& flag, const SinkPtr& sink) {
                           return transcribe::run_transcribe(*req, flag, job_id, sink);
                       });
    });
    table.blocking("video_diarize", [](const Args& args, const CallContext& context) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        auto req = TRY(args.get<DiarizeRequest>("req"));
        return run_job(job_id, context, "diarize task panicked: {}",
                       [&](const CancelFlag& flag, const SinkPtr& sink) -> Result<ordered_json> {
                           // The lambda states its return type because two kinds of value leave
                           // it: an error passed on by TRY and the record written as JSON. Both
                           // have to fit Result<ordered_json>.
                           return write_record(TRY(run_diarize(req, flag, job_id, sink)));
                       });
    });
    table.blocking("higgsfield_generate", [](const Args& args, const CallContext& context) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        auto req = TRY(args.get<HiggsfieldGenRequest>("req"));
        return run_job(job_id, context, "higgsfield gen task panicked: {}",
                       [&](const CancelFlag& flag, const SinkPtr& sink) {
                           return run_higgsfield_gen(req, flag, job_id, sink);
                       });
    });
    table.blocking("hyperframes_render", [](const Args& args, const CallContext& context) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        auto req = TRY(args.get<HyperframesRenderRequest>("req"));
        // The request is only a wrapper around the folder, so just req.dir goes to the renderer.
        return run_job(job_id, context, "hyperframes render task panicked: {}",
                       [&](const CancelFlag& flag, const SinkPtr& sink) {
                           return run_hyperframes_render(req.dir, flag, job_id, sink);
                       });
    });
    table.blocking("revideo_render", [](const Args& args, const CallContext& context) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        // Unlike hyperframes_render, this command takes the folder as a plain `dir` argument and
        // not inside a `req` object.
        auto dir = TRY(args.get<std::string>("dir"));
        return run_job(job_id, context, "revideo render task panicked: {}",
                       [&](const CancelFlag& flag, const SinkPtr& sink) {
                           return run_revideo_render(dir, flag, job_id, sink);
                       });
    });
}

}  // namespace corvane::video
