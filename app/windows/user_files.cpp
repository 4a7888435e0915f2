#include "app/windows/user_files.h"

#include "core/fs_write.h"
#include "core/paths.h"

#include <system_error>

namespace fs = std::filesystem;

namespace corvane::app::windows {

std::optional<fs::path> user_file(std::string_view name) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane" / std::string(name);
}

Result<void> write_user_file(std::string_view name, const std::string& bytes) {
    auto target = user_file(name);
    if (!target) return fail("no HOME");
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) return fail("create_dir_all failed: {}", ec.message());

    auto written = write_file_atomic(*target, bytes);
    if (written) return ok();
    // The atomic writer says "{step} {path}: {reason}"; only a failed rename leaves the
    // temporary file's content unused, every other step concerns the temporary file.
    const std::string& error = written.error();
    const std::string rename_prefix = "rename " + target->string() + ": ";
    if (error.starts_with(rename_prefix)) return fail("rename .tmp -> {}: {}", name, error.substr(rename_prefix.size()));
    auto reason_at = error.find(target->string() + ": ");
    std::string reason = reason_at == std::string::npos ? error : error.substr(reason_at + target->string().size() + 2);
    return fail("write {}.tmp: {}", name, reason);
}

}  // namespace corvane::app::windows
