// Opening a remote terminal, and the thread that serves it: one connection and one channel per
// session, owned by that thread alone (libssh sessions are not thread-safe).
#include "features/remote/terminal_sessions.h"

#include "core/json.h"
#include "core/text.h"
#include "features/remote/session_table.h"
#include "features/remote/ssh_config.h"
#include "features/remote/transport.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::remote {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTerminalType = "xterm-256color";
// After the host's end of output, how long its exit status and channel close may still take.
constexpr std::chrono::milliseconds kCloseAfterEof{2000};
// One write call's share of a long input; the library splits it further by the peer's window.
constexpr size_t kWriteChunk = 1 << 20;

// Everything one session owns. Lives on the heap at a fixed address: libssh keeps a pointer to
// its callbacks.
struct RemoteSession {
    uint64_t id = 0;
    std::unique_ptr<Connection> connection;
    Channel channel;  // declared after the connection: it ends first
    ssh_channel_callbacks_struct callbacks{};
    std::shared_ptr<session_table::CommandQueue> queue;
    terminal::EmitTextFn emit_text;

    int exit_code = -1;
    bool eof = false;
    bool closed = false;
    // Until the session's thread runs, output the host sends (answers to the cd line, a prompt)
    // waits here, one entry per message, and is sent on as the thread's first events.
    bool serving = false;
    std::vector<std::string> early;

    RemoteSession() = default;
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;
    ~RemoteSession() {
        channel.release();
        connection.reset();
    }

    ssh_session ssh() const { return connection->session(); }

    void emit(std::string_view name, const std::string& payload) const {
        if (!emit_text) return;
        try {
            emit_text(name, payload, terminal::kAllWindows);
        } catch (...) {
        }
    }

    void deliver(std::string_view bytes) {
        if (!serving) {
            early.emplace_back(bytes);
            return;
        }
        auto data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        emit("terminal:data", terminal::data_event_text(id, data));
        connection->note_activity(Clock::now());
    }
};

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int /*is_stderr*/, void* userdata) {
    static_cast<RemoteSession*>(userdata)->deliver(std::string_view(static_cast<const char*>(data), len));
    return static_cast<int>(len);
}

void on_eof(ssh_session, ssh_channel, void* userdata) { static_cast<RemoteSession*>(userdata)->eof = true; }

void on_close(ssh_session, ssh_channel, void* userdata) { static_cast<RemoteSession*>(userdata)->closed = true; }

void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
    static_cast<RemoteSession*>(userdata)->exit_code = status;
}

// The wake-up of the command queue inside libssh's poll: cleared here, so a poll the library
// runs on its own (waiting for window space while writing) does not spin on it; the loop takes
// the commands after every poll.
int on_wake(socket_t fd, int, void*) {
    uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
    return 0;
}

void watch_channel(RemoteSession& s) {
    s.callbacks = {};
    s.callbacks.userdata = &s;
    s.callbacks.channel_data_function = on_data;
    s.callbacks.channel_eof_function = on_eof;
    s.callbacks.channel_close_function = on_close;
    s.callbacks.channel_exit_status_function = on_exit_status;
    ssh_callbacks_init(&s.callbacks);
    ssh_set_channel_callbacks(s.channel.get(), &s.callbacks);
}

