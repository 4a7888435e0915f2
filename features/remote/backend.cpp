#include "features/remote/backend.h"

#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvane {
namespace remote {

namespace {

struct KindName {
    EntryKind kind;
    std::string_view name;
    std::string_view variant;
};

constexpr std::array<KindName, 4> kKindNames{{
    {EntryKind::File, "file", "File"},
    {EntryKind::Dir, "dir", "Dir"},
    {EntryKind::Symlink, "symlink", "Symlink"},
    {EntryKind::Other, "other", "Other"},
}};

const KindName& kind_row(EntryKind kind) {
    for (const auto& row : kKindNames)
        if (row.kind == kind) return row;
    return kKindNames.back();
}

// Reads are asked in pieces of this size when nothing says how much is coming.
constexpr std::size_t kReadPiece = std::size_t{64} << 10;

BackendError out_of_memory() { return BackendError::io("not enough memory to hold the data"); }

// The bound on one read: a read that would hand back more fails instead of holding it.
BackendError too_large(std::uint64_t max_read) {
    return BackendError::io(fmt::format("more than {} bytes at once: read it in ranges", max_read));
}

}  // namespace

std::string_view entry_kind_name(EntryKind kind) { return kind_row(kind).name; }

std::string_view entry_kind_variant(EntryKind kind) { return kind_row(kind).variant; }

std::optional<EntryKind> entry_kind_from_name(std::string_view name) {
    for (const auto& row : kKindNames)
        if (row.name == name) return row.kind;
    return std::nullopt;
}

std::string BackendError::message() const {
    switch (kind) {
        case Kind::NotFound: return "not found: " + text;
        case Kind::Io: return "io error: " + text;
        case Kind::Unsupported: return "unsupported: " + text;
    }
    return "io error: " + text;
}

std::string io_error_text(std::error_code error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

namespace {

bool is_not_found(std::error_code error) {
    if (error == std::errc::no_such_file_or_directory) return true;
#ifdef _WIN32
    if (error.category() == std::system_category())
        return error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND;
#endif
    return false;
}

}  // namespace

BackendError backend_error(std::error_code error) {
    std::string text = io_error_text(error);
    return is_not_found(error) ? BackendError::not_found(std::move(text)) : BackendError::io(std::move(text));
}

BackendError backend_error_from_errno(int error_number) {
    return backend_error(std::error_code(error_number, std::system_category()));
}

std::uint64_t mtime_secs(const Metadata& metadata) {
    if (!metadata.mtime_seconds || *metadata.mtime_seconds < 0) return 0;
    return static_cast<std::uint64_t>(*metadata.mtime_seconds);
}

Attrs attrs_of(const Metadata& metadata) {
    return Attrs{metadata.kind, metadata.size, static_cast<std::int64_t>(mtime_secs(metadata)), metadata.readonly};
}

std::string listed_name(std::string_view name_bytes) { return backend_nfc(to_utf8_lossy(name_bytes)); }

#ifndef _WIN32

namespace {

tl::unexpected<BackendError> last_error() { return backend_fail(backend_error_from_errno(errno)); }

// Closes on every path out; a failed close of a file only read from loses nothing.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Metadata metadata_of(const struct stat& st) {
    Metadata meta;
    if (S_ISREG(st.st_mode)) meta.kind = EntryKind::File;
    else if (S_ISDIR(st.st_mode)) meta.kind = EntryKind::Dir;
    else if (S_ISLNK(st.st_mode)) meta.kind = EntryKind::Symlink;
    else meta.kind = EntryKind::Other;
    meta.size = static_cast<std::uint64_t>(st.st_size);
    meta.readonly = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    // tv_nsec is always in [0, 1e9), so tv_sec is the time rounded down, also before 1970.
    meta.mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return meta;
}

// What a file of this type is called in a refusal.
std::string_view special_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

// Which of this process's standard streams (0 to 2) is the file `st` describes, if any.
std::optional<int> own_stream(const struct stat& st) {
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat stream {};
        if (::fstat(fd, &stream) == 0 && stream.st_dev == st.st_dev && stream.st_ino == st.st_ino) return fd;
    }
    return std::nullopt;
}

// Only regular files are read or written. A named pipe or a device would hold the serving
// thread for good or deliver bytes without end, and this process's own standard streams are
// its conversation with its client: reading its input would swallow the requests, writing its
// output would put a line among the answers. A directory is left to the system, whose reads and
// writes of one fail at once.
std::optional<BackendError> refusal(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return BackendError::io(fmt::format("not a regular file ({})", special_kind(st.st_mode)));
    if (auto fd = own_stream(st)) {
        constexpr std::array<std::string_view, 3> kNames{"input", "output", "error"};
        return BackendError::io(fmt::format("refused: this is the serving process's own standard {}",
                                            kNames[static_cast<std::size_t>(*fd)]));
    }
    return std::nullopt;
}

// Opens a regular file for reading or writing (`flags`: the access mode, and O_CREAT to make a
// missing one). The path is looked at first, so that a device is not even opened (opening some
// has effects of its own), and the descriptor once more after opening, in case the path changed
// in between. Opening never waits: not for the other end of a named pipe, not for a terminal,
// which never becomes the process's controlling one.
BackendResult<int> open_regular(const std::string& path, int flags) {
    struct stat before {};
    const bool seen = ::stat(path.c_str(), &before) == 0;
    if (seen) {
        if (auto refused = refusal(before)) return backend_fail(std::move(*refused));
    }
    int raw = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (raw < 0) return last_error();
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (auto refused = refusal(st)) return backend_fail(std::move(*refused));
    // A regular file never blocks anyway; reads and writes go on as usual.
    int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0) return last_error();
    return fd.release();
}

