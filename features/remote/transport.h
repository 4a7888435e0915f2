#pragma once
// Authenticated SSH connections to the hosts of the user's ssh_config: every SSH connection the
// app opens starts here. The host key is judged by the user's known-hosts file (an unknown host
// is recorded, a changed or revoked key refused), the user's SSH agent is tried first and then
// the key files, and only the last failure is reported. The library's own config processing is
// off: what the connection uses comes from our ssh_config reader alone.
//
// A connection is not thread-safe: one thread owns it and every channel opened on it.
#include "core/result.h"
#include "features/remote/ssh_config.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// libssh's handle types, declared as libssh declares them, so this header stays light.
struct ssh_session_struct;
struct ssh_channel_struct;
using ssh_session = ssh_session_struct*;
using ssh_channel = ssh_channel_struct*;

namespace corvane::remote {

// How long connecting and the handshake may take.
inline constexpr std::chrono::seconds kConnectLimit{20};
// A keep-alive after this much silence from the server; the connection is given up after
// kKeepAliveMisses unanswered in a row; kIdleLimit without any activity closes it.
inline constexpr std::chrono::seconds kKeepAliveInterval{20};
inline constexpr int kKeepAliveMisses = 3;
inline constexpr std::chrono::seconds kIdleLimit{3600};
// Disconnect reason "by application".
inline constexpr int kDisconnectByApplication = 11;

// The keep-alive and inactivity rule of a connection, apart from the network, so that it can be
// run on a made-up clock. Told at each look whether the server sent anything since the last one,
// it asks for a keep-alive after kKeepAliveInterval of server silence (counted again from each
// keep-alive sent), counts a keep-alive unanswered when the next one falls due with no traffic in
// between, and gives up once more than kKeepAliveMisses went unanswered in a row. Channel data in
// either direction (note_activity) is activity; keep-alives and their answers are not, so a quiet
// connection still closes after kIdleLimit.
class KeepAliveTimer {
public:
    using Clock = std::chrono::steady_clock;
    enum class Step { Nothing, SendKeepAlive, GiveUp, IdleClose };

    explicit KeepAliveTimer(Clock::time_point now);
    Step tick(Clock::time_point now, bool server_traffic);
    void note_activity(Clock::time_point now);
    // Milliseconds until tick() next has something to do (0 when it has now).
    int next_ms(Clock::time_point now) const;
    int unanswered() const { return unanswered_; }
    // A keep-alive went out and nothing came from the server since.
    bool pending() const { return keepalive_outstanding_; }

private:
    Clock::time_point last_server_traffic_;
    Clock::time_point last_activity_;
    Clock::time_point last_keepalive_;
    bool keepalive_outstanding_ = false;
    int unanswered_ = 0;
};

class Connection;

// One channel of a connection and its only owner. The channel is released exactly once: by its
// owner (at the end of its scope, or earlier through release()), or by the connection, which
// releases every channel still open on it before it disconnects: the library frees the
// channels of a session it disconnects, so a handle kept past that would point at freed memory.
// After either, get() is null. A channel never outlives its connection's object.
class Channel {
public:
    Channel() = default;
    Channel(Channel&& other) noexcept;
    Channel& operator=(Channel&& other) noexcept;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { release(); }

    ssh_channel get() const { return channel_; }
    explicit operator bool() const { return channel_ != nullptr; }
    // Closes and frees the channel now; nothing when it is gone already.
    void release();
    // Hands the channel to an owner outside (an SFTP session, which frees it with itself); the
    // connection no longer releases it.
    ssh_channel hand_over();

private:
    friend class Connection;
    Channel(Connection* connection, ssh_channel channel);
    void adopt(Channel& other) noexcept;

    Connection* connection_ = nullptr;
    ssh_channel channel_ = nullptr;
};

class Connection {
public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Disconnects (reason by application) when still connected, and frees the session.
    ~Connection();

