#pragma once
// The speech-to-text and meeting commands: cancelling a media job, transcribing a meeting, its
// summary and digest.
namespace corvane::commands {
class CommandTable;
}

namespace corvane::stt {

void register_commands(commands::CommandTable& table);

}  // namespace corvane::stt