// What is left of a regular file after `off`: the most the reads can deliver, barring growth.
std::optional<std::uint64_t> remaining_after(int fd, std::uint64_t off) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto size = static_cast<std::uint64_t>(st.st_size);
    return size > off ? size - off : 0;
}

// Reads until `len` bytes or the end of the file. The buffer starts at what the file still
// holds and grows only as bytes arrive, so a huge `len` never sets aside more than the file
// delivers. `retry_interrupted` says whether a read cut short by a signal is simply asked again.
BackendResult<std::string> read_upto(int fd, std::uint64_t len, std::optional<std::uint64_t> expected,
                                     bool retry_interrupted) {
    std::string out;
    std::size_t got = 0;
    try {
        // One byte past what is expected, so the end is seen without growing.
        std::uint64_t first = expected ? *expected + 1 : kReadPiece;
        out.resize(static_cast<std::size_t>(std::min({len, first, std::uint64_t{SIZE_MAX / 2}})));
        while (got < len) {
            if (got == out.size()) {
                std::uint64_t grown = std::max<std::uint64_t>(out.size() * std::uint64_t{2}, kReadPiece);
                out.resize(static_cast<std::size_t>(std::min({len, grown, std::uint64_t{SIZE_MAX / 2}})));
                if (got == out.size()) return backend_fail(out_of_memory());
            }
            std::size_t ask = std::min<std::size_t>(out.size() - got, std::size_t{1} << 30);
            ssize_t n = ::read(fd, out.data() + got, ask);
            if (n < 0) {
                if (errno == EINTR && retry_interrupted) continue;
                return last_error();
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
    } catch (const std::bad_alloc&) {
        return backend_fail(out_of_memory());
    } catch (const std::length_error&) {
        return backend_fail(out_of_memory());
    }
    return out;
}

BackendResult<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        std::size_t ask = std::min<std::size_t>(data.size(), std::size_t{1} << 30);
        ssize_t n = ::write(fd, data.data(), ask);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

bool is_directory_following_links(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path without its last component ("a/b/" -> "a", "a" -> "", "/a" -> "/"); nothing for a
// path that has no parent ("/", "").
std::optional<std::string> parent_of(const std::string& path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return std::nullopt;
    std::size_t slash = path.find_last_of('/', end);
    if (slash == std::string::npos) return std::string();
    std::size_t parent_end = path.find_last_not_of('/', slash);
    if (parent_end == std::string::npos) return std::string("/");
    return path.substr(0, parent_end + 1);
}

BackendResult<void> create_dir_all(const std::string& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int first = errno;
    if (first != ENOENT) {
        if (is_directory_following_links(path)) return {};
        return backend_fail(backend_error_from_errno(first));
    }
    auto parent = parent_of(path);
    if (!parent) return backend_fail(backend_error_from_errno(first));
    if (auto made = create_dir_all(*parent); !made) return made;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int second = errno;
    if (is_directory_following_links(path)) return {};
    return backend_fail(backend_error_from_errno(second));
}

// Everything inside the directory open at `dir_fd`, then nothing of the directory itself.
// Entries are removed through the directory's descriptor and subdirectories opened without
// following links, so a link (even one swapped in meanwhile) is removed as a link and what it
// points to is never touched.
BackendResult<void> remove_contents(int dir_fd) {
    int listing_fd = ::dup(dir_fd);
    if (listing_fd < 0) return last_error();
    DIR* dir = ::fdopendir(listing_fd);
    if (!dir) {
        int saved = errno;
        ::close(listing_fd);
        return backend_fail(backend_error_from_errno(saved));
    }
    BackendResult<void> status;
    while (status) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) status = last_error();
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            status = last_error();
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            int child = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                status = last_error();
                break;
            }
            Fd child_fd(child);
            status = remove_contents(child_fd.get());
            if (status && ::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) status = last_error();
        } else if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
            status = last_error();
        }
    }
    ::closedir(dir);
    return status;
}

}  // namespace

