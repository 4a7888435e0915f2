/*
 * Lists zip archives, copies single entries to a scratch folder and extracts whole archives, using
 * libzip. Each operation opens the archive with open_zip and walks the entries by index, with
 * entry_info supplying name and size. Size limits are checked against the declared sizes before
 * data is written, and copy_entry then holds the data to those sizes, so the two checks depend on
 * each other. For extraction, safe_components filters the names and Destination makes and checks
 * the folders before a file is opened in them.
 */
#include "features/archive/archive.h"

#include "core/paths.h"
#include "core/text.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>

namespace corvane::archive {
namespace {

namespace fs = std::filesystem;

// 262144 bytes. Extraction allocates one such buffer and reuses it for all its entries.
constexpr size_t kCopyBuffer = 256 * 1024;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct ZipCloser {
    // Archives are just read here, so the handle is discarded; zip_close would be the call that
    // saves changes.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    // Entry handles are created after their Zip and so destroyed before it, while the archive is
    // still open.
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Closes a descriptor on every path.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    // The source is left at -1, so one object closes the descriptor. Declaring this move also
    // removes the implicit copy, which would have closed it twice.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports a failed close (a late write error).
    int close() {
        // The member is cleared before the call, so the destructor does not close the number
        // again, even after a failure. By then the number could belong to another open file.
        int result = ::close(std::exchange(fd_, -1));
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

Result<Zip> open_zip(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail("open {}: {}", path, errno_text(errno));
    int code = 0;
    // On failure the descriptor is still ours and Fd closes it on return. The reason comes back in
    // `code`, not in errno.
    zip_t* archive = zip_fdopen(fd.get(), 0, &code);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail("read zip: {}", text);
    }
    fd.release();  // the archive owns it now
    return Zip(archive);
}

std::string reader_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// What the walk needs of one entry.
struct EntryInfo {
    std::string name;         // decoded
    std::string reader_name;  // the reader's own decoding, which says whether it is a folder
    // Stays 0 when the archive states no size; copy_entry then refuses the entry at its first
    // byte.
    uint64_t size = 0;
    bool is_dir() const {
        return !reader_name.empty() && (reader_name.back() == '/' || reader_name.back() == '\\');
    }
};

// Asks for the name twice: as raw bytes, and as libzip decodes it by the zip specification.
// decode_zip_name picks between them, while is_dir looks at the libzip decoding alone. A null name
// becomes an empty string.
EntryInfo entry_info(zip_t* archive, zip_uint64_t index) {
    EntryInfo info;
    const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    const char* decoded = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
    info.reader_name = decoded ? decoded : "";
    info.name = decode_zip_name(raw ? raw : "", info.reader_name);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) info.size = stat.size;
    return info;
}

// Opens entry `index` for reading (no password is ever given).
Result<ZipFile> open_entry(zip_t* archive, zip_uint64_t index) {
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (!file) return fail(reader_error(archive));
    return ZipFile(file);
}

uint64_t entry_count(zip_t* archive) {
    zip_int64_t count = zip_get_num_entries(archive, 0);
    // libzip reports a negative count on error; treating it as 0 keeps the cast from turning it
    // into a huge loop bound.
    return count < 0 ? 0 : static_cast<uint64_t>(count);
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped: if 4 of 10
// bytes are taken, the next call offers the remaining 6. A call interrupted by a signal is
// repeated.
Result<void> write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return ok();
}

// Copies the entry's data into `fd`, checking the CRC (the reader does at the end) and refusing
// more bytes than the archive declared.
Result<void> copy_entry(zip_file_t* file, const EntryInfo& info, int fd, std::vector<char>& buffer) {
    uint64_t total = 0;
    for (;;) {
        zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
        if (n < 0) return fail(zip_file_strerror(file));
        if (n == 0) return ok();
        total += static_cast<uint64_t>(n);
        // Tested before the write, so no byte beyond the declared size reaches the file. With
        // 300000 declared, a first read of 262144 is written; a second of 40000 makes 302144 and
        // fails unwritten.
        if (total > info.size)
            return fail("entry {}: more data than its declared size of {} bytes", info.name, info.size);
        TRY(write_all(fd, buffer.data(), static_cast<size_t>(n)));
    }
}

Failure over_limit(std::string_view what, uint64_t size, uint64_t limit) {
    return fail("{} declares {} bytes uncompressed, over the limit of {} bytes", what, size, limit);
}

// The name's components with "" and "." left out; none when the name must not be written
// (absolute, or a ".." component anywhere).
std::optional<std::vector<std::string_view>> safe_components(std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::nullopt;
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

std::optional<std::string> canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// Both paths must already be canonical, since the text alone is compared. The check for a slash
// keeps "/data/outer" from counting as inside "/data/out", while "/data/out/a" does.
bool contains(const std::string& outer, const std::string& inner) {
    if (outer == "/") return true;
    if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
    return inner.size() == outer.size() || inner[outer.size()] == '/';
}

// Folders inside the destination, each made and checked once: a component that exists as a link
// is followed only when it resolves to a folder inside the destination.
class Destination {
public:
    explicit Destination(std::string root) : root_(std::move(root)) {}

    // The real path of the folder made of the first `count` components.
    Result<std::string> folder(const std::vector<std::string_view>& parts, size_t count) {
        std::string key;
        for (size_t i = 0; i < count; ++i) {
            if (i) key += '/';
            key += parts[i];
        }
        if (auto found = known_.find(key); found != known_.end()) return found->second;
        std::string current = count == 0 ? root_ : TRY(folder(parts, count - 1));
        if (count == 0) return current;
        std::string next = current + '/' + std::string(parts[count - 1]);
        struct stat st;
        // lstat looks at the link itself, where stat would follow it unnoticed.
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) return fail(errno_text(errno));
            // EEXIST is accepted because something else may have made the entry since the first
            // lstat. The second lstat then finds out what it is, so it goes through the same
            // checks.
            if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno_text(errno));
            if (::lstat(next.c_str(), &st) != 0) return fail(errno_text(errno));
        }
        if (S_ISLNK(st.st_mode)) {
            auto resolved = canonical(next);
            struct stat target;
            if (!resolved || !contains(root_, *resolved) || ::stat(resolved->c_str(), &target) != 0 ||
                !S_ISDIR(target.st_mode))
                return fail("{}: a link that does not lead to a folder inside {}", next, root_);
            // Going on with the resolved path means that deeper components are added to a real
            // folder, not to the link.
            next = *resolved;
        } else if (!S_ISDIR(st.st_mode)) {
            return fail(errno_text(ENOTDIR));
        }
        known_.emplace(std::move(key), next);
        return next;
    }

private:
    std::string root_;
    std::unordered_map<std::string, std::string> known_;
};

