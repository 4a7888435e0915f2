#include "features/workspace/meta.h"

#include "core/fs_write.h"
#include "features/workspace/lock.h"
#include "platform/commands/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <set>

namespace corvane::workspace {

namespace fs = std::filesystem;

const std::string_view kGitignoreText =
    "# Corvane Pro \xE2\x80\x94 local cache. workspace.json itself is\n"
    "# safe to share across machines and is not ignored here.\n"
    "cache/\n";

fs::path meta_file(const fs::path& root) { return root / ".corvane" / "workspace.json"; }
fs::path meta_backup(const fs::path& root) { return root / ".corvane" / "workspace.json.bak"; }

// ---------------------------------------------------------------------------------------------
// Timestamps and error texts

std::string iso8601_from_unix_seconds(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    // Days to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    days += 719468;
    int64_t era = days / 146097;
    int64_t doe = days - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t year = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rest / 3600,
                       rest / 60 % 60, rest % 60);
}

std::string now_iso8601() {
    using namespace std::chrono;
    auto secs = floor<seconds>(system_clock::now()).time_since_epoch().count();
    return iso8601_from_unix_seconds(secs);
}

namespace {

const char* code_for(std::error_code error) {
    if (error == std::errc::no_such_file_or_directory) return "NOT_FOUND";
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        return "READ_ONLY";
    if (error == std::errc::file_exists) return "ALREADY_EXISTS";
    if (error == std::errc::not_enough_memory) return "OUT_OF_MEMORY";
    return "IO_ERROR";
}

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::string classify_io_error(std::string_view operation, const fs::path& path, std::error_code error) {
    return fmt::format("{}: {} ({}): {}", code_for(error), operation, path.string(), error.message());
}

// ---------------------------------------------------------------------------------------------
// Reading the record

namespace {

using commands::Decode;
using commands::type_error;

// Keys that occurred more than once, per JSON object (the object's storage address, which
// stays put while the parsed document lives).
using DuplicateKeys = std::map<const json::object_t*, std::set<std::string>>;

// Builds the document like nlohmann's own parser, but notes repeated keys instead of silently
// keeping one of them: a record with a member given twice is refused as a whole.
class DocumentBuilder : public nlohmann::json_sax<json> {
public:
    json root;
    DuplicateKeys duplicates;
    std::string error;