BackendResult<Metadata> symlink_metadata(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    return metadata_of(st);
}

BackendResult<std::vector<DirEntry>> LocalBackend::read_dir(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return last_error();
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int saved = errno;
        ::close(fd);
        return backend_fail(backend_error_from_errno(saved));
    }
    std::vector<DirEntry> entries;
    BackendResult<std::vector<DirEntry>> result;
    while (true) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) result = last_error();
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // An entry that is gone (or cannot be looked at) by now is left out of the listing.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        Attrs attrs = attrs_of(metadata_of(st));
        entries.push_back(DirEntry{listed_name(name), attrs.kind, attrs.size, attrs.mtime});
    }
    ::closedir(dir);
    if (!result) return result;
    return entries;
}

BackendResult<Attrs> LocalBackend::stat(const std::string& path) {
    auto meta = symlink_metadata(path);
    if (!meta) return backend_fail(std::move(meta).error());
    return attrs_of(*meta);
}

BackendResult<std::string> LocalBackend::read_file(const std::string& path) {
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) return backend_fail(std::move(opened).error());
    Fd fd(*opened);
    auto got = read_upto(fd.get(), max_read_ + 1, remaining_after(fd.get(), 0), true);
    if (got && got->size() > max_read_) return backend_fail(too_large(max_read_));
    return got;
}

BackendResult<std::string> LocalBackend::read_range(const std::string& path, std::uint64_t off, std::uint64_t len) {
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) return backend_fail(std::move(opened).error());
    Fd fd(*opened);
    // An offset past what off_t holds is refused by the system as an invalid argument.
    if (off > static_cast<std::uint64_t>(INT64_MAX)) return backend_fail(backend_error_from_errno(EINVAL));
    if (::lseek(fd.get(), static_cast<off_t>(off), SEEK_SET) < 0) return last_error();
    if (len == 0) return std::string();
    auto got = read_upto(fd.get(), std::min(len, max_read_ + 1), remaining_after(fd.get(), off), false);
    if (got && got->size() > max_read_) return backend_fail(too_large(max_read_));
    return got;
}

BackendResult<void> LocalBackend::write_file(const std::string& path, std::string_view data) {
    // Truncated only once it is known to be a regular file that is not one of our own streams.
    auto opened = open_regular(path, O_WRONLY | O_CREAT);
    if (!opened) return backend_fail(std::move(opened).error());
    Fd fd(*opened);
    if (::ftruncate(fd.get(), 0) != 0) return last_error();
    if (auto written = write_all(fd.get(), data); !written) return written;
    // A write the system reports only at close (a full disk on some file systems) is a failure.
    if (::close(fd.release()) != 0) return last_error();
    return {};
}

BackendResult<void> LocalBackend::mkdir(const std::string& path) { return create_dir_all(path); }

BackendResult<void> LocalBackend::remove(const std::string& path, bool recursive) {
    auto meta = symlink_metadata(path);
    if (!meta) return backend_fail(std::move(meta).error());
    if (meta->kind != EntryKind::Dir) {
        if (::unlink(path.c_str()) != 0) return last_error();
        return {};
    }
    if (recursive) {
        int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (raw < 0) return last_error();
        Fd fd(raw);
        if (auto emptied = remove_contents(fd.get()); !emptied) return emptied;
    }
    if (::rmdir(path.c_str()) != 0) return last_error();
    return {};
}

