#pragma once
// Private to the backup module: how it runs git, builds a tree of the working tree, rewrites
// the working tree to a commit and sets up a repository. Every git process runs as
// "git -C <cwd> …" from an argument vector, with a time-out.
#include "core/result.h"
#include "features/git/runner.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::git_backup::detail {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kGitTimeout = 120s;

using git::GitCall;  // its time-out defaults to kGitTimeout

// Standard output as text (invalid UTF-8 replaced), not trimmed. Fails with
// "git failed to launch: {}", "git {args}: {stderr}" or "git {args}: timed out after {} s".
Result<std::string> git(const std::string& cwd, const GitCall& call);
inline Result<std::string> git(const std::string& cwd, std::vector<std::string> args) {
    return git(cwd, GitCall{std::move(args)});
}

std::string trim(std::string_view text);

// Full or abbreviated hexadecimal object name (4 to 64 digits). Anything else could be read by
// git as an option or a revision expression, so it never reaches git.
bool is_object_id(std::string_view text);

bool is_git_repo(const std::string& cwd);
bool has_commits(const std::string& cwd);

// Tree id of every file git would add from disk, through a private temporary index; the user's
// own index is never touched. ".corvane" is kept out through info/exclude.
Result<std::string> worktree_tree(const std::string& cwd);

// Rewrites the working tree below cwd (outside .corvane) from `from`'s content to `to`'s.
// Answers the touched absolute paths. Fails when the diff fails or any path could not be
// restored (after trying all of them), naming the first one.
Result<std::vector<std::string>> restore(const std::string& cwd, const std::string& from, const std::string& to);

// Number of commits on the backup ref; 0 when it cannot be read.
uint64_t backup_count(const std::string& cwd);

// Snapshots from `git log --format=%H%x1f%ct%x1f%s` output; malformed lines are skipped.
struct LogEntry {
    std::string sha;
    int64_t ts = 0;
    std::string subject;
};
std::vector<LogEntry> parse_log_lines(std::string_view text);

// git init, default ignore file, "Initial commit" (falling back to an explicit identity).
Result<void> init_workspace(const std::string& cwd);

}  // namespace corvane::git_backup::detail
