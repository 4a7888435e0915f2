#pragma once
// One lock per workspace for the whole process. Engine runs, metadata writes and memo writes of
// the same workspace take it, so two writers never interleave their read-modify-write steps.
#include <filesystem>
#include <memory>
#include <mutex>

namespace corvane::workspace {

// The lock of the workspace at `root` (compared after making the path absolute and lexically
// normal, so "ws/" and "ws" share one lock). Locks live as long as the process.
std::mutex& workspace_lock(const std::filesystem::path& root);

}  // namespace corvane::workspace
