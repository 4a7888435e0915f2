#pragma once
// The product's relay service, which keeps sealed copies of a workspace's backup-snapshot chain
// and of its ".corvane" state files off the machine. Everything sent is sealed here first
// (features/sync_crypto); the relay only ever sees bytes it cannot read. Every request carries
// the person's service credential as "Authorization: Bearer {token}".
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::commands {
class CommandTable;
}
namespace corvane::http {
struct Response;
}

namespace corvane::relay {

// A blob up to this size goes in one PUT; a larger one in chunks of exactly this size.
inline constexpr std::uint64_t kChunkSize = 41'943'040;

inline constexpr std::string_view kNoPhrase = "no recovery phrase on this device yet";
inline constexpr std::string_view kBadWorkspaceId = "that doesn't look like a workspace id";

// One workspace the relay holds for the account.
struct RemoteWorkspace {
    std::string id;
    std::int64_t lastAt = 0;
    std::uint64_t bytes = 0;
    std::uint64_t versions = 0;
};

// One stored backup version.
struct RemoteSnap {
    std::uint64_t version = 0;
    std::int64_t at = 0;
    std::uint64_t bytes = 0;
};

// The "relay:progress" payload.
struct UploadProgress {
    std::string ws;
    std::string kind;
    std::uint64_t sentBytes = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t part = 0;
    std::uint64_t parts = 0;
};

struct PushAnswer {
    std::string workspaceId;
    std::uint64_t version = 0;
    std::uint64_t bytes = 0;  // the sealed length that went up
    std::uint64_t dropped = 0;
};

struct SyncResult {
    std::string workspaceId;
    std::uint64_t updated = 0;
    std::vector<std::string> conflicts;
    std::uint64_t pushedBytes = 0;
};

// One file of the sidecar folder or of a snapshot.
struct SidecarEntry {
    std::string name;
    std::string bytes;
    std::uint64_t mtime = 0;
};

struct MergeOutcome {
    std::vector<SidecarEntry> merged;
    std::uint64_t updated = 0;
    std::vector<std::string> conflicts;
};

using ProgressSink = std::function<void(const UploadProgress&)>;

// --- the client --------------------------------------------------------------------------------

// CORVANE_RELAY_BASE exactly as set (an empty value stays empty), else the built-in address.
std::string base();

// The message for a reply outside 200-299 under the operation's label.
std::string relay_error(std::string_view what, const http::Response& reply);

// Uploads a sealed blob as one PUT or as chunks and a commit; answers the relay's JSON answer.
// Progress goes to `sink` (never after the commit).
Result<json> put_blob(std::string blob, const ProgressSink& sink, const std::string& workspace_id,
                      const std::string& kind, const std::string& token);

// The list answers, read leniently: a bad field becomes 0 or "".
std::vector<RemoteWorkspace> read_workspaces(const json& answer);
std::vector<RemoteSnap> read_snaps(const json& answer);
// The push answer's "version" and "dropped", read the same way.
void read_push_answer(const json& answer, PushAnswer& out);

// --- workspace backups -------------------------------------------------------------------------

// <root>/.corvane/relay-id, made (24 hex digits) when missing or blank. Two first calls at once
// agree on one id. A stored id that is not hex digits is refused.
Result<std::string> workspace_id(const std::filesystem::path& root);

// Attaches the folder to a workspace already on the relay.
Result<void> adopt_workspace(const std::filesystem::path& root, std::string_view id);

// A git bundle of the backup ref, in memory.
Result<std::string> bundle(const std::filesystem::path& root);

Result<std::vector<RemoteWorkspace>> list_workspaces(const std::string& token);
Result<std::vector<RemoteSnap>> list_backups(const std::filesystem::path& root, const std::string& token);
Result<PushAnswer> push_backup(const std::filesystem::path& root, const std::string& token, const ProgressSink& sink);
// Answers the commit count on the backup ref afterwards.
Result<std::uint64_t> pull_backup(const std::filesystem::path& root, const std::string& token,
                                  std::optional<std::uint64_t> version);

// --- sidecar snapshots -------------------------------------------------------------------------

// Whether a name travels: not the relay id or a key, no conflict copy, trash, cut-out or
// temporary file.
bool sidecar_carries(std::string_view name);

// One plain file name: no "/" or "\", not "." or "..", not empty.
bool plain_file_name(std::string_view name);

// GNU tar in memory: mode 0600, the entry's mtime, no owner or group, long-name records for
// names over 100 bytes, two zero blocks at the end.
Result<std::string> pack(const std::vector<SidecarEntry>& entries);

// The carried plain-named regular files of a tar stream, in archive order.
Result<std::vector<SidecarEntry>> unpack(std::string_view archive);

// Merges the incoming entries into <root>/.corvane, file by file.
Result<MergeOutcome> apply_merge(const std::filesystem::path& root, const std::vector<SidecarEntry>& incoming);

// One pull-merge-push pass.
Result<SyncResult> sync_sidecar(const std::filesystem::path& root, const std::string& token, const ProgressSink& sink);

// relay_list_workspaces, relay_list_backups, relay_push_backup, relay_pull_backup,
// relay_adopt_workspace, relay_sync_sidecar.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::relay

template <>
struct corvane::Record<corvane::relay::RemoteWorkspace> {
    using T = corvane::relay::RemoteWorkspace;
    static constexpr std::string_view name = "RemoteWorkspace";
    static constexpr auto fields = std::tuple{field("id", &T::id), field("lastAt", &T::lastAt),
                                              field("bytes", &T::bytes), field("versions", &T::versions)};
};

template <>
struct corvane::Record<corvane::relay::RemoteSnap> {
    using T = corvane::relay::RemoteSnap;
    static constexpr std::string_view name = "RemoteSnap";
    static constexpr auto fields = std::tuple{field("version", &T::version), field("at", &T::at), field("bytes", &T::bytes)};
};

template <>
struct corvane::Record<corvane::relay::UploadProgress> {
    using T = corvane::relay::UploadProgress;
    static constexpr std::string_view name = "UploadProgress";
    static constexpr auto fields =
        std::tuple{field("ws", &T::ws),           field("kind", &T::kind), field("sentBytes", &T::sentBytes),
                   field("totalBytes", &T::totalBytes), field("part", &T::part), field("parts", &T::parts)};
};

template <>
struct corvane::Record<corvane::relay::PushAnswer> {
    using T = corvane::relay::PushAnswer;
    static constexpr std::string_view name = "PushAnswer";
    static constexpr auto fields = std::tuple{field("workspaceId", &T::workspaceId), field("version", &T::version),
                                              field("bytes", &T::bytes), field("dropped", &T::dropped)};
};

template <>
struct corvane::Record<corvane::relay::SyncResult> {
    using T = corvane::relay::SyncResult;
    static constexpr std::string_view name = "SyncResult";
    static constexpr auto fields = std::tuple{field("workspaceId", &T::workspaceId), field("updated", &T::updated),
                                              field("conflicts", &T::conflicts), field("pushedBytes", &T::pushedBytes)};
};
