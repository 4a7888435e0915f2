#include "features/files/listing.h"

#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "features/files/file_types.h"
#include "features/files/stat_timeout.h"

#include <dirent.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::files {

namespace {

class Directory {
public:
    explicit Directory(DIR* dir) : dir_(dir) {}
    ~Directory() {
        if (dir_) ::closedir(dir_);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

// Dot-names are hidden (".git", ".env", ".DS_Store"), except the application's own folders such
// as ".corvane-voice" and ".corvane-notes", which the user is meant to see.
bool is_hidden(std::string_view name) { return name.starts_with('.') && !name.starts_with(".corvane-"); }

std::string modified_text(const struct stat& st) {
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    std::chrono::system_clock::time_point t(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    return format_local_time(t, "%Y-%m-%d %H:%M");
}

FileInfo network_entry(std::string name, std::string path) {
    return FileInfo{std::move(name), std::move(path), "mount-network", "", 0};
}

}  // namespace

ordered_json to_json(const FileInfo& info) {
    ordered_json out = ordered_json::object();
    out["name"] = info.name;
    out["path"] = info.path;
    out["file_type"] = info.file_type;
    out["modified"] = info.modified;
    out["size"] = info.size;
    return out;
}

std::string lowercase_for_sort(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(nullptr, 0, &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(utf8);
    std::u16string source(static_cast<size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(source.data()), length, nullptr, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::string(utf8);

    // Full case mapping can lengthen a string ("İ" becomes two code points); ask first.
    status = U_ZERO_ERROR;
    int32_t lower_length = u_strToLower(nullptr, 0, reinterpret_cast<const UChar*>(source.data()), length, "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(utf8);
    std::u16string lower(static_cast<size_t>(lower_length), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(reinterpret_cast<UChar*>(lower.data()), lower_length, reinterpret_cast<const UChar*>(source.data()),
                 length, "", &status);
    if (U_FAILURE(status)) return std::string(utf8);

    status = U_ZERO_ERROR;
    int32_t out_length = 0;
    u_strToUTF8(nullptr, 0, &out_length, reinterpret_cast<const UChar*>(lower.data()), lower_length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(utf8);
    std::string out(static_cast<size_t>(out_length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), out_length, nullptr, reinterpret_cast<const UChar*>(lower.data()), lower_length, &status);
    if (U_FAILURE(status)) return std::string(utf8);
    return out;
}

void sort_listing(std::vector<FileInfo>& entries) {
    struct Keyed {
        bool folder;
        std::string key;
        FileInfo info;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(entries.size());
    for (auto& e : entries) {
        bool folder = e.file_type == "folder";
        std::string key = lowercase_for_sort(e.name);
        keyed.push_back({folder, std::move(key), std::move(e)});
    }
    // std::string compares like memcmp, so the order is that of the UTF-8 bytes.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.folder != b.folder) return a.folder;
        return a.key < b.key;
    });
    for (size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].info);
}

Result<std::vector<FileInfo>> list_files_blocking(const std::string& folder, const ListingOptions& options) {
    auto folder_status = stat_with_timeout(folder, options.folder_limit);
    if (!folder_status)
        return fail("Workspace path did not respond within 3 s (likely a stuck network mount): {}", folder);
    if (!S_ISDIR(folder_status->st_mode)) return fail("Path is not a directory: {}", folder);

    const MountPointSet mounts = options.mount_points ? options.mount_points() : MountPointSet{};

    Directory dir(::opendir(folder.c_str()));
    if (!dir.get()) return fail("Failed to read directory: {}", std::strerror(errno));
    const auto started = std::chrono::steady_clock::now();

    std::vector<FileInfo> entries;
    bool out_of_time = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail("Failed to read entry: {}", std::strerror(errno));
            break;
        }
        // Checked between entries, so one slow entry is bounded by its own probe limit.
        if (std::chrono::steady_clock::now() - started >= options.budget) {
            out_of_time = true;
            break;
        }
        std::string_view raw_name = entry->d_name;
        if (is_hidden(raw_name)) continue;  // also "." and ".."

        const std::string raw_path = (std::filesystem::path(folder) / raw_name).native();
        std::string name = to_utf8_lossy(raw_name);
        std::string path = to_utf8_lossy(raw_path);

        // A network mount point is never touched: its server may be the one that hangs.
        if (mounts.contains(raw_path)) {
            entries.push_back(network_entry(std::move(name), std::move(path)));
            continue;
        }
        auto st = stat_with_timeout(raw_path, options.entry_limit);
        if (!st) {
            // No answer in time, a dangling link or a refused status: shown, but not opened.
            entries.push_back(network_entry(std::move(name), std::move(path)));
        } else if (S_ISDIR(st->st_mode)) {
            entries.push_back({std::move(name), std::move(path), "folder", modified_text(*st), 0});
        } else if (S_ISREG(st->st_mode)) {
            std::string kind(file_type_for_name(raw_name));
            entries.push_back({std::move(name), std::move(path), std::move(kind), modified_text(*st),
                               static_cast<uint64_t>(st->st_size)});
        }
        // Pipes, sockets and devices are not listed.
    }

    sort_listing(entries);
    if (out_of_time)
        diag("list_files", "{} item listing exceeded 5 s budget; returning partial set of {} entries", folder,
             entries.size());
    return entries;
}

}  // namespace corvane::files
