#include "features/git/runner.h"

#include "core/process.h"
#include "core/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvane::git {

std::vector<std::string> git_argv(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", cwd.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string launch_reason(const std::string& spawn_error) {
    constexpr std::string_view prefix = "spawn git: ";
    if (spawn_error.rfind(prefix, 0) == 0) return spawn_error.substr(prefix.size());
    return spawn_error;
}

Result<std::string> run_git_raw(const std::filesystem::path& cwd, const GitCall& call) {
    if (cwd.empty()) return fail("git failed to launch: no workspace folder given");
    ProcessOptions options;
    options.argv = git_argv(cwd, call.args);
    options.env = call.env;
    options.stdin_data = call.stdin_data;
    options.timeout = call.timeout;
    if (call.max_output) options.max_output = call.max_output;
    auto run = run_process(options);
    if (!run) return fail("git failed to launch: {}", launch_reason(run.error()));
    auto joined = fmt::format("{}", fmt::join(call.args, " "));
    if (run->timed_out)
        return fail("git {}: timed out after {} s", joined,
                    std::chrono::duration_cast<std::chrono::seconds>(call.timeout).count());
    if (run->exit_code != 0) return fail("git {}: {}", joined, trim_blanks(to_utf8_lossy(run->err)));
    if (run->output_truncated) return fail("git {}: output too large", joined);
    return std::move(run->out);
}

Result<std::string> run_git(const std::filesystem::path& cwd, const GitCall& call) {
    return to_utf8_lossy(TRY(run_git_raw(cwd, call)));
}

bool is_git_repo(const std::filesystem::path& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    auto dir = std::filesystem::absolute(folder, ec);
    if (ec) return false;
    for (;; dir = dir.parent_path()) {
        if (std::filesystem::exists(std::filesystem::symlink_status(dir / ".git", ec))) return true;
        if (!dir.has_relative_path()) break;
    }
    auto out = run_git(folder, GitCall{{"rev-parse", "--is-inside-work-tree"}});
    return out && trim_blanks(*out) == "true";
}

}  // namespace corvane::git
