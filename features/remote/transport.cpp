#include "features/remote/transport.h"

#include "core/text.h"
#include "features/remote/known_hosts.h"
#include "features/remote/ssh_home.h"

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive is declared here, for clients too
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane::remote {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- keep-alive rule -------------------------------------------------------------------------

KeepAliveTimer::KeepAliveTimer(Clock::time_point now)
    : last_server_traffic_(now), last_activity_(now), last_keepalive_(now) {}

KeepAliveTimer::Step KeepAliveTimer::tick(Clock::time_point now, bool server_traffic) {
    if (server_traffic) {
        last_server_traffic_ = now;
        keepalive_outstanding_ = false;
        unanswered_ = 0;
    }
    if (now - last_activity_ >= kIdleLimit) return Step::IdleClose;
    // Silence is counted from the server's last packet, or from our last keep-alive when that is
    // later, so one keep-alive goes out per interval of silence.
    auto quiet_since = std::max(last_server_traffic_, last_keepalive_);
    if (now - quiet_since < kKeepAliveInterval) return Step::Nothing;
    if (keepalive_outstanding_ && ++unanswered_ > kKeepAliveMisses) return Step::GiveUp;
    last_keepalive_ = now;
    keepalive_outstanding_ = true;
    return Step::SendKeepAlive;
}

void KeepAliveTimer::note_activity(Clock::time_point now) { last_activity_ = std::max(last_activity_, now); }

int KeepAliveTimer::next_ms(Clock::time_point now) const {
    auto due = std::min(last_activity_ + kIdleLimit, std::max(last_server_traffic_, last_keepalive_) + kKeepAliveInterval);
    if (due <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
    // Round up, so a poll that waits this long finds the step due.
    return static_cast<int>(std::min<long long>(ms + 1, 1 << 30));
}

// ---- connection ------------------------------------------------------------------------------

namespace {

// Bytes received on a TCP socket so far; nullopt when the socket is gone.
std::optional<std::uint64_t> tcp_bytes_received(int fd) {
    if (fd < 0) return std::nullopt;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    return info.tcpi_bytes_received;
}

std::string library_error(ssh_session session) {
    const char* text = ssh_get_error(session);
    return text && *text ? text : "unknown error";
}

}  // namespace

Connection::Connection(ssh_session session, std::string host_name, std::uint16_t port)
    : session_(session), host_name_(std::move(host_name)), port_(port), keepalive_(Clock::now()) {
    seen_inbound_ = tcp_bytes_received(ssh_get_fd(session_)).value_or(0);
}

Connection::~Connection() {
    disconnect();
    ssh_free(session_);
}

// ---- channels --------------------------------------------------------------------------------

Channel::Channel(Connection* connection, ssh_channel channel) : connection_(connection), channel_(channel) {
    connection_->channels_.push_back(this);
}

void Channel::adopt(Channel& other) noexcept {
    connection_ = std::exchange(other.connection_, nullptr);
    channel_ = std::exchange(other.channel_, nullptr);
    if (connection_) std::replace(connection_->channels_.begin(), connection_->channels_.end(), &other, this);
}

Channel::Channel(Channel&& other) noexcept { adopt(other); }

Channel& Channel::operator=(Channel&& other) noexcept {
    if (this != &other) {
        release();
        adopt(other);
    }
    return *this;
}

ssh_channel Channel::hand_over() {
    if (connection_) std::erase(connection_->channels_, this);
    connection_ = nullptr;
    return std::exchange(channel_, nullptr);
}

void Channel::release() {
    if (ssh_channel channel = hand_over()) {
        if (ssh_channel_is_open(channel)) ssh_channel_close(channel);
        ssh_channel_free(channel);
    }
}

Result<Channel> Connection::open_session_channel() {
    if (!connected_) return fail("the connection has ended");
    ssh_channel channel = ssh_channel_new(session_);
    if (!channel) return fail(library_error(session_));
    if (ssh_channel_open_session(channel) != SSH_OK) {
        std::string text = library_error(session_);
        ssh_channel_free(channel);
        return fail(text);
    }
    return Channel(this, channel);
}

// The library's keep-alive waits for its answer (for the session's whole time-out), and while an
// earlier one is on its books as unanswered it sends no new one but waits again: that would hold
// the owner's loop for as long as the host stays silent. So the request goes out with the
// session non-blocking, and the answer is taken by the owner's polls and reads and counted by
// service() from the socket. Before the next one, an earlier one whose answer has come (the
// server spoke since) is taken off the library's books with a short wait for that answer to be
// read; an earlier one still unanswered stays there, nothing new goes out, and the count of
// unanswered ones goes on all the same.
constexpr long kSettleLimitUs = 500'000;
// Sent without a wait, the request may still sit in the library's buffer; the kernel takes it at
// once unless its own buffer is full.
constexpr int kFlushLimitMs = 1000;

void Connection::send_keepalive(bool earlier_answered) {
    if (keepalive_sent_ && earlier_answered) {
        long none = 0;
        long settle = kSettleLimitUs;
        long limit = static_cast<long>(kConnectLimit.count());
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &none);
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &settle);
        (void)ssh_send_keepalive(session_);
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &none);
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &limit);
    }
    int blocking = ssh_is_blocking(session_);
    ssh_set_blocking(session_, 0);
    (void)ssh_send_keepalive(session_);
    ssh_set_blocking(session_, blocking);
    (void)ssh_blocking_flush(session_, kFlushLimitMs);
    keepalive_sent_ = true;
}

