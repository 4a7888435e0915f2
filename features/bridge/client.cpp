#include "features/bridge/client.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "features/bridge/endpoints.h"
#include "features/bridge/line_io.h"
#include "features/bridge/perf_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

namespace corvane::bridge {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::mutex g_cache_mutex;
std::optional<std::uint16_t> g_cached_port;

std::optional<std::uint16_t> cached_port() {
    std::lock_guard lock(g_cache_mutex);
    return g_cached_port;
}

void store_cached_port(std::uint16_t port) {
    std::lock_guard lock(g_cache_mutex);
    g_cached_port = port;
}

ClientError client_error(ClientErrorKind kind, std::string detail = {}) { return ClientError{kind, std::move(detail)}; }

struct Socket {
    int fd = -1;
    Socket() = default;
    explicit Socket(int f) : fd(f) {}
    Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Socket& operator=(Socket&&) = delete;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

void set_send_timeout(int fd, std::chrono::milliseconds limit);

// Connects to 127.0.0.1:port within `limit`, which stays the socket's send time-out (a blocking
// connect honours it, so no poll and no mode switches are needed). Fails with the system's text.
Result<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) return fail("{}", std::strerror(errno));
    set_send_timeout(sock.fd, limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    while (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINPROGRESS || errno == EAGAIN) return fail("connection timed out");
        return fail("{}", std::strerror(errno));
    }
    return sock;
}

