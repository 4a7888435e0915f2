/*
 * Joins a transcript made elsewhere with speaker turns found here. The SRT text becomes segments,
 * the passed-in diarizer supplies turns for the recording, and the two are aligned, rendered as
 * Markdown and written to the minutes sidecar. The command handler wraps that sequence: it reads
 * the arguments, registers the job's cancel flag, runs the work and clears the flag again, turning
 * an exception into an ordinary error.
 */
#include "features/stt/diarize_offloaded.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "features/command_write/command_write.h"
#include "features/stt/meeting_jobs.h"
#include "features/stt/minutes.h"
#include "features/stt/sidecars.h"
#include "platform/commands/command_table.h"

#include <exception>

namespace corvane::meeting_minutes {

namespace fs = std::filesystem;
using transcribe::CancelFlag;
using transcribe::SinkPtr;

Result<std::string> diarize_offloaded(const OffloadedRequest& request, CancelFlag cancel, std::uint64_t job_id,
                                      SinkPtr sink, const MeetingSteps::Diarize& diarize) {
    auto segments = parse_srt(request.srt_text);
    // Tested first because it costs nothing, while diarizing the recording can take long.
    if (segments.empty()) return fail("offloaded transcript had no segments to diarize");

    // Both nullopt values leave the speaker count and the clustering threshold to the diarizer.
    // The sink is moved since nothing after this call reports progress.
    auto turns = TRY(diarize(request.audio, std::nullopt, std::nullopt, cancel, job_id, std::move(sink)));
    if (turns.empty()) return fail("diarization produced no speaker turns");
    // A cancel that came as the diarizer finished still ends the job before anything is written.
    if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);

    std::string text = render_md(request.source_name, align_and_merge(segments, turns));
    fs::path minutes = minutes_sidecar_for(request.audio);
    if (auto written = write_file_atomic(minutes, text); !written) return fail("write minutes: {}", written.error());
    // The answer is text for the page: a path that is not valid UTF-8 comes back altered, while
    // the file on disk keeps its real name.
    return to_utf8_lossy(minutes.native());
}

void register_meeting_diarize_offloaded_command(commands::CommandTable& table, MeetingSteps::Diarize diarize) {
    using commands::Args;
    using commands::CallContext;
    table.blocking("meeting_diarize_offloaded",
                   [diarize = std::move(diarize)](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
                       OffloadedRequest request;
                       // Arguments are read before the job is counted or its flag registered, so a
                       // missing or mistyped one returns with nothing to undo.
                       auto job_id = TRY(args.get<std::uint64_t>("jobId"));
                       request.audio = TRY(args.get<std::string>("audioPath"));
                       request.srt_text = TRY(args.get<std::string>("srtText"));
                       request.source_name = TRY(args.get<std::string>("sourceName"));

                       // The body runs for the command's whole life on the blocking pool, so the
                       // guard's scope is the job's: the quit guard sees it however the job ends.
                       stt::MeetingJobGuard counted;
                       auto cancel = transcribe::register_cancel(job_id);
                       SinkPtr sink = std::make_shared<command_write::WindowEventSink>(ctx.app);
                       // Declared outside the try block so that it outlives it; both the normal
                       // path and the two handlers replace this starting value.
                       Result<std::string> minutes = fail("diarize task panicked: unknown error");
                       try {
                           minutes = diarize_offloaded(request, cancel, job_id, sink, diarize);
                       } catch (const std::exception& e) {
                           minutes = fail("diarize task panicked: {}", e.what());
                       } catch (...) {
                           minutes = fail("diarize task panicked: unknown error");
                       }
                       // Reached after success, failure or exception alike, because nothing
                       // between registering the flag and this line returns early. Keep it so: a
                       // TRY placed in between would leave the flag registered.
                       transcribe::clear_cancel(job_id);
                       if (!minutes) return Failure(minutes.error());
                       return ordered_json(*minutes);
                   });
}

}  // namespace corvane::meeting_minutes