bool Connection::service(Clock::time_point now) {
    if (!connected_) return false;
    auto inbound = ssh_is_connected(session_) ? tcp_bytes_received(ssh_get_fd(session_)) : std::nullopt;
    if (!inbound) {
        disconnect();
        return false;
    }
    bool traffic = *inbound > seen_inbound_;
    seen_inbound_ = std::max(seen_inbound_, *inbound);
    bool earlier_answered = traffic || !keepalive_.pending();
    switch (keepalive_.tick(now, traffic)) {
        case KeepAliveTimer::Step::Nothing:
            return true;
        case KeepAliveTimer::Step::SendKeepAlive:
            send_keepalive(earlier_answered);
            if (ssh_is_connected(session_)) return true;
            disconnect();
            return false;
        case KeepAliveTimer::Step::GiveUp:
        case KeepAliveTimer::Step::IdleClose:
            disconnect();
            return false;
    }
    return false;
}

void Connection::note_activity(Clock::time_point now) { keepalive_.note_activity(now); }

int Connection::next_service_ms(Clock::time_point now) const { return keepalive_.next_ms(now); }

void Connection::disconnect(int /*reason*/) {
    if (!connected_) return;
    connected_ = false;
    // Each channel goes through its owner, who is told by a null handle that it has gone.
    while (!channels_.empty()) channels_.back()->release();
    // The library's disconnect message carries the reason "by application"; its description is
    // ours to set, and stays empty.
    ssh_session_set_disconnect_message(session_, "");
    // The library writes a packet straight to the socket only once its poll has seen the socket
    // writable since the last write; otherwise the packet waits in its buffer for the next poll,
    // and the disconnect would close the socket first. One short poll lets that happen (and sends
    // what waits), so the host is told why the connection ends (after a channel close, say)
    // rather than seeing it drop.
    if (ssh_event event = ssh_event_new()) {
        if (ssh_event_add_session(event, session_) == SSH_OK) {
            ssh_event_dopoll(event, 100);
            ssh_event_remove_session(event, session_);
        }
        ssh_event_free(event);
    }
    ssh_disconnect(session_);
}

// ---- key candidates --------------------------------------------------------------------------

std::vector<fs::path> candidate_keys(const ResolvedHost& host, const fs::path& home) {
    std::vector<fs::path> paths(host.identity_files.begin(), host.identity_files.end());
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) paths.push_back(home / ".ssh" / name);
    std::vector<fs::path> out;
    for (auto& path : paths) {
        std::error_code ec;
        if (fs::is_regular_file(fs::status(path, ec))) out.push_back(std::move(path));
    }
    return out;
}

// ---- the agent, with certificates left out ---------------------------------------------------

