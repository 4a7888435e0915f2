#pragma once
// The editor's speech jobs (transcription, speaker labels), the AI clip through the agent CLI
// and the HyperFrames and Revideo project renders, as commands.

namespace corvane::commands {
class CommandTable;
}

namespace corvane::video {

void register_render_commands(commands::CommandTable& table);

}  // namespace corvane::video