BackendResult<void> LocalBackend::rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

BackendResult<bool> LocalBackend::exists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return last_error();
}

#else  // _WIN32

namespace {

namespace fs = std::filesystem;

tl::unexpected<BackendError> fail_with(std::error_code error) { return backend_fail(backend_error(error)); }

tl::unexpected<BackendError> last_error() {
    return fail_with(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// A lone surrogate in a name becomes U+FFFD, as invalid bytes do on other systems.
std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochTicks = 116444736000000000LL;

Metadata metadata_of(DWORD attributes, DWORD size_high, DWORD size_low, FILETIME written) {
    Metadata meta;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) meta.kind = EntryKind::Symlink;
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY) meta.kind = EntryKind::Dir;
    else if (attributes & FILE_ATTRIBUTE_DEVICE) meta.kind = EntryKind::Other;
    else meta.kind = EntryKind::File;
    meta.size = (static_cast<std::uint64_t>(size_high) << 32) | size_low;
    meta.readonly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    std::uint64_t ticks = (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    if (ticks != 0) {
        std::int64_t since = static_cast<std::int64_t>(ticks) - kEpochTicks;
        std::int64_t secs = since / 10000000;
        if (since % 10000000 < 0) --secs;
        meta.mtime_seconds = secs;
    }
    return meta;
}

BackendResult<std::string> read_stream(HANDLE file, std::uint64_t len) {
    std::string out;
    std::size_t got = 0;
    LARGE_INTEGER size{}, position{};
    std::uint64_t expected = kReadPiece;
    if (::GetFileSizeEx(file, &size) && ::SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT))
        expected = size.QuadPart > position.QuadPart ? static_cast<std::uint64_t>(size.QuadPart - position.QuadPart) + 1 : 1;
    try {
        out.resize(static_cast<std::size_t>(std::min({len, expected, std::uint64_t{SIZE_MAX / 2}})));
        while (got < len) {
            if (got == out.size()) {
                std::uint64_t grown = std::max<std::uint64_t>(out.size() * std::uint64_t{2}, kReadPiece);
                out.resize(static_cast<std::size_t>(std::min({len, grown, std::uint64_t{SIZE_MAX / 2}})));
                if (got == out.size()) return backend_fail(out_of_memory());
            }
            DWORD ask = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, std::size_t{1} << 30));
            DWORD n = 0;
            if (!::ReadFile(file, out.data() + got, ask, &n, nullptr)) {
                if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) break;
                return last_error();
            }
            if (n == 0) break;
            got += n;
        }
        out.resize(got);
    } catch (const std::bad_alloc&) {
        return backend_fail(out_of_memory());
    } catch (const std::length_error&) {
        return backend_fail(out_of_memory());
    }
    return out;
}

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

HANDLE open_reading(const std::string& path) {
    return ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Only files on a disk are read or written: a pipe or a console would hold the serving thread
// for good or deliver bytes without end.
BackendResult<void> check_disk_file(HANDLE file) {
    if (::GetFileType(file) == FILE_TYPE_DISK) return {};
    return backend_fail(BackendError::io("not a regular file (a pipe or a device)"));
}

}  // namespace

BackendResult<Metadata> symlink_metadata(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return last_error();
    return metadata_of(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
}

BackendResult<std::vector<DirEntry>> LocalBackend::read_dir(const std::string& path) {
    std::wstring pattern = wide(path);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    // A missing or non-directory path fails as the system reports it for the path itself.
    auto meta = symlink_metadata(path);
    if (!meta) return backend_fail(std::move(meta).error());
    if (meta->kind == EntryKind::File || meta->kind == EntryKind::Other)
        return fail_with(std::error_code(ERROR_DIRECTORY, std::system_category()));
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return last_error();
    std::vector<DirEntry> entries;
    BackendResult<std::vector<DirEntry>> result;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        Attrs attrs = attrs_of(metadata_of(found.dwFileAttributes, found.nFileSizeHigh, found.nFileSizeLow,
                                           found.ftLastWriteTime));
        entries.push_back(DirEntry{listed_name(narrow(name)), attrs.kind, attrs.size, attrs.mtime});
    } while (::FindNextFileW(search, &found));
    if (::GetLastError() != ERROR_NO_MORE_FILES) result = last_error();
    ::FindClose(search);
    if (!result) return result;
    return entries;
}

