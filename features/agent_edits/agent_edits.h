#pragma once
// Agents' changes to workspace files over the bridge: one exact find-and-replace in a text file,
// and reading and editing handwritten notebooks. Every path passes the path guard; the old
// content is kept as a backup; the new content goes through a temporary file that keeps the old
// permission bits and is renamed into place, unless the file changed since it was read.
#include "core/json.h"
#include "core/result.h"

#include <functional>
#include <string>
#include <string_view>

namespace corvane::bridge {
struct BridgeState;
}

namespace corvane::agent_edits {

// Replaces the one occurrence of `find` in the file at `path` with `replace`. Answers
// {"applied", "backup_path", "bytes_after", "bytes_before", "path"} and emits
// "corvane:ai-file-edit" {"path"} to every window once the new content is in place.
Result<json> apply_edit_impl(bridge::BridgeState& state, std::string_view path, std::string_view find,
                             std::string_view replace);

// The workspace's audit log writer: (workspace root, tool name, arguments). Set at start-up by the
// module that owns the audit log; until then edits are made without an audit line.
using AuditRecorder = std::function<Result<void>(const std::string& root, std::string_view tool, const json& args)>;
void set_audit_recorder(AuditRecorder recorder);

// apply_edit and the five notebook kinds.
void register_kind_handlers();

}  // namespace corvane::agent_edits
