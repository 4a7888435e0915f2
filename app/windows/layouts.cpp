#include "app/windows/layouts.h"

#include "features/files/stat_timeout.h"

#include "app/lifecycle.h"
#include "app/windows/claims.h"
#include "app/windows/geometry.h"
#include "app/windows/main_windows.h"
#include "app/windows/user_files.h"
#include "core/fs_write.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace corvane::app::windows {

namespace {

constexpr std::string_view kLayoutsFile = "window-layouts.json";

// One save, delete or restore at a time: each reads the whole file, changes it and writes it back.
std::mutex layouts_mutex;

enum class FileState { absent, readable, damaged };

struct Loaded {
    FileState state = FileState::absent;
    WindowLayoutsFile file;
};

Loaded load(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    auto bytes = read_file_bytes(path);
    if (!bytes || !is_valid_utf8(*bytes)) return {FileState::damaged, {}};
    auto parsed = parse_window_layouts(*bytes);
    if (!parsed) return {FileState::damaged, {}};
    return {FileState::readable, std::move(*parsed)};
}

// Moves a file we cannot read out of the way under a name that says when, never over an
// earlier copy.
Result<void> keep_aside(const fs::path& path) {
    const std::string base = path.string() + fmt::format(".bad-{}", std::max<int64_t>(unix_seconds_now(), 0));
    std::string target = base;
    struct stat st {};
    for (int n = 1; ::lstat(target.c_str(), &st) == 0; ++n) target = fmt::format("{}-{}", base, n);
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) return fail("keep unreadable {} aside: {}", kLayoutsFile, ec.message());
    diag("layouts", "{} could not be read; kept as {}", kLayoutsFile, fs::path(target).filename().string());
    return ok();
}

std::string saved_at_now() {
    auto seconds = unix_seconds_now();
    return seconds < 0 ? std::string() : std::to_string(seconds);
}

