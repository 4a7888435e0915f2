#include "features/signin/signin.h"

#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "features/file_ops/file_ops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::signin {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxClients = 16;          // browsers open a few speculative connections
constexpr size_t kMaxRequestHead = 16 * 1024;
constexpr auto kClientLimit = 10s;          // to send a whole request head
constexpr auto kPollStep = 200ms;

constexpr std::string_view kConfirmationPage =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>Sign in successful</title><style>"
    "body{margin:0;background:#141418;color:#e8e4dc;font-family:-apple-system,sans-serif;"
    "display:flex;align-items:center;justify-content:center;min-height:100vh}"
    ".card{text-align:center;padding:40px}"
    ".mark{font-size:48px;margin-bottom:16px}"
    "h1{font-size:20px;margin:0 0 8px}"
    "p{font-size:14px;color:#9a9690}"
    "</style></head><body><div class=\"card\"><div class=\"mark\">\u2713</div>"
    "<h1>Sign in successful</h1><p>You can close this tab and return to Corvane.</p></div></body></html>\n";

std::string system_error_text(int error) { return std::system_category().message(error); }

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string escape_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// 256 random bits in the URL-safe Base64 alphabet, without padding.
Result<std::string> random_state() {
    unsigned char bytes[32];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("Failed to start auth server: {}", system_error_text(errno));
        }
        filled += static_cast<size_t>(n);
    }
    std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// The query of a request target: after the first "?", up to a second one if any.
std::optional<std::string_view> query_of(std::string_view target) {
    auto start = target.find('?');
    if (start == std::string_view::npos) return std::nullopt;
    auto query = target.substr(start + 1);
    return query.substr(0, query.find('?'));
}

// The raw value of the first "name=" piece of a query.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
    size_t start = 0;
    for (;;) {
        auto end = query.find('&', start);
        auto piece = query.substr(start, end == std::string_view::npos ? end : end - start);
        if (piece.starts_with(name) && piece.size() > name.size() && piece[name.size()] == '=')
            return piece.substr(name.size() + 1);
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void send_all(int fd, std::string_view bytes) {
    // The page is small; a browser that stops reading gets a few seconds, then the socket goes.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
}

void respond(int fd, std::string_view status, std::string_view content_type, std::string_view body) {
    std::string message = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
        status, content_type, body.size());
    message += body;
    send_all(fd, message);
}

void respond_plain(int fd, std::string_view status) { respond(fd, status, "text/plain; charset=utf-8", status); }

struct Client {
    UniqueFd fd;
    std::string head;
    Clock::time_point deadline;
};

enum class Verdict { incomplete, accepted, rejected };

// Looks at what a client has sent so far; answers a request that is not this sign-in's callback
// at once. `target` receives the accepted request's target.
Verdict judge(Client& client, std::string_view state, std::string& target) {
    auto end = client.head.find("\r\n\r\n");
    if (end == std::string::npos) end = client.head.find("\n\n");
    if (end == std::string::npos) {
        if (client.head.size() < kMaxRequestHead) return Verdict::incomplete;
        respond_plain(client.fd.get(), "431 Request Header Fields Too Large");
        return Verdict::rejected;
    }
    std::string_view line(client.head);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto first_space = line.find(' ');
    auto second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
    if (second_space == std::string_view::npos) {
        respond_plain(client.fd.get(), "400 Bad Request");
        return Verdict::rejected;
    }
    auto method = line.substr(0, first_space);
    auto request_target = line.substr(first_space + 1, second_space - first_space - 1);
    auto path = request_target.substr(0, request_target.find('?'));
    if (method != "GET" || path != "/callback") {
        respond_plain(client.fd.get(), "404 Not Found");
        return Verdict::rejected;
    }
    auto query = query_of(request_target);
    auto given = query ? query_value(*query, "state") : std::nullopt;
    if (!given || !same_secret(urldecoding(*given), state)) {
        respond_plain(client.fd.get(), "400 Bad Request");
        return Verdict::rejected;
    }
    target = std::string(request_target);
    return Verdict::accepted;
}

struct Callback {
    UniqueFd fd;
    std::string target;
};

