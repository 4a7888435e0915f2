// Beast 1.74 asserts that its chunked-body parser, past the last chunk's size line, is handed at
// least five bytes; a peer that sends "0\r\n", "\r" and "\n" apart hands it four, which the code
// after the assertion reads correctly (later Beast releases corrected the assertion). Builds
// with assertions on would stop the whole program there, so Beast's assertions are off in the
// two sources that use it; this must come before any Boost header.
#define BOOST_DISABLE_ASSERTS

#include "features/live/http_router.h"

#include "core/log.h"
#include "core/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <limits>
#include <deque>
#include <mutex>
#include <thread>

// The server's own state (declared in the header) holds the connections, a type of this file
// alone. Compiled in a batch, this file is an included one, which GCC takes for a header that
// other files could share, and it warns about that; nothing else ever includes this file.
#pragma GCC diagnostic ignored "-Wsubobject-linkage"

namespace corvane::live::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> Head::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (beast::iequals(beast::string_view(key.data(), key.size()), beast::string_view(name.data(), name.size())))
            return value;
    return std::nullopt;
}

namespace {

beast::string_view bsv(std::string_view text) { return {text.data(), text.size()}; }
std::string str(beast::string_view text) { return std::string(text.data(), text.size()); }

constexpr size_t kChunkBytes = 64 * 1024;

void configure_head_parser(http::request_parser<http::empty_body>& parser) {
    parser.header_limit(kHeadLimit);
    // The route's own limit is applied once the route is known. (Not boost::none: this Beast
    // release compares a Content-Length with an empty limit as "over".)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

Head head_from(const http::request_parser<http::empty_body>& parser, const std::string& peer_ip) {
    const auto& message = parser.get();
    Head head;
    head.method = str(message.method_string());
    head.target = str(message.target());
    head.path = head.target.substr(0, head.target.find('?'));
    if (head.path.empty()) head.path = "/";
    head.peer_ip = peer_ip;
    for (const auto& field : message) head.headers.emplace_back(str(field.name_string()), str(field.value()));
    if (auto length = parser.content_length()) head.content_length = *length;
    head.chunked = parser.chunked();
    return head;
}

Reply plain_refusal(int status, std::string text) {
    return Reply{status, "text/plain; charset=utf-8", std::move(text), {}};
}

// What a head comes to on a connection: the answer that refuses it, or the exchange whose body is
// read next, into the route's own sink when the route opens one.
struct Opened {
    std::optional<Reply> refusal;
    bool reusable = false;
    const Route* route = nullptr;
    std::optional<Exchange> exchange;
};

Opened open_exchange(const std::vector<Route>& routes, Head head, bool has_body) {
    Opened out;
    auto decision = decide(routes, head, has_body);
    if (decision.refusal) {
        out.refusal = std::move(decision.refusal);
        out.reusable = decision.reusable;
        return out;
    }
    out.route = decision.route;
    Exchange exchange;
    if (has_body && out.route->open_body) {
        auto sink = out.route->open_body(head);
        if (!sink) {
            out.refusal = std::move(sink.error());
            return out;
        }
        exchange.body = std::move(*sink);
    }
    if (!exchange.body) exchange.body = std::make_unique<MemorySink>();
    exchange.head = std::move(head);
    out.exchange = std::move(exchange);
    return out;
}

enum class BodyStep { more, done, too_large, broken, sink_failed };

// One read of body bytes: `got` bytes at `data` arrived, `ec` says how the read ended and `done`
// whether the parser has the whole body now.
BodyStep take_body(beast::error_code ec, const char* data, size_t got, bool done, Exchange& exchange) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) return BodyStep::too_large;
    if (ec) return BodyStep::broken;
    if (got > 0) {
        exchange.body_bytes += got;
        auto written = exchange.body->write(std::string_view(data, got));
        if (!written) {
            // The rest of the body is not read; the connection ends with the answer.
            exchange.body_error = written.error();
            return BodyStep::sink_failed;
        }
    }
    return done ? BodyStep::done : BodyStep::more;
}

Reply too_large_reply() { return plain_refusal(413, "request body too large"); }

class Connection;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::vector<Route> routes;
    ServerOptions options;
    uint16_t port = 0;
    std::atomic<size_t> connections{0};
    std::atomic<bool> stopping{false};
    std::optional<std::string> failure;
    std::mutex failure_mutex;
    asio::steady_timer retry{ioc};
    std::mutex connections_mutex;
    std::vector<std::weak_ptr<Connection>> open_connections;

    void accept();
    void close_connections();
};

