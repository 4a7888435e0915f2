#include "features/activity_scope/activity_scope.h"

#include "core/log.h"

#include <gio/gio.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>

namespace corvane::activity_scope {

namespace {

constexpr int kCallLimitMs = 5000;

// Machines without logind (containers, other init systems) would otherwise log on every job.
void note_unavailable(const std::string& why) {
    static std::atomic<bool> noted{false};
    if (!noted.exchange(true)) diag("activity", "no sleep inhibitor: {}", why);
}

std::string take_message(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// A connection of our own rather than GIO's shared system-bus object: that one ends the whole
// process when the bus goes away, and it would stay bound to the first bus address it saw.
GDBusConnection* connect_system_bus(std::string& why) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        why = take_message(error);
        return nullptr;
    }
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
    g_free(address);
    if (!connection) why = take_message(error);
    return connection;
}

int request_inhibitor(GDBusConnection* connection, std::string_view reason, std::string& why) {
    const std::string reason_text(reason);
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", "Corvane", reason_text.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr, &fds, nullptr, &error);
    if (!reply) {
        why = take_message(error);
        return -1;
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds) {
        // The copy we get is close-on-exec, so programs we start never keep the inhibitor alive.
        fd = g_unix_fd_list_get(fds, index, &error);
        if (fd < 0) why = take_message(error);
        g_object_unref(fds);
    } else {
        why = "logind answered without a descriptor";
    }
    return fd;
}

}  // namespace

ActivityScope ActivityScope::begin(std::string_view reason) {
    std::string why;
    GDBusConnection* connection = connect_system_bus(why);
    if (!connection) {
        note_unavailable(why);
        return ActivityScope();
    }
    int fd = request_inhibitor(connection, reason, why);
    // The inhibitor lives in the descriptor, not in the connection, so the connection can go.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    if (fd < 0) {
        note_unavailable(why);
        return ActivityScope();
    }
    return ActivityScope(fd);
}

ActivityScope::ActivityScope(ActivityScope&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ActivityScope& ActivityScope::operator=(ActivityScope&& other) noexcept {
    if (this != &other) {
        end();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ActivityScope::~ActivityScope() { end(); }

void ActivityScope::end() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace corvane::activity_scope
