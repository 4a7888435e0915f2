#pragma once
// The file operations a remote workspace is served through, without knowing where its files lie:
// `LocalBackend` answers them from this machine's file system (it is what every agent server
// serves), and the agent-backed workspace forwards them to an agent. The entry types' JSON form
// is the one used on the agent's wire and in what the remote file commands hand to the page.
//
// The interface is blocking: a call occupies its thread until the file system (or the agent)
// has answered. One object serves calls from any number of threads at once, so an
// implementation keeps whatever mutable state it has behind its own lock (`LocalBackend` has
// none).
//
// This module is compiled into the agent programs on its own, beside the agent protocol: it uses
// no SSH, no GUI and no ICU. Names are brought to NFC through `backend_nfc`, which each program
// defines: the app with core's ICU-based `to_nfc` (backend_nfc_icu.cpp), the agents with a
// normalizer that adds no data files to a program copied to hosts.
#include "core/json_record.h"
#include "core/result.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::remote {

// The kind of a file-system entry itself: a link to a directory is `Symlink`, never `Dir`.
enum class EntryKind {
    File,     // "file"
    Dir,      // "dir"
    Symlink,  // "symlink"
    Other,    // "other": socket, pipe, device
};

// "file", "dir", "symlink", "other": the JSON name.
std::string_view entry_kind_name(EntryKind kind);
// "File", "Dir", "Symlink", "Other": the name in readable diagnostic texts.
std::string_view entry_kind_variant(EntryKind kind);
// The kind for a JSON name, exactly as written (case-sensitive); nothing for any other text.
std::optional<EntryKind> entry_kind_from_name(std::string_view name);

// The attributes of one path, the path itself (links not followed).
struct Attrs {
    EntryKind kind = EntryKind::File;
    std::uint64_t size = 0;   // for a link: the link's own length
    std::int64_t mtime = 0;   // whole seconds since 1970; 0 for no time or a time before 1970
    bool readonly = false;    // no write permission for anyone (POSIX: none of the three write bits)

    bool operator==(const Attrs&) const = default;
};

// One entry of a directory listing: its file name (not a path), in NFC.
struct DirEntry {
    std::string name;
    EntryKind kind = EntryKind::File;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;

    bool operator==(const DirEntry&) const = default;
};

// The failure of an operation. The display text ("not found: {}", "io error: {}",
// "unsupported: {}") is what agent servers answer and what the remote commands report.
struct BackendError {
    enum class Kind {
        NotFound,     // the system's "not found" kind only
        Io,           // every other system failure, or another message
        Unsupported,  // a fixed text naming what is not supported (never from LocalBackend)
    };
    Kind kind = Kind::Io;
    std::string text;  // what follows the prefix

    static BackendError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static BackendError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static BackendError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }

    // "not found: …", "io error: …" or "unsupported: …".
    std::string message() const;

    bool operator==(const BackendError&) const = default;
};

template <class T>
using BackendResult = tl::expected<T, BackendError>;

inline tl::unexpected<BackendError> backend_fail(BackendError error) {
    return tl::unexpected<BackendError>(std::move(error));
}

// The outcome with a failure as its display text, for callers that answer with `Result`.
template <class T>
Result<T> as_result(BackendResult<T> result) {
    if (!result) return fail(result.error().message());
    if constexpr (std::is_void_v<T>) {
        return ok();
    } else {
        return std::move(*result);
    }
}

// An operating-system I/O error as a BackendError: the "not found" kind (ENOENT; on Windows also
// a missing file or path) gives NotFound, every other kind Io. The carried text is the error's
// own display text, the system's message with its code: "No such file or directory (os error 2)".
BackendError backend_error(std::error_code error);
BackendError backend_error_from_errno(int error_number);
std::string io_error_text(std::error_code error);

// What a path's metadata holds, read without following a link.
struct Metadata {
    EntryKind kind = EntryKind::File;
    std::uint64_t size = 0;
    bool readonly = false;
    // Whole seconds of the modification time since 1970, rounded down (negative before 1970);
    // nothing when the file system gives no time.
    std::optional<std::int64_t> mtime_seconds;
};

// The metadata of `path` itself (a link is described as a link).
BackendResult<Metadata> symlink_metadata(const std::string& path);

// The modification time as stored into `mtime`: whole seconds since 1970, 0 when the time is
// unavailable or before 1970.
std::uint64_t mtime_secs(const Metadata& metadata);

Attrs attrs_of(const Metadata& metadata);

// Unicode Normalization Form C of valid UTF-8. Defined once per program (see the top of this
// header): the app links backend_nfc_icu.cpp, each agent program its own definition.
std::string backend_nfc(std::string_view utf8);

// An entry's file name as listed: the bytes decoded as UTF-8 with every invalid sequence
// replaced by U+FFFD, then in NFC.
std::string listed_name(std::string_view name_bytes);