namespace {

class StreamImpl;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<Server::Impl> server)
        : stream_(std::move(socket)), server_(std::move(server)), keep_alive_timer_(stream_.get_executor()) {
        beast::error_code ec;
        auto peer = stream_.socket().remote_endpoint(ec);
        if (!ec) {
            auto address = peer.address();
            if (address.is_v6() && address.to_v6().is_v4_mapped())
                address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
            peer_ip_ = address.to_string();
        }
    }
    ~Connection() { server_->connections.fetch_sub(1); }

    void start() { read_head(); }

    void close_soon() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    // ---- answers, called from any thread ----
    void post_reply(Reply reply) {
        // A quick handler answers on the connection's own strand: no hop needed.
        if (inline_run_) return write_reply(std::move(reply), reusable_);
        asio::post(stream_.get_executor(), [self = shared_from_this(), reply = std::move(reply)]() mutable {
            self->write_reply(std::move(reply), self->reusable_);
        });
    }
    std::shared_ptr<Stream> start_stream(int status, Headers headers, std::string keep_alive);

    // ---- on the connection's strand ----
    void queue_chunk(std::shared_ptr<std::string> bytes);  // nullptr: the end
    bool gone() const { return gone_; }
    void add_close_callback(std::function<void()> callback);

private:
    void read_head() {
        head_.emplace();
        configure_head_parser(*head_);
        stream_.expires_after(server_->options.head_timeout);
        http::async_read_header(stream_, buffer_, *head_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec || server_->stopping) return close();
        auto& message = head_->get();
        Head head = head_from(*head_, peer_ip_);
        version_ = message.version();
        const bool wants_continue = beast::iequals(message[http::field::expect], "100-continue");
        const bool has_body = !head_->is_done();
        keep_alive_ = message.keep_alive();

        auto opened = open_exchange(server_->routes, std::move(head), has_body);
        if (opened.refusal) return write_reply(std::move(*opened.refusal), opened.reusable);
        route_ = opened.route;
        exchange_ = std::move(opened.exchange);
        if (!has_body) return dispatch();

        body_.emplace(std::move(*head_));
        body_->body_limit(route_->body_limit);
        if (wants_continue) {
            auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
            stream_.expires_after(server_->options.io_timeout);
            http::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code write_ec, size_t) {
                if (write_ec) return self->close();
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        chunk_.resize(kChunkBytes);
        body_->get().body().data = chunk_.data();
        body_->get().body().size = chunk_.size();
        stream_.expires_after(server_->options.io_timeout);
        http::async_read(stream_, buffer_, *body_, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->on_body(ec);
        });
    }

    void on_body(beast::error_code ec) {
        if (server_->stopping && ec != http::error::body_limit) return close();
        const size_t got = chunk_.size() - body_->get().body().size;
        switch (take_body(ec, chunk_.data(), got, body_->is_done(), *exchange_)) {
        case BodyStep::too_large:
            return write_reply(too_large_reply(), false);
        case BodyStep::broken:
            return close();
        case BodyStep::sink_failed:
            keep_alive_ = false;
            return dispatch();
        case BodyStep::done:
            return dispatch();
        case BodyStep::more:
            return read_body();
        }
    }

    void dispatch();

    void write_reply(Reply reply, bool reusable) {
        if (answered_) return;
        answered_ = true;
        auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), version_);
        if (!reply.content_type.empty()) response->set(http::field::content_type, bsv(reply.content_type));
        for (const auto& [name, value] : reply.headers) response->insert(bsv(name), bsv(value));
        response->body() = std::move(reply.body);
        response->prepare_payload();
        const bool again = reusable && keep_alive_ && !server_->stopping;
        response->keep_alive(again);
        stream_.expires_after(server_->options.io_timeout);
        http::async_write(stream_, *response, [self = shared_from_this(), response, again](beast::error_code ec, size_t) {
            if (ec) return self->close();
            if (!again) return self->linger();
            self->reset_for_next();
            self->read_head();
        });
    }

    // A refused request's body may still be on its way; closing with unread bytes would reset
    // the connection and the caller might never see the answer. So the sending side is shut and
    // whatever still arrives is dropped unread, up to a small amount and a short while.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::seconds(2));
        drain_.resize(16 * 1024);
        drain_next();
    }
    void drain_next() {
        stream_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > 256 * 1024) return self->close();
            self->drain_next();
        });
    }

    void reset_for_next() {
        answered_ = false;
        route_ = nullptr;
        exchange_.reset();
        body_.reset();
        reusable_ = false;
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        keep_alive_timer_.cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        mark_gone();
    }

    void mark_gone() {
        if (gone_) return;
        gone_ = true;
        auto callbacks = std::move(close_callbacks_);
        for (auto& callback : callbacks) callback();
    }

    // ---- streamed answers ----
    void begin_stream(int status, Headers headers, std::string keep_alive) {
        if (answered_ || closed_) return mark_gone();
        answered_ = true;
        streaming_ = true;
        keep_alive_bytes_ = std::move(keep_alive);
        auto response = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(status), version_);
        for (const auto& [name, value] : headers) response->insert(bsv(name), bsv(value));
        response->chunked(true);
        response->keep_alive(false);
        auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*response);
        writing_ = true;
        stream_.expires_after(server_->options.io_timeout);
        http::async_write_header(stream_, *serializer,
                                 [self = shared_from_this(), response, serializer](beast::error_code ec, size_t) {
                                     self->writing_ = false;
                                     if (ec) return self->close();
                                     self->watch_for_hangup();
                                     self->arm_keep_alive();
                                     self->write_next();
                                 });
    }

    // The request was read whole, so anything arriving now (or the end of the input) means the
    // caller is done with this answer.
    void watch_for_hangup() {
        stream_.socket().async_read_some(asio::buffer(hangup_byte_), [self = shared_from_this()](beast::error_code, size_t) {
            self->close();
        });
    }

    void arm_keep_alive() {
        keep_alive_timer_.expires_after(server_->options.keep_alive_interval);
        keep_alive_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_ || self->finished_queued_) return;
            if (!self->writing_ && self->outgoing_.empty())
                self->outgoing_.push_back(std::make_shared<std::string>(self->keep_alive_bytes_));
            self->arm_keep_alive();
            self->write_next();
        });
    }

    void write_next() {
        if (writing_ || closed_ || outgoing_.empty() || !streaming_) return;
        auto next = std::move(outgoing_.front());
        outgoing_.pop_front();
        writing_ = true;
        stream_.expires_after(server_->options.io_timeout);
        if (!next) {
            asio::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](beast::error_code, size_t) {
                self->writing_ = false;
                self->close();
            });
            return;
        }
        asio::async_write(stream_, http::make_chunk(asio::buffer(*next)),
                          [self = shared_from_this(), next](beast::error_code ec, size_t) {
                              self->writing_ = false;
                              if (ec) return self->close();
                              self->arm_keep_alive();
                              self->write_next();
                          });
    }

    friend class StreamImpl;

    beast::tcp_stream stream_;
    std::shared_ptr<Server::Impl> server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> head_;
    std::optional<http::request_parser<http::buffer_body>> body_;
    std::vector<char> chunk_;
    std::vector<char> drain_;
    size_t drained_ = 0;
    std::optional<Exchange> exchange_;
    const Route* route_ = nullptr;
    std::string peer_ip_;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    bool reusable_ = false;  // the request was read whole, so the connection may serve another
    bool answered_ = false;
    bool closed_ = false;
    bool gone_ = false;
    bool streaming_ = false;
    bool writing_ = false;
    bool finished_queued_ = false;
    std::atomic<bool> inline_run_{false};
    std::string keep_alive_bytes_;
    std::deque<std::shared_ptr<std::string>> outgoing_;
    std::vector<std::function<void()>> close_callbacks_;
    asio::steady_timer keep_alive_timer_;
    char hangup_byte_[1];
};

