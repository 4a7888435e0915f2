/*
 * Imports a backup history that arrives as git bundle bytes. The bytes go into a scratch file, git
 * fetches the backup ref from it, and the scratch folder is removed whether or not that worked.
 * The workspace lock covers saving the old head and the fetch, but not the file write.
 */
#include "features/git_backup/git_backup.h"

#include "core/paths.h"
#include "features/git_backup/git_runner.h"
#include "features/workspace/lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace corvane::git_backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPreviousRef = "refs/corvane/backup-prev";

Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the open fail if the name already exists, so an existing file is never reused.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("{}", std::strerror(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, so the cause is saved first.
            int err = errno;
            ::close(fd);
            return fail("{}", std::strerror(err));
        }
        // write may accept fewer bytes than asked: after 4 of 10, the next round sends the
        // remaining 6 from offset 4.
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return fail("{}", std::strerror(errno));
    return ok();
}

}  // namespace

Result<uint64_t> import_backup_bundle(const fs::path& workspace, std::string_view bundle) {
    // A fresh 0700 folder per import: nobody else can plant or swap the bundle, and two imports
    // in one process never share it.
    auto dir = make_private_scratch_dir();
    if (!dir) return fail("pull dir: {}", dir.error());
    auto file = *dir / "backup.bundle";
    auto cwd = workspace.string();
    auto fetched = [&]() -> Result<void> {
        if (auto written = write_new_file(file, bundle); !written) return fail("write bundle: {}", written.error());
        std::lock_guard guard(workspace::workspace_lock(workspace));
        // The forced update drops local snapshots the bundle lacks; keep them reachable.
        if (auto head = backup_head(cwd)) (void)detail::git(cwd, {"update-ref", kPreviousRef, *head});
        TRY(detail::git(cwd, {"fetch", file.string(),
                              fmt::format("+{}:{}", kBackupRef, kBackupRef)}));
        return ok();
    }();
    std::error_code ec;
    fs::remove_all(*dir, ec);
    // The fetch error is raised only now, after the folder has been removed.
    TRY(fetched);
    return detail::backup_count(cwd);
}

}  // namespace corvane::git_backup
