#pragma once
// The recordings library's commands, its agent tool and its part of the bridge's voice kinds.
#include <atomic>

namespace corvane::commands {
class CommandTable;
}
namespace corvane::voice_arms {
struct VoiceOperations;
}

namespace corvane::recordings {

// Scans and search, the library, import and move, placement, route suggestion, action items.
void register_commands(commands::CommandTable& table);

// The flag of the notes scan command; the live channel's pass-through runs its scans under it
// too, so a stuck notes scan is never started twice.
std::atomic<bool>& notes_scan_flag();

// Fills the bridge's memo listing, workspace scan and search.
void add_voice_scan_operations(voice_arms::VoiceOperations& operations);

}  // namespace corvane::recordings
