#include "features/relay/relay.h"
#include "features/relay/request.h"

#include "core/fs_write.h"
#include "core/http/http.h"
#include "core/paths.h"
#include "core/text.h"
#include "features/sidecar_merge/sidecar_merge.h"
#include "features/sync_crypto/sync_crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>

namespace fs = std::filesystem;

namespace corvane::relay {

namespace {

std::uint64_t now_seconds() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// Reads a regular file without following a link; none for anything else or on any failure.
std::optional<std::pair<std::string, std::uint64_t>> read_regular(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::string bytes;
    bool good = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !read_to_end(fd, bytes);
    ::close(fd);
    if (!good) return std::nullopt;
    return std::pair{std::move(bytes), st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0};
}

// Whether a name in the folder is free to be written: missing, or a regular file (a link, a
// folder or a device there is never written over or through).
bool writable_slot(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

Result<void> write_in_folder(const fs::path& dir, const std::string& name, std::string_view bytes) {
    auto path = dir / name;
    if (!writable_slot(path)) return fail("write {}: not a regular file", name);
    // Renamed into place: a link that appears meanwhile is replaced, never followed.
    if (auto written = write_file_atomic(path, bytes); !written) return fail("write {}: {}", name, written.error());
    return ok();
}

}  // namespace

Result<MergeOutcome> apply_merge(const fs::path& root, const std::vector<SidecarEntry>& incoming) {
    auto dir = workspace_state_dir(root);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("sidecar dir: {}", ec.message());

    std::vector<SidecarEntry> local;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto raw = it->path().filename().string();
        if (!is_valid_utf8(raw) || !sidecar_carries(raw)) continue;
        auto content = read_regular(it->path());
        if (!content) continue;
        local.push_back({raw, std::move(content->first), content->second});
    }

    std::vector<std::string> names;
    std::unordered_map<std::string, const SidecarEntry*> local_of, incoming_of;
    for (const auto& entry : local) {
        names.push_back(entry.name);
        local_of.emplace(entry.name, &entry);
    }
    for (const auto& entry : incoming) {
        if (!plain_file_name(entry.name) || !sidecar_carries(entry.name)) continue;
        if (!incoming_of.emplace(entry.name, &entry).second) continue;  // the first of a name counts
        if (!local_of.count(entry.name)) names.push_back(entry.name);
    }

    MergeOutcome out;
    for (const auto& name : names) {
        const SidecarEntry* l = local_of.count(name) ? local_of[name] : nullptr;
        const SidecarEntry* i = incoming_of.count(name) ? incoming_of[name] : nullptr;
        bool local_wins = !(l && i) || l->mtime >= i->mtime;
        auto merged = sidecar_merge::merge_file(name, l ? std::optional<std::string>(l->bytes) : std::nullopt,
                                                i ? std::optional<std::string>(i->bytes) : std::nullopt, local_wins);
        if (!l && !writable_slot(dir / name)) {
            // Something that is not a regular file holds the name here (a link, a folder): it is
            // left alone, and the incoming copy stays in the snapshot.
            out.merged.push_back(*i);
            continue;
        }
        bool wrote = false;
        if (!l || merged.merged != l->bytes) {
            TRY(write_in_folder(dir, name, merged.merged));
            ++out.updated;
            wrote = true;
        }
        if (merged.conflict && *merged.conflict != merged.merged) {
            auto copy = fmt::format("{}.conflict-{}", name, now_seconds());
            TRY(write_in_folder(dir, copy, *merged.conflict));
            out.conflicts.push_back(copy);
        }
        out.merged.push_back({name, std::move(merged.merged), wrote ? now_seconds() : l->mtime});
    }
    return out;
}

Result<SyncResult> sync_sidecar(const fs::path& root, const std::string& token, const ProgressSink& sink) {
    {
        auto key = sync_crypto::load_key();
        if (!key) return fail(std::string(kNoPhrase));
        std::fill(key->begin(), key->end(), 0);
    }
    auto id = TRY(workspace_id(root));
    TRY(detail::client_ready());
    auto request = detail::request("GET", fmt::format("{}/v1/ws/{}/sidecar/latest", base(), id), token);
    detail::blob_timeouts(request);
    auto reply = http::send(request, http::IntoMemory{std::size_t{4} << 30});
    if (!reply) return fail("sidecar pull: {}", reply.error().text);
    std::vector<SidecarEntry> incoming;
    if (reply->status == 404) {
        // Nothing stored for this workspace yet: the first pass only uploads.
    } else if (reply->status >= 200 && reply->status <= 299) {
        auto plain = TRY(sync_crypto::open(reply->body));
        incoming = TRY(unpack(plain));
    } else {
        return fail(relay_error("sidecar pull", *reply));
    }
    auto outcome = TRY(apply_merge(root, incoming));
    auto archive = TRY(pack(outcome.merged));
    auto sealed = TRY(sync_crypto::seal(archive));
    SyncResult out{.workspaceId = id, .updated = outcome.updated, .conflicts = outcome.conflicts, .pushedBytes = sealed.size()};
    TRY(put_blob(std::move(sealed), sink, id, "sidecar", token));
    return out;
}

}  // namespace corvane::relay
