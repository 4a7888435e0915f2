#include "features/stt/commands.h"

#include "features/stt/diarize_local.h"
#include "features/stt/diarize_offloaded.h"
#include "features/stt/digest.h"
#include "features/stt/meeting_transcribe.h"
#include "features/stt/summary.h"
#include "platform/commands/command_table.h"

namespace corvane::stt {

void register_commands(commands::CommandTable& table) {
    // Each of the module's command groups registers itself here. The cancel command of every
    // media job, these transcriptions included, is the video editor's "video_edit_cancel".
    meeting_minutes::register_meeting_summarize_command(table);
    meeting_digest::register_meeting_digest_command(table);
    meeting_minutes::register_meeting_transcribe_command(table);
    meeting_minutes::register_meeting_diarize_offloaded_command(table);
    transcribe::register_diarization_available_command(table);
}

}  // namespace corvane::stt
