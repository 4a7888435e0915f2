// Checkpoints, the state file, restore, undo and redo.
#include "features/command_write/command_write.h"
#include "features/command_write/internal.h"

#include "core/fs_write.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "features/workspace/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>

namespace corvane {

// Checkpoint ids come from a file any agent can write: only plain object ids may reach git.
inline Result<std::vector<std::string>> read_checkpoint_ids(const json& value) {
    auto ids = TRY(Decode<std::vector<std::string>>::from(value));
    for (const auto& id : ids)
        if (!command_write::is_object_id(id)) return fail("invalid checkpoint id");
    return ids;
}

template <>
struct Record<command_write::State> {
    using T = command_write::State;
    static constexpr std::string_view name = "State";
    static constexpr auto fields =
        std::tuple{field("commits", &T::commits, optional_member, read_checkpoint_ids), field("head", &T::head)};
};

}  // namespace corvane

namespace corvane::command_write {

namespace {

std::atomic<uint64_t> restore_seq{0};

// Keeps .corvane out of every tree the engine builds, whatever the user's .gitignore says.
void ensure_excluded(const fs::path& cwd) {
    auto out = git(cwd, {"rev-parse", "--git-path", "info/exclude"});
    if (!out) return;
    fs::path exclude = trim(*out);
    if (exclude.is_relative()) exclude = cwd / exclude;
    std::string text;
    if (auto bytes = read_file_bytes(exclude)) text = *bytes;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto t = trim(line);
        if (t == ".corvane" || t == ".corvane/") return;
    }
    std::error_code ec;
    fs::create_directories(exclude.parent_path(), ec);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += ".corvane/\n";
    (void)write_file_atomic(exclude, text, 0644);
}

HistoryStatus status_of(const State& state) {
    uint64_t last = state.commits.empty() ? 0 : state.commits.size() - 1;
    return {state.head != 0, last > state.head, state.head, last - state.head};
}

void emit_reloads(const AppHandle& app, const std::vector<std::string>& paths) {
    if (!app.shell) return;
    for (const auto& p : paths) app.emit("corvane:apply-edit-reload", json(p));
}

// One change between two checkpoints, as "diff --raw" names it.
struct Change {
    char status = 0;
    std::string new_mode;
    std::string new_blob;
    std::string old_path;  // renames only
    std::string path;
};

std::vector<Change> parse_raw_diff(const std::string& raw) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t i = 0; i <= raw.size(); ++i) {
        if (i == raw.size() || raw[i] == '\0') {
            if (i > start) pieces.push_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<Change> changes;
    for (size_t i = 0; i < pieces.size();) {
        // ":<old mode> <new mode> <old blob> <new blob> <status>"
        std::istringstream meta(pieces[i++]);
        std::string old_mode, old_blob, status;
        Change c;
        meta >> old_mode >> c.new_mode >> old_blob >> c.new_blob >> status;
        if (status.empty()) continue;
        c.status = status[0];
        if (c.status == 'R' || c.status == 'C') {
            if (i + 1 >= pieces.size()) break;
            c.old_path = pieces[i++];
            c.path = pieces[i++];
            if (c.status == 'C') c.old_path.clear();  // a copy leaves its source in place
        } else {
            if (i >= pieces.size()) break;
            c.path = pieces[i++];
        }
        changes.push_back(std::move(c));
    }
    return changes;
}

// The place of `rel` (relative to the repository's top folder), accepted only below the
// workspace and with no symbolic link among the folders from the workspace down to it, so a
// write or delete can never land outside the workspace.
Result<fs::path> confined_target(const fs::path& top, const fs::path& workspace, const std::string& rel) {
    fs::path relative(rel);
    if (rel.empty() || relative.is_absolute()) return fail("refusing to restore {}: not a relative path", rel);
    for (const auto& part : relative)
        if (part.empty() || part == "." || part == ".." || part == ".git")
            return fail("refusing to restore {}: unsafe path", rel);
    fs::path target = top / relative;
    auto ws = workspace.begin();
    auto it = target.begin();
    for (; ws != workspace.end(); ++ws, ++it)
        if (it == target.end() || *it != *ws) return fail("refusing to restore {}: outside the workspace", rel);
    std::vector<fs::path> below(it, target.end());
    if (below.empty()) return fail("refusing to restore {}: not a file", rel);
    if (below.front() == ".corvane") return fail("refusing to restore {}: workspace metadata", rel);
    fs::path dir = workspace;
    for (size_t i = 0; i + 1 < below.size(); ++i) {
        dir /= below[i];
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail("refusing to restore {}: {} is a symbolic link", rel, dir.string());
    }
    return target;
}

// Blob contents by id, all fetched in one git process.
Result<std::map<std::string, std::string>> fetch_blobs(const fs::path& cwd, const std::vector<std::string>& ids) {
    std::map<std::string, std::string> blobs;
    if (ids.empty()) return blobs;
    std::string input;
    for (const auto& id : ids) input += id + "\n";
    GitExtras extras;
    extras.stdin_data = input;
    extras.max_output = size_t(4) << 30;
    auto out = TRY(run_git_raw(cwd, {"cat-file", "--batch"}, extras));
    size_t pos = 0;
    for (const auto& id : ids) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) return fail("git cat-file --batch: short output");
        std::istringstream header(out.substr(pos, eol - pos));
        std::string got, type;
        size_t size = 0;
        header >> got >> type >> size;
        if (got != id || type != "blob" || eol + 1 + size > out.size())
            return fail("git cat-file --batch: cannot read {}", id);
        blobs[id] = out.substr(eol + 1, size);
        pos = eol + 1 + size + 1;
    }
    return blobs;
}

