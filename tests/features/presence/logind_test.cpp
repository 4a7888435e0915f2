/*
 * Tests the idle time read from logind by running a private message bus and publishing a fake
 * session object on it. The test points the system bus address at that bus and removes DISPLAY, so
 * the answer has to come from the session's two properties. For each case a new session object
 * connects, claims the logind name from its own thread and leaves again before the next. The bus
 * must be up before a session connects, and a session must be serving before the idle time is
 * read.
 */
#include "features/presence/presence.h"

#include "core/process.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane::presence {
namespace {

using namespace std::chrono_literals;

// A private message bus standing in for the system bus.
class SystemBusStandIn {
public:
    // The daemon prints its address on stdout once it is listening, so reading that line doubles
    // as waiting for start-up. If it cannot be spawned, or closes stdout without printing, ready_
    // stays false.
    explicit SystemBusStandIn(const std::filesystem::path& dir) {
        address_ = "unix:path=" + (dir / "bus").string();
        ProcessOptions options;
        options.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + address_};
        auto child = ChildProcess::spawn(options, false, true, false);
        if (!child) return;
        daemon_.emplace(std::move(*child));
        std::string line;
        char c;
        while (::read(daemon_->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
        ready_ = !line.empty();
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    std::optional<ChildProcess> daemon_;
    bool ready_ = false;
};

// logind's caller-session object with the two idle properties, as this test sets them.
class SessionStandIn {
public:
    SessionStandIn(const std::string& address, bool idle_hint, uint64_t idle_since_us)
        : idle_hint_(idle_hint), idle_since_us_(idle_since_us) {
        // Started in the body and not in the initializer list: thread_ is declared before the
        // mutex, the condition variable and state_, which serve uses and which must exist first.
        // The predicate covers a thread that reports before the wait begins.
        thread_ = std::thread([this, address] { serve(address); });
        std::unique_lock lock(mutex_);
        started_.wait_for(lock, 30s, [&] { return state_ != 0; });
    }
    // loop_ is null when serving failed, and then serve returns by itself. The join keeps this
    // object alive while GLib still holds the raw pointer to it.
    ~SessionStandIn() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool serving() {
        std::lock_guard lock(mutex_);
        return state_ == 1;
    }

private:
    // Runs on the serving thread while its loop dispatches. The two values do not change after
    // construction, so no lock is taken. GDBus takes over the returned variant, and a null return
    // has to come with an error set.
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                            gpointer data) {
        auto* self = static_cast<SessionStandIn*>(data);
        if (g_strcmp0(name, "IdleHint") == 0) return g_variant_new_boolean(self->idle_hint_);
        if (g_strcmp0(name, "IdleSinceHint") == 0) return g_variant_new_uint64(self->idle_since_us_);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no %s", name);
        return nullptr;
    }

    // The state changes under the lock, so the waiting constructor cannot miss it between testing
    // the predicate and going to sleep.
    void finish(int state) {
        std::lock_guard lock(mutex_);
        state_ = state;
        started_.notify_all();
    }

    void serve(const std::string& address) {
        GMainContext* context = g_main_context_new();
        // Has to precede the registration: GDBus delivers an object's calls to the context that
        // was the thread's default when it was registered, and only this context is run by the
        // loop below.
        g_main_context_push_thread_default(context);
        // The message-bus flag makes GLib introduce itself to the daemon and obtain a unique name,
        // without which no well-known name could be requested.
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.login1.Session'>"
            "<property name='IdleHint' type='b' access='read'/><property name='IdleSinceHint' type='t' access='read'/>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {nullptr, on_get, nullptr, {}};
        bool ok = connection && node &&
                  g_dbus_connection_register_object(connection, "/org/freedesktop/login1/session/auto", node->interfaces[0],
                                                    &vtable, this, nullptr, nullptr) > 0;
        // The name is claimed only after the object is registered, so a reader that finds the name
        // on the bus also finds the session behind it.
        if (ok) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, nullptr);
            ok = reply != nullptr;
            if (reply) g_variant_unref(reply);
        }
        if (ok) {
            // Set before finish(1), whose lock publishes it to the thread that later destroys this
            // object.
            loop_ = g_main_loop_new(context, FALSE);
            finish(1);
            g_main_loop_run(loop_);
            g_main_loop_unref(loop_);
        } else {
            finish(2);
        }
        if (node) g_dbus_node_info_unref(node);
        if (connection) {
            // Leaving the bus releases the claimed name, so the session of the next case can take
            // it.
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    bool idle_hint_;
    uint64_t idle_since_us_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable started_;
    int state_ = 0;  // 1 serving, 2 failed
    GMainLoop* loop_ = nullptr;
};

// Wall-clock time since the epoch, because the idle hint is a moment in time and not a duration.
uint64_t now_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(LogindIdle, ReadsTheSessionsIdleHintsWhenThereIsNoDisplay) {
    CORVANE_NEEDS("dbus-daemon");
    corvane::testing::TempDir dir("corvane-presence-bus");
    SystemBusStandIn bus(dir.path());
    ASSERT_TRUE(bus.ready());
    corvane::testing::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    env.set("DISPLAY", std::nullopt);

    EXPECT_EQ(system_idle_seconds(), std::nullopt) << "no logind on the bus yet";
    struct Case {
        bool hint;
        uint64_t since_ago_s;
        uint64_t at_least, at_most;
    };
    // Bounds wide enough for a slow machine between setting the hint and reading it.
    const Case cases[] = {{true, 300, 300, 400}, {false, 300, 0, 0}, {true, 0, 0, 100}};
    for (const auto& c : cases) {
        // 300 seconds become 300,000,000 microseconds before now. The object lives for one pass of
        // the loop, so its destructor frees the name before the next case asks for it.
        SessionStandIn session(bus.address(), c.hint, now_us() - c.since_ago_s * 1'000'000);
        ASSERT_TRUE(session.serving());
        auto idle = system_idle_seconds();
        ASSERT_TRUE(idle) << c.since_ago_s;
        EXPECT_GE(*idle, c.at_least);
        EXPECT_LE(*idle, c.at_most);
    }
}

}  // namespace
}  // namespace corvane::presence
