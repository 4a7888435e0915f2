#pragma once
// Short notices to the user: every notice reaches each window as "corvane:notify", and — under
// the user's preferences (a master switch, a switch per kind, a daily quiet window) — the
// desktop's notification centre through the window shell.
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "platform/app_handle.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::notifications {

enum class NotifyKind { info, success, warning, needs_input, error };

// "info", "success", "warning", "needs-input", "error".
std::string_view kind_name(NotifyKind kind);
// The kind a JSON string names; any other value fails with the reader's usual text
// ("unknown variant `x`, expected one of …", "invalid type: …, expected a string").
Result<NotifyKind> kind_from_json(const json& value);
// The sound the desktop notice asks for ("Glass", "Tink", "Ping", "Basso"); empty for "info".
std::string_view sound_for(NotifyKind kind);

struct KindToggles {
    bool info = true;
    bool success = true;
    bool warning = true;
    bool needs_input = true;
    bool error = true;

    bool allows(NotifyKind kind) const;
    bool operator==(const KindToggles&) const = default;
};

// Minutes since local midnight. A window whose start lies after its end runs across midnight.
struct DndWindow {
    uint16_t start_min = 0;
    uint16_t end_min = 0;

    // The start minute is inside, the end minute is not; a window that starts where it ends is
    // empty.
    bool contains(uint16_t minute) const;
    bool operator==(const DndWindow&) const = default;
};

struct NotificationPrefs {
    bool enabled = true;
    KindToggles kinds;
    std::optional<DndWindow> dnd;

    bool operator==(const NotificationPrefs&) const = default;
};

// Reads the preferences object: missing keys take their defaults, unknown keys are ignored, and
// a value of the wrong shape fails with the reader's text ("missing field `endMin`", …).
Result<NotificationPrefs> prefs_from_json(const json& value);
ordered_json to_json(const NotificationPrefs& prefs);
// The file's text: two-space indentation, declared key order, no trailing line break.
std::string prefs_file_text(const NotificationPrefs& prefs);

// Whether a notice of this kind, sent at `minute` (when the sender knew it), goes to the
// desktop. Needs-input and error notices ignore the quiet window; their own switches still hold.
bool should_post(const NotificationPrefs& prefs, NotifyKind kind, std::optional<uint16_t> minute);

// The application's configuration folder: "com.velmora.corvane-pro" in $XDG_CONFIG_HOME (when
// it is an absolute path), else in ~/.config.
Result<std::filesystem::path> app_config_dir();
// "notification-prefs.json" in that folder, or "app config dir: {why}".
Result<std::filesystem::path> prefs_path();
// The saved preferences, or the defaults when there are none or they cannot be read as a whole.
NotificationPrefs load_prefs();
// Creates the folder when needed and replaces the file in one rename, so a notice that reads
// during a save finds either the old or the new preferences, never half a file.
Result<void> save_prefs(const NotificationPrefs& prefs);

// Delivers one notice: the event first, always, then the desktop notice if the preferences let
// it through. Never fails towards the sender.
void dispatch(const AppHandle& app, NotifyKind kind, const std::string& title, const std::string& body,
              std::optional<uint16_t> minute);

// notify, os_notify, notification_prefs_get, notification_prefs_set (all synchronous).
void register_commands(commands::CommandTable& table);

}  // namespace corvane::notifications

// Missing members keep their defaults; null leaves the quiet window off (and absent is written
// as null); unknown keys are ignored.
namespace corvane {
template <>
struct Record<notifications::KindToggles> {
    using T = notifications::KindToggles;
    static constexpr std::string_view name = "KindToggles";
    static constexpr auto fields = std::tuple{
        field("info", &T::info),       field("success", &T::success), field("warning", &T::warning),
        field("needsInput", &T::needs_input), field("error", &T::error),
    };
};
template <>
struct Record<notifications::DndWindow> {
    using T = notifications::DndWindow;
    static constexpr std::string_view name = "DndWindow";
    static constexpr auto fields =
        std::tuple{field("startMin", &T::start_min, required), field("endMin", &T::end_min, required)};
};
template <>
struct Record<notifications::NotificationPrefs> {
    using T = notifications::NotificationPrefs;
    static constexpr std::string_view name = "NotificationPrefs";
    static constexpr auto fields = std::tuple{
        field("enabled", &T::enabled), field("kinds", &T::kinds), field("dnd", &T::dnd, null_if_absent)};
};
// The notice kind as an argument, with the kind reader's own texts.
template <>
struct Decode<notifications::NotifyKind> {
    static Result<notifications::NotifyKind> from(const json& value) { return notifications::kind_from_json(value); }
};
}  // namespace corvane
