/*
 * Puts the speech and dubbing features on the command table as handlers that take JSON arguments
 * and answer JSON. The lookups take no arguments and turn a missing result into an empty, false or
 * null answer. The narration commands share one path: read jobId and req, then hand run_job a
 * callable that does the work with the cancel flag and progress sink it is given. TRY ends a
 * handler early on a bad argument, so no job starts for a request that cannot be read.
 */
#include "features/video/commands.h"

#include "features/video/dub.h"
#include "features/video/job_command.h"
#include "features/video/narration.h"
#include "features/video/narration_records.h"
#include "platform/commands/command_table.h"

namespace corvane::video {

using commands::Args;
using commands::CallContext;
using commands::CommandTable;

void register_narration_commands(CommandTable& table) {
    // The voice list and the clone check never fail: any problem reads as "none".
    table.blocking("tts_voices", [](const Args&, const CallContext&) -> Result<ordered_json> {
        try {
            return to_json(tts_voices_blocking());
        } catch (const std::exception&) {
            return ordered_json::array();
        }
    });
    table.blocking("voice_clone_available", [](const Args&, const CallContext&) -> Result<ordered_json> {
        try {
            return ordered_json(voice_clone_available());
        } catch (const std::exception&) {
            return ordered_json(false);
        }
    });
    table.sync("voice_reference_dir", [](const Args&, const CallContext&) -> Result<ordered_json> {
        auto dir = voice_reference_dir();
        // No folder reads as JSON null rather than as an error, so the caller has to accept null
        // as well as a value.
        if (!dir) return nullptr;
        return ordered_json(*dir);
    });

    table.blocking("tts_narrate", [](const Args& args, const CallContext& context) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        auto req = TRY(args.get<TtsNarrateRequest>("req"));
        // The callable borrows req and job_id from this handler's frame, so it must not be called
        // after the handler has returned. The same holds for the two commands below.
        return run_job(job_id, context, "narrate task panicked: {}", [&](const CancelFlag& flag, const SinkPtr& sink) {
            return run_tts_narrate(req, flag, job_id, sink);
        });
    });
    table.blocking("voice_clone_narrate", [](const Args& args, const CallContext& context) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        auto req = TRY(args.get<VoiceCloneRequest>("req"));
        return run_job(job_id, context, "voice clone task panicked: {}",
                       [&](const CancelFlag& flag, const SinkPtr& sink) { return run_voice_clone(req, flag, job_id, sink); });
    });
    table.blocking("narrate_synced", [](const Args& args, const CallContext& context) -> Result<ordered_json> {
        auto job_id = TRY(args.get<std::uint64_t>("jobId"));
        auto req = TRY(args.get<NarrateSyncedRequest>("req"));
        return run_job(job_id, context, "dub task panicked: {}", [&](const CancelFlag& flag, const SinkPtr& sink) {
            return run_narrate_synced(req, flag, job_id, sink);
        });
    });
}

}  // namespace corvane::video
