#pragma once
// The video editor's commands: recipes, the media jobs (cut, compose, silence clean-up, MoviePy
// script render), their cancel command and the tool checks, narration and dubbing.

namespace corvane::commands {
class CommandTable;
}

namespace corvane::video {

void register_commands(commands::CommandTable& table);
// Narration, voice clone and dubbing; called by register_commands.
void register_narration_commands(commands::CommandTable& table);

}  // namespace corvane::video
