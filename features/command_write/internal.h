#pragma once
// Pieces shared by the engine's source files; not part of the module's surface.
#include "features/command_write/command_write.h"

#include <chrono>

namespace corvane::command_write {

// Git normally finishes in seconds; the limit only keeps a hung git (a credential prompt, a
// stuck network filesystem) from blocking a command thread forever.
inline constexpr std::chrono::milliseconds git_timeout{std::chrono::minutes(10)};

struct GitExtras {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::string> stdin_data;
    size_t max_output = 0;  // 0: the process runner's default
};

// As git, answering the raw bytes of standard output.
Result<std::string> run_git_raw(const fs::path& cwd, const std::vector<std::string>& args, const GitExtras& extras);
GitExtras index_env(const fs::path& index);

std::string trim(std::string_view text);

// Checkpoint without taking the workspace lock; the caller holds it.
Result<std::optional<std::string>> checkpoint_locked(const fs::path& cwd);

}  // namespace corvane::command_write
