#pragma once
// Runs git for the modules that keep checkpoints and backups in a workspace's repository: always
// "git -C <folder> …" from an argument vector (no shell), with a time-out, and errors worded
// the same way everywhere: "git failed to launch: {reason}", "git {args}: {stderr}",
// "git {args}: timed out after {} s", "git {args}: output too large".
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::git {

struct GitCall {
    std::vector<std::string> args;
    // Overrides on top of our environment (GIT_INDEX_FILE, author names, …).
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::string> stdin_data;
    std::chrono::milliseconds timeout{std::chrono::minutes(2)};
    std::size_t max_output = 0;  // 0: the process runner's default
};

// Standard output as raw bytes. An empty folder is refused: "git -C ''" would act on whatever
// folder this process happens to be in.
Result<std::string> run_git_raw(const std::filesystem::path& cwd, const GitCall& call);

// The same as text, invalid UTF-8 replaced; not trimmed.
Result<std::string> run_git(const std::filesystem::path& cwd, const GitCall& call);

// True when `folder` lies in a git working tree: a ".git" (folder, file or link) in it or above
// it answers at once, else git is asked. An empty folder is never one.
bool is_git_repo(const std::filesystem::path& folder);

// "git -C <cwd> <args…>", for callers that stream a child's output themselves.
std::vector<std::string> git_argv(const std::filesystem::path& cwd, const std::vector<std::string>& args);

// The system's reason from the process runner's "spawn git: {reason}".
std::string launch_reason(const std::string& spawn_error);

}  // namespace corvane::git
