#pragma once
// Reconciling one file of a workspace's .corvane folder that exists on this machine, on another
// one, or on both. Append-style logs (".jsonl") and the chat thread file are merged entry by entry
// so that nothing written on either machine is lost; anything else is settled whole, the newer
// side winning and the other side handed back as a conflict copy. Pure: bytes in, bytes out.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::sidecar_merge {

struct MergeResult {
    std::string merged;                   // what the caller stores under the file's name
    std::optional<std::string> conflict;  // the losing side, when a whole file had to be chosen
    bool operator==(const MergeResult&) const = default;
};

// `local_newer`: only one side exists, or the local file's modification time is at or after the
// remote one's. Never fails: content that cannot be merged is settled whole.
//
// JSON-lines files: every local line is kept, a remote line only when its entry is new. An entry
// is its "id" (a string, or an integer within i64 written in decimal, so 7 and "7" are one entry),
// else its trimmed text (ids and texts never meet, even an id that looks like a text key). Lines
// are then sorted stably by "ts" (an i64 integer): lines without a time come first, in the order
// they were kept (local lines, then new remote lines), followed by the lines with a time in
// ascending order. Each line loses its trailing white space and ends with "\n".
//
// "chat-current.json": remote threads missing locally are appended whole; a known thread gains
// the remote messages whose ids it does not have. Written pretty (two-space indent, keys sorted,
// no final newline).
MergeResult merge_file(std::string_view name, const std::optional<std::string>& local,
                       const std::optional<std::string>& remote, bool local_newer);

// merged = the newer side, conflict = the other; nothing is parsed.
MergeResult whole_file(std::string_view local, std::string_view remote, bool local_newer);

}  // namespace corvane::sidecar_merge
