#pragma once
// What the chat keeps on disk: which tools the user let it call without asking again, and its
// conversation threads. Both files sit in the workspace's ".corvane" folder (the user's own
// without a workspace), are written atomically, and a file that exists but does not read is
// renamed aside ("<name>.unreadable-<time>") before it is replaced, so nothing is silently lost.
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::chat {

inline constexpr std::string_view kHistoryFile = "chat-history.json";
inline constexpr std::string_view kPermissionsFile = "llm-permissions.json";

// ---- tool permissions ----

enum class GrantScope { workspace, global };
// "workspace" or "global"; anything else "unknown variant `{}`, expected `workspace` or `global`".
Result<GrantScope> parse_grant_scope(const json& value);

struct LoadedPermissions {
    std::vector<std::string> workspace_grants;
    std::vector<std::string> global_grants;
};

namespace permissions {
// The grants of both scopes; the workspace's are empty without a root. A missing or unreadable
// file grants nothing.
Result<LoadedPermissions> load(const std::optional<std::string>& root);
// Adds the tool to the file of that scope (once). "no workspace open" for a workspace grant
// without a root; "mkdir: {}", "write: {}", "encode: {}".
Result<void> grant(const std::optional<std::string>& root, const std::string& tool, GrantScope scope);
}  // namespace permissions

// ---- chat history ----

struct ChatThread {
    std::string id;
    std::string title;
    json messages = json::array();  // the panel's own message records, kept as given
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};

struct ChatHistoryFile {
    int version = 1;
    std::vector<ChatThread> threads;
    std::optional<std::string> active_thread_id;
    std::optional<std::string> updated_at;
};

namespace chat_history {
// The history file's path for this root (the user's ".corvane" without one).
Result<std::filesystem::path> file_for(const std::optional<std::string>& root);
// The history; empty when there is no file, or when the file does not read (it is renamed aside
// by the next save).
Result<ChatHistoryFile> load(const std::optional<std::string>& root);
// Rewrites the file with these threads, the active thread id and the current time; threads
// without times get the current time.
Result<void> save_threads(const std::optional<std::string>& root, std::vector<ChatThread> threads,
                          std::optional<std::string> active_thread_id);
// Removes the file; nothing to do when there is none.
Result<void> clear(const std::optional<std::string>& root);
}  // namespace chat_history

}  // namespace corvane::chat

namespace corvane {
template <>
struct Record<chat::LoadedPermissions> {
    using T = chat::LoadedPermissions;
    static constexpr std::string_view name = "LoadedPermissions";
    static constexpr auto fields = std::tuple{
        field("workspace_grants", &T::workspace_grants),
        field("global_grants", &T::global_grants),
    };
};
template <>
struct Record<chat::ChatThread> {
    using T = chat::ChatThread;
    static constexpr std::string_view name = "ChatThread";
    static constexpr auto fields = std::tuple{
        field("id", &T::id, required),
        field("title", &T::title, null_as_default),
        field("messages", &T::messages, null_as_default),
        field("created_at", &T::created_at),
        field("updated_at", &T::updated_at),
    };
};
template <>
struct Record<chat::ChatHistoryFile> {
    using T = chat::ChatHistoryFile;
    static constexpr std::string_view name = "ChatHistoryFile";
    static constexpr auto fields = std::tuple{
        field("version", &T::version),
        field("threads", &T::threads, null_as_default),
        field("active_thread_id", &T::active_thread_id, null_if_absent),
        field("updated_at", &T::updated_at, null_if_absent),
    };
};
}  // namespace corvane