void set_send_timeout(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The kernel's socket table as text: every socket of the host, TIME_WAIT ones included, so it
// grows with every closed connection. Only used where the socket-diagnostics netlink is missing.
std::optional<bool> listener_is_ours_from_proc(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    if (!table) return std::nullopt;
    std::string line;
    std::getline(table, line);  // header
    const std::string loopback = fmt::format("0100007F:{:04X}", port);
    const std::string any = fmt::format("00000000:{:04X}", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        uid_t uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (state != "0A") continue;  // LISTEN
        if (local == loopback || local == any) return uid == geteuid();
    }
    return false;
}

enum class Owner { ours, other, none };

// Asks the kernel which socket a connection to 127.0.0.1:port would reach (one exact lookup: no
// walk through the socket table, which grows with every closed connection) and who owns it. None
// when the netlink query itself is not available.
std::optional<Owner> listener_owner_from_netlink(std::uint16_t port) {
    // One query socket for the process, kept open; a failed query starts over with a new one.
    static std::mutex mutex;
    static int kept = -1;
    std::lock_guard lock(mutex);
    if (kept < 0) {
        kept = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (kept < 0) return std::nullopt;
        timeval tv{1, 0};
        setsockopt(kept, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    auto give_up = [&]() -> std::optional<Owner> {
        ::close(kept);
        kept = -1;
        return std::nullopt;
    };

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The lookup takes the request's source as the local end: a listener bound to 127.0.0.1 or to
    // every address at `port`, whichever would accept the connection.
    message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_sport = htons(port);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(kept, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return give_up();

    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do n = ::recv(kept, buffer, sizeof buffer, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return give_up();
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    if (!NLMSG_OK(header, static_cast<unsigned>(n))) return give_up();
    if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        if (error->error == -ENOENT) return Owner::none;
        return give_up();
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return give_up();
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    return socket->idiag_uid == geteuid() ? Owner::ours : Owner::other;
}

// The token is only ever sent to a listener that runs as this user: a stale port file may name a
// port that someone else now listens on. The kernel says who owns the listener.
bool listener_is_ours(std::uint16_t port) {
    if (auto owner = listener_owner_from_netlink(port)) return *owner == Owner::ours;
    return listener_is_ours_from_proc(port).value_or(false);
}

// Connects to a listener of this user; nothing is written to any other.
Result<Socket> connect_to_own_listener(std::uint16_t port, std::chrono::milliseconds limit) {
    auto sock = TRY(connect_loopback(port, limit));
    if (!listener_is_ours(port)) return fail("port {} is not served by this user", port);
    return sock;
}

// Like write_all, and says how much of `bytes` left: a request is only ever sent again when none
// of its line was written.
bool send_all(int fd, std::string_view bytes, std::size_t& written) {
    while (written < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// The token file read again only when it changed (one stat instead of an open and reads on every
// request); a new app that made a new token is seen at once.
std::string current_token() {
    static std::mutex mutex;
    static std::string cached_path, cached_token;
    static struct stat cached_stat {};
    auto dir = bridge_dir();
    if (!dir) return {};
    std::string path = (*dir / token_file_name).native();
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    std::lock_guard lock(mutex);
    if (path == cached_path && st.st_dev == cached_stat.st_dev && st.st_ino == cached_stat.st_ino &&
        st.st_size == cached_stat.st_size && st.st_mtim.tv_sec == cached_stat.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == cached_stat.st_mtim.tv_nsec)
        return cached_token;
    cached_token = client_token();
    cached_path = path;
    cached_stat = st;
    return cached_token;
}

std::string token_line() {
    std::string line = current_token();
    const char* read_only = std::getenv("CORVANE_DISPATCH_READONLY");
    if (read_only && std::string_view(read_only) == "1") line += " readonly";
    line += '\n';
    return line;
}

struct Attempt {
    ClientResult<BridgeResponse> result;
    bool request_written = false;  // once true, the request may have had effects: never resend
};

Attempt attempt(std::uint16_t port, const BridgeRequest& req) {
    auto sock = connect_to_own_listener(port, 5s);  // also the time-out of the writes below
    if (!sock) return {tl::unexpected(client_error(ClientErrorKind::NoAnswer, sock.error()))};
    // The token line and the request line leave in one write: one segment, no wait for the
    // first one's acknowledgement.
    std::string lines = token_line();
    std::size_t token_size = lines.size();
    lines += to_json_line(req);
    lines += '\n';
    std::size_t written = 0;
    if (!send_all(sock->fd, lines, written))
        return {tl::unexpected(client_error(ClientErrorKind::Io, std::strerror(errno))), written > token_size};

    LineReader reader(sock->fd);
    auto reply = reader.read_line(std::numeric_limits<std::size_t>::max() / 2,
                                  std::chrono::steady_clock::now() + reply_timeout_for(req));
    if (!reply) return {tl::unexpected(client_error(ClientErrorKind::Io, reply.error())), true};
    std::string text = reply->value_or("");
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return {tl::unexpected(client_error(ClientErrorKind::BadResponse, "empty response")), true};
    auto parsed = parse_bridge_response(text);
    if (!parsed) return {tl::unexpected(client_error(ClientErrorKind::BadResponse, parsed.error())), true};
    return {std::move(*parsed), true};
}

std::optional<fs::path> shared_port_file() {
    auto dir = bridge_dir();
    if (!dir) return std::nullopt;
    return *dir / port_file_name;
}

// The shared port file's text; a missing file means the app is not running (yet).
ClientResult<std::string> read_port_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return tl::unexpected(client_error(ClientErrorKind::NotReachable));
        return tl::unexpected(client_error(ClientErrorKind::PortFileUnreadable, std::strerror(errno)));
    }
    std::string text;
    char chunk[256];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return tl::unexpected(client_error(ClientErrorKind::PortFileUnreadable, std::strerror(err)));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > 4096) break;  // no port file is this long; parsing will say so
    }
    ::close(fd);
    return text;
}

std::chrono::milliseconds saturating_add(std::uint64_t millis, std::chrono::milliseconds margin) {
    constexpr std::uint64_t cap = 24ull * 3600 * 1000;  // a day: longer waits are not waits
    return std::chrono::milliseconds(std::min(millis, cap)) + margin;
}

}  // namespace

std::string ClientError::message() const {
    switch (kind) {
        case ClientErrorKind::NoHome:
            return "HOME env var not set";
        case ClientErrorKind::NotReachable:
            return "Corvane Pro is not reachable right now — it is probably starting up or restarting. Nothing is "
                   "broken: wait a few seconds and make the same call again. If it keeps failing, Corvane Pro is "
                   "not running.";
        case ClientErrorKind::PortFileUnreadable:
            return fmt::format("can't read port file: {}", detail);
        case ClientErrorKind::PortFileNotU16:
            return "port file contents not a u16";
        case ClientErrorKind::NoAnswer:
            return fmt::format(
                "Corvane Pro did not answer ({}) — it is probably restarting. Wait a few seconds and make the same "
                "call again; this server finds it again on its own. If it keeps failing, Corvane Pro is not "
                "running.",
                detail);
        case ClientErrorKind::Io:
            return fmt::format("bridge io error: {}", detail);
        case ClientErrorKind::BadResponse:
            return fmt::format("bad bridge response: {}", detail);
    }
    return detail;
}

std::chrono::milliseconds reply_timeout_for(const BridgeRequest& req) {
    const std::string_view name = req.name();
    if (req.kind() == RequestKind::CmdRpc) {
        const auto* timeout = req.get<std::uint64_t>("timeout_ms");
        return saturating_add(timeout ? *timeout : 60000, 5s);
    }
    if (name.starts_with("browser_")) {
        // The app first waits up to 3.5 s for the person to let go of the browser, then runs the
        // operation, which may itself wait (navigation, wait_for).
        const auto* timeout = req.get<std::uint64_t>("timeout_ms");
        return saturating_add(timeout ? *timeout : 0, 90s);
    }
    switch (req.kind()) {
        case RequestKind::VideoSceneDetect:
        case RequestKind::AudioQuoteExtract:
        case RequestKind::AudioSegmentCreate:
        case RequestKind::VideoSubtitleAlign:
        case RequestKind::VideoClipRange:
        case RequestKind::VideoThumbnail:
            return 30min;  // ffmpeg work on long media
        case RequestKind::VoiceRecordStart:
        case RequestKind::VoiceRecordStop:
        case RequestKind::WorkspaceTree:
        case RequestKind::WorkspaceFiles:
        case RequestKind::Hyperframes:
        case RequestKind::WorkspaceTools:
        case RequestKind::NotebookPagePng:
        case RequestKind::Cite:
        case RequestKind::Outline:
            return 60s;
        default:
            return 5s;
    }
}

bool ping_port(std::uint16_t port) {
    auto sock = connect_to_own_listener(port, 200ms);
    if (!sock) return false;
    timeval tv{0, 500000};
    setsockopt(sock->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!write_all(sock->fd, client_token() + "\n{\"kind\":\"ping\"}\n")) return false;
    LineReader reader(sock->fd);
    auto line = reader.read_line(8192, std::chrono::steady_clock::now() + 500ms);
    return line && *line && (*line)->find("\"pong\"") != std::string::npos;
}

std::optional<std::uint16_t> scan_live_port() {
    auto dir = bridge_dir();
    if (!dir) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(*dir / bridges_dir_name, ec);
    if (ec) return std::nullopt;
    for (const auto& entry : it) {
        const auto& path = entry.path();
        if (path.extension() != ".port") continue;
        auto text = read_file_bytes(path);
        std::optional<std::uint16_t> port;
        if (text) port = parse_port(*text);
        if (port && ping_port(*port)) return port;
        fs::remove(path, ec);  // a process that ended without removing its file
    }
    return std::nullopt;
}

ClientResult<std::uint16_t> resolve_port() {
    if (const char* env = std::getenv("CORVANE_BRIDGE_PORT"); env && is_valid_utf8(env)) {
        if (auto port = parse_port(env); port && ping_port(*port)) return *port;
    }
    if (auto cached = cached_port()) return *cached;
    if (auto live = scan_live_port()) {
        store_cached_port(*live);
        return *live;
    }
    auto path = shared_port_file();
    if (!path) return tl::unexpected(client_error(ClientErrorKind::NoHome));
    auto text = read_port_file(*path);
    if (!text) return tl::unexpected(text.error());
    auto port = parse_port(*text);
    if (!port) return tl::unexpected(client_error(ClientErrorKind::PortFileNotU16));
    if (!ping_port(*port)) return tl::unexpected(client_error(ClientErrorKind::NotReachable));
    store_cached_port(*port);
    return *port;
}

ClientResult<BridgeResponse> send_one_request(std::uint16_t port, const BridgeRequest& req) {
    return attempt(port, req).result;
}

std::optional<std::uint16_t> bridge_port_blocking() {
    if (auto live = scan_live_port()) return live;
    auto path = shared_port_file();
    if (!path) return std::nullopt;
    auto text = read_file_bytes(*path);
    if (!text) return std::nullopt;
    return parse_port(*text);
}

void clear_cached_port() {
    std::lock_guard lock(g_cache_mutex);
    g_cached_port.reset();
}

ClientResult<BridgeResponse> request(const BridgeRequest& req) {
    const char* read_only = std::getenv("CORVANE_DISPATCH_READONLY");
    if (read_only && std::string_view(read_only) == "1" && changes_workspace(req))
        return BridgeResponse::err(std::string(read_only_refusal));

    bool profile = profiling_enabled();
    auto started = std::chrono::steady_clock::now();
    bool was_cached = cached_port().has_value();

    auto port = resolve_port();
    if (!port) return tl::unexpected(port.error());
    Attempt first = attempt(*port, req);
    ClientResult<BridgeResponse> outcome = std::move(first.result);
    bool transport_failure = !outcome && (outcome.error().kind == ClientErrorKind::NoAnswer ||
                                          outcome.error().kind == ClientErrorKind::Io);
    // Only a request that never left this process is sent again: one that was written may
    // already have changed something in the app.
    if (transport_failure && !first.request_written) {
        clear_cached_port();
        auto again = resolve_port();
        if (!again) return tl::unexpected(again.error());
        outcome = attempt(*again, req).result;
    }
    if (profile)
        append_perf_line(started, fmt::format("cached={} side=client kind={}", was_cached, req.name()));
    return outcome;
}

}  // namespace corvane::bridge