class StreamImpl : public Stream {
public:
    explicit StreamImpl(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    ~StreamImpl() override { finish(); }

    bool send(std::string bytes) override {
        if (closed()) return false;
        auto held = std::make_shared<std::string>(std::move(bytes));
        asio::post(connection_->stream_.get_executor(), [c = connection_, held] {
            if (c->finished_queued_ || c->closed_) return;
            c->outgoing_.push_back(held);
            c->write_next();
        });
        return true;
    }
    void finish() override {
        if (finished_.exchange(true)) return;
        asio::post(connection_->stream_.get_executor(), [c = connection_] {
            if (c->finished_queued_) return;
            c->finished_queued_ = true;
            c->outgoing_.push_back(nullptr);
            c->write_next();
        });
    }
    bool closed() const override { return gone_->load(); }
    void on_close(std::function<void()> callback) override {
        asio::post(connection_->stream_.get_executor(), [c = connection_, callback = std::move(callback)]() mutable {
            if (c->gone_) return callback();
            c->close_callbacks_.push_back(std::move(callback));
        });
    }
    std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);

private:
    std::shared_ptr<Connection> connection_;
    std::atomic<bool> finished_{false};
};

std::shared_ptr<Stream> Connection::start_stream(int status, Headers headers, std::string keep_alive) {
    auto stream = std::make_shared<StreamImpl>(shared_from_this());
    auto gone = stream->gone_;
    asio::post(stream_.get_executor(), [self = shared_from_this(), gone, status, headers = std::move(headers),
                                        keep_alive = std::move(keep_alive)]() mutable {
        self->close_callbacks_.push_back([gone] { gone->store(true); });
        if (self->gone_) gone->store(true);
        self->begin_stream(status, std::move(headers), std::move(keep_alive));
    });
    return stream;
}

