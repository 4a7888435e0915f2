#include "features/bridge/listener.h"

#include "core/fs_write.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "features/bridge/dispatch.h"
#include "features/bridge/endpoints.h"
#include "features/bridge/line_io.h"
#include "features/bridge/perf_log.h"
#include "features/bridge/request.h"
#include "features/bridge/state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace corvane::bridge {
namespace fs = std::filesystem;

namespace {

std::atomic<int> g_listen_port{-1};
std::atomic<int> g_connections{0};

// A client that never sends its token line does not keep a thread for long; an authorised one
// may sit idle between requests for a while.
constexpr int token_wait_seconds = 10;
constexpr int idle_seconds = 15 * 60;

void set_receive_timeout(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool tokens_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

constexpr std::string_view unauthorized_line = "{\"ok\":false,\"error\":\"unauthorized\"}\n";

struct ConnectionSlot {
    bool taken;
    explicit ConnectionSlot() : taken(g_connections.fetch_add(1) < max_connections) {}
    ~ConnectionSlot() { g_connections.fetch_sub(1); }
};

Result<void> write_port_file(const fs::path& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("{}: {}", path.string(), std::strerror(errno));
    bool written = write_all(fd, text);
    int err = errno;
    ::close(fd);
    if (!written) return fail("{}: {}", path.string(), std::strerror(err));
    ::chmod(path.c_str(), 0600);
    return ok();
}

void serve_connection(int fd, const std::shared_ptr<BridgeState>& state) {
    if (auto served = handle_conn(fd, state); !served)
        stderr_line(fmt::format("mcp-bridge conn error: {}", served.error()));
}

// Threads take turns at accepting: one that accepted a connection serves it itself (no hand-over
// to another thread), and starts a new acceptor first when no other thread is waiting to accept.
// After a connection it goes back to accepting, unless enough others already wait. Most
// connections carry one short request; starting a thread for each cost more than serving it.
class Acceptors {
public:
    Acceptors(int listener, std::shared_ptr<BridgeState> state) : listener_(listener), state_(std::move(state)) {}

    // Fails with the system's text when no thread could be started.
    Result<void> start_one() {
        {
            std::lock_guard lock(mutex_);
            ++waiting_;
        }
        try {
            std::thread([this] { run(); }).detach();
            return ok();
        } catch (const std::system_error& e) {
            std::lock_guard lock(mutex_);
            --waiting_;
            return fail(e.what());
        }
    }

private:
    static constexpr int max_waiting = 8;

    void run() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                stderr_line(fmt::format("mcp-bridge accept error: {}", std::strerror(errno)));
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            bool last = false;
            {
                std::lock_guard lock(mutex_);
                last = --waiting_ == 0;
            }
            // Without a new acceptor, later connections wait until a thread is free again.
            if (last)
                if (auto started = start_one(); !started)
                    stderr_line(fmt::format("mcp-bridge conn error: {}", started.error()));
            serve_connection(fd, state_);
            std::lock_guard lock(mutex_);
            if (waiting_ >= max_waiting) return;
            ++waiting_;
        }
    }

    int listener_;
    std::shared_ptr<BridgeState> state_;
    std::mutex mutex_;
    int waiting_ = 0;  // threads in accept, or about to be
};

}  // namespace

std::optional<std::uint16_t> listen_port() {
    int port = g_listen_port.load();
    if (port < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

Result<void> handle_conn(int fd, std::shared_ptr<BridgeState> state) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    ConnectionSlot slot;
    if (!slot.taken) {
        write_all(fd, "{\"ok\":false,\"error\":\"too many connections\"}\n");
        return ok();
    }
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return fail("{}", std::strerror(errno));

    LineReader reader(fd);
    set_receive_timeout(fd, token_wait_seconds);
    auto first = reader.read_line(max_token_line);
    if (!first || !*first) return ok();  // nothing usable came: close quietly

    const std::string& token = app_token();
    auto presented = split_token_line(**first);
    if (token.empty() || !presented || !tokens_equal(presented->token, token)) {
        write_all(fd, unauthorized_line);
        return ok();
    }
    set_receive_timeout(fd, idle_seconds);

    for (;;) {
        auto line = reader.read_line(max_request_line);
        if (!line) return fail("{}", line.error());
        if (!*line) return ok();  // the peer closed
        std::string& text = **line;
        if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
        if (trim_blanks(text).empty()) continue;

        BridgeResponse response;
        if (auto request = parse_bridge_request(text); !request) {
            response = BridgeResponse::err("bad request: " + request.error());
        } else if (profiling_enabled()) {
            auto started = std::chrono::steady_clock::now();
            response = dispatch(*request, *state, DispatchOptions{presented->read_only});
            append_perf_line(started, fmt::format("side=server kind={}", request->name()));
        } else {
            response = dispatch(*request, *state, DispatchOptions{presented->read_only});
        }
        std::string reply = to_json_line(response);
        reply += '\n';
        if (!write_all(fd, reply)) return fail("{}", std::strerror(errno));
    }
}

Result<std::uint16_t> start(std::shared_ptr<BridgeState> state) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail("{}", std::strerror(errno));
    struct Guard {
        int fd;
        bool keep = false;
        ~Guard() {
            if (!keep) ::close(fd);
        }
    } guard{listener};

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, SOMAXCONN) != 0)
        return fail("{}", std::strerror(errno));
    socklen_t len = sizeof addr;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail("{}", std::strerror(errno));
    std::uint16_t port = ntohs(addr.sin_port);
    int unset = -1;
    g_listen_port.compare_exchange_strong(unset, port);

    auto dir = bridge_dir();
    if (!dir) return fail("no HOME dir");
    std::error_code ec;
    fs::create_directories(dir->parent_path(), ec);
    TRY(ensure_user_state_dir());
    // The dot-directory may predate us with a looser mode; the token and port files live in it.
    ::chmod(dir->c_str(), 0700);

    std::string text = std::to_string(port);
    TRY(write_file_atomic(*dir / port_file_name, text, 0600));
    fs::create_directories(*dir / bridges_dir_name, ec);
    if (ec) return fail("{}: {}", (*dir / bridges_dir_name).string(), ec.message());
    auto own = per_pid_port_path();
    if (!own) return fail("no per-pid path");
    TRY(write_port_file(*own, text));

    app_token();
    state->set_port_guard(std::make_unique<PortFileGuard>(*own));

    // Lives as long as the process: its threads keep accepting until the end.
    auto* acceptors = new Acceptors(listener, std::move(state));
    if (auto started = acceptors->start_one(); !started) {
        delete acceptors;
        return fail("start accept thread: {}", started.error());
    }
    guard.keep = true;
    return port;
}

}  // namespace corvane::bridge
