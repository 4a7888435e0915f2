#pragma once
// The one HTTP client: every outside service (language models, speech-to-text, video providers,
// paired machines, …) is spoken to through `send`, never through a handle of a feature's own.
//
//     http::Request request{.method = "POST", .url = url, .body = text};
//     request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
//     request.timeouts.total = std::chrono::seconds(30);
//     auto answer = http::send(request, http::IntoMemory{1 << 20});
//     if (!answer) return fail("upload: {}", answer.error().text);   // never holds the key
//
// What it guarantees, whoever calls it:
// - only http:// and https:// addresses; redirects are followed only when the request allows
//   them, up to its limit, and never to another scheme (nor does a header such as Authorization
//   follow one to another host);
// - TLS certificates and host names are always verified, against the system's authorities, or
//   against the file that CORVANE_HTTP_CA_FILE names (for tests with a certificate of their own);
// - proxies come from the environment as curl reads them (http_proxy, HTTPS_PROXY, NO_PROXY, …);
// - no error text carries a header value, a password or a query string, and nothing is logged;
// - an answer over its size limit is refused with both sizes in the text, and nothing of it is
//   kept: no half body in memory, no file;
// - connections are kept open between requests through a process-wide pool of idle handles,
//   each used by one transfer at a time.
//
// Every call blocks its thread until the transfer ends: run it on the blocking pool or a thread
// of its own, never on the window's main thread.
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::http {

struct Header {
    std::string name;
    std::string value;
};

// One part of a multipart/form-data body: `data` from memory, or the content of `file`.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::filesystem::path> file;
    std::optional<std::string> filename;  // a file part sends its own name unless given
    std::string content_type;             // empty: none sent
};

// Each limit is optional; none means none.
struct Timeouts {
    // From the start until the connection is ready (TCP and TLS).
    std::optional<std::chrono::milliseconds> connect;
    // From the start until the first byte of the answer (connecting and sending included).
    std::optional<std::chrono::milliseconds> first_byte;
    // The longest pause while the body is being sent, and between two pieces of the answer once
    // it began. Time spent in the caller's piece callback does not count.
    std::optional<std::chrono::milliseconds> idle;
    // The longest time the other side sends nothing while this side waits for it: from the
    // last byte of the request (from the connection, without a body) until the first byte of
    // the answer, and between two pieces of the answer once it began. A peer that works for a
    // long time but answers in the end is not cut off by it, as `first_byte` would; one that
    // accepted the connection and went silent is.
    std::optional<std::chrono::milliseconds> silence;
    // The whole request, from the start to the last byte.
    std::optional<std::chrono::milliseconds> total;
};

enum class Limit { connect, first_byte, idle, silence, total };

// Bytes so far and in all (0 when not known yet), both ways.
struct Progress {
    std::uint64_t sent = 0;
    std::uint64_t send_total = 0;
    std::uint64_t received = 0;
    std::uint64_t receive_total = 0;
};

// Ends the transfers it is given to, from any thread, at once: a transfer waiting for a
// connection, a first byte or the next piece wakes and answers the cancelled error. A token
// cancelled before the request starts stops it before it connects. One token may serve many
// requests; cancelling is for good.
class CancelToken {
public:
    void cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // For the transfer: `wake` is called on cancel while it is attached (at once when the token
    // is already cancelled). Answers the id to detach with.
    std::uint64_t attach(std::function<void()> wake);
    void detach(std::uint64_t id);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wakes_;
};

struct Request {
    std::string method = "GET";  // upper-case letters only
    std::string url;             // http:// or https://
    std::vector<Header> headers;
    // The body: at most one of these three. None sends no body.
    std::optional<std::string> body;                 // from memory
    std::optional<std::filesystem::path> body_file;  // read while it is sent
    std::vector<FormPart> form;                      // multipart/form-data
    Timeouts timeouts;
    int max_redirects = 0;  // 0: a redirect is the answer, not followed
    // Without a User-Agent among `headers` the request says "Corvane"; false sends no
    // User-Agent header at all, for services that are to learn nothing of the caller.
    bool default_user_agent = true;
    std::shared_ptr<CancelToken> cancel;
    // Called on the transfer's thread whenever a count moved.
    std::function<void(const Progress&)> on_progress;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // the final answer's, in the order received
    // IntoMemory: the body. IntoFile: the body of an answer that was not written (a status
    // other than 2xx), up to 64 KiB. IntoCallback: empty.
    std::string body;

    // The first header of that name (ASCII case ignored); nothing when absent.
    const std::string* header(std::string_view name) const;
};

// Where the answer's body goes.
struct IntoMemory {
    std::size_t max_bytes = std::size_t{32} << 20;
};
// Written to an unnamed file beside `path` and renamed over it once whole and synced, only for
// a 2xx answer; a failed, cut, refused or cancelled transfer leaves `path` as it was.
struct IntoFile {
    std::filesystem::path path;
    std::optional<std::uint64_t> max_bytes;
    unsigned mode = 0644;
};
// Handed over as it arrives (server-sent events, a long answer read on the fly). `on_head` gets
// the final answer's status and headers before any piece; either callback ends the transfer by
// answering false (the error is then Kind::stopped).
struct IntoCallback {
    std::function<bool(const Response& head)> on_head;
    std::function<bool(std::string_view piece)> on_piece;
};
using Into = std::variant<IntoMemory, IntoFile, IntoCallback>;

struct Error {
    enum class Kind {
        invalid_request,  // refused before anything was sent (scheme, method, header, body file)
        connect,          // no connection (name not found, refused, unreachable)
        tls,              // the certificate or the handshake failed
        timeout,          // `limit` ran out
        cancelled,
        too_large,        // over the answer's size limit
        redirect,         // too many, or to another scheme
        cut_off,          // the connection ended before the answer was whole
        stopped,          // a callback answered false
        file,             // writing the answer's file failed
        network,          // anything else on the way
    };
    Kind kind = Kind::network;
    std::string text;
    std::optional<Limit> limit;  // timeout only
};

template <class T>
using Expected = tl::expected<T, Error>;

// Whether the library could be set up (it is set up on first use). When not, every send fails
// with the network kind.
bool ready();

// Runs the request to its end. A status other than 2xx is an answer, not an error.
Expected<Response> send(const Request& request, const Into& into = IntoMemory{});

// The standard reason phrase of a status ("Not Found" for 404); empty for a number without one.
std::string_view reason_phrase(long status);

// "404 Not Found": the number, and a blank and the phrase when it has one.
std::string status_text(long status);

// One piece of an address's path with every byte but the unreserved ones (letters, digits,
// "-", ".", "_", "~") written as %XX, so that "/", "?", "#" or "%" in outside input stay inside
// their piece; a piece that is "." or ".." is encoded whole, so it is not a step up the path.
std::string encode_path_segment(std::string_view piece);

// The body of an "application/x-www-form-urlencoded" request: each name and value with every
// byte but the unreserved ones written as %XX (a space as "+"), joined as "name=value" by "&"
// in the order given.
std::string encode_form(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace corvane::http
