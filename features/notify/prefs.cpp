// The notice preferences: their JSON form, the file that keeps them, and the rule that decides
// which notices reach the desktop.
#include "features/notify/notifications.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "platform/commands/decode.h"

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
    return kKinds[0];
}

// An object member read the way a typed reader does: absent keeps the default, present must
// have the right type (null included).
Result<void> read_bool(const json& object, const char* key, bool& out) {
    auto it = object.find(key);
    if (it == object.end()) return ok();
    out = TRY(commands::Decode<bool>::from(*it));
    return ok();
}

Result<uint16_t> read_minute(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return fail("missing field `{}`", key);
    return commands::Decode<uint16_t>::from(*it);
}

Result<KindToggles> toggles_from_json(const json& value) {
    if (!value.is_object()) return commands::type_error(value, "struct KindToggles");
    KindToggles t;
    TRY(read_bool(value, "info", t.info));
    TRY(read_bool(value, "success", t.success));
    TRY(read_bool(value, "warning", t.warning));
    TRY(read_bool(value, "needsInput", t.needs_input));
    TRY(read_bool(value, "error", t.error));
    return t;
}

Result<DndWindow> dnd_from_json(const json& value) {
    if (!value.is_object()) return commands::type_error(value, "struct DndWindow");
    DndWindow w;
    w.start_min = TRY(read_minute(value, "startMin"));
    w.end_min = TRY(read_minute(value, "endMin"));
    return w;
}

}  // namespace

std::string_view kind_name(NotifyKind kind) { return entry_of(kind).name; }

std::string_view sound_for(NotifyKind kind) { return entry_of(kind).sound; }

Result<NotifyKind> kind_from_json(const json& value) {
    if (!value.is_string()) return commands::type_error(value, "a string");
    const auto& text = value.get_ref<const std::string&>();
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
    if (start_min > end_min) return minute >= start_min || minute < end_min;
    return false;
}

Result<NotificationPrefs> prefs_from_json(const json& value) {
    if (!value.is_object()) return commands::type_error(value, "struct NotificationPrefs");
    NotificationPrefs prefs;
    TRY(read_bool(value, "enabled", prefs.enabled));
    if (auto it = value.find("kinds"); it != value.end()) prefs.kinds = TRY(toggles_from_json(*it));
    if (auto it = value.find("dnd"); it != value.end() && !it->is_null()) prefs.dnd = TRY(dnd_from_json(*it));
    return prefs;
}

ordered_json to_json(const NotificationPrefs& prefs) {
    ordered_json kinds = ordered_json::object();
    kinds["info"] = prefs.kinds.info;
    kinds["success"] = prefs.kinds.success;
    kinds["warning"] = prefs.kinds.warning;
    kinds["needsInput"] = prefs.kinds.needs_input;
    kinds["error"] = prefs.kinds.error;
    ordered_json out = ordered_json::object();
    out["enabled"] = prefs.enabled;
    out["kinds"] = std::move(kinds);
    if (prefs.dnd) {
        ordered_json dnd = ordered_json::object();
        dnd["startMin"] = prefs.dnd->start_min;
        dnd["endMin"] = prefs.dnd->end_min;
        out["dnd"] = std::move(dnd);
    } else {
        out["dnd"] = nullptr;
    }
    return out;
}

std::string prefs_file_text(const NotificationPrefs& prefs) { return to_json(prefs).dump(2); }

bool should_post(const NotificationPrefs& prefs, NotifyKind kind, std::optional<uint16_t> minute) {
    if (!prefs.enabled) return false;
    if (!prefs.kinds.allows(kind)) return false;
    bool urgent = kind == NotifyKind::needs_input || kind == NotifyKind::error;
    if (prefs.dnd && minute && !urgent && prefs.dnd->contains(*minute)) return false;
    return true;
}

Result<fs::path> app_config_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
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
    json value = json::parse(*text, nullptr, false);
    if (value.is_discarded()) return {};
    return prefs_from_json(value).value_or(NotificationPrefs{});
}

Result<void> save_prefs(const NotificationPrefs& prefs) {
    fs::path path = TRY(prefs_path());
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("create config dir: {}", ec.message());
    if (auto written = write_file_atomic(path, prefs_file_text(prefs)); !written)
        return fail("write prefs: {}", written.error());
    return ok();
}

}  // namespace corvane::notifications
