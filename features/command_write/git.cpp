// The git runner: argument vectors only, a generous time-out, and the engine's private index
// files in this process's own scratch folder rather than under guessable names in /tmp.
#include "features/command_write/command_write.h"
#include "features/command_write/internal.h"

#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace corvane::command_write {

namespace {

std::atomic<uint64_t> temp_index_seq{0};

std::string join_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

}  // namespace

std::string trim(std::string_view text) { return std::string(trim_blanks(text)); }

Result<std::string> run_git_raw(const fs::path& cwd, const std::vector<std::string>& args, const GitExtras& extras) {
    ProcessOptions options;
    options.argv = {"git", "-C", cwd.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = extras.env;
    options.stdin_data = extras.stdin_data;
    options.timeout = git_timeout;
    if (extras.max_output) options.max_output = extras.max_output;
    auto run = run_process(options);
    if (!run) {
        // Keep only the system's reason: "spawn git: No such file or directory".
        std::string reason = run.error();
        if (auto colon = reason.find(": "); reason.rfind("spawn", 0) == 0 && colon != std::string::npos)
            reason = reason.substr(colon + 2);
        return fail("git failed to launch: {}", reason);
    }
    if (run->timed_out)
        return fail("git {}: timed out after {} s", join_args(args),
                    std::chrono::duration_cast<std::chrono::seconds>(git_timeout).count());
    if (run->exit_code != 0) return fail("git {}: {}", join_args(args), trim(to_utf8_lossy(run->err)));
    if (run->output_truncated) return fail("git {}: output too large", join_args(args));
    return std::move(run->out);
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

bool is_git_repo(const fs::path& cwd) {
    std::error_code ec;
    for (fs::path dir = cwd;; dir = dir.parent_path()) {
        if (fs::exists(fs::symlink_status(dir / ".git", ec))) return true;
        if (dir == dir.parent_path() || dir.empty()) break;
    }
    auto out = git(cwd, {"rev-parse", "--is-inside-work-tree"});
    return out && trim(*out) == "true";
}

bool has_commits(const fs::path& cwd) { return git(cwd, {"rev-parse", "--verify", "HEAD"}).has_value(); }

bool is_object_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace corvane::command_write