namespace {

constexpr unsigned char kAgentFailure = 5;
constexpr unsigned char kRequestIdentities = 11;
constexpr unsigned char kIdentitiesAnswer = 12;
constexpr unsigned char kSignRequest = 13;
constexpr std::uint32_t kMaxAgentMessage = 256u << 10;
constexpr std::string_view kCertificateSuffix = "-cert-v01@openssh.com";

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::uint32_t get_u32(std::string_view bytes, size_t at) {
    auto b = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// One agent message body (its type byte first), framed by a four-byte length.
std::optional<std::string> read_message(int fd) {
    char head[4];
    if (!read_all(fd, head, 4)) return std::nullopt;
    std::uint32_t size = get_u32(std::string_view(head, 4), 0);
    if (size == 0 || size > kMaxAgentMessage) return std::nullopt;
    std::string body(size, '\0');
    if (!read_all(fd, body.data(), size)) return std::nullopt;
    return body;
}

bool write_message(int fd, std::string_view body) {
    std::string framed;
    put_u32(framed, static_cast<std::uint32_t>(body.size()));
    framed.append(body);
    return write_all(fd, framed.data(), framed.size());
}

// A length-prefixed string of an SSH wire buffer at `at`, advancing it.
std::optional<std::string_view> take_string(std::string_view bytes, size_t& at) {
    if (bytes.size() - at < 4) return std::nullopt;
    std::uint32_t size = get_u32(bytes, at);
    if (bytes.size() - at - 4 < size) return std::nullopt;
    auto out = bytes.substr(at + 4, size);
    at += 4 + size;
    return out;
}

struct AgentIdentity {
    std::string blob;
    std::string comment;
    std::string type;  // the key type named at the start of the blob
};

std::optional<std::vector<AgentIdentity>> parse_identities(std::string_view body) {
    if (body.size() < 5 || static_cast<unsigned char>(body[0]) != kIdentitiesAnswer) return std::nullopt;
    std::uint32_t count = get_u32(body, 1);
    size_t at = 5;
    std::vector<AgentIdentity> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto blob = take_string(body, at);
        auto comment = blob ? take_string(body, at) : std::nullopt;
        if (!comment) return std::nullopt;
        size_t inner = 0;
        auto type = take_string(*blob, inner);
        out.push_back({std::string(*blob), std::string(*comment), type ? std::string(*type) : std::string()});
    }
    return out;
}

bool is_certificate(const AgentIdentity& identity) {
    const auto& type = identity.type;
    return type.size() >= kCertificateSuffix.size() &&
           type.compare(type.size() - kCertificateSuffix.size(), kCertificateSuffix.size(), kCertificateSuffix) == 0;
}

std::string identities_answer(const std::vector<AgentIdentity>& identities) {
    std::string body(1, static_cast<char>(kIdentitiesAnswer));
    put_u32(body, static_cast<std::uint32_t>(identities.size()));
    for (const auto& identity : identities) {
        put_u32(body, static_cast<std::uint32_t>(identity.blob.size()));
        body += identity.blob;
        put_u32(body, static_cast<std::uint32_t>(identity.comment.size()));
        body += identity.comment;
    }
    return body;
}

// A connection to the agent at SSH_AUTH_SOCK with a time limit on each read and write, so a
// stuck agent cannot hold the connection up; -1 when there is none.
int connect_agent() {
    const char* path = std::getenv("SSH_AUTH_SOCK");
    if (!path || !*path) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) return -1;
    std::strcpy(addr.sun_path, path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{static_cast<time_t>(kConnectLimit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Relays the library's agent requests to the real agent, answering the identity listing without
// certificates: the library offers every identity it is told of, and a certificate must never
// reach the server. Runs on a thread of its own while the library authenticates through the
// other end of a socket pair. Notes whether the agent refused a signature, which the library
// reports only as a failed allocation.
void relay_agent(int library_end, int agent, bool& sign_refused) {
    for (;;) {
        auto request = read_message(library_end);
        if (!request || !write_message(agent, *request)) break;
        auto answer = read_message(agent);
        if (!answer) break;
        if (static_cast<unsigned char>((*request)[0]) == kRequestIdentities) {
            if (auto identities = parse_identities(*answer)) {
                std::erase_if(*identities, is_certificate);
                *answer = identities_answer(*identities);
            } else {
                answer = std::string(1, static_cast<char>(kAgentFailure));
            }
        }
        if (static_cast<unsigned char>((*request)[0]) == kSignRequest)
            sign_refused = static_cast<unsigned char>((*answer)[0]) == kAgentFailure;
        if (!write_message(library_end, *answer)) break;
    }
}

// The plain (non-certificate) identities of the agent; nullopt when it cannot be listed.
std::optional<size_t> plain_identity_count(int agent) {
    if (!write_message(agent, std::string(1, static_cast<char>(kRequestIdentities)))) return std::nullopt;
    auto answer = read_message(agent);
    if (!answer) return std::nullopt;
    auto identities = parse_identities(*answer);
    if (!identities) return std::nullopt;
    return static_cast<size_t>(std::count_if(identities->begin(), identities->end(),
                                             [](const AgentIdentity& i) { return !is_certificate(i); }));
}

enum class Phase { Authenticated, NotYet };

// The agent phase: silent when there is no agent or it cannot be listed.
Phase try_agent(ssh_session session, std::string& last_failure) {
    int agent = connect_agent();
    if (agent < 0) return Phase::NotYet;
    auto count = plain_identity_count(agent);
    if (!count || *count == 0) {
        ::close(agent);
        return Phase::NotYet;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        ::close(agent);
        return Phase::NotYet;
    }
    // pair[0] goes to the library, which closes it when the session is freed.
    if (ssh_set_agent_socket(session, pair[0]) != SSH_OK) {
        ::close(pair[0]);
        ::close(pair[1]);
        ::close(agent);
        return Phase::NotYet;
    }
    bool sign_refused = false;  // written by the relay, read after it ended
    std::thread relay(relay_agent, pair[1], agent, std::ref(sign_refused));
    int rc = ssh_userauth_agent(session, nullptr);
    // Ends the relay: its next read from the library's side sees the end.
    ::shutdown(pair[1], SHUT_RDWR);
    relay.join();
    ::close(pair[1]);
    ::close(agent);
    switch (rc) {
        case SSH_AUTH_SUCCESS:
            return Phase::Authenticated;
        case SSH_AUTH_DENIED:
        case SSH_AUTH_PARTIAL:
            last_failure = "ssh-agent: key rejected";
            break;
        default:
            last_failure = sign_refused ? "ssh-agent: the agent refused to sign" : "ssh-agent: " + library_error(session);
            break;
    }
    return Phase::NotYet;
}

// ---- key files -------------------------------------------------------------------------------

// Whether a private key file is encrypted: a PEM header saying so, or an OpenSSH key whose
// cipher is not "none".
bool key_file_encrypted(const std::string& text) {
    if (text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) return true;
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) return true;
    constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
    size_t from = text.find(begin);
    size_t to = text.find(end);
    if (from == std::string::npos || to == std::string::npos || to < from) return false;
    std::string b64;
    for (char c : std::string_view(text).substr(from + begin.size(), to - from - begin.size()))
        if (!std::isspace(static_cast<unsigned char>(c))) b64.push_back(c);
    auto bytes = base64_decode(b64);
    constexpr std::string_view magic("openssh-key-v1\0", 15);
    if (!bytes || bytes->compare(0, magic.size(), magic) != 0) return false;
    size_t at = magic.size();
    auto cipher = take_string(*bytes, at);
    return cipher && *cipher != "none";
}

std::string read_head(const fs::path& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while (text.size() < (1u << 20) && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

// Why a key file could not be loaded. The library gives no text of its own here; the passphrase
// never appears in it.
std::string load_failure(int rc, const fs::path& path, bool have_passphrase) {
    if (rc == SSH_EOF) return "cannot read the key file";
    bool encrypted = key_file_encrypted(read_head(path));
    if (encrypted && !have_passphrase) return "the key is encrypted and no passphrase was given";
    if (encrypted) return "the key could not be decrypted with the passphrase";
    return "not a private key that can be read";
}

Phase try_key_files(ssh_session session, const std::vector<fs::path>& paths,
                    const std::optional<std::string>& passphrase, std::string& last_failure) {
    for (const auto& path : paths) {
        ssh_key key = nullptr;
        int rc = ssh_pki_import_privkey_file(path.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr,
                                             nullptr, &key);
        if (rc != SSH_OK || !key) {
            if (key) ssh_key_free(key);
            last_failure = path.string() + ": " + load_failure(rc, path, passphrase.has_value());
            continue;
        }
        bool was_connected = ssh_is_connected(session) != 0;
        rc = ssh_userauth_publickey(session, nullptr, key);
        ssh_key_free(key);
        if (rc == SSH_AUTH_SUCCESS) return Phase::Authenticated;
        if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL || (was_connected && !ssh_is_connected(session)))
            last_failure = path.string() + ": rejected";
        else
            last_failure = path.string() + ": " + library_error(session);
    }
    return Phase::NotYet;
}

// ---- connecting ------------------------------------------------------------------------------

struct SessionGuard {
    ssh_session session;
    bool connected = false;
    ~SessionGuard() {
        if (!session) return;
        if (connected) ssh_disconnect(session);
        ssh_free(session);
    }
    ssh_session release() { return std::exchange(session, nullptr); }
};

// The server key as "type" and base64, or nullopt when the library cannot give it.
std::optional<std::pair<std::string, std::string>> server_key(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || !key) return std::nullopt;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    char* b64 = nullptr;
    std::optional<std::pair<std::string, std::string>> out;
    if (type && ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) out = std::pair{std::string(type), std::string(b64)};
    if (b64) ssh_string_free_char(b64);
    ssh_key_free(key);
    return out;
}

}  // namespace

Result<std::unique_ptr<Connection>> connect_authed(const ResolvedHost& host, const std::string& user,
                                                   const std::optional<std::string>& passphrase) {
    static std::once_flag init;
    std::call_once(init, [] { ssh_init(); });

    const std::string& name = host.host_name;
    const unsigned int port = host.port;
    auto connect_failed = [&](const std::string& reason) {
        return fail("connect {}:{} failed: {}", name, port, reason);
    };

    // The library takes no empty user name (its own text would be "Invalid argument in
    // ssh_options_set"), so this one is refused here, in words that say what is wrong.
    if (user.empty()) return connect_failed("user name is empty");

    SessionGuard guard{ssh_new()};
    ssh_session session = guard.session;
    if (!session) return connect_failed("cannot create an SSH session");

    // Only our own config reader shapes the connection, and only our known-hosts reader judges
    // the server: the library reads no config and no known-hosts file of its own.
    bool no = false;
    int quiet = SSH_LOG_NOLOG;
    long limit = static_cast<long>(kConnectLimit.count());
    std::string ssh_dir_text = ssh_dir().string();
    bool options_set = ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
                       ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &quiet) == SSH_OK &&
                       ssh_options_set(session, SSH_OPTIONS_HOST, name.c_str()) == SSH_OK &&
                       ssh_options_set(session, SSH_OPTIONS_PORT, &port) == SSH_OK &&
                       ssh_options_set(session, SSH_OPTIONS_USER, user.c_str()) == SSH_OK &&
                       ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &limit) == SSH_OK &&
                       ssh_options_set(session, SSH_OPTIONS_SSH_DIR, ssh_dir_text.c_str()) == SSH_OK &&
                       ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
                       ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK;
    if (!options_set) return connect_failed(library_error(session));

