#include "features/chat/chat_store.h"

#include "core/fs_write.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace corvane::chat {

namespace fs = std::filesystem;

namespace {

struct GrantsFile {
    int version = 1;
    std::vector<std::string> tools;
};

}  // namespace
}  // namespace corvane::chat

namespace corvane {
template <>
struct Record<chat::GrantsFile> {
    using T = chat::GrantsFile;
    static constexpr std::string_view name = "GrantsFile";
    static constexpr auto fields = std::tuple{
        field("version", &T::version),
        field("tools", &T::tools, null_as_default),
    };
};
}  // namespace corvane

namespace corvane::chat {

namespace {

// Reads a record file: nothing when the file is absent or does not read as one.
template <class T>
std::optional<T> read_if_readable(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    auto bytes = read_file_bytes(path);
    if (!bytes) {
        diag("chat", "{}", bytes.error());
        return std::nullopt;
    }
    auto record = parse_record<T>(*bytes);
    if (!record) {
        diag("chat", "{}: {}", path.string(), record.error());
        return std::nullopt;
    }
    return std::move(*record);
}

// A file that is there but does not read keeps its bytes under another name, so replacing it
// loses nothing.
template <class T>
void move_aside_if_unreadable(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    auto bytes = read_file_bytes(path);
    if (bytes && parse_record<T>(*bytes)) return;
    fs::path aside = path;
    aside += fmt::format(".unreadable-{}", unix_millis_now());
    fs::rename(path, aside, ec);
    if (ec) diag("chat", "rename {}: {}", path.string(), ec.message());
}

Result<fs::path> state_dir_for(const std::optional<std::string>& root) {
    if (root && !root->empty()) return workspace_state_dir(*root);
    return user_state_dir();
}

// Makes the folder and writes the record into it atomically.
template <class T>
Result<void> write_record_file(const fs::path& path, const T& record, unsigned mode) {
    std::string text;
    try {
        text = dump_record(record, 2);
    } catch (const std::exception& e) {
        return fail("encode: {}", e.what());
    }
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("mkdir: {}", ec.message());
    move_aside_if_unreadable<T>(path);
    auto written = write_file_atomic(path, text + "\n", mode);
    if (!written) return fail("write: {}", written.error());
    return ok();
}

std::string now_text() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace

Result<GrantScope> parse_grant_scope(const json& value) {
    if (value == "workspace") return GrantScope::workspace;
    if (value == "global") return GrantScope::global;
    if (!value.is_string()) return fail("invalid type: {}, expected `workspace` or `global`", describe_json_value(value));
    return fail("unknown variant `{}`, expected `workspace` or `global`", value.get<std::string>());
}

// ---------------------------------------------------------------- permissions

namespace permissions {

namespace {

std::vector<std::string> grants_in(const Result<fs::path>& dir) {
    if (!dir) return {};
    auto file = read_if_readable<GrantsFile>(*dir / kPermissionsFile);
    return file ? file->tools : std::vector<std::string>{};
}

}  // namespace

Result<LoadedPermissions> load(const std::optional<std::string>& root) {
    LoadedPermissions out;
    if (root && !root->empty()) out.workspace_grants = grants_in(workspace_state_dir(*root));
    auto user = user_state_dir();
    if (!user) return fail(user.error());
    out.global_grants = grants_in(user);
    return out;
}

Result<void> grant(const std::optional<std::string>& root, const std::string& tool, GrantScope scope) {
    fs::path dir;
    if (scope == GrantScope::workspace) {
        if (!root || root->empty()) return fail("no workspace open");
        dir = workspace_state_dir(*root);
    } else {
        dir = TRY(user_state_dir());
    }
    fs::path path = dir / kPermissionsFile;
    GrantsFile file = read_if_readable<GrantsFile>(path).value_or(GrantsFile{});
    if (std::find(file.tools.begin(), file.tools.end(), tool) != file.tools.end()) return ok();
    file.tools.push_back(tool);
    return write_record_file(path, file, 0600);
}

}  // namespace permissions

// ---------------------------------------------------------------- chat history

namespace chat_history {

Result<fs::path> file_for(const std::optional<std::string>& root) {
    return TRY(state_dir_for(root)) / kHistoryFile;
}

Result<ChatHistoryFile> load(const std::optional<std::string>& root) {
    fs::path path = TRY(file_for(root));
    return read_if_readable<ChatHistoryFile>(path).value_or(ChatHistoryFile{});
}

Result<void> save_threads(const std::optional<std::string>& root, std::vector<ChatThread> threads,
                          std::optional<std::string> active_thread_id) {
    fs::path path = TRY(file_for(root));
    std::string now = now_text();
    for (ChatThread& thread : threads) {
        if (!thread.created_at) thread.created_at = now;
        if (!thread.updated_at) thread.updated_at = now;
    }
    ChatHistoryFile file;
    file.threads = std::move(threads);
    file.active_thread_id = std::move(active_thread_id);
    file.updated_at = now;
    return write_record_file(path, file, 0600);
}

Result<void> clear(const std::optional<std::string>& root) {
    fs::path path = TRY(file_for(root));
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return fail("remove: {}", ec.message());
    return ok();
}

}  // namespace chat_history

}  // namespace corvane::chat