bool write_all(ssh_channel channel, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = static_cast<uint32_t>(std::min(bytes.size(), kWriteChunk));
        int written = ssh_channel_write(channel, bytes.data(), n);
        if (written < 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

std::optional<std::string> user_name(const ConnectRequest& request, const ResolvedHost& host) {
    if (request.user_override) return request.user_override;
    if (host.user) return host.user;
    if (const char* user = std::getenv("USER"); user && *user) return std::string(user);
    return std::nullopt;
}

// Carries out one command; false when the session must finish.
bool carry_out(RemoteSession& s, const PtyCmd& command) {
    ssh_channel channel = s.channel.get();
    if (!channel) return false;
    switch (command.kind) {
        case PtyCmd::Kind::input:
            if (!write_all(channel, command.bytes)) return false;
            s.connection->note_activity(Clock::now());
            return true;
        case PtyCmd::Kind::resize:
            (void)ssh_channel_change_pty_size(channel, command.cols, command.rows);
            return true;
        case PtyCmd::Kind::close:
            (void)ssh_channel_send_eof(channel);
            return false;
    }
    return true;
}

void serve(RemoteSession& s) {
    s.serving = true;
    for (auto& bytes : std::exchange(s.early, {})) s.deliver(bytes);

    ssh_event event = ssh_event_new();
    bool watching = event && ssh_event_add_session(event, s.ssh()) == SSH_OK &&
                    ssh_event_add_fd(event, s.queue->wake_fd(), POLLIN, on_wake, nullptr) == SSH_OK;
    std::optional<Clock::time_point> eof_deadline;
    while (watching) {
        bool go_on = true;
        for (auto batch = s.queue->take_all(); go_on && !batch.empty(); batch = s.queue->take_all())
            for (auto& command : batch)
                if (go_on) go_on = carry_out(s, command);
        if (!go_on || s.closed) break;
        auto now = Clock::now();
        if (s.eof) {
            if (!eof_deadline) eof_deadline = now + kCloseAfterEof;
            if (now >= *eof_deadline) break;
        }
        // A connection given up by its keep-alives has released the channel on the way.
        if (!s.connection->service(now) || !ssh_is_connected(s.ssh()) || !s.channel ||
            ssh_channel_is_closed(s.channel.get()))
            break;
        int wait_ms = std::max(0, s.connection->next_service_ms(now));
        if (eof_deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*eof_deadline - now).count();
            wait_ms = std::min(wait_ms, static_cast<int>(std::max<int64_t>(left, 0)));
        }
        // A signal interrupting the wait is no reason to end; any other failure of the poll is.
        if (ssh_event_dopoll(event, wait_ms) == SSH_ERROR && (errno != EINTR || !ssh_is_connected(s.ssh()))) break;
    }

    // Finishing: the id goes first, so nothing new is sent to a session that is ending.
    (void)session_table::unregister_session(s.id);
    s.queue->close();
    s.emit("terminal:exit", ordered_json{{"session_id", s.id}, {"code", s.exit_code}}.dump());
    if (event) {
        ssh_event_remove_fd(event, s.queue->wake_fd());
        ssh_event_remove_session(event, s.ssh());
        ssh_event_free(event);
    }
    // The channel goes before the connection ends (when the connection has not released it
    // already): the library frees what it still holds then.
    s.channel.release();
    s.connection->disconnect(kDisconnectByApplication);
}

void session_thread(RemoteSession* raw) {
    {
        std::unique_ptr<RemoteSession> session(raw);
        serve(*session);
    }
    session_table::thread_ended();
}

}  // namespace

bool host_is_unix(Connection& connection) {
    auto probe = exec_collect(connection, "uname -s", std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit));
    if (!probe || probe->timed_out) return true;
    return uname_names_posix(probe->output);
}

Result<uint64_t> remote_connect(const ConnectRequest& request, terminal::EmitTextFn emit_text) {
    ResolvedHost host = resolve_default(request.alias);
    if (host.proxy_jump) return fail("ProxyJump (bastion) is not supported yet — plan §11.6");
    auto user = user_name(request, host);
    if (!user) return fail("no username (set User in ssh_config or pass user_override)");

    auto session = std::make_unique<RemoteSession>();
    session->connection = TRY(connect_authed(host, *user, request.passphrase));
    auto channel = session->connection->open_session_channel();
    if (!channel) return fail("channel open failed: {}", channel.error());
    session->channel = std::move(*channel);
    watch_channel(*session);

    // No terminal modes: the host's defaults apply.
    ssh_channel opened = session->channel.get();
    if (ssh_channel_request_pty_size(opened, kTerminalType.data(), request.cols, request.rows) != SSH_OK)
        return fail("request_pty failed: {}", ssh_get_error(session->ssh()));
    bool has_remote_command = host.remote_command.has_value();
    if (has_remote_command && !trim_white_space(*host.remote_command).empty()) {
        auto command = inject_wsl_cd_home(*host.remote_command);
        if (ssh_channel_request_exec(opened, command.c_str()) != SSH_OK)
            return fail("RemoteCommand exec failed: {}", ssh_get_error(session->ssh()));
    } else if (ssh_channel_request_shell(opened) != SSH_OK) {
        return fail("request_shell failed: {}", ssh_get_error(session->ssh()));
    }

    // A failed cd line or prepared input leaves the shell where it is: the session still opens.
    if (request.dir && cd_line(*request.dir, true)) {
        bool posix = has_remote_command || host_is_unix(*session->connection);
        (void)write_all(opened, *cd_line(*request.dir, posix));
    }
    if (auto paste = request.paste ? paste_input(*request.paste) : std::nullopt) {
        std::this_thread::sleep_for(kPasteDelay);
        (void)write_all(opened, *paste);
    }

    auto queue = TRY(session_table::CommandQueue::create());
    uint64_t id = session_table::take_remote_id();
    if (auto registered = session_table::register_session(id, queue); !registered) {
        queue->close();
        return Failure(registered.error());
    }
    session->id = id;
    session->queue = queue;
    session->emit_text = std::move(emit_text);

    session_table::thread_starting();
    try {
        std::thread thread(session_thread, session.get());
        session.release();
        thread.detach();
    } catch (const std::system_error& e) {
        session_table::thread_ended();
        (void)session_table::unregister_session(id);
        queue->close();
        return fail("remote session thread not started: {}", e.what());
    }
    return id;
}

}  // namespace corvane::remote