    // A host recorded with some key types only is asked for those: a server that holds none of
    // them has, as far as the user's records go, changed its key.
    auto recorded = known_hosts::recorded_key_types_default(name, host.port);
    bool restricted = !recorded.empty();
    if (restricted) {
        std::string algorithms = known_hosts::host_key_algorithms(recorded);
        if (algorithms.empty() || ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, algorithms.c_str()) != SSH_OK)
            return connect_failed("Unknown server key");
    }

    if (ssh_connect(session) != SSH_OK) {
        std::string reason = library_error(session);
        if (restricted && reason.find("host key algo") != std::string::npos) reason = "Unknown server key";
        return connect_failed(reason);
    }
    guard.connected = true;

    auto key = server_key(session);
    if (!key) return connect_failed(library_error(session));
    auto verdict = known_hosts::check_server_key_default(name, host.port, key->first, key->second);
    if (!known_hosts::accepts(verdict)) return connect_failed("Unknown server key");

    // The RSA signature hash needs no step here: the library picks rsa-sha2-512 or -256 from the
    // server's announced signature algorithms for every RSA key, from the agent and from files.
    std::string last_failure = "no ssh-agent identity and no usable key file";
    Phase phase = try_agent(session, last_failure);
    if (phase != Phase::Authenticated)
        phase = try_key_files(session, candidate_keys(host, ssh_home()), passphrase, last_failure);
    if (phase != Phase::Authenticated)
        return fail("auth failed for {}@{} \u2014 tried ssh-agent + key files ({})", user, name, last_failure);

    guard.connected = false;
    return std::unique_ptr<Connection>(new Connection(guard.release(), name, host.port));
}

