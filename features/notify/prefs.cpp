// The notice preferences: their JSON form, the file that keeps them, and the rule that decides
// which notices reach the desktop.
#include "features/notify/notifications.h"

#include "core/fs_write.h"
#include "core/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace corvane::notifications {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppIdentifier = "com.velmora.corvane-pro";
constexpr std::string_view kPrefsFileName = "notification-prefs.json";

struct KindEntry {
    NotifyKind kind;
    std::string_view name;
    std::string_view sound;
};

// One row per kind: the name is both what kind_from_json accepts and what the event carries. A new
// kind needs a row here, a case in KindToggles::allows and a place in the error text of
// kind_from_json.
constexpr KindEntry kKinds[] = {
    {NotifyKind::info, "info", ""},
    {NotifyKind::success, "success", "Glass"},
    {NotifyKind::warning, "warning", "Tink"},
    {NotifyKind::needs_input, "needs-input", "Ping"},
    {NotifyKind::error, "error", "Basso"},
};

const KindEntry& entry_of(NotifyKind kind) {
    for (const auto& e : kKinds)
        if (e.kind == kind) return e;
    // A kind without a row is treated as info, so callers always get a valid reference into the
    // static table.
    return kKinds[0];
}

}  // namespace

std::string_view kind_name(NotifyKind kind) { return entry_of(kind).name; }

std::string_view sound_for(NotifyKind kind) { return entry_of(kind).sound; }

Result<NotifyKind> kind_from_json(const json& value) {
    if (!value.is_string()) return type_error(value, "a string");
    const auto& text = value.get_ref<const std::string&>();
    // The match is exact, letter case and hyphen included: "needs-input" is accepted,
    // "needs_input" and "Info" are not.
    for (const auto& e : kKinds)
        if (e.name == text) return e.kind;
    return fail("unknown variant `{}`, expected one of `info`, `success`, `warning`, `needs-input`, `error`", text);
}

bool KindToggles::allows(NotifyKind kind) const {
    switch (kind) {
    case NotifyKind::info: return info;
    case NotifyKind::success: return success;
    case NotifyKind::warning: return warning;
    case NotifyKind::needs_input: return needs_input;
    case NotifyKind::error: return error;
    }
    return true;
}

bool DndWindow::contains(uint16_t minute) const {
    if (start_min < end_min) return start_min <= minute && minute < end_min;
    // Across midnight the window is two stretches, hence the "or". From 1320 to 420 (22:00 to
    // 07:00), minute 1380 passes the first test and 300 the second, while 420 and 720 pass
    // neither.
    if (start_min > end_min) return minute >= start_min || minute < end_min;
    return false;
}

Result<NotificationPrefs> prefs_from_json(const json& value) { return read_record<NotificationPrefs>(value); }

ordered_json to_json(const NotificationPrefs& prefs) { return write_record(prefs); }

std::string prefs_file_text(const NotificationPrefs& prefs) { return dump_record(prefs, 2, json::error_handler_t::strict); }

bool should_post(const NotificationPrefs& prefs, NotifyKind kind, std::optional<uint16_t> minute) {
    if (!prefs.enabled) return false;
    if (!prefs.kinds.allows(kind)) return false;
    bool urgent = kind == NotifyKind::needs_input || kind == NotifyKind::error;
    // The window holds a notice back only when it is set, the minute is known and the kind is not
    // urgent; if one of these is missing, the notice goes out.
    if (prefs.dnd && minute && !urgent && prefs.dnd->contains(*minute)) return false;
    return true;
}

Result<fs::path> app_config_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty or relative value counts as unset; a relative one would make the folder depend on
    // the working directory.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / kAppIdentifier;
    auto home = home_dir();
    if (!home) return fail("home directory not found");
    return *home / ".config" / kAppIdentifier;
}

Result<fs::path> prefs_path() {
    auto dir = app_config_dir();
    if (!dir) return fail("app config dir: {}", dir.error());
    return *dir / kPrefsFileName;
}

NotificationPrefs load_prefs() {
    auto path = prefs_path();
    if (!path) return {};
    auto text = read_file_bytes(*path);
    if (!text) return {};
    // One value that fails to decode discards the whole file's settings, not just that field, and
    // the caller is not told.
    return parse_record<NotificationPrefs>(*text).value_or(NotificationPrefs{});
}

Result<void> save_prefs(const NotificationPrefs& prefs) {
    fs::path path = TRY(prefs_path());
    std::error_code ec;
    // A folder that already exists is no error here, so every save can run this step.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("create config dir: {}", ec.message());
    if (auto written = write_file_atomic(path, prefs_file_text(prefs)); !written)
        return fail("write prefs: {}", written.error());
    return ok();
}

}  // namespace corvane::notifications