class ConnectionResponder : public Responder {
public:
    explicit ConnectionResponder(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    void reply(Reply reply) override {
        if (used_.exchange(true)) return;
        connection_->post_reply(std::move(reply));
    }
    std::shared_ptr<Stream> stream(int status, Headers headers, std::string keep_alive) override {
        used_ = true;
        return connection_->start_stream(status, std::move(headers), std::move(keep_alive));
    }

private:
    std::shared_ptr<Connection> connection_;
    std::atomic<bool> used_{false};
};

void Connection::dispatch() {
    reusable_ = keep_alive_ && !exchange_->body_error;
    auto responder = std::make_shared<ConnectionResponder>(shared_from_this());
    const Route* route = route_;
    auto exchange = std::make_shared<Exchange>(std::move(*exchange_));
    exchange_.reset();
    auto run = [route, exchange, responder] {
        try {
            route->handle(std::move(*exchange), responder);
        } catch (const std::exception& e) {
            diag("live", "request handler failed: {}", e.what());
            responder->reply(Reply{500, "text/plain; charset=utf-8", "internal error", {}});
        }
    };
    if (route->blocking) return runtime().spawn_blocking(std::move(run));
    inline_run_ = true;
    run();
    inline_run_ = false;
}

}  // namespace

Decision decide(const std::vector<Route>& routes, Head& head, bool has_body) {
    Decision decision;
    bool path_known = false;
    const Route* route = nullptr;
    for (const auto& candidate : routes) {
        if (candidate.path != head.path) continue;
        path_known = true;
        if (candidate.method == head.method) {
            route = &candidate;
            break;
        }
    }
    if (!route) {
        decision.refusal = path_known ? plain_refusal(405, "Method Not Allowed") : plain_refusal(404, "Not Found");
        decision.reusable = !has_body;
        return decision;
    }
    if (route->admit) {
        if (auto refusal = route->admit(head)) {
            decision.refusal = std::move(*refusal);
            return decision;
        }
    }
    if (head.content_length && *head.content_length > route->body_limit) {
        decision.refusal = too_large_reply();
        return decision;
    }
    decision.route = route;
    return decision;
}

std::optional<Head> parse_head(std::string_view bytes, std::string peer_ip, bool* has_body) {
    http::request_parser<http::empty_body> parser;
    configure_head_parser(parser);
    parser.eager(false);
    beast::error_code ec;
    size_t used = 0;
    while (used < bytes.size() && !parser.is_header_done()) {
        const size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        if (ec == http::error::need_more) return std::nullopt;
        if (ec) return std::nullopt;
        if (n == 0) break;
        used += n;
    }
    if (!parser.is_header_done()) return std::nullopt;
    if (has_body) *has_body = !parser.is_done();
    return head_from(parser, peer_ip);
}

namespace {

// Bytes already received, handed out as a socket hands them out: at most `limit` at a time, then
// the end of the input.
class BytesStream {
public:
    BytesStream(std::string_view bytes, size_t limit) : rest_(bytes), limit_(std::max<size_t>(limit, 1)) {}