// The nine operations. Every one yields its result or fails with a BackendError.
class WorkspaceBackend {
public:
    virtual ~WorkspaceBackend() = default;

    virtual BackendResult<std::vector<DirEntry>> read_dir(const std::string& path) = 0;
    virtual BackendResult<Attrs> stat(const std::string& path) = 0;
    virtual BackendResult<std::string> read_file(const std::string& path) = 0;
    virtual BackendResult<std::string> read_range(const std::string& path, std::uint64_t off, std::uint64_t len) = 0;
    virtual BackendResult<void> write_file(const std::string& path, std::string_view data) = 0;
    virtual BackendResult<void> mkdir(const std::string& path) = 0;
    virtual BackendResult<void> remove(const std::string& path, bool recursive) = 0;
    virtual BackendResult<void> rename(const std::string& from, const std::string& to) = 0;
    virtual BackendResult<bool> exists(const std::string& path) = 0;
};

// The most one read of `LocalBackend` hands back: a whole file or range of this size still fits
// in one agent protocol line as Base64.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{750} << 20;

// This machine's file system. Paths go to the system unchanged (absolute, or relative to the
// working directory): no root, no normalization, no confinement — the agent serves the account
// it runs as. Entries and attributes describe the entry itself; links are followed only by
// `exists`.
//
// Only regular files are read or written (and only directories listed): a named pipe, a device
// or a socket fails with "io error: not a regular file (…)" without being opened where that can
// be told beforehand, and never blocks or is read without end; reading or writing a directory
// fails as the system reports it. Nor are the serving process's own standard streams ever read or written, whatever
// they are (a path such as /dev/stdout or /proc/self/fd/1): "io error: refused: this is the
// serving process's own standard output".
class LocalBackend final : public WorkspaceBackend {
public:
    // `max_read` bounds every read (kMaxReadBytes; tests pass a smaller one): a file or range
    // that would deliver more fails with "io error: more than {} bytes at once: read it in ranges".
    explicit LocalBackend(std::uint64_t max_read = kMaxReadBytes) : max_read_(max_read) {}

    // The listing in the system's order, unsorted; an entry that vanishes before its metadata is
    // read is left out.
    BackendResult<std::vector<DirEntry>> read_dir(const std::string& path) override;
    BackendResult<Attrs> stat(const std::string& path) override;
    BackendResult<std::string> read_file(const std::string& path) override;
    // Opens and positions first, so a missing file fails even for `len` 0; fewer bytes at the end
    // of the file, none at or beyond it. Memory is set aside only as the file delivers bytes, so
    // any `len` up to 2^64 - 1 is safe to ask for.
    BackendResult<std::string> read_range(const std::string& path, std::uint64_t off, std::uint64_t len) override;
    // Creates or truncates (truncating only once the file is known to be one it may write);
    // parents are not created; not atomic.
    BackendResult<void> write_file(const std::string& path, std::string_view data) override;
    // With every missing parent; an existing directory is no error.
    BackendResult<void> mkdir(const std::string& path) override;
    // A directory only when empty unless `recursive`; anything else, a link to a directory
    // included, is unlinked as the one entry it is.
    BackendResult<void> remove(const std::string& path, bool recursive) override;
    BackendResult<void> rename(const std::string& from, const std::string& to) override;
    // Links followed: a dangling link is false; a failure other than "not found" is an error.
    BackendResult<bool> exists(const std::string& path) override;

private:
    std::uint64_t max_read_;
};

// JSON: the kind by its name; numbers as integers, `mtime` signed.
template <class BasicJson>
void to_json(BasicJson& out, const EntryKind& kind) {
    out = std::string(entry_kind_name(kind));
}

}  // namespace corvane::remote

namespace corvane {

// Anything but the four names fails: "unknown variant `x`, expected one of `file`, `dir`,
// `symlink`, `other`".
template <>
struct Decode<remote::EntryKind> {
    static Result<remote::EntryKind> from(const json& value);
};

// Keys in field order; reading takes them in any order, requires all, skips unknown ones.
template <>
struct Record<remote::Attrs> {
    static constexpr std::string_view name = "Attrs";
    static constexpr auto fields = std::tuple{
        field("kind", &remote::Attrs::kind, required),
        field("size", &remote::Attrs::size, required),
        field("mtime", &remote::Attrs::mtime, required),
        field("readonly", &remote::Attrs::readonly, required),
    };
};

template <>
struct Record<remote::DirEntry> {
    static constexpr std::string_view name = "DirEntry";
    static constexpr auto fields = std::tuple{
        field("name", &remote::DirEntry::name, required),
        field("kind", &remote::DirEntry::kind, required),
        field("size", &remote::DirEntry::size, required),
        field("mtime", &remote::DirEntry::mtime, required),
    };
};

}  // namespace corvane
