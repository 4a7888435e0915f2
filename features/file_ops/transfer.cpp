// Copying and moving items into a folder (drag and drop between panes, importing files). Neither
// fails after the destination check: what is skipped or fails is missing from the result, and
// the front-end compares the result with what it asked for.
#include "features/file_ops/file_ops.h"
#include "features/file_ops/internal.h"

#include "core/log.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace corvane::file_ops {

namespace {

namespace fs = std::filesystem;
using namespace detail;

struct Destination {
    fs::path written;   // results are joined to this, as the caller wrote it
    fs::path resolved;  // compared with sources
};

Result<Destination> check_destination(const std::string& dest_dir) {
    if (!is_directory(dest_dir)) return fail("Destination is not a directory: {}", dest_dir);
    fs::path written(dest_dir);
    return Destination{written, canonical_of(written).value_or(written)};
}

// The source's own name, then "{stem} ({n}){ext}" for n = 1, 2, … (folders are split too, so a
// folder "project.old" becomes "project (1).old").
fs::path free_target(const fs::path& dir, const std::string& name) {
    auto plain = dir / name;
    if (!is_taken(plain)) return plain;
    auto parts = split_name(name);
    for (uint64_t n = 1;; ++n) {
        auto candidate = dir / fmt::format("{} ({}){}", parts.stem, n, parts.extension);
        if (!is_taken(candidate)) return candidate;
    }
}

struct Item {
    fs::path source;
    bool is_dir = false;
    fs::path target;
};

enum class Purpose { copy, move };

// The checks copy and move share; nothing when the source is to be skipped.
std::optional<Item> plan_item(const std::string& source, const Destination& dest, Purpose purpose) {
    struct stat st {};
    if (own_status_of(source, st) != 0) return std::nullopt;
    // A link among the sources is skipped rather than copied as what it points to.
    if (S_ISLNK(st.st_mode) || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return std::nullopt;
    auto parts = path_parts(source);
    if (!parts.name) return std::nullopt;

    if (purpose == Purpose::move && parts.parent) {
        fs::path parent = canonical_of(*parts.parent).value_or(*parts.parent);
        if (parent == dest.resolved) return std::nullopt;  // already there
    }
    bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir) {
        // A folder is never copied or moved into itself or one of its own subfolders.
        auto canonical = canonical_of(source);
        if (canonical && same_or_inside(dest.resolved, *canonical)) return std::nullopt;
    }
    return Item{fs::path(source), is_dir, free_target(dest.written, *parts.name)};
}

bool copy_item(const Item& item) {
    auto copied = item.is_dir ? copy_dir_all(item.source, item.target) : copy_file_to(item.source, item.target, false);
    return copied.has_value();
}

// The move's fallback when the item cannot be renamed (another file system): copy, and remove
// the source only once the copy holds everything the source held.
bool copy_then_remove(const Item& item) {
    if (!item.is_dir) {
        if (!copy_file_to(item.source, item.target, false)) return false;
        if (::unlink(item.source.c_str()) != 0) {
            diag("file_ops", "moved a copy of {} but could not remove it: {}", path_text(item.source), system_error(errno));
            return false;
        }
        return true;
    }
    size_t left_out = 0;
    if (auto copied = copy_tree(item.source, item.target, left_out); !copied) {
        diag("file_ops", "move of {} stopped: {}; the source is kept", path_text(item.source), copied.error());
        return false;
    }
    if (left_out > 0) {
        diag("file_ops", "move of {} kept the source: {} special file(s) could not be copied", path_text(item.source), left_out);
        return false;
    }
    std::error_code ec;
    fs::remove_all(item.source, ec);
    if (ec) {
        diag("file_ops", "moved a copy of {} but could not remove it: {}", path_text(item.source), ec.message());
        return false;
    }
    return true;
}

}  // namespace

Result<std::vector<std::string>> copy_files_to_dir(const std::vector<std::string>& sources,
                                                   const std::string& dest_dir) {
    auto dest = TRY(check_destination(dest_dir));
    std::vector<std::string> created;
    for (const auto& source : sources) {
        auto item = plan_item(source, dest, Purpose::copy);
        if (item && copy_item(*item)) created.push_back(path_text(item->target));
    }
    return created;
}

Result<std::vector<std::string>> move_files_to_dir(const std::vector<std::string>& sources,
                                                   const std::string& dest_dir, const RenameStep& rename) {
    auto dest = TRY(check_destination(dest_dir));
    std::vector<std::string> moved;
    for (const auto& source : sources) {
        auto item = plan_item(source, dest, Purpose::move);
        if (!item) continue;
        int err = rename ? rename(item->source, item->target) : rename_no_replace(item->source, item->target);
        // EEXIST: the free name was taken in the meantime; copying now could merge into it.
        bool done = err == 0 || (err != EEXIST && copy_then_remove(*item));
        if (done) moved.push_back(path_text(item->target));
    }
    return moved;
}

}  // namespace corvane::file_ops
