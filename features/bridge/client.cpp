#include "features/bridge/client.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "features/bridge/endpoints.h"
#include "features/bridge/line_io.h"
#include "features/bridge/perf_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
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

// Connects to 127.0.0.1:port, within `limit` when given. Fails with the system's error text.
Result<Socket> connect_loopback(std::uint16_t port, std::optional<std::chrono::milliseconds> limit) {
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (limit ? SOCK_NONBLOCK : 0), 0));
    if (sock.fd < 0) return fail("{}", std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (!limit || errno != EINPROGRESS) return fail("{}", std::strerror(errno));
        pollfd pfd{sock.fd, POLLOUT, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(limit->count()));
        if (ready == 0) return fail("connection timed out");
        if (ready < 0) return fail("{}", std::strerror(errno));
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return fail("{}", std::strerror(err));
        int flags = ::fcntl(sock.fd, F_GETFL);
        ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return sock;
}

void set_send_timeout(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The token is only ever sent to a listener that runs as this user: a stale port file may name a
// port that someone else now listens on. The kernel's socket table says who owns the listener.
bool listener_is_ours(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    if (!table) return false;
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

std::string token_line() {
    std::string line = client_token();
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
    auto sock = connect_loopback(port, 5s);
    if (!sock) return {tl::unexpected(client_error(ClientErrorKind::NoAnswer, sock.error()))};
    if (!listener_is_ours(port))
        return {tl::unexpected(client_error(ClientErrorKind::NoAnswer,
                                            fmt::format("port {} is not served by this user", port)))};
    set_send_timeout(sock->fd, 5s);
    if (!write_all(sock->fd, token_line()))
        return {tl::unexpected(client_error(ClientErrorKind::Io, std::strerror(errno)))};
    std::string line = to_json_line(req);
    line += '\n';
    if (!write_all(sock->fd, line))
        return {tl::unexpected(client_error(ClientErrorKind::Io, std::strerror(errno))), true};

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
    auto sock = connect_loopback(port, 200ms);
    if (!sock) return false;
    if (!listener_is_ours(port)) return false;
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
