/*
 * Builds a git tree from the files on disk and rewrites the files on disk from one commit to
 * another. Building stages everything into a temporary index and writes that index out as a tree.
 * Restoring diffs the two commits, carries out the deletions, and then writes each changed file
 * under a temporary name that is renamed into place. One process-wide counter keeps the temporary
 * names apart, and setting up a new repository with a first commit is handled here too.
 */
#include "features/git_backup/git_runner.h"

#include "features/command_write/command_write.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/process.h"
#include "features/git/runner.h"
#include "core/text.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/ranges.h>

namespace corvane::git_backup::detail {

namespace fs = std::filesystem;

namespace {

// Used for both index and restore file names; atomic, so concurrent calls draw different numbers.
std::atomic<uint64_t> g_sequence{0};

// Compares path text only, so callers pass resolved paths when the answer must hold on disk.
// Against "/a", "/a/b" gives "b" and "/a" gives ".", both inside, while "/c" gives "../c" and is
// outside. An empty result means no relative path exists.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto rel = inner.lexically_relative(outer);
    if (rel.empty()) return false;
    auto first = *rel.begin();
    return first != "..";
}

// The folder that holds `path` must resolve to a place inside `top`: a symlinked folder that
// leads elsewhere would make us write or delete outside the workspace. Folders not made yet are
// judged by their nearest existing ancestor, before anything is created.
Result<void> check_parent(const fs::path& path, const fs::path& top_canonical) {
    std::error_code ec;
    fs::path folder = path.parent_path();
    // For /top/new/sub/file with only /top present, this climbs from sub through new to /top.
    // symlink_status does not follow links, so a dangling link counts as present and then fails in
    // canonical below.
    while (fs::symlink_status(folder, ec).type() == fs::file_type::not_found && folder.has_relative_path())
        folder = folder.parent_path();
    auto resolved = fs::canonical(folder, ec);
    if (ec) return fail("{}", ec.message());
    if (!is_within(resolved, top_canonical)) return fail("folder outside the repository");
    return ok();
}

// Streams a blob's bytes into an open file, so large files never sit in memory whole.
Result<void> stream_blob(const std::string& cwd, const std::string& sha, int out_fd) {
    ProcessOptions options;
    options.argv = git::git_argv(cwd, {"cat-file", "blob", sha});
    auto child = ChildProcess::spawn(options, false, true, false);
    if (!child) return fail("git failed to launch: {}", git::launch_reason(child.error()));
    // The limit covers the whole transfer, not each read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    char buffer[65536];
    std::string write_error;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            child->kill_group();
            child->wait();
            return fail("git cat-file blob {}: timed out", sha);
        }
        pollfd pfd{child->stdout_fd(), POLLIN, 0};
        // Waiting at most one second per round brings the loop back to the deadline check even
        // while git prints nothing.
        int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = ::read(child->stdout_fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A write may be short, so this repeats until all n bytes are out or an error is noted.
        for (ssize_t done = 0; done < n && write_error.empty();) {
            ssize_t w = ::write(out_fd, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) write_error = std::strerror(errno);
            else done += w;
        }
        // Git must be killed before waiting: with nobody reading the pipe, it could block on
        // output and never exit.
        if (!write_error.empty()) {
            child->kill_group();
            child->wait();
            return fail("{}", write_error);
        }
    }
    int status = child->wait();
    // Git can fail after printing part of a blob, so the end of output alone does not prove the
    // content complete.
    if (status != 0) return fail("git cat-file blob {}: exit status {}", sha, status);
    return ok();
}

// One changed path, described by its new side, which is all a restore needs to write it.
struct DiffEntry {
    char status = 0;
    std::string new_mode;
    std::string new_sha;
    std::string path;
};

