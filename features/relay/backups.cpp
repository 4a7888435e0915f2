#include "features/relay/relay.h"
#include "features/relay/request.h"

#include "core/fs_write.h"
#include "core/http/http.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/text.h"
#include "features/git/runner.h"
#include "features/git_backup/git_backup.h"
#include "features/sync_crypto/sync_crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace corvane::relay {

namespace {

// Sealed backups can run to gigabytes; the answer is held whole, as the blob is opened whole.
constexpr std::size_t kMaxDownload = std::size_t{16} << 30;

bool all_hex(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

fs::path relay_id_path(const fs::path& root) { return workspace_state_dir(root) / "relay-id"; }

// The stored id, trimmed; none when the file is missing, unreadable or blank.
std::optional<std::string> stored_id(const fs::path& root) {
    auto text = read_file_bytes(relay_id_path(root));
    if (!text) return std::nullopt;
    auto trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<void> make_state_dir(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(workspace_state_dir(root), ec);
    if (ec) return fail("workspace id dir: {}", ec.message());
    return ok();
}

Result<std::string> checked(std::string id) {
    // The id goes into the relay's paths as it stands, so only what could have been made or
    // adopted is sent.
    if (!all_hex(id)) return fail(std::string(kBadWorkspaceId));
    return id;
}

bool success(long status) { return status >= 200 && status <= 299; }

Result<void> need_key() {
    auto key = sync_crypto::load_key();
    if (!key) return fail(std::string(kNoPhrase));
    std::fill(key->begin(), key->end(), 0);
    return ok();
}

}  // namespace

Result<std::string> workspace_id(const fs::path& root) {
    if (auto id = stored_id(root)) return checked(std::move(*id));
    auto fresh = TRY(sync_crypto::random_hex_id(12));
    TRY(make_state_dir(root));
    auto path = relay_id_path(root);
    // Written whole under a name of our own, then linked into place only when no id is there
    // yet: of two first calls, the second finds the first one's id and uses it.
    static std::atomic<unsigned> counter{0};
    auto temp = path;
    temp += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
    if (auto written = write_file_atomic(temp, fresh); !written) return fail("workspace id write: {}", written.error());
    if (::link(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        if (err != EEXIST) {
            ::unlink(temp.c_str());
            return fail("workspace id write: {}", std::strerror(err));
        }
        if (auto id = stored_id(root)) {
            ::unlink(temp.c_str());
            return checked(std::move(*id));
        }
        // A blank file: replaced by the new id.
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            err = errno;
            ::unlink(temp.c_str());
            return fail("workspace id write: {}", std::strerror(err));
        }
        if (auto id = stored_id(root)) return checked(std::move(*id));
        return fresh;
    }
    ::unlink(temp.c_str());
    return fresh;
}

Result<void> adopt_workspace(const fs::path& root, std::string_view id) {
    auto wanted = std::string(trim_white_space(id));
    if (!all_hex(wanted)) return fail(std::string(kBadWorkspaceId));
    if (auto current = stored_id(root); current && *current != wanted)
        return fail("this folder is already a different workspace");
    TRY(make_state_dir(root));
    if (auto written = write_file_atomic(relay_id_path(root), wanted); !written)
        return fail("workspace id write: {}", written.error());
    return ok();
}

Result<std::string> bundle(const fs::path& root) {
    git::GitCall verify{{"rev-parse", "--verify", "--quiet", git_backup::kBackupRef}};
    if (!git::run_git_raw(root, verify)) return fail("this workspace has no backup snapshots yet");
    // A fresh 0700 folder per push: nobody else can plant or read the bundle, and two pushes
    // never share one.
    auto dir = make_private_scratch_dir();
    if (!dir) return fail("bundle dir: {}", dir.error());
    RemovedFolder folder(*dir);
    auto file = folder.path() / "backup.bundle";
    git::GitCall create{{"bundle", "create", path_text(file), git_backup::kBackupRef}};
    create.timeout = std::chrono::minutes(30);
    TRY(git::run_git_raw(root, create));
    auto bytes = read_file_bytes(file);
    if (!bytes) return fail("read bundle: {}", bytes.error());
    return std::move(*bytes);
}

Result<std::vector<RemoteWorkspace>> list_workspaces(const std::string& token) {
    TRY(detail::client_ready());
    auto reply = http::send(detail::request("GET", fmt::format("{}/v1/ws", base()), token));
    if (!reply) return fail("relay workspaces: {}", reply.error().text);
    if (!success(reply->status)) return fail(relay_error("workspaces", *reply));
    auto parsed = parse_strict(reply->body);
    if (!parsed) return fail("relay workspaces json: {}", parsed.error());
    return read_workspaces(*parsed);
}

Result<std::vector<RemoteSnap>> list_backups(const fs::path& root, const std::string& token) {
    auto id = TRY(workspace_id(root));
    TRY(detail::client_ready());
    auto reply = http::send(detail::request("GET", fmt::format("{}/v1/ws/{}/backup", base(), id), token));
    if (!reply) return fail("relay list: {}", reply.error().text);
    if (reply->status == 404) return std::vector<RemoteSnap>{};
    if (!success(reply->status)) return fail(relay_error("list", *reply));
    auto parsed = parse_strict(reply->body);
    if (!parsed) return fail("relay list json: {}", parsed.error());
    return read_snaps(*parsed);
}

Result<PushAnswer> push_backup(const fs::path& root, const std::string& token, const ProgressSink& sink) {
    TRY(need_key());
    auto id = TRY(workspace_id(root));
    std::string sealed;
    {
        auto plain = TRY(bundle(root));
        sealed = TRY(sync_crypto::seal(plain));
    }  // the bundle goes before the upload, so only the sealed copy is held while it runs
    TRY(detail::client_ready());
    PushAnswer out{.workspaceId = id, .bytes = sealed.size()};
    auto answer = TRY(put_blob(std::move(sealed), sink, id, "backup", token));
    read_push_answer(answer, out);
    return out;
}

Result<std::uint64_t> pull_backup(const fs::path& root, const std::string& token, std::optional<std::uint64_t> version) {
    TRY(need_key());
    auto id = TRY(workspace_id(root));
    auto segment = version ? std::to_string(*version) : std::string("latest");
    TRY(detail::client_ready());
    auto request = detail::request("GET", fmt::format("{}/v1/ws/{}/backup/{}", base(), id, segment), token);
    detail::blob_timeouts(request);
    auto reply = http::send(request, http::IntoMemory{kMaxDownload});
    if (!reply) return fail("relay pull: {}", reply.error().text);
    if (!success(reply->status)) return fail(relay_error("pull", *reply));
    auto plain = TRY(sync_crypto::open(reply->body));
    reply->body.clear();
    reply->body.shrink_to_fit();
    return git_backup::import_backup_bundle(root, plain);
}

}  // namespace corvane::relay