Result<void> write_link(const fs::path& target, const std::string& link_text) {
    fs::path tmp = target.parent_path() /
                   fmt::format(".{}.corvane-restore.{}.{}", target.filename().string(), ::getpid(), restore_seq++);
    if (::symlink(link_text.c_str(), tmp.c_str()) != 0) return fail("symlink {}: {}", tmp.string(), std::strerror(errno));
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail("rename {}: {}", target.string(), std::strerror(err));
    }
    return ok();
}

// Replaces the file at `target` (never writing through a link that sits there).
Result<void> write_restored(const fs::path& target, const std::string& mode, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("create {}: {}", target.parent_path().string(), ec.message());
    if (mode == "120000") return write_link(target, bytes);
    unsigned perms = mode == "100755" ? 0755 : 0644;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            fs::remove_all(target, ec);  // a folder replaced by a file of the same name
            if (ec) return fail("remove {}: {}", target.string(), ec.message());
        } else if (S_ISREG(st.st_mode)) {
            perms = st.st_mode & 07777;
        }
    }
    return write_file_atomic(target, bytes, perms);
}

}  // namespace

fs::path state_path(const fs::path& cwd) { return workspace_state_dir(cwd) / "cw" / "state.json"; }

State load_state(const fs::path& cwd) {
    auto bytes = read_file_bytes(state_path(cwd));
    if (!bytes) return {};
    // Strict: a repeated key anywhere makes the file unreadable rather than one of its values.
    auto doc = parse_strict(*bytes);
    if (!doc) return {};
    auto state = read_record<State>(*doc);
    if (!state) return {};
    if (!state->commits.empty() && state->head >= state->commits.size()) return {};
    if (state->commits.empty()) state->head = 0;
    return std::move(*state);
}

void save_state(const fs::path& cwd, const State& state) {
    fs::path path = state_path(cwd);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // A crash mid-write must not leave a torn file that silently restarts the chain.
    (void)write_file_atomic(path, dump_record(state, -1, json::error_handler_t::strict), 0644);
}

Result<std::string> worktree_tree(const fs::path& cwd) {
    ensure_excluded(cwd);
    auto idx = TRY(temp_git_index("corvane-cwidx"));
    auto result = [&]() -> Result<std::string> {
        TRY(git_idx(cwd, idx, {"add", "-A"}));
        return trim(TRY(git_idx(cwd, idx, {"write-tree"})));
    }();
    std::error_code ec;
    fs::remove(idx, ec);
    fs::remove(fs::path(idx.string() + ".lock"), ec);
    return result;
}

Result<std::string> commit_tree(const fs::path& cwd, const std::string& tree, const std::optional<std::string>& parent) {
    auto idx = TRY(temp_git_index("corvane-cwci"));
    std::vector<std::string> args = {"commit-tree", tree, "-m", "corvane checkpoint"};
    if (parent) {
        args.push_back("-p");
        args.push_back(*parent);
    }
    auto out = git_idx(cwd, idx, args);
    std::error_code ec;
    fs::remove(idx, ec);
    if (!out) return fail(out.error());
    return trim(*out);
}

Result<std::optional<std::string>> checkpoint_locked(const fs::path& cwd) {
    auto tree = TRY(worktree_tree(cwd));
    State state = load_state(cwd);
    std::optional<std::string> cur_tree;
    if (!state.commits.empty()) {
        auto out = git(cwd, {"rev-parse", "--verify", "--quiet", state.commits[state.head] + "^{tree}"});
        if (out) cur_tree = trim(*out);
    }
    // No list yet, or its cursor names a commit this repository does not have (a state file
    // synced from elsewhere): the chain starts afresh instead of failing every write from now on.
    if (!cur_tree) {
        auto id = TRY(commit_tree(cwd, tree, std::nullopt));
        (void)git(cwd, {"update-ref", std::string(keep_ref), id});
        save_state(cwd, State{{id}, 0});
        return std::optional<std::string>();
    }
    if (*cur_tree == tree) return std::optional<std::string>();
    auto id = TRY(commit_tree(cwd, tree, state.commits[state.head]));
    state.commits.resize(state.head + 1);
    state.commits.push_back(id);
    state.head = state.commits.size() - 1;
    while (state.commits.size() > max_checkpoints) {
        state.commits.erase(state.commits.begin());
        --state.head;
    }
    (void)git(cwd, {"update-ref", std::string(keep_ref), state.commits.back()});
    save_state(cwd, state);
    return std::optional<std::string>(id);
}