// The name a copy of the entry gets: its last component, or "entry" when it has none.
std::string copy_name(std::string_view name) {
    std::string_view last;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    if (last.empty() || last == ".." || !is_valid_utf8(last)) return "entry";
    return std::string(last);
}

}  // namespace

// Raw bytes that are valid UTF-8 win, even if the archive does not mark the name as UTF-8; libzip
// would decode such a name as CP437 and garble it.
std::string decode_zip_name(std::string_view raw, std::string_view reader_name) {
    if (is_valid_utf8(raw)) return std::string(raw);
    return to_utf8_lossy(reader_name);
}

// Matches what macOS adds to archives: the "__MACOSX/" tree and "._" companions such as
// "docs/._a.txt". An ordinary dot file such as ".profile" is not hidden.
bool is_hidden(std::string_view name) {
    if (name.starts_with("__MACOSX/")) return true;
    size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    return last.size() >= 2 && last.starts_with("._");
}

Result<std::vector<ArchiveEntry>> archive_list(const std::string& path) {
    Zip archive = TRY(open_zip(path));
    std::vector<ArchiveEntry> out;
    const uint64_t count = entry_count(archive.get());
    for (uint64_t i = 0; i < count; ++i) {
        // The handle is closed again at once. This comes before the hidden test, so an unreadable
        // hidden entry fails the listing too.
        TRY(open_entry(archive.get(), i));  // an entry we could not read fails the listing
        EntryInfo info = entry_info(archive.get(), i);
        if (is_hidden(info.name)) continue;
        out.push_back(ArchiveEntry{info.name, info.size, info.is_dir()});
    }
    return out;
}

