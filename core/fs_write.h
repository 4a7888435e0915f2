#pragma once
// Whole-file writes that readers never see half done, and whole-file reads.
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>

namespace corvane {

// Writes the bytes to an unnamed file in the target's folder (created with `mode`), syncs it,
// names it "<name>.<pid>.<counter>.tmp" and renames it over `path` at once, then syncs the
// directory; a process killed while writing leaves no file behind. Where the file system has no
// unnamed files the sibling is created under that name from the start (exclusively, never
// through a symlink). The parent directory must exist. On failure the temporary file is gone and
// the error reads "{create|write|sync|rename} {path}: {reason}".
// Writers killed between naming their temporary file and renaming it leave that file behind.
// Removes the files of `dir` that `writer_pid` reads as the temporary file of a process that no
// longer runs (it answers the writer's pid from a name, nothing for any other name). Files of
// this process and of live processes stay.
void remove_files_of_dead_writers(const std::filesystem::path& dir,
                                  const std::function<std::optional<long>(std::string_view name)>& writer_pid);

// "PID.N" (decimal digits each) read as PID; nothing for any other text.
std::optional<long> pid_of_pid_dot_counter(std::string_view text);

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               unsigned mode = 0644);

// The same for a file that arrives piece by piece (a download): the pieces go to the unnamed
// file (or the named sibling), and only commit() syncs it and renames it over `path`. A writer
// dropped without a commit, or one whose write failed, leaves nothing behind and `path` as it was.
class AtomicFileWriter {
public:
    // Fails with "create {path}: {reason}".
    static Result<AtomicFileWriter> open(const std::filesystem::path& path, unsigned mode = 0644);

    AtomicFileWriter(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    // Fails with "write {path}: {reason}" and abandons the file.
    Result<void> write(std::string_view bytes);
    // Fails with "{write|sync|rename} {path}: {reason}", leaving nothing behind.
    Result<void> commit();
    // Syncs the file and gives it the name `target` only if nothing has that name yet (no file is
    // ever replaced): true once named, false when `target` exists (the writer stays open for
    // another name). Fails with "{write|sync} {target}: {reason}", leaving nothing behind.
    Result<bool> commit_if_absent(const std::filesystem::path& target);
    // Drops what was written; `path` stays as it was.
    void abandon();

    std::uint64_t size() const { return written_; }

private:
    AtomicFileWriter() = default;
    Failure give_up(const char* step, int err);

    std::filesystem::path path_;
    std::filesystem::path temp_;  // the name the file gets just before the rename
    int fd_ = -1;
    bool unnamed_ = false;        // O_TMPFILE: no name until commit
    bool synced_ = false;
    std::uint64_t written_ = 0;
};

// Writes the bytes over the file itself (created with `mode`, or truncated), for files that
// another program watches by name and that must keep their identity, such as the files a
// cloud-drive client syncs between devices. Never through a symbolic link. Fails with
// "{open|write} {path}: {reason}".
Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Fails with "read {path}: {reason}".
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Writes all of `bytes` to `fd` from its position, going on after interrupted and short writes;
// the descriptor stays open. Answers the system's error of the write that failed, else none.
std::error_code write_all(int fd, std::string_view bytes);

// Appends what `fd` holds from its position to its end to `out`; the descriptor stays open. A
// read that would take `out` past `limit` bytes stops with std::errc::file_too_large, so a
// caller that bounds what it reads need not trust the size the file claimed when it was opened.
std::error_code read_to_end(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace corvane