// ---- one command -----------------------------------------------------------------------------

Result<ExecOutcome> exec_collect(Connection& connection, std::string_view command, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    Channel owned = TRY(connection.open_session_channel());
    ssh_channel channel = owned.get();

    std::string command_text(command);
    if (ssh_channel_request_exec(channel, command_text.c_str()) != SSH_OK)
        return fail(library_error(connection.session()));
    connection.note_activity(Clock::now());

    ExecOutcome outcome;
    char buffer[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            outcome.timed_out = true;
            return outcome;
        }
        int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, static_cast<int>(std::min<long long>(left, 200)));
        if (n == SSH_ERROR) return fail(library_error(connection.session()));
        if (n > 0) outcome.output.append(buffer, static_cast<size_t>(n));
        int e;
        while ((e = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 1)) > 0)
            outcome.output.append(buffer, static_cast<size_t>(e));
        if (e == SSH_ERROR) return fail(library_error(connection.session()));
        if (n > 0 || e > 0) connection.note_activity(Clock::now());
        if (n == 0 && (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) &&
            ssh_channel_poll(channel, 0) <= 0 && ssh_channel_poll(channel, 1) <= 0)
            break;
    }
    outcome.exit_status = ssh_channel_get_exit_status(channel);
    return outcome;
}

}  // namespace corvane::remote