Result<std::string> archive_read_entry(const std::string& path, const std::string& entry, uint64_t limit) {
    Zip archive = TRY(open_zip(path));
    std::optional<uint64_t> chosen;
    EntryInfo info;
    const uint64_t count = entry_count(archive.get());
    // Stops at the first entry whose decoded name matches, the form archive_list returns, and
    // `info` then describes that entry. Entries before it are opened as well, so an unreadable one
    // ends the search with an error.
    for (uint64_t i = 0; i < count && !chosen; ++i) {
        TRY(open_entry(archive.get(), i));
        info = entry_info(archive.get(), i);
        if (info.name == entry) chosen = i;
    }
    if (!chosen) return fail("entry {}: not found", entry);
    ZipFile file = TRY(open_entry(archive.get(), *chosen));
    if (info.is_dir()) return fail("entry is a directory");
    if (info.size > limit) return over_limit(fmt::format("entry {}", entry), info.size, limit);

    const fs::path scratch = TRY(private_scratch_dir());
    // Copies made by this process share the folder, so a later entry with the same last component
    // takes the place of the earlier copy.
    const fs::path folder = scratch / fmt::format("corvane-zip-{}", ::getpid());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    const fs::path target = folder / copy_name(info.name);

    // Written under a temporary name and renamed, so a copy that fails half way never stands
    // under the entry's name.
    std::string temp = (folder / ".copy-XXXXXX").string();
    // mkostemp fills in the X characters in place, so `temp` holds the real file name from here
    // on.
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(errno_text(errno));
    std::vector<char> buffer(kCopyBuffer);
    auto copied = copy_entry(file.get(), info, fd.get(), buffer);
    // Closed before the rename so that a late write error still counts. A copy error that came
    // first is the one reported.
    int close_error = fd.close();
    if (copied && close_error) copied = fail(errno_text(close_error));
    if (copied && ::rename(temp.c_str(), target.c_str()) != 0) copied = fail(errno_text(errno));
    if (!copied) {
        ::unlink(temp.c_str());
        return Failure(copied.error());
    }
    return to_utf8_lossy(target.native());
}

Result<uint64_t> archive_extract(const std::string& path, const std::string& dest_dir, uint64_t limit) {
    Zip archive = TRY(open_zip(path));
    const uint64_t count = entry_count(archive.get());

    // What the kept files declare, before anything is written: a bomb is refused whole.
    uint64_t declared = 0;
    // Skips folders, hidden entries and refused names just as the writing loop below does. The two
    // must stay in step, or the sum would no longer cover what gets written.
    for (uint64_t i = 0; i < count; ++i) {
        EntryInfo info = entry_info(archive.get(), i);
        if (info.is_dir() || is_hidden(info.name) || !safe_components(info.name)) continue;
        // The sum stops at UINT64_MAX instead of wrapping: at 5 below the maximum, a size of 10
        // sets it to the maximum. A wrapped sum could look small and pass the limit.
        declared = info.size > UINT64_MAX - declared ? UINT64_MAX : declared + info.size;
    }
    if (declared > limit) return over_limit("the archive", declared, limit);

    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec) return fail(ec.message());
    // Resolved after the folder is made, because realpath needs it to exist. Destination compares
    // link targets with this real path.
    auto root = canonical(dest_dir);
    if (!root) return fail(errno_text(errno));
    Destination destination(*root);

    std::vector<char> buffer(kCopyBuffer);
    uint64_t written = 0;
    // An error returns at once, and files already written stay in the destination.
    for (uint64_t i = 0; i < count; ++i) {
        ZipFile file = TRY(open_entry(archive.get(), i));
        EntryInfo info = entry_info(archive.get(), i);
        if (is_hidden(info.name)) continue;
        auto parts = safe_components(info.name);
        if (!parts) continue;
        if (info.is_dir()) {
            TRY(destination.folder(*parts, parts->size()));
            continue;
        }
        // For "a/b/c.txt" this makes "a/b" and leaves "c.txt" as the file name. With no components
        // the target is the destination folder itself, which open refuses to write to.
        const std::string parent = TRY(destination.folder(*parts, parts->empty() ? 0 : parts->size() - 1));
        const std::string target = parts->empty() ? parent : parent + '/' + std::string(parts->back());
        // O_NOFOLLOW makes the open fail if the last component is a link, the one part Destination
        // has not checked. O_TRUNC empties an existing file, so of two entries with the same name
        // the later one remains.
        Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.get() < 0) return fail(errno_text(errno));
        TRY(copy_entry(file.get(), info, fd.get(), buffer));
        if (int error = fd.close()) return fail(errno_text(error));
        // Counts files; folders and skipped entries do not add to the result.
        ++written;
    }
    return written;
}

}  // namespace corvane::archive
