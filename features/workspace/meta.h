#pragma once
// The workspace's own record in <root>/.corvane/workspace.json: what the front-end needs to bring
// a workspace back as it was left. The front-end owns the content; this module reads, validates
// and stores it, keeping the previous file as "workspace.json.bak".
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane::workspace {

// Members are declared in the order they are written to the file; the field lists at the end of
// this header say how each is read and written. Optional members are left out of the file when
// absent; every member reads as its zero value when the file lacks it; keys the record does not
// know are skipped (and so gone after the next write).
struct TabMeta {
    std::string rel_path;
    std::string type;
    bool active = false;
    double scroll_y = 0;
    std::optional<bool> placeholder;
    std::optional<std::string> line_ending;
    std::optional<std::string> source;
};

struct OutOfWorkspaceTabMeta {
    std::string abs_path;
    std::string type;
    bool active = false;
};

struct TerminalTabMeta {
    std::string title;
    std::string preset;
    std::optional<json> layout;
};

struct TerminalMeta {
    std::string position;
    double height = 0;
    double width = 0;
    uint32_t tab_counter = 0;
    std::vector<TerminalTabMeta> tabs;
};

struct ViewerMeta {
    std::optional<double> zoom_override;
};

struct SidebarMeta {
    double width = 0;
    double scroll_top = 0;
};

struct BrowserMeta {
    std::vector<std::string> tabs;
    uint64_t active = 0;
};

struct RegionCaptureMeta {
    std::string anchor_selector;
    std::string thumb_b64;
    std::string captured_at;
};

struct ProfileEntry {
    bool active = false;
    json settings;
};

struct WorkspaceSeed {
    std::optional<std::string> from_template;
    std::optional<std::string> campus_version;
};

struct WorkspaceMeta {
    uint32_t schema_version = 0;
    std::optional<std::string> created_at;
    std::optional<std::string> last_accessed_at;
    std::vector<TabMeta> tabs;
    std::vector<OutOfWorkspaceTabMeta> out_of_workspace_tabs;
    std::optional<TerminalMeta> terminal;
    std::vector<json> ai_threads;
    std::optional<ViewerMeta> viewer;
    std::optional<SidebarMeta> sidebar;
    std::optional<BrowserMeta> browser;
    std::optional<double> sidebar_split_ratio;
    std::vector<RegionCaptureMeta> region_captures;
    std::optional<std::string> migrated_from_localstorage_at;
    std::optional<std::string> name;
    std::map<std::string, ProfileEntry> profiles;  // written only when not empty
    std::optional<std::string> theme;
    std::map<std::string, json> mcp_overrides;     // written only when not empty
    std::optional<WorkspaceSeed> seed;
};

inline constexpr uint32_t kSchemaVersion = 1;

// <root>/.corvane/workspace.json and its backup copy.
std::filesystem::path meta_file(const std::filesystem::path& root);
std::filesystem::path meta_backup(const std::filesystem::path& root);

// "2026-12-17T09:30:00Z" for the current time; a clock set before 1970 gives the epoch itself.
std::string now_iso8601();
std::string iso8601_from_unix_seconds(int64_t seconds);

// "{CODE}: {operation} ({path}): {system text}", CODE being NOT_FOUND, READ_ONLY (permission
// denied), ALREADY_EXISTS, OUT_OF_MEMORY or IO_ERROR. Other modules use it for their own file
// errors so the front-end can branch on the code.
std::string classify_io_error(std::string_view operation, const std::filesystem::path& path,
                              std::error_code error);

// A record from file text: exactly one JSON value (white space may follow), no key twice in a
// record, members of the right types, and schema_version 1.
Result<WorkspaceMeta> parse_meta_str(std::string_view text);

// A record from an already parsed value (the write command's argument): the same member rules,
// any schema_version.
Result<WorkspaceMeta> meta_from_json(const json& value);

// The record as JSON in file order, and as the exact bytes of the file (two-space indentation,
// no final line feed).
ordered_json meta_to_json(const WorkspaceMeta& meta);
std::string serialize_meta(const WorkspaceMeta& meta);

// The record of the workspace, falling back to the backup copy; absent when neither reads. When
// the record has no "hyperframes" profile, an older workspace's "hyperframes.json" supplies one
// (in memory only). Never fails.
std::optional<WorkspaceMeta> workspace_meta_read(const std::filesystem::path& root);

// Replaces the record whole: staging file, previous file to the backup, staging file into place.
// Writes of one workspace are serialised.
Result<void> workspace_meta_write(const std::filesystem::path& root, WorkspaceMeta meta);

// Writes .corvane/.gitignore unless something already exists at that name.
Result<void> workspace_meta_ensure_gitignore(const std::filesystem::path& root);

// True when `path` names a directory, symbolic links followed.
bool is_existing_directory(const std::filesystem::path& path);

// Creates `dir` and any missing ancestors (0777 before the umask). An existing directory is
// fine; anything else already at that name gives EEXIST.
std::error_code create_dir_all(const std::filesystem::path& dir);

// The fixed .gitignore text (120 bytes).
extern const std::string_view kGitignoreText;

}  // namespace corvane::workspace

