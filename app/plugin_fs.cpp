// The file-system plugin's commands for the pages. Every path is checked where it comes in, once
// for all of them: absolute, no NUL byte, resolved (symbolic links followed) and held to the
// scopes the permission tables attach to the calling window's grant; reads and writes touch
// regular files only and never block on a FIFO or a device.
#include "app/plugin_commands.h"

#include "app/acl.h"
#include "app/app_state.h"
#include "app/plugin_resources.h"
#include "core/fs_write.h"
#include "core/text.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace corvane::app::plugins {

namespace {

namespace fs = std::filesystem;
using commands::Args;
using commands::CallContext;

// What one read answers at most: the pages show documents, not disk images, and every byte goes
// out as JSON.
constexpr std::size_t kMaxReadBytes = std::size_t{32} << 20;
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxDirEntries = 100000;
// Open handles (files opened for writing, line readers) across all windows.
constexpr std::size_t kMaxHandles = 64;

// The workspaces the calling window holds, canonical, for the "$WORKSPACE" scope patterns.
std::vector<fs::path> claimed_workspaces(const CallContext& ctx) {
    std::vector<fs::path> roots;
    auto app_state = ctx.app.states ? ctx.app.states->find<AppState>() : nullptr;
    if (!app_state) return roots;
    std::vector<std::string> claimed;
    {
        std::lock_guard lock(app_state->claims_mutex);
        for (const auto& [workspace, holder] : app_state->claims)
            if (holder == ctx.window) claimed.push_back(workspace);
    }
    for (const auto& root : claimed) {
        std::error_code ec;
        auto real = fs::canonical(root, ec);
        if (!ec) roots.push_back(std::move(real));
    }
    return roots;
}

// How a command's path is resolved before its scope is checked.
enum class Resolve {
    existing,   // the thing itself, links followed: it must exist
    target,     // where the bytes land, links followed; the last part need not exist yet
    entry,      // the entry itself (a link stays a link): its folder resolved, its name kept
};

// The path of `key`'s call, resolved and admitted by the calling window's grant, or
// "forbidden path: {path}".
Result<fs::path> scoped_path(const std::string& text, const CallContext& ctx, std::string_view key, Resolve how) {
    if (text.empty() || text.find('\0') != std::string::npos) return fail("forbidden path: {}", text);
    const fs::path path(text);
    if (!path.is_absolute()) return fail("forbidden path: {}", text);
    std::error_code ec;
    fs::path resolved;
    switch (how) {
        case Resolve::existing: resolved = fs::canonical(path, ec); break;
        case Resolve::target: resolved = fs::weakly_canonical(path, ec); break;
        case Resolve::entry: {
            const fs::path plain = path.lexically_normal();
            if (!plain.has_filename() || plain.filename() == "..") return fail("forbidden path: {}", text);
            resolved = fs::weakly_canonical(plain.parent_path(), ec) / plain.filename();
            break;
        }
    }
    if (ec) return fail("failed to resolve path {}: {}", text, ec.message());
    const auto command = key.substr(key.find('|') + 1);
    auto grant = TRY(acl::decide(acl::authority(), key, ctx.window, ctx.window, acl::CallOrigin{true}));
    auto vars = acl::scope_vars_from_environment();
    vars.workspaces = claimed_workspaces(ctx);
    if (!acl::path_allowed(acl::authority(), "fs", grant.scope_ids, resolved, vars, acl::fs_access(command)))
        return fail("forbidden path: {}", text);
    return resolved;
}

Result<fs::path> scoped_arg(const Args& args, const CallContext& ctx, Resolve how) {
    return scoped_path(TRY(args.get<std::string>("path")), ctx, args.command(), how);
}

// A regular file opened for reading without blocking on a FIFO or a device.
Result<UniqueFd> open_regular(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail("failed to open file at path: {} with error: {}", path.string(), std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("failed to open file at path: {} with error: not a regular file", path.string());
    return fd;
}

Result<std::string> read_whole(const fs::path& path) {
    auto fd = TRY(open_regular(path));
    std::string bytes;
    if (auto ec = read_to_end(fd.get(), bytes, kMaxReadBytes)) {
        if (ec == std::errc::file_too_large)
            return fail("failed to read file at path: {} with error: larger than {} MiB", path.string(), kMaxReadBytes >> 20);
        return fail("failed to read file at path: {} with error: {}", path.string(), ec.message());
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Handles: files opened for writing and line readers, resources of the window that opened them.

struct Handle : Resource {
    Handle(UniqueFd fd, bool lines) : fd(std::move(fd)), lines(lines) {}
    std::mutex mutex;  // one call at a time
    UniqueFd fd;
    bool lines = false;
    std::string pending;  // a line reader's bytes read past the last line it answered
    bool at_end = false;
};

Result<std::uint32_t> add_handle(const CallContext& ctx, UniqueFd fd, bool lines) {
    return resources().add(ctx.window, std::make_shared<Handle>(std::move(fd), lines), kMaxHandles);
}

// Runs `use` on the window's own handle, holding it for the call.
template <class Use>
auto with_handle(std::uint32_t rid, const std::string& window, Use&& use) -> decltype(use(std::declval<Handle&>())) {
    auto handle = TRY(resources().get<Handle>(rid, window));
    std::lock_guard lock(handle->mutex);
    return use(*handle);
}

// The next line of a line reader, without its ending; none at the end of the file.
Result<std::optional<std::string>> next_line(Handle& h) {
    for (;;) {
        auto newline = h.pending.find('\n');
        if (newline != std::string::npos) {
            std::string line = h.pending.substr(0, newline);
            h.pending.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return std::optional(to_utf8_lossy(line));
        }
        if (h.at_end) {
            if (h.pending.empty()) return std::optional<std::string>();
            return std::optional(to_utf8_lossy(std::exchange(h.pending, {})));
        }
        if (h.pending.size() > kMaxLineBytes) return fail("a line is longer than {} MiB", kMaxLineBytes >> 20);
        char buffer[65536];
        ssize_t n = ::read(h.fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("failed to read line: {}", std::strerror(errno));
        if (n == 0) h.at_end = true;
        h.pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// The flags of `open` from the plugin's options; a file is opened for writing by default.
Result<int> open_flags(const Args& options) {
    auto flag = [&](std::string_view name, bool fallback) -> Result<bool> {
        return TRY(options.opt<bool>(name)).value_or(fallback);
    };
    const bool append = TRY(flag("append", false));
    const bool read = TRY(flag("read", false));
    const bool write = TRY(flag("write", !read && !append)) || append;
    if (!write) return fail("open: the file system plugin opens files here for writing only");
    int flags = (read ? O_RDWR : O_WRONLY) | O_CLOEXEC | O_NONBLOCK;
    if (append) flags |= O_APPEND;
    if (TRY(flag("truncate", false))) flags |= O_TRUNC;
    if (TRY(flag("createNew", false))) flags |= O_CREAT | O_EXCL;
    else if (TRY(flag("create", false))) flags |= O_CREAT;
    return flags;
}

// Replaces a file whole with `data`, held to the calling window's write scopes; the file keeps
// its permission bits and a symbolic link to it stays a link.
Result<void> write_in_scope(const Args& args, std::string_view data, const CallContext& ctx) {
    const auto text = TRY(args.get<std::string>("path"));
    // Where the bytes land: through a symbolic link to its target, so that saving keeps the
    // link; the folder must exist.
    const auto target = TRY(scoped_path(text, ctx, args.command(), Resolve::target));
    // A file keeps its permission bits (an executable script stays executable).
    unsigned mode = 0644;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return fail("write {}: not a regular file", text);
        mode = st.st_mode & 07777;
    }
    TRY(write_file_atomic(target, data, mode));
    return ok();
}

void register_reading(commands::CommandTable& table) {
    table.blocking("plugin:fs|exists", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto path = TRY(scoped_arg(args, ctx, Resolve::target));
        std::error_code ec;
        return fs::exists(path, ec);
    });
    // The bytes as a list of numbers, the form write_file takes.
    table.blocking("plugin:fs|read_file", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto bytes = TRY(read_whole(TRY(scoped_arg(args, ctx, Resolve::existing))));
        return ordered_json(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    });
    table.blocking("plugin:fs|read_text_file", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        return to_utf8_lossy(TRY(read_whole(TRY(scoped_arg(args, ctx, Resolve::existing)))));
    });
    // {name, isDirectory, isFile, isSymlink} for each entry, by name.
    table.blocking("plugin:fs|read_dir", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto path = TRY(scoped_arg(args, ctx, Resolve::existing));
        std::error_code ec;
        if (!fs::is_directory(path, ec)) return fail("failed to read directory at path: {} with error: not a directory", path.string());
        std::vector<std::pair<std::string, ordered_json>> entries;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            if (entries.size() >= kMaxDirEntries)
                return fail("failed to read directory at path: {} with error: more than {} entries", path.string(), kMaxDirEntries);
            std::error_code type_ec;
            const bool link = it->is_symlink(type_ec);
            const auto status = link ? it->symlink_status(type_ec) : it->status(type_ec);
            std::string name = to_utf8_lossy(it->path().filename().native());
            entries.emplace_back(name, ordered_json{{"name", name},
                                                    {"isDirectory", fs::is_directory(status)},
                                                    {"isFile", fs::is_regular_file(status)},
                                                    {"isSymlink", link}});
        }
        if (ec) return fail("failed to read directory at path: {} with error: {}", path.string(), ec.message());
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        ordered_json out = ordered_json::array();
        for (auto& [name, entry] : entries) out.push_back(std::move(entry));
        return out;
    });
    // A file read line by line: a handle, then one line per call until null.
    table.blocking("plugin:fs|read_text_file_lines", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto fd = TRY(open_regular(TRY(scoped_arg(args, ctx, Resolve::existing))));
        return TRY(add_handle(ctx, std::move(fd), true));
    });
    table.blocking("plugin:fs|read_text_file_lines_next", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        const auto rid = TRY(args.get<std::uint32_t>("rid"));
        auto line = TRY(with_handle(rid, ctx.window, [rid](Handle& h) -> Result<std::optional<std::string>> {
            if (!h.lines) return fail("resource id {} is not a line reader", rid);
            return next_line(h);
        }));
        if (!line) {
            (void)resources().close(rid, ctx.window);
            return nullptr;
        }
        return *line;
    });
}

