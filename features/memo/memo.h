#pragma once
// The workspace memo: one free-form note the user keeps for the coding agents of a workspace, in
// <root>/.corvane/memo.json, with when it was last edited and last read by an agent and a history
// of earlier memos (newest first, at most 100). Nothing is cached: every operation loads the
// file, changes it and saves it, and the load-change-save cycles of one workspace take its
// workspace lock so that the commands, the agent bridge and the live channel never interleave.
#include "core/json_record.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::memo {

inline constexpr size_t kHistoryLimit = 100;

struct MemoHistoryEntry {
    std::string text;
    int64_t archived_at = 0;  // "archivedAt", Unix milliseconds
    bool operator==(const MemoHistoryEntry&) const = default;
};

struct MemoState {
    std::string current;
    int64_t edited_at = 0;  // "editedAt", Unix milliseconds
    int64_t read_at = 0;    // "readAt", Unix milliseconds
    uint64_t edit_seq = 0;  // "editSeq": counts edits
    uint64_t read_seq = 0;  // "readSeq": the editSeq an agent last read
    std::vector<MemoHistoryEntry> history;  // newest first
    bool operator==(const MemoState&) const = default;
};

std::filesystem::path memo_file(const std::filesystem::path& root);

// Never fails and never writes: a missing, unreadable, blank or malformed file reads as the
// default state. A memo edited after its last read (both counters 0) reads as unread.
MemoState load(const std::filesystem::path& root);
// Errors: "workspace_root is not a directory: {}", "mkdir .corvane: {}", "serialize memo: {}",
// "write memo tmp: {}", "replace memo: {}". On failure memo.json is as it was.
Result<void> save(const std::filesystem::path& root, const MemoState& state);

MemoState workspace_memo_get(const std::filesystem::path& root);
Result<MemoState> workspace_memo_set(const std::filesystem::path& root, const std::string& text);
// Files the current text into the history and empties it.
Result<MemoState> workspace_memo_archive(const std::filesystem::path& root);
// Puts a copy of a non-blank current text at the front of the history (at most 100 kept).
void archive_current(MemoState& state);
// The memo for an agent, none when blank. The first call after an edit archives a copy and marks
// the memo read (a failed save is ignored and retried by the next call).
std::optional<std::string> consume(const std::filesystem::path& root);

// workspace_memo_get, workspace_memo_set, workspace_memo_archive; all synchronous.
void register_commands(commands::CommandTable& table);

// Serves the agent bridge's "workspace_memo" requests; called once at start-up.
void install_bridge_kind();

}  // namespace corvane::memo

namespace corvane {
template <>
struct Record<memo::MemoHistoryEntry> {
    using T = memo::MemoHistoryEntry;
    static constexpr std::string_view name = "MemoHistoryEntry";
    static constexpr auto fields = std::tuple{
        field("text", &T::text, required),
        field("archivedAt", &T::archived_at),
    };
};
template <>
struct Record<memo::MemoState> {
    using T = memo::MemoState;
    static constexpr std::string_view name = "MemoState";
    static constexpr auto fields = std::tuple{
        field("current", &T::current),   field("editedAt", &T::edited_at), field("readAt", &T::read_at),
        field("editSeq", &T::edit_seq),  field("readSeq", &T::read_seq),   field("history", &T::history),
    };
};
}  // namespace corvane