// Every member may be missing; null leaves an optional member absent; the maps are left out of
// the file when empty.
namespace corvane {
template <>
struct Record<workspace::TabMeta> {
    using T = workspace::TabMeta;
    static constexpr std::string_view name = "TabMeta";
    static constexpr auto fields = std::tuple{
        field("rel_path", &T::rel_path),         field("type", &T::type),
        field("active", &T::active),             field("scroll_y", &T::scroll_y),
        field("placeholder", &T::placeholder),   field("line_ending", &T::line_ending),
        field("source", &T::source),
    };
};
template <>
struct Record<workspace::OutOfWorkspaceTabMeta> {
    using T = workspace::OutOfWorkspaceTabMeta;
    static constexpr std::string_view name = "OutOfWorkspaceTabMeta";
    static constexpr auto fields =
        std::tuple{field("abs_path", &T::abs_path), field("type", &T::type), field("active", &T::active)};
};
template <>
struct Record<workspace::TerminalTabMeta> {
    using T = workspace::TerminalTabMeta;
    static constexpr std::string_view name = "TerminalTabMeta";
    static constexpr auto fields =
        std::tuple{field("title", &T::title), field("preset", &T::preset), field("layout", &T::layout)};
};
template <>
struct Record<workspace::TerminalMeta> {
    using T = workspace::TerminalMeta;
    static constexpr std::string_view name = "TerminalMeta";
    static constexpr auto fields = std::tuple{
        field("position", &T::position), field("height", &T::height),           field("width", &T::width),
        field("tab_counter", &T::tab_counter), field("tabs", &T::tabs),
    };
};
template <>
struct Record<workspace::ViewerMeta> {
    using T = workspace::ViewerMeta;
    static constexpr std::string_view name = "ViewerMeta";
    static constexpr auto fields = std::tuple{field("zoom_override", &T::zoom_override)};
};
template <>
struct Record<workspace::SidebarMeta> {
    using T = workspace::SidebarMeta;
    static constexpr std::string_view name = "SidebarMeta";
    static constexpr auto fields = std::tuple{field("width", &T::width), field("scroll_top", &T::scroll_top)};
};
template <>
struct Record<workspace::BrowserMeta> {
    using T = workspace::BrowserMeta;
    static constexpr std::string_view name = "BrowserMeta";
    static constexpr auto fields = std::tuple{field("tabs", &T::tabs), field("active", &T::active)};
};
template <>
struct Record<workspace::RegionCaptureMeta> {
    using T = workspace::RegionCaptureMeta;
    static constexpr std::string_view name = "RegionCaptureMeta";
    static constexpr auto fields = std::tuple{field("anchor_selector", &T::anchor_selector),
                                              field("thumb_b64", &T::thumb_b64), field("captured_at", &T::captured_at)};
};
template <>
struct Record<workspace::ProfileEntry> {
    using T = workspace::ProfileEntry;
    static constexpr std::string_view name = "ProfileEntry";
    static constexpr auto fields = std::tuple{field("active", &T::active), field("settings", &T::settings)};
};
template <>
struct Record<workspace::WorkspaceSeed> {
    using T = workspace::WorkspaceSeed;
    static constexpr std::string_view name = "WorkspaceSeed";
    static constexpr auto fields =
        std::tuple{field("from_template", &T::from_template), field("campus_version", &T::campus_version)};
};
template <>
struct Record<workspace::WorkspaceMeta> {
    using T = workspace::WorkspaceMeta;
    static constexpr std::string_view name = "WorkspaceMeta";
    static constexpr auto fields = std::tuple{
        field("schema_version", &T::schema_version),
        field("created_at", &T::created_at),
        field("last_accessed_at", &T::last_accessed_at),
        field("tabs", &T::tabs),
        field("out_of_workspace_tabs", &T::out_of_workspace_tabs),
        field("terminal", &T::terminal),
        field("ai_threads", &T::ai_threads),
        field("viewer", &T::viewer),
        field("sidebar", &T::sidebar),
        field("browser", &T::browser),
        field("sidebar_split_ratio", &T::sidebar_split_ratio),
        field("region_captures", &T::region_captures),
        field("migrated_from_localstorage_at", &T::migrated_from_localstorage_at),
        field("name", &T::name),
        field("profiles", &T::profiles, omit_empty),
        field("theme", &T::theme),
        field("mcp_overrides", &T::mcp_overrides, omit_empty),
        field("seed", &T::seed),
    };
};
}  // namespace corvane
