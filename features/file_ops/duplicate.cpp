// Duplicate: "notes.md" → "notes (copy).md" → "notes (copy 2).md", beside the original, copied by
// cp -R (which keeps symbolic links inside a folder as links).
#include "features/file_ops/file_ops.h"
#include "features/file_ops/internal.h"

#include "core/log.h"
#include "core/process.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>

namespace corvane::file_ops {

namespace {

// Long enough for a large folder on a slow disk; short of leaving a blocking-pool thread on a
// hung network volume for good.
constexpr std::chrono::minutes kCopyTimeout{30};

// run_process reports "spawn {program}: {reason}"; the command's message carries the reason.
std::string start_failure_reason(const std::string& error, std::string_view program) {
    std::string prefix = fmt::format("spawn {}: ", program);
    return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

}  // namespace

Result<std::string> duplicate_path_blocking(const std::string& source) {
    namespace fs = std::filesystem;
    struct stat st {};
    if (detail::status_of(source, st) != 0) return fail("Source not found: {}", source);
    auto parts = detail::path_parts(source);
    if (!parts.parent) return fail("Cannot determine parent directory");
    if (!parts.name) return fail("Cannot determine file name");
    NameParts name = S_ISDIR(st.st_mode) ? NameParts{*parts.name, ""} : split_name(*parts.name);

    fs::path target = *parts.parent / fmt::format("{} (copy){}", name.stem, name.extension);
    for (int n = 2; n <= 1000 && detail::is_taken(target); ++n)
        target = *parts.parent / fmt::format("{} (copy {}){}", name.stem, n, name.extension);
    // cp onto an existing folder would copy into it, and onto a file would overwrite it.
    if (detail::is_taken(target))
        return fail("A file named '{}' already exists", detail::path_text(target.filename()));

    ProcessOptions options;
    options.argv = {"cp", "-R", "--", source, target.string()};
    options.timeout = kCopyTimeout;
    auto run = run_process(options);
    if (!run) return fail("cp spawn: {}", start_failure_reason(run.error(), "cp"));
    if (!run->success()) {
        std::string status = exit_status_text(*run);
        if (run->timed_out) status += fmt::format(" (timed out after {} minutes)", kCopyTimeout.count());
        diag("file_ops", "cp -R {} failed: {}", detail::path_text(source), run->err);
        return fail("cp -R exited {}", status);
    }
    return detail::path_text(target);
}

}  // namespace corvane::file_ops