    template <class Buffers>
    size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        if (rest_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        const size_t n = asio::buffer_copy(buffers, asio::buffer(rest_.data(), std::min(rest_.size(), limit_)));
        rest_.remove_prefix(n);
        ec = {};
        return n;
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        const size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    size_t left() const { return rest_.size(); }

private:
    std::string_view rest_;
    size_t limit_;
};

}  // namespace

std::optional<Received> receive(const std::vector<Route>& routes, std::string_view bytes, std::string peer_ip,
                                size_t read_size) {
    BytesStream stream(bytes, read_size);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> head_parser;
    configure_head_parser(head_parser);
    beast::error_code ec;
    http::read_header(stream, buffer, head_parser, ec);
    if (ec) return std::nullopt;
    const bool has_body = !head_parser.is_done();
    bool keep_alive = head_parser.get().keep_alive();
    auto opened = open_exchange(routes, head_from(head_parser, peer_ip), has_body);
    Received out;
    auto used = [&] { return bytes.size() - stream.left() - buffer.size(); };
    if (opened.refusal) {
        out.refusal = std::move(opened.refusal);
        out.reusable = opened.reusable && keep_alive;
        out.used = used();
        return out;
    }
    out.route = opened.route;
    out.exchange = std::move(opened.exchange);
    if (has_body) {
        http::request_parser<http::buffer_body> body(std::move(head_parser));
        body.body_limit(out.route->body_limit);
        std::vector<char> chunk(kChunkBytes);
        for (bool reading = true; reading;) {
            body.get().body().data = chunk.data();
            body.get().body().size = chunk.size();
            http::read(stream, buffer, body, ec);
            const size_t got = chunk.size() - body.get().body().size;
            switch (take_body(ec, chunk.data(), got, body.is_done(), *out.exchange)) {
            case BodyStep::too_large:
                out.route = nullptr;
                out.exchange.reset();
                out.refusal = too_large_reply();
                out.used = used();
                return out;
            case BodyStep::broken:
                return std::nullopt;
            case BodyStep::sink_failed:
                keep_alive = false;
                reading = false;
                break;
            case BodyStep::done:
                reading = false;
                break;
            case BodyStep::more:
                break;
            }
        }
    }
    out.used = used();
    out.reusable = keep_alive && !out.exchange->body_error;
    return out;
}

void Server::Impl::accept() {
    acceptor.async_accept(asio::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (self->stopping) return;
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            self->retry.expires_after(std::chrono::milliseconds(100));
            self->retry.async_wait([self](beast::error_code) {
                if (!self->stopping) self->accept();
            });
            return;
        }
        // Over the cap the connection is closed at once, so slow clients cannot crowd out others
        // for long and never hold the service's memory.
        if (self->connections.fetch_add(1) >= self->options.max_connections) {
            self->connections.fetch_sub(1);
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            auto connection = std::make_shared<Connection>(std::move(socket), self);
            {
                std::lock_guard lock(self->connections_mutex);
                std::erase_if(self->open_connections, [](const auto& weak) { return weak.expired(); });
                self->open_connections.push_back(connection);
            }
            connection->start();
        }
        self->accept();
    });
}

void Server::Impl::close_connections() {
    std::lock_guard lock(connections_mutex);
    for (auto& weak : open_connections)
        if (auto connection = weak.lock()) connection->close_soon();
    open_connections.clear();
}

Server::Server() : impl_(std::make_shared<Impl>()) {}
Server::~Server() { stop(); }

Result<std::shared_ptr<Server>> Server::bind(const std::string& ip, uint16_t port, std::vector<Route> routes,
                                             ServerOptions options) {
    std::shared_ptr<Server> server(new Server());
    auto& impl = *server->impl_;
    impl.routes = std::move(routes);
    impl.options = options;
    beast::error_code ec;
    auto address = asio::ip::make_address(ip, ec);
    if (ec) return fail("bind {}:{}: {}", ip, port, ec.message());
    const tcp::endpoint endpoint(address, port);
    impl.acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl.acceptor.bind(endpoint, ec);
    if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("bind {}:{}: {}", ip, port, ec.message());
    auto bound = impl.acceptor.local_endpoint(ec);
    impl.port = ec ? port : bound.port();
    return server;
}

uint16_t Server::port() const { return impl_->port; }

Result<void> Server::run() {
    auto impl = impl_;
    if (impl->stopping) return ok();
    impl->accept();
    std::vector<std::thread> threads;
    const unsigned count = std::max(1u, impl->options.threads);
    auto work = [impl] {
        for (;;) {
            try {
                impl->ioc.run();
                return;
            } catch (const std::exception& e) {
                diag("live", "service handler failed: {}", e.what());
            }
        }
    };
    for (unsigned i = 1; i < count; ++i) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();
    // Stopped: end every connection and let the cancelled operations finish here, so nothing of
    // the service keeps running after this returns.
    impl->ioc.restart();
    {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
    }
    impl->close_connections();
    work();
    std::lock_guard lock(impl->failure_mutex);
    if (impl->failure) return fail("{}", *impl->failure);
    return ok();
}

void Server::stop() {
    auto impl = impl_;
    if (impl->stopping.exchange(true)) return;
    // The queued handler holds the service only weakly: a service that never ran (a failed bind,
    // or one stopped before it served) would otherwise keep itself alive through its own queue.
    asio::post(impl->ioc, [weak = std::weak_ptr<Impl>(impl)] {
        auto self = weak.lock();
        if (!self) return;
        beast::error_code ignored;
        self->acceptor.close(ignored);
        self->retry.cancel();
    });
    impl->ioc.stop();
}

}  // namespace corvane::live::web
