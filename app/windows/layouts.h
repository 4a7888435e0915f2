#pragma once
// Named snapshots of the open main windows — which workspace each shows and where its frame
// lies — kept in ~/.corvane/window-layouts.json. "__session__" is the front-end's automatic
// snapshot of the current arrangement.
#include "app/app_state.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "platform/app_handle.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::app::windows {

inline constexpr std::string_view kSessionLayout = "__session__";

struct LayoutWindowEntry {
    std::string workspace_path;  // as claimed
    int32_t outer_x = 0, outer_y = 0;
    uint32_t outer_w = 0, outer_h = 0;
    bool operator==(const LayoutWindowEntry&) const = default;
};

struct WindowLayout {
    std::string name;
    std::string saved_at;  // "savedAt": Unix seconds as decimal text
    std::vector<LayoutWindowEntry> windows;
    bool operator==(const WindowLayout&) const = default;
};

struct WindowLayoutsFile {
    std::vector<WindowLayout> layouts;  // in the order they were last saved
};

Result<WindowLayoutsFile> parse_window_layouts(std::string_view text);
std::string serialize_window_layouts(const WindowLayoutsFile& file);  // two-space indent, no final newline

// Missing home, a missing or unreadable file and one that does not parse all read as empty.
WindowLayoutsFile read_window_layouts_file();
// Errors: "no HOME", "create_dir_all failed: {}", "write window-layouts.json.tmp: {}",
// "rename .tmp -> window-layouts.json: {}". A file that exists but cannot be read or parsed is
// first kept aside as "window-layouts.json.bad-{unix seconds}", so its layouts are not lost to
// the rewrite.
Result<void> write_window_layouts_file(const WindowLayoutsFile& file);

// Saves, deletes and restores run one at a time, so no rewrite of the file drops another's
// change.
Result<void> save_window_layout(const AppHandle& app, AppState& state, const std::string& name);
Result<void> delete_window_layout(const std::string& name);
// Opens the layout's workspaces that are not open yet in new windows at their saved frames (a
// workspace whose folder is gone gets no window) and
// moves the open ones back ("exact") or into a cascade ("cascade"); answers how many open
// windows it moved.
Result<uint32_t> restore_window_layout(const AppHandle& app, AppState& state, const std::string& name,
                                       const std::string& mode);

// Rust-style trim: Unicode White_Space at both ends.
std::string trim_white_space(std::string_view text);

}  // namespace corvane::app::windows

// Every member is required; keys the file does not declare are skipped.
namespace corvane {
template <>
struct Record<app::windows::LayoutWindowEntry> {
    using T = app::windows::LayoutWindowEntry;
    static constexpr std::string_view name = "LayoutWindowEntry";
    static constexpr auto fields = std::tuple{
        field("workspace_path", &T::workspace_path, required),
        field("outer_x", &T::outer_x, required), field("outer_y", &T::outer_y, required),
        field("outer_w", &T::outer_w, required), field("outer_h", &T::outer_h, required),
    };
};
template <>
struct Record<app::windows::WindowLayout> {
    using T = app::windows::WindowLayout;
    static constexpr std::string_view name = "WindowLayout";
    static constexpr auto fields = std::tuple{
        field("name", &T::name, required), field("savedAt", &T::saved_at, required),
        field("windows", &T::windows, required),
    };
};
template <>
struct Record<app::windows::WindowLayoutsFile> {
    using T = app::windows::WindowLayoutsFile;
    static constexpr std::string_view name = "WindowLayoutsFile";
    static constexpr auto fields = std::tuple{field("layouts", &T::layouts, required)};
};
}  // namespace corvane