Result<std::optional<std::string>> checkpoint(const fs::path& cwd) {
    std::lock_guard lock(workspace::workspace_lock(cwd));
    return checkpoint_locked(cwd);
}

void audit_write(const fs::path& cwd, std::string_view diff) {
    fs::path dir = workspace_state_dir(cwd);
    std::error_code ec;
    fs::create_directories(dir, ec);
    ordered_json line;
    line["diff_len"] = diff.size();
    line["tool"] = "command_write";
    line["ts"] = std::max<int64_t>(0, unix_seconds_now());
    std::string text = line.dump() + "\n";
    int fd = ::open((dir / "audit-log.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

Result<void> restore(const fs::path& cwd, const std::string& from, const std::string& to,
                     std::vector<std::string>& touched) {
    if (!is_object_id(from) || !is_object_id(to)) return fail("restore: invalid checkpoint id");
    std::error_code ec;
    fs::path workspace = fs::canonical(cwd, ec);
    if (ec) return fail("restore: {}: {}", cwd.string(), ec.message());
    fs::path top = trim(to_utf8_lossy(TRY(run_git_raw(cwd, {"rev-parse", "--show-toplevel"}, {}))));
    auto raw = TRY(run_git_raw(
        cwd, {"diff", "--raw", "-z", "--no-abbrev", "--no-relative", "--no-ext-diff", from, to, "--", ".", ":(exclude).corvane"}, {}));

    // Check every target and fetch every blob before the first file changes.
    struct Step {
        fs::path target;
        bool remove = false;
        std::string mode, blob;
    };
    std::vector<Step> steps;
    std::vector<std::string> blob_ids;
    for (const auto& c : parse_raw_diff(raw)) {
        if (!c.old_path.empty()) steps.push_back({TRY(confined_target(top, workspace, c.old_path)), true, {}, {}});
        if (c.status == 'D') {
            steps.push_back({TRY(confined_target(top, workspace, c.path)), true, {}, {}});
            continue;
        }
        if (c.new_mode == "160000" || !is_object_id(c.new_blob)) continue;  // nested repositories are left alone
        steps.push_back({TRY(confined_target(top, workspace, c.path)), false, c.new_mode, c.new_blob});
        blob_ids.push_back(c.new_blob);
    }
    auto blobs = TRY(fetch_blobs(cwd, blob_ids));

    for (const auto& step : steps) {
        if (step.remove) {
            fs::remove(step.target, ec);
            if (ec && ec != std::errc::no_such_file_or_directory)
                return fail("remove {}: {}", step.target.string(), ec.message());
        } else {
            TRY(write_restored(step.target, step.mode, blobs[step.blob]));
        }
        touched.push_back(step.target.string());
    }
    return ok();
}

ordered_json to_json(const HistoryStatus& s) {
    ordered_json j;
    j["can_undo"] = s.can_undo;
    j["can_redo"] = s.can_redo;
    j["undo_depth"] = s.undo_depth;
    j["redo_depth"] = s.redo_depth;
    return j;
}

ordered_json to_json(const WorkspaceGitInfo& info) {
    ordered_json j;
    j["is_repo"] = info.is_repo;
    j["has_commits"] = info.has_commits;
    return j;
}

Result<HistoryStatus> do_undo(const AppHandle& app, const fs::path& cwd) {
    std::vector<std::string> touched;
    auto result = [&]() -> Result<HistoryStatus> {
        std::lock_guard lock(workspace::workspace_lock(cwd));
        TRY(checkpoint_locked(cwd));
        State state = load_state(cwd);
        if (state.head == 0) return fail("nothing to undo");
        TRY(restore(cwd, state.commits[state.head], state.commits[state.head - 1], touched));
        --state.head;
        save_state(cwd, state);
        return status_of(state);
    }();
    emit_reloads(app, touched);
    return result;
}

namespace {

Result<HistoryStatus> redo_into(const fs::path& cwd, std::vector<std::string>& touched) {
    std::lock_guard lock(workspace::workspace_lock(cwd));
    TRY(checkpoint_locked(cwd));
    State state = load_state(cwd);
    if (state.head + 1 >= state.commits.size()) return fail("nothing to redo");
    TRY(restore(cwd, state.commits[state.head], state.commits[state.head + 1], touched));
    ++state.head;
    save_state(cwd, state);
    return status_of(state);
}

}  // namespace

Result<RedoOutcome> redo_impl(const fs::path& cwd) {
    RedoOutcome outcome;
    outcome.status = TRY(redo_into(cwd, outcome.paths));
    return outcome;
}

Result<HistoryStatus> do_redo(const AppHandle& app, const fs::path& cwd) {
    std::vector<std::string> touched;
    auto status = redo_into(cwd, touched);
    emit_reloads(app, touched);  // also for files rewritten before a failure
    return status;
}

HistoryStatus command_write_history_status(const fs::path& cwd) { return status_of(load_state(cwd)); }

WorkspaceGitInfo workspace_git_info(const fs::path& cwd) {
    bool repo = is_git_repo(cwd);
    return {repo, repo && has_commits(cwd)};
}

}  // namespace corvane::command_write
