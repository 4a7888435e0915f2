#pragma once
// A small routing layer over Boost.Beast for HTTP services that must decide from a request's head
// alone whether its body is read at all: each route admits or refuses the head (credentials,
// rate limits), states its body limit, chooses where the body goes while it arrives, and answers
// either at once or as a chunked stream. It knows nothing of what its routes serve.
//
// Habits: a request head must arrive within `head_timeout`; a refused request's body is never
// read and its connection closes; a body over the limit is refused with 413 when its length is
// announced, and the connection is cut when a chunked body grows past it; "100 Continue" is sent
// only once the request was admitted; any parse error closes the connection.
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::live::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Head {
    std::string method;
    std::string target;
    std::string path;     // the target without its query; "/" when empty
    std::string peer_ip;  // empty when the connection has no peer address
    Headers headers;      // in the order sent
    std::optional<uint64_t> content_length;
    bool chunked = false;
    // Whatever `admit` wants the handler to know (the caller's identity).
    std::shared_ptr<void> context;

    // The first header of that name (any case).
    std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
    int status = 200;
    std::string content_type;  // none when empty
    std::string body;
    Headers headers;
};

// Where a body goes while it arrives. A failed write stops the reading; the handler sees it.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual Result<void> write(std::string_view bytes) = 0;
};

class MemorySink : public BodySink {
public:
    Result<void> write(std::string_view bytes) override {
        data.append(bytes);
        return ok();
    }
    std::string data;
};

// A chunked answer written from any thread. Sends queue and return at once.
class Stream {
public:
    virtual ~Stream() = default;
    // False once the caller has gone away (the bytes are dropped).
    virtual bool send(std::string bytes) = 0;
    // Ends the answer; nothing is sent after it.
    virtual void finish() = 0;
    virtual bool closed() const = 0;
    // Called once when the caller goes away before `finish` (at once when already gone).
    virtual void on_close(std::function<void()> callback) = 0;
};

// How a handler answers: exactly one of the two, once.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void reply(Reply reply) = 0;
    // Starts a chunked answer; `keep_alive` (the bytes, e.g. an empty event-stream comment) is
    // sent after every `keep_alive_interval` without a send.
    virtual std::shared_ptr<Stream> stream(int status, Headers headers, std::string keep_alive) = 0;
};

struct Exchange {
    Head head;
    std::unique_ptr<BodySink> body;  // a MemorySink unless the route opened its own
    uint64_t body_bytes = 0;
    std::optional<std::string> body_error;  // the sink's first failure; reading stopped there
};

template <class T>
using OrReply = tl::expected<T, Reply>;

struct Route {
    std::string method;
    std::string path;
    uint64_t body_limit = 0;
    // Before any body byte is read; an answer refuses the request.
    std::function<std::optional<Reply>(Head&)> admit;
    // After `admit` and the limit check, still before the body: where it goes (none: memory).
    std::function<OrReply<std::unique_ptr<BodySink>>(Head&)> open_body;
    std::function<void(Exchange, std::shared_ptr<Responder>)> handle;
    // Handlers that wait (streams, files, outside programs) run on the blocking pool; quick ones
    // on the connection's own thread.
    bool blocking = true;
};

// What a request's head alone decides, before any body byte is read: the route that goes on to
// read the body, or the answer that refuses it.
struct Decision {
    const Route* route = nullptr;
    std::optional<Reply> refusal;
    // A refusal of a request without a body leaves the connection fit for the next request; any
    // other refusal closes it, since the unread body would be taken for the next request.
    bool reusable = false;
};

// Finds the route of `head` (404 for an unknown path, 405 for another method), lets it admit or
// refuse the head, then holds an announced length against its limit (413).
Decision decide(const std::vector<Route>& routes, Head& head, bool has_body);

// The limit on a request head, request line and headers together.
inline constexpr size_t kHeadLimit = 16 * 1024;

// Reads a request head from `bytes` as the service does (the same parser and limits); none when
// the service would close the connection instead (a parse error, a head over the limit) or the
// head is not complete. `has_body` tells whether a body follows it.
std::optional<Head> parse_head(std::string_view bytes, std::string peer_ip, bool* has_body = nullptr);

// What a connection makes of one request: the answer given before any handler runs (the head
// refused, the route refusing to open its body's sink, a body past the limit), or the exchange
// the route's handler gets. `used` is how many of the bytes the request took; `reusable` whether
// the connection reads another request after this one (after an exchange: once it is answered).
struct Received {
    std::optional<Reply> refusal;
    const Route* route = nullptr;
    std::optional<Exchange> exchange;
    size_t used = 0;
    bool reusable = false;
};

// Reads one request from `bytes` as a connection reads it from its socket, `read_size` bytes at
// most per read: the same parsers and limits, the same decision, the same steps for the body.
// None when the connection would end without an answer: a broken head or body, or bytes that stop
// before the request does (the connection would wait for the rest until its time-out).
std::optional<Received> receive(const std::vector<Route>& routes, std::string_view bytes, std::string peer_ip,
                                size_t read_size = 64 * 1024);

struct ServerOptions {
    unsigned threads = 3;
    size_t max_connections = 128;
    std::chrono::milliseconds head_timeout{30'000};
    std::chrono::milliseconds io_timeout{60'000};  // between two body reads, and per write
    std::chrono::milliseconds keep_alive_interval{15'000};
};

class Server {
public:
    ~Server();
    // Fails with "bind {ip}:{port}: {reason}".
    static Result<std::shared_ptr<Server>> bind(const std::string& ip, uint16_t port, std::vector<Route> routes,
                                                ServerOptions options = {});
    uint16_t port() const;
    // Serves on the option's threads until `stop`; fails with the listener's error text.
    Result<void> run();
    void stop();

    struct Impl;

private:
    Server();
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::live::web