// With -z, header and path are separate NUL-terminated pieces. ":100644 100755 aa bb M" followed
// by "run.sh" gives status M, mode 100755, id bb and path run.sh. The caller's --no-renames
// matters, because a rename would carry two paths after one header.
std::vector<DiffEntry> parse_raw_diff(const std::string& out) {
    std::vector<DiffEntry> entries;
    std::vector<std::string_view> pieces;
    std::string_view rest(out);
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        auto piece = rest.substr(0, nul);
        if (!piece.empty()) pieces.push_back(piece);
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        auto header = pieces[i];
        if (header.empty() || header[0] != ':') continue;
        // ":oldmode newmode oldsha newsha status"
        std::vector<std::string_view> fields;
        // Starts at 1 to skip the colon.
        size_t start = 1;
        while (start <= header.size()) {
            auto space = header.find(' ', start);
            fields.push_back(header.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
            if (space == std::string_view::npos) break;
            start = space + 1;
        }
        if (fields.size() < 5 || fields[4].empty() || i + 1 >= pieces.size()) continue;
        DiffEntry entry;
        entry.status = fields[4][0];
        entry.new_mode = std::string(fields[1]);
        entry.new_sha = std::string(fields[3]);
        // Advancing i consumes the path, so a file name that begins with a colon is not taken for
        // the next header.
        entry.path = std::string(pieces[++i]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Removes folders left empty by a deletion, up to (not including) `stop`.
void prune_empty_parents(fs::path folder, const fs::path& stop) {
    std::error_code ec;
    // is_within also accepts `stop` itself, hence the second test. After a/b/c.txt is deleted, b
    // goes if empty, then a; the first folder with content, or an error, ends the climb.
    while (is_within(folder, stop) && folder != stop) {
        if (!fs::is_empty(folder, ec) || ec) return;
        if (!fs::remove(folder, ec) || ec) return;
        folder = folder.parent_path();
    }
}

Result<void> write_entry(const std::string& cwd, const DiffEntry& entry, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("{}", ec.message());
    auto status = fs::symlink_status(target, ec);
    // The status is that of the link itself, so a symlink to a folder is not treated as a folder
    // and is replaced by the rename below.
    if (!ec && fs::is_directory(status)) {
        // A folder left empty by the deletions may stand where the file belongs.
        if (!fs::is_empty(target, ec) || ec) return fail("a folder is in the way");
        fs::remove(target, ec);
        if (ec) return fail("{}", ec.message());
    }
    // The temporary file sits beside its target because rename cannot cross file systems. Until
    // the rename, the target keeps its old content.
    auto temp = target.parent_path() /
                fmt::format(".{}.corvane-restore-{}-{}", target.filename().string(), ::getpid(), g_sequence++);
    // Git stores a symlink as a blob holding the path it points to.
    if (entry.new_mode == "120000") {
        auto link = TRY(git(cwd, {"cat-file", "blob", entry.new_sha}));
        if (::symlink(link.c_str(), temp.c_str()) != 0) return fail("{}", std::strerror(errno));
    } else {
        // The kernel applies the umask, as git does for files it checks out.
        mode_t mode = entry.new_mode == "100755" ? 0777 : 0666;
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return fail("{}", std::strerror(errno));
        auto written = stream_blob(cwd, entry.new_sha, fd);
        // Some file systems report a failed write only at close, so a close error counts as a
        // write error. Either branch closes the descriptor exactly once.
        if (written && ::close(fd) != 0) written = fail("{}", std::strerror(errno));
        else if (!written) ::close(fd);
        if (!written) {
            ::unlink(temp.c_str());
            return written;
        }
    }
    // rename replaces a symlink at the target instead of writing through it.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail("{}", std::strerror(err));
    }
    return ok();
}


constexpr const char* kFallbackEmail = "corvane@localhost";

void exclude_corvane_folder(const std::string& cwd) {
    // Git is asked for the path because in a linked worktree .git is a file and the exclude list
    // lives elsewhere.
    auto out = git(cwd, {"rev-parse", "--git-path", "info/exclude"});
    if (!out) return;
    fs::path path(trim(*out));
    if (path.is_relative()) path = fs::path(cwd) / path;
    std::string text;
    if (auto bytes = read_file_bytes(path)) text = *bytes;
    size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = trim(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
        // Either spelling already does the job, so repeated snapshots do not add the line again.
        if (line == ".corvane" || line == ".corvane/") return;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Without this, a last line "*.log" lacking its newline would become "*.log.corvane/" and
    // spoil both patterns.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += ".corvane/\n";
    (void)write_file_atomic(path, text);
}

}  // namespace

std::string trim(std::string_view text) { return std::string(trim_blanks(text)); }

bool is_object_id(std::string_view text) {
    if (text.size() < 4 || text.size() > 64) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Snapshots run "git add -A" over files that paired devices and agents may have written, so no
// hook and no file-system monitor named by the repository's own configuration may run: both are
// switched off through git's environment configuration, which counts as "-c" does and leaves
// the argument list (and so the error texts) as it is.
Result<std::string> git(const std::string& cwd, const GitCall& call) {
    GitCall safe = call;
    // The count must match the pairs below: git reads entries 0 to count minus 1, so a third pair
    // is ignored unless this becomes 3.
    safe.env.push_back({"GIT_CONFIG_COUNT", "2"});
    safe.env.push_back({"GIT_CONFIG_KEY_0", "core.hooksPath"});
    safe.env.push_back({"GIT_CONFIG_VALUE_0", "/dev/null"});
    safe.env.push_back({"GIT_CONFIG_KEY_1", "core.fsmonitor"});
    safe.env.push_back({"GIT_CONFIG_VALUE_1", "false"});
    return git::run_git(cwd, safe);
}

bool is_git_repo(const std::string& cwd) { return git::is_git_repo(cwd); }

// HEAD does not resolve in a freshly initialised repository, which therefore answers false.
bool has_commits(const std::string& cwd) { return git(cwd, {"rev-parse", "--verify", "HEAD"}).has_value(); }

Result<std::string> worktree_tree(const std::string& cwd) {
    // Has to come before "add -A", which would otherwise stage .corvane as well.
    exclude_corvane_folder(cwd);
    auto scratch = private_scratch_dir();
    if (!scratch) return fail("backup index: {}", scratch.error());
    // The scratch folder is this process's own (0700), so a counter suffices for a unique name.
    auto index = *scratch / fmt::format("backup-index-{}", g_sequence++);
    // Both commands must share this index. It starts out absent, so the tree holds just what add
    // finds on disk, and deleted files need no removal step.
    std::vector<std::pair<std::string, std::optional<std::string>>> env{{"GIT_INDEX_FILE", index.string()}};
    // The lambda holds any error as a value, so the index files are removed on failure too.
    auto tree = [&]() -> Result<std::string> {
        TRY(git(cwd, GitCall{{"add", "-A"}, env}));
        return trim(TRY(git(cwd, GitCall{{"write-tree"}, env})));
    }();
    std::error_code ec;
    fs::remove(index, ec);
    // Git locks an index through a sibling ".lock" file, which can be left behind if git is
    // killed.
    fs::remove(index.string() + ".lock", ec);
    return tree;
}

Result<std::vector<std::string>> restore(const std::string& cwd, const std::string& from, const std::string& to) {
    if (!is_object_id(from) || !is_object_id(to)) return fail("unknown snapshot");
    auto top = fs::path(trim(TRY(git(cwd, {"rev-parse", "--show-toplevel"}))));
    std::error_code ec;
    auto top_canonical = fs::canonical(top, ec);
    if (ec) return fail("restore {}: {}", top.string(), ec.message());
    // This is the limit for pruning: the workspace folder itself stays even when its last file is
    // deleted.
    auto cwd_canonical = fs::canonical(cwd, ec);
    if (ec) cwd_canonical = top_canonical;

    // The "." limits the diff to cwd, but git prints paths from the repository top. With top /r
    // and cwd /r/app, a change shows as "app/x" and is joined to /r below. Full ids are requested
    // so each blob is named without ambiguity.
    auto out = TRY(git(cwd, {"diff", "--raw", "-z", "--no-abbrev", "--no-renames", from, to, "--", ".",
                             ":(exclude).corvane"}));
    auto entries = parse_raw_diff(out);

    std::vector<std::string> touched;
    std::optional<std::string> first_failure;
    // Keeps only the first failure and lets the loops go on to the remaining paths.
    auto note_failure = [&](const fs::path& path, const std::string& why) {
        if (!first_failure) first_failure = fmt::format("restore {}: {}", path.string(), why);
    };
    // Deletions first, so a folder that replaces a file (or the other way round) has room.
    for (const auto& entry : entries) {
        if (entry.status != 'D' || entry.path.empty()) continue;
        auto target = top_canonical / entry.path;
        if (fs::symlink_status(target, ec).type() == fs::file_type::not_found) continue;  // already gone
        if (auto checked = check_parent(target, top_canonical); !checked) {
            note_failure(target, checked.error());
            continue;
        }
        fs::remove(target, ec);
        if (ec) note_failure(target, ec.message());
        else prune_empty_parents(target.parent_path(), cwd_canonical);
    }
    for (const auto& entry : entries) {
        if (entry.path.empty()) continue;
        auto target = top_canonical / entry.path;
        // Recorded before any write, so deletions, including files already gone, and submodule
        // entries count as touched too.
        touched.push_back(target.string());
        if (entry.status == 'D' || entry.new_mode == "160000") continue;  // submodules are not files
        if (!is_object_id(entry.new_sha)) {
            note_failure(target, "no content");
            continue;
        }
        auto written = check_parent(target, top_canonical);
        if (written) written = write_entry(cwd, entry, target);
        if (!written) note_failure(target, written.error());
    }
    // One failed path fails the whole call, yet the paths already rewritten stay rewritten.
    if (first_failure) return fail("{}", *first_failure);
    return touched;
}

// Finished steps are skipped, so a repository that already has commits gains at most an ignore
// file.
Result<void> init_workspace(const std::string& cwd) {
    if (!is_git_repo(cwd)) TRY(git(cwd, {"init"}));
    std::error_code ec;
    auto ignore = fs::path(cwd) / ".gitignore";
    // Any existing entry, even a dangling symlink, is left as it is. The file is written before
    // "add -A" so that its patterns apply to the first commit.
    if (fs::symlink_status(ignore, ec).type() == fs::file_type::not_found)
        (void)write_file_atomic(ignore, command_write::default_gitignore);
    if (has_commits(cwd)) return ok();
    // This stages into the repository's real index, unlike worktree_tree.
    TRY(git(cwd, {"add", "-A"}));
    if (git(cwd, {"commit", "-m", "Initial commit"})) return ok();

    ProcessOptions options;
    // Reached after any failure of the first commit, not just a missing identity. The -c options
    // apply to this one command and leave the stored configuration alone.
    options.argv = {"git", "-C", cwd, "-c", std::string("user.email=") + kFallbackEmail, "-c", "user.name=Corvane",
                    "commit", "-m", "Initial commit"};
    options.timeout = kGitTimeout;
    auto run = run_process(options);
    if (!run) return fail("git commit failed: {}", git::launch_reason(run.error()));
    if (run->timed_out) return fail("git commit failed: timed out");
    if (run->exit_code != 0) return fail("{}", trim(to_utf8_lossy(run->err)));
    return ok();
}

}  // namespace corvane::git_backup::detail