    ssh_session session() const { return session_; }
    const std::string& host_name() const { return host_name_; }
    std::uint16_t port() const { return port_; }

    // A session channel on this connection; errors carry the library's text. Blocking library
    // calls on the connection that take no time-out of their own give up after kConnectLimit.
    Result<Channel> open_session_channel();

    // For the owning thread's loop: sends a keep-alive when the server has been silent for
    // kKeepAliveInterval, and answers false once the connection must be given up (too many
    // keep-alives unanswered, kIdleLimit without activity, or the socket gone); the connection
    // is disconnected then. Never waits for the server: the answer to a keep-alive is taken by
    // the owner's own polls and reads, and noticed by a later look.
    bool service(std::chrono::steady_clock::time_point now);
    // Data moved in either direction on one of its channels.
    void note_activity(std::chrono::steady_clock::time_point now);
    // Milliseconds until service() next has something to do, for a poll's time-out.
    int next_service_ms(std::chrono::steady_clock::time_point now) const;
    // The keep-alive state as service() last saw it.
    bool keepalive_pending() const { return keepalive_.pending(); }
    int unanswered_keepalives() const { return keepalive_.unanswered(); }
    bool connected() const { return connected_; }

    // Releases the channels still open on it, then ends the connection with an empty
    // description. Idempotent. The library always sends the reason "by application"; `reason`
    // is kept for callers that name it.
    void disconnect(int reason = kDisconnectByApplication);

private:
    friend class Channel;
    friend Result<std::unique_ptr<Connection>> connect_authed(const ResolvedHost&, const std::string&,
                                                              const std::optional<std::string>&);
    Connection(ssh_session session, std::string host_name, std::uint16_t port);
    void send_keepalive(bool earlier_answered);

    ssh_session session_ = nullptr;
    std::string host_name_;
    std::uint16_t port_ = 22;
    bool connected_ = true;
    KeepAliveTimer keepalive_;
    // Bytes the kernel has received on the connection's socket so far (TCP_INFO): any packet from
    // the server, read by the library yet or not, answers an outstanding keep-alive.
    std::uint64_t seen_inbound_ = 0;
    // A keep-alive went out once: the library keeps the last one on its books until cleared.
    bool keepalive_sent_ = false;
    // The owners of the channels open on it, so that disconnect() releases each before the
    // library frees it.
    std::vector<Channel*> channels_;
};

// The key files to try, in order: the host's IdentityFile paths, then "id_ed25519", "id_ecdsa"
// and "id_rsa" in `home`/.ssh; only existing regular files (links followed), duplicates kept.
std::vector<std::filesystem::path> candidate_keys(const ResolvedHost& host, const std::filesystem::path& home);

// Connects to host.host_name:host.port (never the alias, never a jump host), judges the server
// key, then authenticates `user`: agent identities first (certificates never offered), then
// candidate_keys() with one passphrase for every file. No password or keyboard-interactive
// authentication. An empty user name (which the library cannot send) is refused before anything
// is dialled. Blocks while it connects and authenticates (each step within kConnectLimit), so
// callers run it on the blocking pool. On failure nothing stays open and the text is ready to show:
//   "connect {host}:{port} failed: {reason}"  (a refused host key: "Unknown server key", an empty
//                                             user name: "user name is empty")
//   "auth failed for {user}@{host} — tried ssh-agent + key files ({last failure})"
Result<std::unique_ptr<Connection>> connect_authed(const ResolvedHost& host, const std::string& user,
                                                   const std::optional<std::string>& passphrase);

// Runs `command` on an exec channel of the connection and collects its standard output and
// error until the channel ends or `limit` passes; the exit status is -1 when none came.
struct ExecOutcome {
    std::string output;
    int exit_status = -1;
    bool timed_out = false;
};
Result<ExecOutcome> exec_collect(Connection& connection, std::string_view command, std::chrono::milliseconds limit);

}  // namespace corvane::remote