// Serves the listener until this sign-in's callback arrives, the listener fails, or `deadline`.
Result<Callback> wait_for_callback(int listener, std::string_view state, Clock::time_point deadline) {
    std::vector<Client> clients;
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) return fail("Sign-in timed out. Please try again.");
        std::erase_if(clients, [&](const Client& c) { return c.deadline <= now; });

        std::vector<pollfd> fds;
        fds.push_back({listener, POLLIN, 0});
        for (auto& client : clients) fds.push_back({client.fd.get(), POLLIN, 0});
        auto step = std::min<Clock::duration>(kPollStep, deadline - now);
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail("Auth server error");
        }

        // Clients first: the vector may grow below.
        std::vector<size_t> finished;
        for (size_t i = 0; i < clients.size(); ++i) {
            if (!fds[i + 1].revents) continue;
            auto& client = clients[i];
            char buffer[4096];
            ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) {
                finished.push_back(i);
                continue;
            }
            client.head.append(buffer, static_cast<size_t>(n));
            std::string target;
            switch (judge(client, state, target)) {
            case Verdict::incomplete: break;
            case Verdict::rejected: finished.push_back(i); break;
            case Verdict::accepted: return Callback{std::move(client.fd), std::move(target)};
            }
        }
        for (auto it = finished.rbegin(); it != finished.rend(); ++it) clients.erase(clients.begin() + static_cast<long>(*it));

        if (fds[0].revents & (POLLERR | POLLNVAL)) return fail("Auth server error");
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The peer gave up, or we are short of descriptors for a moment: keep listening.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
                errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM || errno == EPROTO ||
                errno == EPERM)
                continue;
            return fail("Auth server error");
        }
        if (clients.size() >= kMaxClients) {
            ::close(fd);
            continue;
        }
        clients.push_back(Client{UniqueFd(fd), {}, Clock::now() + kClientLimit});
    }
}

Result<UniqueFd> bind_listener(uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail("Failed to start auth server: {}", system_error_text(errno));
    // Lets a new sign-in take the port while the last one's answered connections linger in
    // TIME_WAIT; a port that another listener holds still fails.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0)
        return fail("Failed to start auth server: {}", system_error_text(errno));
    return fd;
}

}  // namespace

std::string urldecoding(std::string_view value) {
    std::string spaced(value);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return to_utf8_lossy(percent_decode(spaced));
}

std::string authorization_url(const SignInOptions& options, std::string_view client_id, std::string_view redirect,
                              std::string_view state) {
    std::string url = fmt::format(
        "{}?client_id={}&redirect_uri={}&response_type=code&scope=openid%20email%20profile&access_type=offline"
        "&prompt=consent&state={}",
        options.auth_endpoint, client_id, escape_component(redirect), escape_component(state));
    if (options.code_challenge)
        url += fmt::format("&code_challenge={}&code_challenge_method=S256", escape_component(*options.code_challenge));
    return url;
}

Result<std::string> oauth_login_blocking(const std::string& client_id, const SignInOptions& options) {
    UniqueFd listener = TRY(bind_listener(options.port));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.ss_family != AF_INET)
        return fail("Failed to get port");
    const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    const std::string redirect = fmt::format("http://127.0.0.1:{}/callback", port);
    const std::string state = TRY(random_state());
    const auto deadline = Clock::now() + options.wait;

    // Without a browser the wait below simply runs into its time-out.
    if (auto opened = file_ops::open_external(authorization_url(options, client_id, redirect, state)); !opened) {
        // The error repeats the address; the reason is what follows its last ": ".
        const auto& error = opened.error();
        auto cut = error.rfind(": ");
        diag("signin", "could not open the browser: {}", cut == std::string::npos ? error : error.substr(cut + 2));
    }

    Callback callback = TRY(wait_for_callback(listener.get(), state, deadline));
    listener.reset();
    respond(callback.fd.get(), "200 OK", "text/html; charset=utf-8", kConfirmationPage);
    callback.fd.reset();

    auto query = query_of(callback.target);
    auto code = query ? query_value(*query, "code") : std::nullopt;
    if (!code) return fail("No auth code received");
    return fmt::format("{}|{}", urldecoding(*code), redirect);
}

void register_commands(commands::CommandTable& table) {
    table.async("oauth_login", [](const commands::Args& args, const commands::CallContext&, commands::Answer answer) {
        auto client_id = args.get<std::string>("clientId");
        if (!client_id) return answer(Failure(client_id.error()));
        auto challenge = args.opt<std::string>("codeChallenge");
        if (!challenge) return answer(Failure(challenge.error()));
        SignInOptions options;
        options.code_challenge = *challenge;
        runtime().spawn_blocking([id = std::move(*client_id), options = std::move(options), answer] {
            try {
                auto result = oauth_login_blocking(id, options);
                if (!result) return answer(Failure(result.error()));
                answer(ordered_json(*result));
            } catch (const std::exception& e) {
                answer(fail("sign-in task panicked: {}", e.what()));
            } catch (...) {
                answer(fail("sign-in task panicked: unknown failure"));
            }
        });
    });
}

}  // namespace corvane::signin
