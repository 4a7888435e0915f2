#include "features/relay/relay.h"

#include "core/fs_write.h"
#include "core/http/http.h"
#include "core/paths.h"
#include "core/text.h"
#include "features/sidecar_merge/sidecar_merge.h"
#include "features/sync_crypto/sync_crypto.h"

#include <archive.h>
#include <archive_entry.h>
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

namespace detail {
http::Request request(std::string method, std::string url, const std::string& token);
void blob_timeouts(http::Request& request);
Result<void> client_ready();
}  // namespace detail

namespace {

constexpr std::size_t kBlock = 512;

// An octal field of `width` bytes: width - 1 digits and a NUL.
bool put_octal(char* field, std::size_t width, std::uint64_t value) {
    auto digits = width - 1;
    for (std::size_t i = digits; i-- > 0;) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    field[digits] = '\0';
    return value == 0;
}

// One GNU header: the name (cut to the field), mode 0600, no owner or group at all, regular file.
Result<std::string> header(std::string_view name, std::uint64_t size, std::uint64_t mtime, char type) {
    std::string block(kBlock, '\0');
    char* h = block.data();
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    put_octal(h + 100, 8, 0600);
    if (!put_octal(h + 124, 12, size)) return fail("file of {} bytes is over the archive's size field", size);
    if (!put_octal(h + 136, 12, mtime)) return fail("modification time {} is over the archive's time field", mtime);
    h[156] = type;
    std::memcpy(h + 257, "ustar  ", 8);  // GNU magic "ustar " and version " \0"
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(h[i]);
    // Six octal digits, a NUL and a space, as GNU tar writes the checksum.
    for (int i = 5; i >= 0; --i) {
        h[148 + i] = static_cast<char>('0' + (sum & 7));
        sum >>= 3;
    }
    h[154] = '\0';
    h[155] = ' ';
    return block;
}

void pad(std::string& out) {
    if (auto rest = out.size() % kBlock) out.append(kBlock - rest, '\0');
}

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

bool sidecar_carries(std::string_view name) {
    if (name == "relay-id" || name == "sync.key") return false;
    if (name.find(".conflict-") != std::string_view::npos) return false;
    if (name.starts_with("trash/") || name.starts_with("removebg-")) return false;
    if (name.ends_with(".tmp")) return false;
    return true;
}

bool plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/\\") == std::string_view::npos;
}

Result<std::string> pack(const std::vector<SidecarEntry>& entries) {
    std::string out;
    for (const auto& entry : entries) {
        if (entry.name.size() > 100) {
            // GNU long-name record: the whole name and a NUL as the content of an "L" entry.
            auto link = header("././@LongLink", entry.name.size() + 1, 0, 'L');
            if (!link) return fail("pack {}: {}", entry.name, link.error());
            out += *link;
            out += entry.name;
            out += '\0';
            pad(out);
        }
        auto head = header(entry.name, entry.bytes.size(), entry.mtime, '\0');
        if (!head) return fail("pack {}: {}", entry.name, head.error());
        out += *head;
        out += entry.bytes;
        pad(out);
    }
    out.append(2 * kBlock, '\0');
    return out;
}

Result<std::vector<SidecarEntry>> unpack(std::string_view archive) {
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    if (!reader) return fail("unpack: out of memory");
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
        return fail("unpack: {}", archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable");
    std::vector<SidecarEntry> out;
    archive_entry* entry = nullptr;
    while (true) {
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) {
            const char* why = archive_error_string(reader.get());
            return fail("unpack entry: {}", why ? why : "unreadable");
        }
        const char* raw = archive_entry_pathname(entry);
        if (!raw) return fail("unpack name: the entry has no readable name");
        SidecarEntry item;
        item.name = to_utf8_lossy(raw);
        item.mtime = archive_entry_mtime_is_set(entry) && archive_entry_mtime(entry) > 0
                         ? static_cast<std::uint64_t>(archive_entry_mtime(entry))
                         : 0;
        bool regular = archive_entry_filetype(entry) == AE_IFREG;
        char buffer[64 * 1024];
        while (true) {
            auto n = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                const char* why = archive_error_string(reader.get());
                return fail("unpack read: {}", why ? why : "unreadable");
            }
            if (regular) item.bytes.append(buffer, static_cast<std::size_t>(n));
        }
        // Only plain names directly in the folder: a name with a folder in it would reach state
        // the local side never lists (and so never merges), and "../" or "/" would leave it.
        if (!regular || !plain_file_name(item.name) || !sidecar_carries(item.name)) continue;
        out.push_back(std::move(item));
    }
    return out;
}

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
