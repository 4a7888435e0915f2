// Compress: one item becomes "{stem}.zip" with the item itself as the archive's top entry; several
// items are first staged into a private folder under their own names and become "Archive.zip"
// with the items at the top level. The archive is written in-process with libarchive.
#include "features/file_ops/file_ops.h"
#include "features/file_ops/internal.h"

#include "core/paths.h"
#include "core/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace corvane::file_ops {

namespace {

namespace fs = std::filesystem;
using detail::path_text;
using detail::system_error;

struct ZipRoot {
    fs::path disk;
    std::string name;  // the top entry's name inside the archive
};

class ZipWriter {
public:
    ZipWriter() : archive_(archive_write_new()) {}
    ~ZipWriter() { archive_write_free(archive_); }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    Result<void> open(int fd) {
        if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
            archive_write_set_options(archive_, "zip:compression=deflate,hdrcharset=UTF-8") != ARCHIVE_OK ||
            archive_write_open_fd(archive_, fd) != ARCHIVE_OK)
            return error();
        return ok();
    }

    // Folders first as "name/", then their entries in name order; links are stored as links;
    // sockets, FIFOs and devices have no place in a zip archive and are left out.
    Result<void> add(const fs::path& disk, const std::string& name) {
        struct stat st {};
        if (int err = detail::own_status_of(disk, st)) return fail("{}: {}", path_text(disk), system_error(err));
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return ok();

        Entry entry;
        archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        archive_entry_set_perm(entry.get(), st.st_mode & 07777);
        // Names are stored as UTF-8 (the zip "language encoding" flag); bytes that are not UTF-8
        // become U+FFFD rather than failing the archive.
        std::string entry_name = to_utf8_lossy(name);

        if (S_ISDIR(st.st_mode)) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_update_pathname_utf8(entry.get(), (entry_name + "/").c_str());
            TRY(header(entry));
            auto names = TRY(entry_names(disk));
            for (const auto& child : names) TRY(add(disk / child, name + "/" + child));
            return ok();
        }
        archive_entry_update_pathname_utf8(entry.get(), entry_name.c_str());
        if (S_ISLNK(st.st_mode)) {
            auto target = TRY(link_target(disk));
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_copy_symlink(entry.get(), target.c_str());
            return header(entry);
        }
        int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) return fail("{}: {}", path_text(disk), system_error(errno));
        auto written = add_file(entry, fd, disk);
        ::close(fd);
        return written;
    }

    Result<void> close() {
        if (archive_write_close(archive_) != ARCHIVE_OK) return error();
        return ok();
    }

private:
    class Entry {
    public:
        Entry() : entry_(archive_entry_new()) {}
        ~Entry() { archive_entry_free(entry_); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        archive_entry* get() const { return entry_; }

    private:
        archive_entry* entry_;
    };

    Failure error() const {
        const char* text = archive_error_string(archive_);
        return fail("{}", text ? text : "zip writer failed");
    }

    Result<void> header(const Entry& entry) {
        if (archive_write_header(archive_, entry.get()) < ARCHIVE_WARN) return error();
        return ok();
    }

    Result<void> add_file(const Entry& entry, int fd, const fs::path& disk) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail("{}: {}", path_text(disk), system_error(errno));
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), st.st_size);
        TRY(header(entry));
        char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0) return ok();
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail("{}: {}", path_text(disk), system_error(errno));
            }
            if (archive_write_data(archive_, buffer, static_cast<size_t>(n)) < 0) return error();
        }
    }

    static Result<std::vector<std::string>> entry_names(const fs::path& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().native());
        if (ec) return fail("{}: {}", path_text(dir), ec.message());
        std::sort(names.begin(), names.end());
        return names;
    }

    static Result<std::string> link_target(const fs::path& link) {
        std::error_code ec;
        auto target = fs::read_symlink(link, ec);
        if (ec) return fail("{}: {}", path_text(link), ec.message());
        return target.native();
    }

    archive* archive_;
};

// Writes the archive into a file created for it; a failed archive is removed again.
Result<void> write_zip(const fs::path& archive_path, const std::vector<ZipRoot>& roots) {
    // Exclusive: when every numbered archive name is taken the existing file is kept.
    int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) return fail("A file named '{}' already exists", path_text(archive_path.filename()));
    if (fd < 0) return fail("Compress failed: {}: {}", path_text(archive_path), system_error(errno));

    auto written = [&]() -> Result<void> {
        ZipWriter writer;
        TRY(writer.open(fd));
        for (const auto& root : roots) TRY(writer.add(root.disk, root.name));
        return writer.close();
    }();
    int close_err = ::close(fd) == 0 ? 0 : errno;
    if (written && close_err) written = fail(system_error(close_err));
    if (!written) {
        ::unlink(archive_path.c_str());
        return fail("Compress failed: {}", written.error());
    }
    return ok();
}

// The several-item staging folder, removed whatever happens; errors of the removal are ignored.
class StagingFolder {
public:
    static Result<StagingFolder> create() {
        // A private per-user base rather than the shared temporary folder, where another user
        // could plant the predictable name first.
        auto base = private_scratch_dir();
        if (!base) return fail("staging dir: {}", base.error());
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
        fs::path path = *base / fmt::format("corvane-zip-{}-{}", ::getpid(), std::max<int64_t>(nanos, 0));
        if (::mkdir(path.c_str(), 0700) != 0) return fail("staging dir: {}", system_error(errno));
        return StagingFolder(path);
    }
    StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    StagingFolder& operator=(StagingFolder&&) = delete;
    ~StagingFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

}  // namespace

Result<std::string> compress_to_zip_blocking(const std::vector<std::string>& paths) {
    if (paths.empty()) return fail("No paths to compress");
    auto first = detail::path_parts(paths.front());
    if (!first.parent) return fail("Cannot determine parent directory");

    std::string archive_name = "Archive.zip";
    if (paths.size() == 1 && first.name) archive_name = split_name(*first.name).stem + ".zip";
    fs::path archive_path = unique_path(*first.parent, archive_name, false);

    if (paths.size() == 1) {
        if (!first.name) return fail("cannot compress {} (no filename)", paths.front());
        TRY(write_zip(archive_path, {{fs::path(paths.front()), *first.name}}));
        return path_text(archive_path);
    }

    auto staging = TRY(StagingFolder::create());
    std::vector<ZipRoot> roots;
    for (const auto& path : paths) {
        auto name = detail::path_parts(path).name;
        if (!name) return fail("cannot compress {} (no filename)", path);
        auto staged = stage_copy(path, staging.path() / *name);
        if (!staged) return fail("could not stage {}: {}", path, staged.error());
        // Two items with one name share one staged entry, as they would in any folder.
        if (std::none_of(roots.begin(), roots.end(), [&](const ZipRoot& r) { return r.name == *name; }))
            roots.push_back({staging.path() / *name, *name});
    }
    TRY(write_zip(archive_path, roots));
    return path_text(archive_path);
}

}  // namespace corvane::file_ops
