#include "platform/shell/gtk_notify.h"

#include "core/log.h"
#include "core/serial_executor.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <memory>
#include <string>

namespace corvane::shell {

namespace {

constexpr const char* kAppName = "Corvane Pro";

struct SoundName {
    std::string_view sound, freedesktop;
};

// The notices' sounds are named after macOS's; these are the freedesktop sound theme's
// counterparts in meaning.
constexpr SoundName kSounds[] = {
    {"Glass", "complete"},
    {"Tink", "dialog-warning"},
    {"Ping", "message-new-instant"},
    {"Basso", "dialog-error"},
};

SerialExecutor& worker() {
    static SerialExecutor* executor = new SerialExecutor("notify");  // lives as long as the process
    return *executor;
}

// Servers that read markup in the body would otherwise take "<" and "&" in our text as markup.
bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next)
        if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

// The notices that can still be withdrawn, newest last; the worker thread's own. The service
// takes notices down by itself after a while, so only the latest few are kept.
constexpr size_t kWithdrawable = 64;
std::vector<std::pair<std::uint64_t, NotifyNotification*>>& shown() {
    static auto* list = new std::vector<std::pair<std::uint64_t, NotifyNotification*>>();
    return *list;
}

void keep_shown(std::uint64_t id, NotifyNotification* n) {
    auto& list = shown();
    g_object_ref(n);
    list.emplace_back(id, n);
    if (list.size() > kWithdrawable) {
        g_object_unref(list.front().second);
        list.erase(list.begin());
    }
}

void withdraw_now(std::uint64_t id) {
    auto& list = shown();
    auto it = std::find_if(list.begin(), list.end(), [id](const auto& item) { return item.first == id; });
    if (it == list.end()) return;
    GError* error = nullptr;
    if (!notify_notification_close(it->second, &error)) {
        diag("notify", "desktop notice not withdrawn: {}", error ? error->message : "unknown error");
        if (error) g_error_free(error);
    }
    g_object_unref(it->second);
    list.erase(it);
}

void show_now(const Notification& notice) {
    // The notification service is on the session bus; without one libnotify only warns.
    GError* bus_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
    if (!bus) {
        diag("notify", "desktop notice not shown: no session bus ({})", bus_error ? bus_error->message : "unknown error");
        if (bus_error) g_error_free(bus_error);
        return;
    }
    g_object_unref(bus);
    if (!notify_is_initted() && !notify_init(kAppName)) {
        diag("notify", "desktop notice not shown: the notification library did not start");
        return;
    }
    std::string body = notice.body;
    if (!body.empty() && server_reads_body_markup()) {
        gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
        body = escaped;
        g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(notice.title.c_str(), body.c_str(), nullptr);
    notify_notification_set_app_name(n, kAppName);
    if (auto sound = freedesktop_sound(notice.sound); !sound.empty())
        notify_notification_set_hint_string(n, "sound-name", std::string(sound).c_str());
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
        diag("notify", "desktop notice not shown: {}", error ? error->message : "unknown error");
        if (error) g_error_free(error);
    } else if (notice.id) {
        keep_shown(notice.id, n);
    }
    g_object_unref(n);
}

}  // namespace

std::string_view freedesktop_sound(std::string_view sound) {
    auto it = std::find_if(std::begin(kSounds), std::end(kSounds), [&](const SoundName& s) { return s.sound == sound; });
    return it == std::end(kSounds) ? std::string_view() : it->freedesktop;
}

void post_desktop_notification(const Notification& notice) {
    worker().post([notice] { show_now(notice); });
}

void withdraw_desktop_notification(std::uint64_t id) {
    worker().post([id] { withdraw_now(id); });
}

}  // namespace corvane::shell
