// Beast 1.74 asserts that its chunked-body parser, past the last chunk's size line, is handed at
// least five bytes; a peer that sends "0\r\n", "\r" and "\n" apart hands it four, which the code
// after the assertion reads correctly (later Beast releases corrected the assertion). Builds
// with assertions on would stop the whole program there, so Beast's assertions are off in the
// two sources that use it; this must come before any Boost header.
#define BOOST_DISABLE_ASSERTS

#include "features/file_server/http_server.h"

#include "core/log.h"
#include "features/file_server/file_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <optional>

// The server's own state (declared in the header) holds the connections, a type of this file
// alone. Compiled in a batch, this file is an included one, which GCC takes for a header that
// other files could share, and it warns about that; nothing else ever includes this file.
#pragma GCC diagnostic ignored "-Wsubobject-linkage"

namespace corvane::file_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Beast of this Boost release speaks boost::string_view.
beast::string_view bsv(std::string_view text) { return {text.data(), text.size()}; }

// A connection that sends nothing for this long is closed; a browser reconnects when it needs to.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// Every method is answered like a GET, so a body is read only to keep the connection in step.
constexpr uint64_t kBodyLimit = 1u << 20;
constexpr std::string_view kErrorContentType = "text/plain; charset=UTF-8";

// Only requests addressed to this server by its loopback name are served: a page elsewhere that
// rebinds its own host name to 127.0.0.1 still sends that host name.
bool host_allowed(std::string_view host, uint16_t port) {
    const std::string suffix = fmt::format(":{}", port);
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
    const std::string_view name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || beast::iequals(bsv(name), "localhost");
}

// Only regular files are sent. O_NONBLOCK keeps a FIFO in the workspace from stalling the
// serving thread until some writer appears; it has no effect on regular files.
int open_regular_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string_view reason_body(int status) {
    switch (status) {
        case 403: return "Forbidden";
        case 500: return "Internal Server Error";
        default: return "Not Found";
    }
}

// A handler that throws must not end the serving thread while the server stays recorded.
void run_guarded(asio::io_context& ioc) {
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            diag("file-server", "request handler failed: {}", e.what());
        }
    }
}

class Session;

}  // namespace

struct HttpServer::Impl {
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    uint16_t port = 0;
    std::filesystem::path root;
    std::atomic<bool> stopping{false};
    std::list<std::weak_ptr<Session>> sessions;  // touched only on the serving thread

    void accept();
    void close_everything();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, HttpServer::Impl& server) : stream_(std::move(socket)), server_(server) {}

    void start() { read_next(); }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

private:
    void read_next() {
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        stream_.expires_after(kIdleTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    // A broken or oversized request, a closed connection and a time-out all end the connection;
    // no status besides the served ones is ever produced.
    void on_read(beast::error_code ec) {
        if (ec || server_.stopping) return close();
        respond(parser_->release());
    }

    void respond(const http::request<http::string_body>& request) {
        const bool head = request.method() == http::verb::head;
        const unsigned version = request.version();
        const bool keep_alive = request.keep_alive();
        const auto host = request[http::field::host];
        if (!host_allowed(std::string_view(host.data(), host.size()), server_.port))
            return send_error(403, version, keep_alive, head);

        const auto target = request.target();
        Resolution resolved = resolve_request(server_.root, std::string_view(target.data(), target.size()));
        if (resolved.status != 200) return send_error(resolved.status, version, keep_alive, head);

        int fd = open_regular_file(resolved.file);
        if (fd < 0) return send_error(404, version, keep_alive, head);
        beast::file file;
        file.native_handle(fd);
        http::file_body::value_type body;
        beast::error_code ec;
        body.reset(std::move(file), ec);
        if (ec) return send_error(404, version, keep_alive, head);

        // The file is streamed with its exact length rather than loaded whole, so a large video
        // costs no more memory than a small page.
        http::response<http::file_body> response{http::status::ok, version};
        response.set(http::field::content_type, bsv(mime_for_path(resolved.file)));
        response.set(http::field::access_control_allow_origin, bsv(kAllowedOrigin));
        response.body() = std::move(body);
        response.prepare_payload();
        response.keep_alive(keep_alive);
        if (head) return send(http::response<http::empty_body>{std::move(response.base())});
        send(std::move(response));
    }

    void send_error(int status, unsigned version, bool keep_alive, bool head) {
        http::response<http::string_body> response{static_cast<http::status>(status), version};
        response.set(http::field::content_type, bsv(kErrorContentType));
        response.body() = std::string(reason_body(status));
        response.prepare_payload();
        response.keep_alive(keep_alive);
        if (head) return send(http::response<http::empty_body>{std::move(response.base())});
        send(std::move(response));
    }

    template <class Body>
    void send(http::response<Body>&& response) {
        auto held = std::make_shared<http::response<Body>>(std::move(response));
        keep_alive_ = held->keep_alive();
        // A paused video leaves its write pending for as long as the viewer likes; that costs
        // this connection only, never the others.
        stream_.expires_never();
        http::async_write(stream_, *held, [self = shared_from_this(), held](beast::error_code ec, size_t) {
            self->on_write(ec);
        });
    }

    // A client that went away is not an error of the server; its connection simply ends.
    void on_write(beast::error_code ec) {
        if (ec || !keep_alive_ || server_.stopping) return close();
        read_next();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpServer::Impl& server_;
    bool keep_alive_ = false;
};

}  // namespace

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (stopping) return;
        if (!ec) {
            sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
            auto session = std::make_shared<Session>(std::move(socket), *this);
            sessions.push_back(session);
            session->start();
        }
        accept();
    });
}

void HttpServer::Impl::close_everything() {
    beast::error_code ignored;
    acceptor.close(ignored);
    for (auto& weak : sessions)
        if (auto session = weak.lock()) session->close();
    sessions.clear();
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() = default;

Result<std::shared_ptr<HttpServer>> HttpServer::bind_loopback() {
    std::shared_ptr<HttpServer> server(new HttpServer());
    auto& impl = *server->impl_;
    beast::error_code ec;
    const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl.acceptor.open(loopback.protocol(), ec);
    if (!ec) impl.acceptor.bind(loopback, ec);
    if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("Failed to start server: {}", ec.message());
    auto bound = impl.acceptor.local_endpoint(ec);
    if (ec || bound.port() == 0) return fail("Failed to get server address");
    impl.port = bound.port();
    return server;
}

uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::serve(const std::filesystem::path& root) {
    auto& impl = *impl_;
    impl.root = root;
    if (!impl.stopping) {
        impl.accept();
        run_guarded(impl.ioc);
    }
    // Stopped: release the port and every connection, then let the cancelled operations finish
    // here so nothing of this server outlives its thread's last handler.
    impl.stopping = true;
    impl.close_everything();
    impl.ioc.restart();
    run_guarded(impl.ioc);
}

void HttpServer::stop() {
    impl_->stopping = true;
    impl_->ioc.stop();
}

}  // namespace corvane::file_server
