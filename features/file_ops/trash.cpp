// Delete: to the freedesktop Trash ($XDG_DATA_HOME/Trash, or a volume's own .Trash-$uid), and
// permanently only when the Trash refuses the item.
#include "features/file_ops/file_ops.h"
#include "features/file_ops/internal.h"

#include "core/log.h"

#include <gio/gio.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane::file_ops {

namespace {

// Nothing on success, else GIO's reason.
std::optional<std::string> move_to_trash(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    gboolean trashed = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (trashed) return std::nullopt;
    std::string reason = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return reason;
}

}  // namespace

Result<void> delete_file_blocking(const std::string& path) {
    struct stat st {};
    if (detail::status_of(path, st) != 0) return fail("File not found: {}", path);

    auto refused = move_to_trash(path);
    if (!refused) return ok();
    // Volumes without a trash folder end up here; the user asked for the item to go, so it goes,
    // but the log says it did not go to the Trash.
    diag("file_ops", "trash refused {} ({}); deleting it permanently", detail::path_text(path), *refused);

    struct stat own {};
    if (int err = detail::own_status_of(path, own)) return fail("Delete failed: {}", detail::system_error(err));
    std::error_code ec;
    if (S_ISDIR(st.st_mode) && !S_ISLNK(own.st_mode)) {
        std::filesystem::remove_all(path, ec);
    } else if (::unlink(path.c_str()) != 0) {
        // A link is removed itself, never what it points to.
        ec = std::error_code(errno, std::generic_category());
    }
    if (ec) return fail("Delete failed: {}", ec.message());
    return ok();
}

}  // namespace corvane::file_ops
