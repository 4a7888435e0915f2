// Handing items to the desktop: open a URL or file with its default application (xdg-open), and
// reveal an item in the file manager (the FileManager1 D-Bus interface, else the item's folder
// through xdg-open). Neither waits for the program it starts.
#include "features/file_ops/file_ops.h"
#include "features/file_ops/internal.h"

#include "core/log.h"
#include "core/process.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane::file_ops {


namespace {

namespace fs = std::filesystem;

// A file manager that is activated on demand gets this long to take the request.
constexpr std::chrono::milliseconds kFileManagerTimeout{5000};

// Cancels a GIO operation that has not finished in time.
class CancelAfter {
public:
    CancelAfter(GCancellable* cancellable, std::chrono::milliseconds limit)
        : thread_([this, cancellable, limit] {
              std::unique_lock lock(mutex_);
              if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable);
          }) {}
    ~CancelAfter() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_one();
        thread_.join();
    }
    CancelAfter(const CancelAfter&) = delete;
    CancelAfter& operator=(const CancelAfter&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the members it uses exist
};

// The session bus, without GIO's X11 autolaunch: a session that has no bus has no file manager
// listening on it either.
std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    fs::path socket = fs::path(runtime) / "bus";
    struct stat st {};
    if (detail::status_of(socket, st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

// Nothing when the file manager took the request, else why not.
std::optional<std::string> show_items_over_dbus(const std::string& path) {
    auto address = session_bus_address();
    if (!address) return "no session bus";

    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);

    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    bool shown = false;
    try {
        CancelAfter watchdog(cancellable, kFileManagerTimeout);
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, cancellable, &error);
        if (bus) {
            GVariantBuilder uris;
            g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&uris, "s", uri);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                static_cast<gint>(kFileManagerTimeout.count()), cancellable, &error);
            if (reply) {
                shown = true;
                g_variant_unref(reply);
            }
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
    } catch (const std::system_error& e) {  // no thread for the watchdog: skip the bus
        g_free(uri);
        g_object_unref(cancellable);
        return std::string(e.what());
    }
    g_free(uri);
    g_object_unref(cancellable);
    if (shown) return std::nullopt;
    std::string reason = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return reason;
}

}  // namespace

Result<void> show_in_finder_blocking(const std::string& path) {
    struct stat st {};
    if (detail::status_of(path, st) != 0) return fail("Path not found: {}", path);
    auto refused = show_items_over_dbus(path);
    if (!refused) return ok();
    diag("file_ops", "file manager did not take {} ({}); opening its folder", detail::path_text(path), *refused);

    auto parts = detail::path_parts(path);
    fs::path folder = parts.parent ? *parts.parent : fs::path(path);
    std::error_code ec;
    fs::path absolute = fs::absolute(folder.empty() ? fs::path(".") : folder, ec);
    auto started = spawn_detached({"xdg-open", (ec ? folder : absolute).string()});
    if (!started) return fail("Failed to open Finder: {}", started.error());
    return ok();
}

Result<void> open_external(const std::string& url) {
    auto started = spawn_detached({"xdg-open", url});
    if (!started) return fail("open {}: {}", url, started.error());
    return ok();
}

}  // namespace corvane::file_ops