    bool null() override { return add(json(nullptr)); }
    bool boolean(bool v) override { return add(json(v)); }
    bool number_integer(number_integer_t v) override { return add(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return add(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return add(json(v)); }
    bool string(string_t& v) override { return add(json(std::move(v))); }
    bool binary(binary_t& v) override { return add(json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

private:
    json* add(json value, bool) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json* parent = stack_.back();
        if (parent->is_array()) {
            parent->push_back(std::move(value));
            return &parent->back();
        }
        auto& object = parent->get_ref<json::object_t&>();
        auto it = object.find(key_);
        if (it != object.end()) {
            duplicates[&object].insert(key_);
            // Keep the replaced value alive so addresses noted for objects inside it are never
            // reused by later objects.
            replaced_.push_back(std::move(it->second));
            it->second = std::move(value);
            return &it->second;
        }
        return &object.emplace(key_, std::move(value)).first->second;
    }
    bool add(json value) {
        add(std::move(value), true);
        return true;
    }
    bool open(json container) {
        stack_.push_back(add(std::move(container), true));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<json*> stack_;
    std::string key_;
    std::deque<json> replaced_;
};

struct Context {
    const DuplicateKeys* duplicates = nullptr;
};

template <class T>
struct Read {
    static Result<T> from(const json& value, const Context&) { return Decode<T>::from(value); }
};

template <>
struct Read<json> {
    static Result<json> from(const json& value, const Context&) { return value; }
};

template <class T>
struct Read<std::vector<T>> {
    static Result<std::vector<T>> from(const json& value, const Context& ctx) {
        if (!value.is_array()) return type_error(value, "a sequence");
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& item : value) out.push_back(TRY(Read<T>::from(item, ctx)));
        return out;
    }
};

template <class T>
struct Read<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> from(const json& value, const Context& ctx) {
        if (!value.is_object()) return type_error(value, "a map");
        std::map<std::string, T> out;
        for (const auto& [key, item] : value.items()) out[key] = TRY(Read<T>::from(item, ctx));
        return out;
    }
};

// The members of one record: a missing member keeps its zero value, a null one leaves an
// optional member absent, unknown keys are skipped.
class Members {
public:
    Members(const json& value, const Context& ctx) : value_(value), ctx_(ctx) {}

    Result<void> check(const char* record, std::initializer_list<std::string_view> known) const {
        if (!value_.is_object()) return type_error(value_, fmt::format("struct {}", record));
        if (!ctx_.duplicates) return ok();
        auto it = ctx_.duplicates->find(&value_.get_ref<const json::object_t&>());
        if (it == ctx_.duplicates->end()) return ok();
        for (auto name : known)
            if (it->second.count(std::string(name))) return fail("duplicate field `{}`", name);
        return ok();
    }

    template <class T>
    Result<void> get(const char* key, T& out) const {
        auto it = value_.find(key);
        if (it == value_.end()) return ok();
        out = TRY(Read<T>::from(*it, ctx_));
        return ok();
    }

    template <class T>
    Result<void> get(const char* key, std::optional<T>& out) const {
        auto it = value_.find(key);
        if (it == value_.end() || it->is_null()) return ok();
        out = TRY(Read<T>::from(*it, ctx_));
        return ok();
    }

private:
    const json& value_;
    const Context& ctx_;
};

template <>
struct Read<TabMeta> {
    static Result<TabMeta> from(const json& value, const Context& ctx) {
        Members m(value, ctx);
        TRY(m.check("TabMeta", {"rel_path", "type", "active", "scroll_y", "placeholder", "line_ending", "source"}));
        TabMeta out;
        TRY(m.get("rel_path", out.rel_path));
        TRY(m.get("type", out.type));
        TRY(m.get("active", out.active));
        TRY(m.get("scroll_y", out.scroll_y));
        TRY(m.get("placeholder", out.placeholder));
        TRY(m.get("line_ending", out.line_ending));
        TRY(m.get("source", out.source));
        return out;
    }
};

template <>
struct Read<OutOfWorkspaceTabMeta> {
    static Result<OutOfWorkspaceTabMeta> from(const json& value, const Context& ctx) {
        Members m(value, ctx);
        TRY(m.check("OutOfWorkspaceTabMeta", {"abs_path", "type", "active"}));
        OutOfWorkspaceTabMeta out;
        TRY(m.get("abs_path", out.abs_path));
        TRY(m.get("type", out.type));
        TRY(m.get("active", out.active));
        return out;
    }
};

template <>
struct Read<TerminalTabMeta> {
    static Result<TerminalTabMeta> from(const json& value, const Context& ctx) {
        Members m(value, ctx);
        TRY(m.check("TerminalTabMeta", {"title", "preset", "layout"}));
        TerminalTabMeta out;
        TRY(m.get("title", out.title));
        TRY(m.get("preset", out.preset));
        TRY(m.get("layout", out.layout));
        return out;
    }
};

template <>
struct Read<TerminalMeta> {
    static Result<TerminalMeta> from(const json& value, const Context& ctx) {
        Members m(value, ctx);
        TRY(m.check("TerminalMeta", {"position", "height", "width", "tab_counter", "tabs"}));
        TerminalMeta out;
        TRY(m.get("position", out.position));
        TRY(m.get("height", out.height));
        TRY(m.get("width", out.width));
        TRY(m.get("tab_counter", out.tab_counter));
        TRY(m.get("tabs", out.tabs));
        return out;
    }
};

template <>
struct Read<ViewerMeta> {
    static Result<ViewerMeta> from(const json& value, const Context& ctx) {
        Members m(value, ctx);
        TRY(m.check("ViewerMeta", {"zoom_override"}));
        ViewerMeta out;
        TRY(m.get("zoom_override", out.zoom_override));
        return out;
    }
};

template <>
struct Read<SidebarMeta> {
    static Result<SidebarMeta> from(const json& value, const Context& ctx) {
        Members m(value, ctx);
        TRY(m.check("SidebarMeta", {"width", "scroll_top"}));
        SidebarMeta out;
        TRY(m.get("width", out.width));
        TRY(m.get("scroll_top", out.scroll_top));
        return out;
    }
};

template <>
struct Read<BrowserMeta> {
    static Result<BrowserMeta> from(const json& value, const Context& ctx) {
        Members m(value, ctx);
        TRY(m.check("BrowserMeta", {"tabs", "active"}));
        BrowserMeta out;
        TRY(m.get("tabs", out.tabs));
        TRY(m.get("active", out.active));
        return out;
    }
};

template <>
struct Read<RegionCaptureMeta> {
    static Result<RegionCaptureMeta> from(const json& value, const Context& ctx) {
        Members m(value, ctx);
        TRY(m.check("RegionCaptureMeta", {"anchor_selector", "thumb_b64", "captured_at"}));
        RegionCaptureMeta out;
        TRY(m.get("anchor_selector", out.anchor_selector));
        TRY(m.get("thumb_b64", out.thumb_b64));
        TRY(m.get("captured_at", out.captured_at));
        return out;
    }
};

template <>
struct Read<ProfileEntry> {
    static Result<ProfileEntry> from(const json& value, const Context& ctx) {
        Members m(value, ctx);
        TRY(m.check("ProfileEntry", {"active", "settings"}));
        ProfileEntry out;
        TRY(m.get("active", out.active));
        TRY(m.get("settings", out.settings));
        return out;
    }
};

template <>
struct Read<WorkspaceSeed> {
    static Result<WorkspaceSeed> from(const json& value, const Context& ctx) {
        Members m(value, ctx);
        TRY(m.check("WorkspaceSeed", {"from_template", "campus_version"}));
        WorkspaceSeed out;
        TRY(m.get("from_template", out.from_template));
        TRY(m.get("campus_version", out.campus_version));
        return out;
    }
};

template <>
struct Read<WorkspaceMeta> {
    static Result<WorkspaceMeta> from(const json& value, const Context& ctx) {
        Members m(value, ctx);
        TRY(m.check("WorkspaceMeta",
                    {"schema_version", "created_at", "last_accessed_at", "tabs", "out_of_workspace_tabs",
                     "terminal", "ai_threads", "viewer", "sidebar", "browser", "sidebar_split_ratio",
                     "region_captures", "migrated_from_localstorage_at", "name", "profiles", "theme",
                     "mcp_overrides", "seed"}));
        WorkspaceMeta out;
        TRY(m.get("schema_version", out.schema_version));
        TRY(m.get("created_at", out.created_at));
        TRY(m.get("last_accessed_at", out.last_accessed_at));
        TRY(m.get("tabs", out.tabs));
        TRY(m.get("out_of_workspace_tabs", out.out_of_workspace_tabs));
        TRY(m.get("terminal", out.terminal));
        TRY(m.get("ai_threads", out.ai_threads));
        TRY(m.get("viewer", out.viewer));
        TRY(m.get("sidebar", out.sidebar));
        TRY(m.get("browser", out.browser));
        TRY(m.get("sidebar_split_ratio", out.sidebar_split_ratio));
        TRY(m.get("region_captures", out.region_captures));
        TRY(m.get("migrated_from_localstorage_at", out.migrated_from_localstorage_at));
        TRY(m.get("name", out.name));
        TRY(m.get("profiles", out.profiles));
        TRY(m.get("theme", out.theme));
        TRY(m.get("mcp_overrides", out.mcp_overrides));
        TRY(m.get("seed", out.seed));
        return out;
    }
};

}  // namespace

Result<WorkspaceMeta> meta_from_json(const json& value) { return Read<WorkspaceMeta>::from(value, Context{}); }

Result<WorkspaceMeta> parse_meta_str(std::string_view text) {
    DocumentBuilder builder;
    bool parsed = false;
    try {
        // Strict: one value, nothing but white space after it.
        parsed = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
    } catch (const json::exception& e) {
        return fail("{}", e.what());
    }
    if (!parsed) return fail("{}", builder.error.empty() ? "invalid JSON" : builder.error);
    auto meta = TRY(Read<WorkspaceMeta>::from(builder.root, Context{&builder.duplicates}));
    if (meta.schema_version != kSchemaVersion)
        return fail("unsupported schema_version {}", meta.schema_version);
    return meta;
}

// ---------------------------------------------------------------------------------------------
// Writing the record

namespace {

ordered_json to_ordered(const json& value) { return ordered_json(value); }

ordered_json to_ordered(const TabMeta& tab) {
    ordered_json out = ordered_json::object();
    out["rel_path"] = tab.rel_path;
    out["type"] = tab.type;
    out["active"] = tab.active;
    out["scroll_y"] = tab.scroll_y;
    if (tab.placeholder) out["placeholder"] = *tab.placeholder;
    if (tab.line_ending) out["line_ending"] = *tab.line_ending;
    if (tab.source) out["source"] = *tab.source;
    return out;
}

ordered_json to_ordered(const OutOfWorkspaceTabMeta& tab) {
    ordered_json out = ordered_json::object();
    out["abs_path"] = tab.abs_path;
    out["type"] = tab.type;
    out["active"] = tab.active;
    return out;
}

ordered_json to_ordered(const TerminalTabMeta& tab) {
    ordered_json out = ordered_json::object();
    out["title"] = tab.title;
    out["preset"] = tab.preset;
    if (tab.layout) out["layout"] = to_ordered(*tab.layout);
    return out;
}

ordered_json to_ordered(const RegionCaptureMeta& capture) {
    ordered_json out = ordered_json::object();
    out["anchor_selector"] = capture.anchor_selector;
    out["thumb_b64"] = capture.thumb_b64;
    out["captured_at"] = capture.captured_at;
    return out;
}

template <class T>
ordered_json list_of(const std::vector<T>& items) {
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(to_ordered(item));
    return out;
}

ordered_json to_ordered(const TerminalMeta& terminal) {
    ordered_json out = ordered_json::object();
    out["position"] = terminal.position;
    out["height"] = terminal.height;
    out["width"] = terminal.width;
    out["tab_counter"] = terminal.tab_counter;
    out["tabs"] = list_of(terminal.tabs);
    return out;
}

}  // namespace

ordered_json meta_to_json(const WorkspaceMeta& meta) {
    ordered_json out = ordered_json::object();
    out["schema_version"] = meta.schema_version;
    if (meta.created_at) out["created_at"] = *meta.created_at;
    if (meta.last_accessed_at) out["last_accessed_at"] = *meta.last_accessed_at;
    out["tabs"] = list_of(meta.tabs);
    out["out_of_workspace_tabs"] = list_of(meta.out_of_workspace_tabs);
    if (meta.terminal) out["terminal"] = to_ordered(*meta.terminal);
    out["ai_threads"] = list_of(meta.ai_threads);
    if (meta.viewer) {
        ordered_json viewer = ordered_json::object();
        if (meta.viewer->zoom_override) viewer["zoom_override"] = *meta.viewer->zoom_override;
        out["viewer"] = std::move(viewer);
    }
    if (meta.sidebar) {
        ordered_json sidebar = ordered_json::object();
        sidebar["width"] = meta.sidebar->width;
        sidebar["scroll_top"] = meta.sidebar->scroll_top;
        out["sidebar"] = std::move(sidebar);
    }
    if (meta.browser) {
        ordered_json browser = ordered_json::object();
        browser["tabs"] = meta.browser->tabs;
        browser["active"] = meta.browser->active;
        out["browser"] = std::move(browser);
    }
    if (meta.sidebar_split_ratio) out["sidebar_split_ratio"] = *meta.sidebar_split_ratio;
    out["region_captures"] = list_of(meta.region_captures);
    if (meta.migrated_from_localstorage_at)
        out["migrated_from_localstorage_at"] = *meta.migrated_from_localstorage_at;
    if (meta.name) out["name"] = *meta.name;
    if (!meta.profiles.empty()) {
        ordered_json profiles = ordered_json::object();
        for (const auto& [id, entry] : meta.profiles) {
            ordered_json item = ordered_json::object();
            item["active"] = entry.active;
            item["settings"] = to_ordered(entry.settings);
            profiles[id] = std::move(item);
        }
        out["profiles"] = std::move(profiles);
    }
    if (meta.theme) out["theme"] = *meta.theme;
    if (!meta.mcp_overrides.empty()) {
        ordered_json overrides = ordered_json::object();
        for (const auto& [key, value] : meta.mcp_overrides) overrides[key] = to_ordered(value);
        out["mcp_overrides"] = std::move(overrides);
    }
    if (meta.seed) {
        ordered_json seed = ordered_json::object();
        if (meta.seed->from_template) seed["from_template"] = *meta.seed->from_template;
        if (meta.seed->campus_version) seed["campus_version"] = *meta.seed->campus_version;
        out["seed"] = std::move(seed);
    }
    return out;
}

std::string serialize_meta(const WorkspaceMeta& meta) {
    return meta_to_json(meta).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------
// Files

namespace {

std::optional<WorkspaceMeta> read_meta_at(const fs::path& path) {
    auto text = read_file_bytes(path);
    if (!text) return std::nullopt;
    auto meta = parse_meta_str(*text);
    if (!meta) return std::nullopt;
    return std::move(*meta);
}

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Creates or truncates `path` and writes `bytes`, synced to disk. A symbolic link planted at
// that name is replaced, never written through, so the write cannot land outside .corvane.
std::error_code write_staging_file(const fs::path& path, std::string_view bytes) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return last_error();
    auto error = write_all(fd, bytes);
    if (!error && ::fsync(fd) != 0) error = last_error();
    if (::close(fd) != 0 && !error) error = last_error();
    return error;
}

Result<void> prepare_dot_dir(const fs::path& root) {
    if (!is_existing_directory(root)) return fail("workspace_root is not a directory: {}", root.string());
    fs::path dot = root / ".corvane";
    if (auto error = create_dir_all(dot)) return fail(classify_io_error("create .corvane dir", dot, error));
    return ok();
}

void add_hyperframes_profile(const fs::path& root, WorkspaceMeta& meta) {
    if (meta.profiles.count("hyperframes")) return;
    auto text = read_file_bytes(root / "hyperframes.json");
    if (!text) return;
    json settings = json::parse(*text, nullptr, false);
    if (settings.is_discarded()) return;
    meta.profiles["hyperframes"] = ProfileEntry{true, std::move(settings)};
}

}  // namespace

bool is_existing_directory(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code create_dir_all(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == EEXIST) {
        if (is_existing_directory(dir)) return {};
        return {EEXIST, std::generic_category()};
    }
    if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto parent_error = create_dir_all(dir.parent_path())) return parent_error;
        if (::mkdir(dir.c_str(), 0777) == 0) return {};
        err = errno;
        if (err == EEXIST && is_existing_directory(dir)) return {};
    }
    return {err, std::generic_category()};
}

std::optional<WorkspaceMeta> workspace_meta_read(const fs::path& root) {
    if (!is_existing_directory(root)) return std::nullopt;
    auto meta = read_meta_at(meta_file(root));
    if (!meta) meta = read_meta_at(meta_backup(root));
    if (!meta) return std::nullopt;
    add_hyperframes_profile(root, *meta);
    return meta;
}

Result<void> workspace_meta_write(const fs::path& root, WorkspaceMeta meta) {
    std::lock_guard guard(workspace_lock(root));
    TRY(prepare_dot_dir(root));

    meta.schema_version = kSchemaVersion;
    const std::string bytes = serialize_meta(meta);

    const fs::path current = meta_file(root);
    const fs::path backup = meta_backup(root);
    fs::path staging = current;
    staging += ".tmp";

    if (auto error = write_staging_file(staging, bytes))
        return fail(classify_io_error("write workspace.json.tmp", staging, error));

    struct stat st {};
    if (::stat(current.c_str(), &st) == 0 && ::rename(current.c_str(), backup.c_str()) != 0) {
        auto error = last_error();
        ::unlink(staging.c_str());
        return fail(classify_io_error("rotate workspace.json -> .bak", current, error));
    }

    if (::rename(staging.c_str(), current.c_str()) != 0) {
        auto error = last_error();
        ::rename(backup.c_str(), current.c_str());
        return fail(classify_io_error("rename .tmp -> workspace.json", current, error));
    }
    return ok();
}

Result<void> workspace_meta_ensure_gitignore(const fs::path& root) {
    std::lock_guard guard(workspace_lock(root));
    TRY(prepare_dot_dir(root));

    const fs::path path = root / ".corvane" / ".gitignore";
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return ok();  // never rewritten: the user's edits survive

    // Exclusive create: if something appeared meanwhile, it is the user's and stays.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return ok();
        return fail(classify_io_error("write .corvane/.gitignore", path, last_error()));
    }
    auto error = write_all(fd, kGitignoreText);
    if (::close(fd) != 0 && !error) error = last_error();
    if (error) return fail(classify_io_error("write .corvane/.gitignore", path, error));
    return ok();
}

}  // namespace corvane::workspace