void register_changes(commands::CommandTable& table) {
    table.blocking("plugin:fs|write_text_file", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        TRY(write_in_scope(args, TRY(args.get<std::string>("data")), ctx));
        return nullptr;
    });
    // Binary files (an exported Word document): the bytes as a list of numbers.
    table.blocking("plugin:fs|write_file", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        const auto data = TRY(args.get<std::vector<uint8_t>>("data"));
        TRY(write_in_scope(args, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), ctx));
        return nullptr;
    });
    table.blocking("plugin:fs|mkdir", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto path = TRY(scoped_arg(args, ctx, Resolve::target));
        auto options = TRY(options_of(args));
        const bool recursive = TRY(options.opt<bool>("recursive")).value_or(false);
        // Permission bits only: a page never makes a set-user-id folder.
        const auto mode = static_cast<fs::perms>(TRY(options.opt<std::uint32_t>("mode")).value_or(0777) & 0777);
        std::error_code ec;
        if (recursive) {
            fs::create_directories(path, ec);
        } else if (!fs::create_directory(path, ec) && !ec) {
            ec = std::make_error_code(std::errc::file_exists);
        }
        if (ec) return fail("failed to create directory at path: {} with error: {}", path.string(), ec.message());
        if (mode != static_cast<fs::perms>(0777)) fs::permissions(path, mode, ec);
        return nullptr;
    });
    // The entry itself: removing a symbolic link leaves what it points at alone.
    table.blocking("plugin:fs|remove", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto path = TRY(scoped_arg(args, ctx, Resolve::entry));
        const bool recursive = TRY(TRY(options_of(args)).opt<bool>("recursive")).value_or(false);
        std::error_code ec;
        if (recursive) {
            if (fs::remove_all(path, ec) == 0 && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        } else if (!fs::remove(path, ec) && !ec) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
        }
        if (ec) return fail("failed to remove path: {} with error: {}", path.string(), ec.message());
        return nullptr;
    });
    // A file opened for writing through a handle; `write` adds bytes, resources|close ends it.
    table.blocking("plugin:fs|open", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto path = TRY(scoped_arg(args, ctx, Resolve::target));
        auto options = TRY(options_of(args));
        const int flags = TRY(open_flags(options));
        const auto mode = TRY(options.opt<std::uint32_t>("mode")).value_or(0644) & 0777;
        // Never through a link in the last part: the scope was checked for where it points now.
        UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW, mode));
        if (fd.get() < 0) return fail("failed to open file at path: {} with error: {}", path.string(), std::strerror(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return fail("failed to open file at path: {} with error: not a regular file", path.string());
        return TRY(add_handle(ctx, std::move(fd), false));
    });
    table.blocking("plugin:fs|write", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        const auto rid = TRY(args.get<std::uint32_t>("rid"));
        const auto data = TRY(args.get<std::vector<uint8_t>>("data"));
        return TRY(with_handle(rid, ctx.window, [&](Handle& h) -> Result<ordered_json> {
            if (h.lines) return fail("resource id {} is not open for writing", rid);
            auto bytes = std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
            if (auto ec = write_all(h.fd.get(), bytes)) return fail("failed to write: {}", ec.message());
            return data.size();
        }));
    });
    table.sync("plugin:resources|close", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        TRY(resources().close(TRY(args.get<std::uint32_t>("rid")), ctx.window));
        return nullptr;
    });
}

}  // namespace

void register_fs(commands::CommandTable& table) {
    register_reading(table);
    register_changes(table);
}

Result<std::filesystem::path> readable_path(const std::string& text, const commands::CallContext& ctx) {
    return scoped_path(text, ctx, "plugin:fs|read_file", Resolve::existing);
}

Result<std::string> read_regular_file(const std::filesystem::path& path) { return read_whole(path); }

void close_window_handles(const std::string& window) { resources().close_all_of(window); }

}  // namespace corvane::app::plugins