BackendResult<Attrs> LocalBackend::stat(const std::string& path) {
    auto meta = symlink_metadata(path);
    if (!meta) return backend_fail(std::move(meta).error());
    return attrs_of(*meta);
}

BackendResult<std::string> LocalBackend::read_file(const std::string& path) {
    Handle file(open_reading(path));
    if (file.get() == INVALID_HANDLE_VALUE) return last_error();
    if (auto disk = check_disk_file(file.get()); !disk) return backend_fail(std::move(disk).error());
    auto got = read_stream(file.get(), max_read_ + 1);
    if (got && got->size() > max_read_) return backend_fail(too_large(max_read_));
    return got;
}

BackendResult<std::string> LocalBackend::read_range(const std::string& path, std::uint64_t off, std::uint64_t len) {
    Handle file(open_reading(path));
    if (file.get() == INVALID_HANDLE_VALUE) return last_error();
    if (off > static_cast<std::uint64_t>(INT64_MAX))
        return fail_with(std::error_code(ERROR_NEGATIVE_SEEK, std::system_category()));
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(off);
    if (!::SetFilePointerEx(file.get(), to, nullptr, FILE_BEGIN)) return last_error();
    if (len == 0) return std::string();
    if (auto disk = check_disk_file(file.get()); !disk) return backend_fail(std::move(disk).error());
    auto got = read_stream(file.get(), std::min(len, max_read_ + 1));
    if (got && got->size() > max_read_) return backend_fail(too_large(max_read_));
    return got;
}

BackendResult<void> LocalBackend::write_file(const std::string& path, std::string_view data) {
    Handle file(::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return last_error();
    if (auto disk = check_disk_file(file.get()); !disk) return disk;
    while (!data.empty()) {
        DWORD ask = static_cast<DWORD>(std::min<std::size_t>(data.size(), std::size_t{1} << 30));
        DWORD n = 0;
        if (!::WriteFile(file.get(), data.data(), ask, &n, nullptr)) return last_error();
        data.remove_prefix(n);
    }
    return {};
}

BackendResult<void> LocalBackend::mkdir(const std::string& path) {
    std::error_code error;
    fs::create_directories(fs::path(wide(path)), error);
    if (error) return fail_with(error);
    return {};
}

BackendResult<void> LocalBackend::remove(const std::string& path, bool recursive) {
    auto meta = symlink_metadata(path);
    if (!meta) return backend_fail(std::move(meta).error());
    std::wstring target = wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ::GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &data);
    bool directory_entry = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (meta->kind == EntryKind::Dir && recursive) {
        // std::filesystem removes links inside as links, without following them.
        std::error_code error;
        fs::remove_all(fs::path(target), error);
        if (error) return fail_with(error);
        return {};
    }
    // A link to a directory is itself a directory entry here and goes with RemoveDirectory,
    // which removes the link and never what it points to.
    if (directory_entry) {
        if (!::RemoveDirectoryW(target.c_str())) return last_error();
    } else if (!::DeleteFileW(target.c_str())) {
        return last_error();
    }
    return {};
}

BackendResult<void> LocalBackend::rename(const std::string& from, const std::string& to) {
    if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
    return {};
}

BackendResult<bool> LocalBackend::exists(const std::string& path) {
    Handle file(::CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.get() != INVALID_HANDLE_VALUE) return true;
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    return fail_with(std::error_code(static_cast<int>(error), std::system_category()));
}

#endif  // _WIN32

}  // namespace remote

Result<remote::EntryKind> Decode<remote::EntryKind>::from(const json& value) {
    if (!value.is_string()) return type_error(value, "enum EntryKind");
    const auto& name = value.get_ref<const std::string&>();
    if (auto kind = remote::entry_kind_from_name(name)) return *kind;
    return fail("unknown variant `{}`, expected one of `file`, `dir`, `symlink`, `other`", name);
}

}  // namespace corvane
