// How long the user has left keyboard and pointer alone.
//
// The X server's screen-saver counter is read over one connection kept for the life of the
// process: every client that connects or disconnects resets that counter, so a connection per
// reading would make the user look present for ever. Without a display, logind's idle hint for
// this session is asked on the system bus; without either the idle time is unknown.
#include "features/presence/presence.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace corvane::presence {

namespace {

constexpr int kBusCallLimitMs = 2000;

struct XIdle {
    std::mutex mutex;
    Display* display = nullptr;
    bool broken = false;  // the server went away: the connection may not be used again
};

XIdle& x_idle() {
    static auto* state = new XIdle();
    return *state;
}

// Called by Xlib when the connection breaks; returning keeps the process alive, and the
// connection is never touched again.
void on_connection_lost(Display*, void* user_data) { static_cast<XIdle*>(user_data)->broken = true; }

std::optional<uint64_t> x_idle_seconds() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return std::nullopt;
    XIdle& state = x_idle();
    std::lock_guard lock(state.mutex);
    if (state.broken) return std::nullopt;
    if (!state.display) {
        // A failed open makes no connection, so the next reading simply tries again.
        state.display = XOpenDisplay(name);
        if (!state.display) return std::nullopt;
        XSetIOErrorExitHandler(state.display, on_connection_lost, &state);
        int event_base = 0, error_base = 0;
        if (!XScreenSaverQueryExtension(state.display, &event_base, &error_base)) {
            // Kept open all the same: closing would reset the counter the extension-less
            // server does not have anyway, and the answer stays "not here".
            state.broken = true;
            return std::nullopt;
        }
    }
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return std::nullopt;
    Status status = XScreenSaverQueryInfo(state.display, DefaultRootWindow(state.display), info);
    std::optional<uint64_t> seconds;
    if (status && !state.broken) seconds = static_cast<uint64_t>(info->idle) / 1000;
    XFree(info);
    return seconds;
}

GVariant* session_property(GDBusConnection* connection, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.login1.Session", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallLimitMs, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return nullptr;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

}  // namespace

uint64_t idle_from_hint(bool idle_hint, uint64_t idle_since_us, uint64_t now_us) {
    if (!idle_hint) return 0;
    return now_us > idle_since_us ? (now_us - idle_since_us) / 1'000'000 : 0;
}

std::optional<uint64_t> logind_idle_seconds() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // A connection of our own: GIO's shared one ends the process when the bus goes away.
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
    g_free(address);
    if (!connection) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::optional<uint64_t> seconds;
    GVariant* hint = session_property(connection, "IdleHint");
    GVariant* since = hint ? session_property(connection, "IdleSinceHint") : nullptr;
    if (hint && since && g_variant_is_of_type(hint, G_VARIANT_TYPE_BOOLEAN) &&
        g_variant_is_of_type(since, G_VARIANT_TYPE_UINT64)) {
        const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        seconds = idle_from_hint(g_variant_get_boolean(hint), g_variant_get_uint64(since),
                                 now_us < 0 ? 0 : static_cast<uint64_t>(now_us));
    }
    if (hint) g_variant_unref(hint);
    if (since) g_variant_unref(since);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return seconds;
}

std::optional<uint64_t> system_idle_seconds() {
    if (auto seconds = x_idle_seconds()) return seconds;
    return logind_idle_seconds();
}

}  // namespace corvane::presence
