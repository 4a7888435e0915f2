/*
 * Keeps a workspace's memo in a JSON file and tracks whether an agent has read the latest edit.
 * Each change takes the workspace lock, loads the state, alters it in memory and writes it back
 * through a temporary file and a rename. Comparing edit_seq with read_seq tells whether the memo
 * is unread, so the answer doesn't depend on clock times once the counters are in use.
 */
#include "features/memo/memo.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "core/time.h"
#include "features/workspace/create.h"
#include "features/workspace/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

namespace corvane::memo {
namespace {

namespace fs = std::filesystem;

// Lives in the same directory as memo.json, because rename replaces a file atomically only within
// one filesystem. The fixed name is why writers must hold the workspace lock.
constexpr const char* kTempName = "memo.json.corvane-tmp";

int64_t now_millis() { return std::max<int64_t>(0, unix_millis_now()); }

bool is_blank(const std::string& text) { return workspace::trim_unicode_whitespace(text).empty(); }

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes the bytes to a new temporary file. A file or link already at that name (left by a crash,
// or put there by someone else) is removed first, and the new one is never opened through a link.
Result<void> write_temp(const fs::path& temp, const std::string& bytes) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail("write memo tmp: {}", errno_text(errno));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail("write memo tmp: {}", errno_text(errno));
    size_t done = 0;
    int error = 0;
    // write may accept only part of the bytes, so the loop goes on from `done`; an interrupted
    // call is simply repeated.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Flushes the data before the caller renames the file, so that a crash can't leave memo.json
    // naming a file whose contents never reached the disk.
    if (!error && ::fsync(fd) != 0) error = errno;
    // A close error counts too, but doesn't hide an earlier one.
    if (::close(fd) != 0 && !error) error = errno;
    if (error) {
        ::unlink(temp.c_str());
        return fail("write memo tmp: {}", errno_text(error));
    }
    return ok();
}

// One save; the caller holds the workspace lock.
Result<void> save_locked(const fs::path& root, const MemoState& state) {
    std::error_code ec;
    // The root must already exist; otherwise create_directories below would build a missing
    // workspace path.
    if (!fs::is_directory(root, ec)) return fail("workspace_root is not a directory: {}", root.string());
    const fs::path dot = root / ".corvane";
    fs::create_directories(dot, ec);
    if (ec) return fail("mkdir .corvane: {}", ec.message());
    std::string bytes;
    try {
        // Strict handling throws on text that isn't valid UTF-8, which is reported before anything
        // in the file is touched.
        bytes = dump_record(state, 2, json::error_handler_t::strict);
    } catch (const json::exception& e) {
        return fail("serialize memo: {}", e.what());
    }
    const fs::path temp = dot / kTempName;
    TRY(write_temp(temp, bytes));
    // Readers see either the old file or the complete new one. A temporary file left by a failed
    // rename is removed by the next save.
    if (::rename(temp.c_str(), memo_file(root).c_str()) != 0) return fail("replace memo: {}", errno_text(errno));
    return ok();
}

}  // namespace

fs::path memo_file(const fs::path& root) { return root / ".corvane" / "memo.json"; }

MemoState load(const fs::path& root) {
    MemoState state;
    auto bytes = read_file_bytes(memo_file(root));
    if (bytes && is_valid_utf8(*bytes) && !is_blank(*bytes)) {
        if (auto parsed = parse_record<MemoState>(*bytes)) state = std::move(*parsed);
    }
    // A memo written before the counters existed: edited after its last read means unread.
    if (state.edit_seq == 0 && state.read_seq == 0 && state.edited_at > state.read_at) state.edit_seq = 1;
    return state;
}

// Takes the lock itself, so code that already holds it must call save_locked instead.
Result<void> save(const fs::path& root, const MemoState& state) {
    std::lock_guard lock(workspace::workspace_lock(root));
    return save_locked(root, state);
}

// Needs no lock, since saves replace the file in one step.
MemoState workspace_memo_get(const fs::path& root) { return load(root); }

Result<MemoState> workspace_memo_set(const fs::path& root, const std::string& text) {
    std::lock_guard lock(workspace::workspace_lock(root));
    MemoState state = load(root);
    state.current = text;
    state.edited_at = now_millis();
    // Makes edit_seq differ from read_seq, so the memo is unread again, even when the text is the
    // same as before.
    state.edit_seq += 1;  // wraps at 2^64
    TRY(save_locked(root, state));
    return state;
}

void archive_current(MemoState& state) {
    if (is_blank(state.current)) return;
    state.history.insert(state.history.begin(), MemoHistoryEntry{state.current, now_millis()});
    // With 100 entries the insert makes 101, and the resize drops the last, which is the oldest.
    if (state.history.size() > kHistoryLimit) state.history.resize(kHistoryLimit);
}

// A blank memo adds no history entry, but the state is still cleared and saved. The counters stay
// as they are.
Result<MemoState> workspace_memo_archive(const fs::path& root) {
    std::lock_guard lock(workspace::workspace_lock(root));
    MemoState state = load(root);
    archive_current(state);
    state.current.clear();
    TRY(save_locked(root, state));
    return state;
}

std::optional<std::string> consume(const fs::path& root) {
    std::lock_guard lock(workspace::workspace_lock(root));
    MemoState state = load(root);
    if (is_blank(state.current)) return std::nullopt;
    std::string answer = state.current;
    // With edit_seq 3 and read_seq 2 the memo is archived and read_seq becomes 3; the next call
    // returns the same text without writing, until another edit makes edit_seq 4.
    if (state.read_seq < state.edit_seq) {
        archive_current(state);
        state.read_at = now_millis();
        state.read_seq = state.edit_seq;
        (void)save_locked(root, state);  // the next consume tries again
    }
    return answer;
}

}  // namespace corvane::memo
