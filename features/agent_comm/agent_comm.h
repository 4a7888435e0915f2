#pragma once
// The workspace's two agent logs, JSON lines under <root>/.corvane: "agent-messages.jsonl", where
// coding agents leave messages, questions and answers for one another, and "audit-log.jsonl", a
// trail of writes made for agents (the git write engine appends its own lines there too).
//
// Several MCP server processes and the app append at once. Each entry is one whole line written
// under an exclusive flock with O_APPEND; readers read only the tail they need, from the end,
// and skip a last line that has no newline yet. Nothing is held between calls.
#include "core/json.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::agent_comm {

inline constexpr std::string_view kMessagesFile = ".corvane/agent-messages.jsonl";
inline constexpr std::string_view kAuditFile = ".corvane/audit-log.jsonl";

// <root>/<relative>, after making <root>/.corvane (and missing parents).
// Error: "mkdir .corvane: {}".
Result<std::filesystem::path> sidecar_path(std::string_view root, std::string_view relative);

// Appends the value as one compact line. Errors: "serialize: {}", "open {path}: {}",
// "write {path}: {}"; a failed write takes back what it had written, so no torn line remains.
Result<void> append_jsonl(const std::filesystem::path& path, const json& value);

// The last `keep` JSON values of the file, oldest first. A missing file is an empty list; blank
// lines, lines that are not UTF-8 or not JSON, and a last line without its newline are skipped.
// Reads backwards from the end, so the cost follows `keep`, not the file's length.
// Error: "open {path}: {}".
Result<std::vector<json>> read_jsonl(const std::filesystem::path& path, std::uint64_t keep);

struct MessageFields {
    std::string kind;  // "message", "question" or "answer" (any text is stored as given)
    std::string body;  // never empty
    std::optional<std::string> from, to, ref;
};

// Appends a message entry {"body","from","id","kind","ref","to","ts"} (absent fields null) and
// answers it. Error: "body must not be empty" (nothing written), or those of the helpers above.
Result<json> post_message(std::string_view root, const MessageFields& fields);

// "{m|q|a}_{ms hex}_{suffix hex, 4 to 8 digits}". The suffix mixes the clock's nanoseconds with
// this process's id and a per-process counter, so two posts in one millisecond, from one process
// or several, do not share an id.
std::string message_id(std::string_view kind, std::int64_t unix_ms);

// Appends {"args","tool","ts"} (ts in Unix milliseconds) to the audit log.
Result<void> audit_record(std::string_view root, std::string_view tool, const json& args);

struct ListFilter {
    std::optional<std::string> kind, to;  // message log: exact string matches
    std::optional<std::string> tool;      // audit log: exact string match
    std::optional<std::uint64_t> since_ts;  // Unix ms; an entry at exactly since_ts passes
};

// The newest `limit` entries that pass the filter among the last 4 x limit of the log:
// {"count": n, "messages": [...]} or, for the audit log, {"count": n, "entries": [...]}, in file
// order. A "ts" below 10^11 is taken as seconds (the git write engine's audit lines) when
// compared with since_ts; entries are returned as stored.
Result<ordered_json> list_messages(std::string_view root, std::uint32_t limit, const ListFilter& filter);
Result<ordered_json> query_audit_log(std::string_view root, std::uint32_t limit, const ListFilter& filter);

// The "ts" as a filter sees it: non-negative integers only (else 0), seconds scaled to ms.
std::uint64_t entry_millis(const json& entry);

}  // namespace corvane::agent_comm
