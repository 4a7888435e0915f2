// Git for the engine: the shared runner with a generous time-out, and the engine's private index
// files in this process's own scratch folder rather than under guessable names in /tmp.
#include "features/command_write/command_write.h"
#include "features/command_write/internal.h"

#include "core/paths.h"
#include "core/text.h"
#include "features/git/runner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace corvane::command_write {

namespace {

std::atomic<uint64_t> temp_index_seq{0};


}  // namespace

std::string trim(std::string_view text) { return std::string(trim_blanks(text)); }

Result<std::string> run_git_raw(const fs::path& cwd, const std::vector<std::string>& args, const GitExtras& extras) {
    return git::run_git_raw(cwd, git::GitCall{args, extras.env, extras.stdin_data, git_timeout, extras.max_output});
}

Result<std::string> git(const fs::path& cwd, const std::vector<std::string>& args) {
    return to_utf8_lossy(TRY(run_git_raw(cwd, args, {})));
}

GitExtras index_env(const fs::path& index) {
    GitExtras extras;
    std::string email(checkpoint_author_email);
    extras.env = {{"GIT_INDEX_FILE", index.string()},
                  {"GIT_AUTHOR_NAME", "Corvane"},
                  {"GIT_COMMITTER_NAME", "Corvane"},
                  {"GIT_AUTHOR_EMAIL", email},
                  {"GIT_COMMITTER_EMAIL", email}};
    return extras;
}

Result<std::string> git_idx(const fs::path& cwd, const fs::path& index, const std::vector<std::string>& args) {
    return to_utf8_lossy(TRY(run_git_raw(cwd, args, index_env(index))));
}

Result<fs::path> temp_git_index(std::string_view prefix) {
    auto dir = TRY(private_scratch_dir());
    uint64_t seq = temp_index_seq.fetch_add(1);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    if (ns < 0) ns = 0;
    fs::path path = dir / fmt::format("{}-{}-{}-{}", prefix, ::getpid(), ns, seq);
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(fs::path(path.string() + ".lock"), ec);
    return path;
}

bool is_git_repo(const fs::path& cwd) { return git::is_git_repo(cwd); }

bool has_commits(const fs::path& cwd) { return git(cwd, {"rev-parse", "--verify", "HEAD"}).has_value(); }

bool is_object_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace corvane::command_write
