#include "features/stt/meeting_transcribe.h"

#include "features/command_write/command_write.h"
#include "features/stt/meeting_jobs.h"
#include "features/stt/rtzr.h"
#include "features/stt/whisper_model.h"
#include "platform/commands/command_table.h"

#include <exception>

namespace corvane::meeting_minutes {

using transcribe::CancelFlag;
using transcribe::SinkPtr;

MeetingSteps default_meeting_steps() {
    MeetingSteps steps;
    steps.cloud_configured = [] { return rtzr::is_configured(); };
    steps.cloud = rtzr::rtzr_transcribe;
    steps.local = transcribe::run_transcribe;
    steps.diarize = transcribe::diarize_media_to_turns;
    steps.model_for = [](const std::optional<std::string>& quality) { return transcribe::resolve_whisper_model(quality); };
    return steps;
}

Result<std::string> run_meeting_transcribe(const std::string& audio_path, const std::optional<std::string>& language,
                                           const std::optional<std::string>& quality,
                                           const std::optional<std::string>& prompt, bool diarize, CancelFlag cancel,
                                           std::uint64_t job_id, SinkPtr sink) {
    MeetingRequest request{audio_path, language, quality, prompt, diarize};
    return run_meeting_transcribe(request, std::move(cancel), job_id, std::move(sink), default_meeting_steps());
}

void register_meeting_transcribe_command(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;
    table.blocking("meeting_transcribe", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        auto audio_path = TRY(args.get<std::string>("audioPath"));
        auto language = TRY(args.opt<std::string>("language"));
        auto quality = TRY(args.opt<std::string>("quality"));
        bool diarize = TRY(args.opt<bool>("diarize")).value_or(false);
        auto prompt = TRY(args.opt<std::string>("prompt"));

        // The body runs for the command's whole life on the blocking pool, so the guard's scope is
        // the job's: the quit guard sees it however the job ends.
        stt::MeetingJobGuard counted;
        auto cancel = transcribe::register_cancel(job_id);
        SinkPtr sink = std::make_shared<command_write::WindowEventSink>(ctx.app);
        Result<std::string> minutes = fail("meeting transcribe task panicked: unknown");
        try {
            minutes = run_meeting_transcribe(audio_path, language, quality, prompt, diarize, cancel, job_id, sink);
        } catch (const std::exception& e) {
            minutes = fail("meeting transcribe task panicked: {}", e.what());
        } catch (...) {
            minutes = fail("meeting transcribe task panicked: unknown error");
        }
        transcribe::clear_cancel(job_id);
        if (!minutes) return Failure(minutes.error());
        return ordered_json(*minutes);
    });
}

}  // namespace corvane::meeting_minutes
