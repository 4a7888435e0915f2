// The sidecar snapshot's tar form: written with our own GNU headers (their bytes are fixed so
// every machine's archive of the same files is the same), read with libarchive so archives made
// by GNU tar or bsdtar read too. Kept apart from the sync pass so the reader can be fuzzed alone.
#include "features/relay/relay.h"

#include "core/text.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace corvane::relay {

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

}  // namespace corvane::relay