double primary_scale(const shell::Shell& shell) {
    double scale = 1.0;
    for (const auto& m : shell.monitors())
        if (m.primary) scale = m.scale;
    return std::max(scale, 0.1);
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    auto is_space = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    };
    // Decodes the code point of a well-formed sequence starting at `i`; 0xFFFFFFFF otherwise.
    auto decode = [&](size_t i, size_t& length) -> char32_t {
        auto b = static_cast<unsigned char>(text[i]);
        length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return 0xFFFFFFFF;
        char32_t c = length == 1 ? b : b & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        return c;
    };
    size_t begin = 0;
    while (begin < text.size()) {
        size_t length = 0;
        if (!is_space(decode(begin, length))) break;
        begin += length;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        size_t length = 0;
        if (!is_space(decode(start, length)) || start + length != end) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// Read strictly: a key given twice anywhere makes the file unreadable rather than silently one
// of its values.
Result<WindowLayoutsFile> parse_window_layouts(std::string_view text) {
    return read_record<WindowLayoutsFile>(TRY(parse_strict(text)));
}

std::string serialize_window_layouts(const WindowLayoutsFile& file) {
    return dump_record(file, 2);
}

WindowLayoutsFile read_window_layouts_file() {
    auto path = user_file(kLayoutsFile);
    if (!path) return {};
    return load(*path).file;
}

Result<void> write_window_layouts_file(const WindowLayoutsFile& file) {
    auto path = user_file(kLayoutsFile);
    if (!path) return fail("no HOME");
    if (load(*path).state == FileState::damaged) TRY(keep_aside(*path));
    return write_user_file(kLayoutsFile, serialize_window_layouts(file));
}

Result<void> save_window_layout(const AppHandle& app, AppState& state, const std::string& name) {
    const std::string trimmed = trim_white_space(name);
    if (trimmed.empty()) return fail("name cannot be empty");
    if (trimmed == kSessionLayout && SESSION_AUTOSAVE_SUSPENDED.load(std::memory_order_acquire)) return ok();

    std::lock_guard lock(layouts_mutex);
    std::map<std::string, std::string> workspace_of_label;
    for (const auto& [path, label] : state.claims_snapshot()) workspace_of_label.emplace(label, path);

    WindowLayout layout;
    layout.name = trimmed;
    for (const auto& w : app.shell->windows()) {
        auto claim = workspace_of_label.find(w.label);
        if (!is_main_label(w.label) || claim == workspace_of_label.end()) continue;
        layout.windows.push_back({claim->second, w.outer_x, w.outer_y, to_u32(w.outer_w), to_u32(w.outer_h)});
    }
    if (layout.windows.empty()) return fail("no claimed windows to save");
    layout.saved_at = saved_at_now();

    WindowLayoutsFile file = read_window_layouts_file();
    std::erase_if(file.layouts, [&](const WindowLayout& l) { return l.name == trimmed; });
    file.layouts.push_back(std::move(layout));
    return write_window_layouts_file(file);
}

Result<void> delete_window_layout(const std::string& name) {
    std::lock_guard lock(layouts_mutex);
    WindowLayoutsFile file = read_window_layouts_file();
    if (std::erase_if(file.layouts, [&](const WindowLayout& l) { return l.name == name; }) == 0)
        return fail("layout not found: {}", name);
    return write_window_layouts_file(file);
}

Result<uint32_t> restore_window_layout(const AppHandle& app, AppState& state, const std::string& name,
                                       const std::string& mode) {
    std::lock_guard lock(layouts_mutex);
    WindowLayoutsFile file = read_window_layouts_file();
    auto found = std::find_if(file.layouts.begin(), file.layouts.end(), [&](const WindowLayout& l) { return l.name == name; });
    if (found == file.layouts.end()) return fail("layout not found: {}", name);
    const WindowLayout& layout = *found;
    shell::Shell& shell = *app.shell;

    // Windows opened below are not in this copy, so they are neither skipped nor moved.
    const auto claimed = state.claims_snapshot();

    for (const auto& entry : layout.windows) {
        if (claimed.count(normalize_workspace_path(entry.workspace_path))) continue;
        // A window for a folder that is gone (deleted, renamed, an unplugged disk) would open
        // empty; the page names such entries to the person instead. A slow volume gets the
        // usual probe limit.
        auto folder = files::stat_with_timeout(entry.workspace_path, std::chrono::seconds(3));
        if (!folder || !S_ISDIR(folder->st_mode)) continue;
        auto millis = unix_millis_now();
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() % 1'000'000'000;
        std::string label = layout_window_label(millis, nanos % 10000);
        record_pending_workspace(label, entry.workspace_path);
        // The saved outer size becomes the new window's inner size.
        double scale = primary_scale(shell);
        auto spec = main_window_spec(label, Frame{entry.outer_x / scale, entry.outer_y / scale, entry.outer_w / scale,
                                                  entry.outer_h / scale},
                                     std::nullopt);
        spec.background.reset();
        (void)shell.create_window(spec);
    }

    uint32_t moved = 0;
    if (!claimed.empty() && !layout.windows.empty()) {
        const auto& first = layout.windows.front();
        for (size_t i = 0; i < layout.windows.size(); ++i) {
            const auto& entry = layout.windows[i];
            auto holder = claimed.find(normalize_workspace_path(entry.workspace_path));
            if (holder == claimed.end() || !shell.window(holder->second)) continue;
            int x = entry.outer_x, y = entry.outer_y;
            if (mode == "cascade") {
                x = saturate_i32(int64_t{first.outer_x} + 30 * static_cast<int64_t>(i));
                y = saturate_i32(int64_t{first.outer_y} + 30 * static_cast<int64_t>(i));
            }
            (void)shell.set_window_position(holder->second, x, y);
            (void)shell.set_window_size(holder->second, to_int(entry.outer_w), to_int(entry.outer_h));
            ++moved;
        }
    }
    app.emit("corvane:window-list-changed", nullptr);
    return moved;
}

}  // namespace corvane::app::windows
