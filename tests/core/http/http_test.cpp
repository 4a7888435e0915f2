// The HTTP client against real loopback servers (tests/support/http_test_server.py), plain and
// with TLS under a certificate authority made for the test.
#include "core/http/http.h"

#include "core/process.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

namespace corvane::http {
namespace {

namespace fs = std::filesystem;
using corvane::testing::HttpTestServer;
using corvane::testing::pattern_bytes;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TestCertificates;
using namespace std::chrono_literals;

// Generous wherever a test waits for something to succeed; the limits under test are short.
constexpr auto kSafety = 60s;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::set<int> peer_ports(const std::vector<json>& requests, size_t from = 0) {
    std::set<int> ports;
    for (size_t i = from; i < requests.size(); ++i) ports.insert(requests[i]["peer_port"].get<int>());
    return ports;
}

std::string sha256_of(const fs::path& file) {
    ProcessOptions options;
    options.argv = {"sha256sum", file.string()};
    options.timeout = kSafety;
    auto done = run_process(options);
    return done && done->success() ? done->out.substr(0, 64) : std::string();
}

// A port on 127.0.0.1 that nobody listens on: bound, then closed again.
int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A listening socket whose queue of connections waiting to be accepted is full: the kernel
// drops any further connection attempt unanswered, so connecting to it hangs until a limit or
// a cancel ends it.
class FullBacklog {
public:
    FullBacklog() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(listener_, 0);
        // Fill the queue: connections complete at once on loopback until it is full.
        for (int i = 0; i < 16; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            fillers_.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 500) == 0) break;  // this one hangs: the queue is full
        }
    }
    ~FullBacklog() {
        for (int fd : fillers_) ::close(fd);
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/never"; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// Shared by the cases that need no server of their own.
class HttpLoopback : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new HttpTestServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static HttpTestServer& server() { return *server_; }
    static HttpTestServer* server_;
};
HttpTestServer* HttpLoopback::server_ = nullptr;

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    request.timeouts.total = kSafety;
    return request;
}

Request post_text(std::string url, std::string body) {
    Request request = get(std::move(url));
    request.method = "POST";
    request.body = std::move(body);
    return request;
}

// What a callback transfer delivered, and how it ended.
struct Streamed {
    std::optional<long> status;
    std::string pieces;
    Expected<Response> result;
};
Streamed stream(const Request& request, std::function<bool(std::string_view)> also = nullptr) {
    Streamed out{std::nullopt, {}, Response{}};
    IntoCallback into;
    into.on_head = [&](const Response& head) {
        out.status = head.status;
        return true;
    };
    into.on_piece = [&](std::string_view piece) {
        out.pieces.append(piece);
        return also ? also(piece) : true;
    };
    out.result = send(request, into);
    return out;
}

TEST_F(HttpLoopback, RequestsThatMustNotGoOutAreRefusedBeforeTheyDo) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<void(Request&)> change;
    };
    const Case cases[] = {
        {"ftp scheme", [](Request& r) { r.url = "ftp://127.0.0.1/x"; }},
        {"file scheme", [](Request& r) { r.url = "file:///etc/passwd"; }},
        {"no URL", [](Request& r) { r.url = "not a url at all"; }},
        {"lower-case method", [](Request& r) { r.method = "get"; }},
        {"method with a space", [](Request& r) { r.method = "GET /x HTTP/1.1\r\nX:"; }},
        {"header name with a space", [](Request& r) { r.headers = {{"Bad Name", "v"}}; }},
        {"header value with a line break", [](Request& r) { r.headers = {{"X-Note", "a\r\nX-Injected: 1"}}; }},
        {"two bodies", [](Request& r) {
             r.body = "x";
             r.form = {{"a", "b"}};
         }},
        {"HEAD with a body", [](Request& r) {
             r.method = "HEAD";
             r.body = "x";
         }},
        {"missing body file", [&](Request& r) {
             r.method = "PUT";
             r.body_file = dir / "missing.bin";
         }},
        {"missing form file", [&](Request& r) {
             r.method = "POST";
             r.form = {{"f", "", dir / "missing.bin"}};
         }},
    };
    size_t before = server().requests().size();
    for (const Case& c : cases) {
        Request request = get(server().url("/echo"));
        c.change(request);
        auto answer = send(request);
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error().kind, Error::Kind::invalid_request) << c.what << ": " << answer.error().text;
        EXPECT_EQ(answer.error().text.find("X-Injected"), std::string::npos) << answer.error().text;
    }
    EXPECT_EQ(server().requests().size(), before);
}

TEST_F(HttpLoopback, TheUserAgentIsOursTheCallersOrNone) {
    struct Case {
        const char* what;
        std::vector<Header> headers;
        bool default_user_agent;
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {"default", {}, true, "Corvane"},
        {"the caller's", {{"User-Agent", "corvane-pro/1.0"}}, true, "corvane-pro/1.0"},
        {"none", {}, false, std::nullopt},
        {"the caller's over none", {{"User-Agent", "x/2"}}, false, "x/2"},
    };
    for (const Case& c : cases) {
        Request request = get(server().url("/echo"));
        request.headers = c.headers;
        request.default_user_agent = c.default_user_agent;
        auto answer = send(request);
        ASSERT_TRUE(answer) << c.what << ": " << answer.error().text;
        auto echoed = json::parse(answer->body)["headers"];
        if (c.sent) {
            EXPECT_EQ(echoed.value("User-Agent", ""), *c.sent) << c.what;
        } else {
            EXPECT_FALSE(echoed.contains("User-Agent")) << c.what << ": " << echoed.dump();
        }
    }
}

TEST_F(HttpLoopback, APostWithoutABodyClaimsNoContentType) {
    struct Case {
        const char* what;
        std::vector<Header> headers;
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {"none given", {}, std::nullopt},
        {"the caller's", {{"Content-Type", "text/plain"}}, "text/plain"},
    };
    for (const Case& c : cases) {
        Request post = get(server().url("/echo"));
        post.method = "POST";
        post.headers = c.headers;
        auto answer = send(post);
        ASSERT_TRUE(answer) << c.what << ": " << answer.error().text;
        json echoed = json::parse(answer->body);
        EXPECT_EQ(echoed["method"], "POST") << c.what;
        EXPECT_EQ(echoed["length"], 0) << c.what;
        if (c.sent) {
            EXPECT_EQ(echoed["headers"].value("Content-Type", ""), *c.sent) << c.what;
        } else {
            EXPECT_FALSE(echoed["headers"].contains("Content-Type")) << c.what << ": " << echoed.dump();
        }
    }
}

TEST_F(HttpLoopback, SendsEachKindOfBodyAndReadsTheAnswer) {
    // From memory, with the caller's headers.
    Request post = get(server().url("/echo?kind=memory"));
    post.method = "POST";
    post.headers = {{"Content-Type", "application/json"}, {"X-Trace", "t-1"}, {"X-Empty", ""}};
    post.body = R"({"a":"안녕"})";
    auto answer = send(post);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    ASSERT_NE(answer->header("content-type"), nullptr);
    EXPECT_EQ(*answer->header("CONTENT-TYPE"), "application/json");
    json echo = json::parse(answer->body);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["body"], R"({"a":"안녕"})");
    EXPECT_EQ(echo["headers"]["X-Trace"], "t-1");
    EXPECT_EQ(echo["headers"]["X-Empty"], "");
    EXPECT_EQ(echo["headers"]["Content-Type"], "application/json");
    EXPECT_FALSE(echo["headers"].contains("Expect"));

    // Every method with and without a memory body.
    for (const char* method : {"PUT", "PATCH", "DELETE", "GET"}) {
        Request request = get(server().url("/echo"));
        request.method = method;
        request.body = std::string("body of ") + method;
        auto with_body = send(request);
        ASSERT_TRUE(with_body) << method << ": " << with_body.error().text;
        json seen = json::parse(with_body->body);
        EXPECT_EQ(seen["method"], method);
        EXPECT_EQ(seen["body"], request.body);
        request.body.reset();
        auto without = send(request);
        ASSERT_TRUE(without) << method << ": " << without.error().text;
        EXPECT_EQ(json::parse(without->body)["length"], 0) << method;
    }

    // A PUT from a file larger than any buffer, with its progress.
    TempDir dir;
    const std::string upload = pattern_bytes(1'500'001);
    corvane::testing::write_file(dir / "upload.bin", upload);
    Request put = get(server().url("/echo?kind=file"));
    put.method = "PUT";
    put.body_file = dir / "upload.bin";
    Progress last;
    put.on_progress = [&](const Progress& p) { last = p; };
    answer = send(put);
    ASSERT_TRUE(answer) << answer.error().text;
    echo = json::parse(answer->body);
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(echo["length"], upload.size());
    EXPECT_EQ(echo["sha256"], sha256_of(dir / "upload.bin"));
    EXPECT_EQ(last.sent, upload.size());
    EXPECT_EQ(last.send_total, upload.size());

    // The same file as a POST body.
    put.method = "POST";
    answer = send(put);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(json::parse(answer->body)["sha256"], sha256_of(dir / "upload.bin"));

    // A multipart form: a field, a part from memory with a file name, and a file.
    Request form = get(server().url("/form"));
    form.method = "POST";
    form.form = {{"note", "hello"},
                 {"memo", "in memory", std::nullopt, "memo.txt", "text/plain"},
                 {"clip", "", dir / "upload.bin", std::nullopt, "application/octet-stream"}};
    answer = send(form);
    ASSERT_TRUE(answer) << answer.error().text;
    json parts = json::parse(answer->body)["parts"];
    ASSERT_EQ(parts.size(), 3u) << parts.dump();
    EXPECT_EQ(parts[0]["name"], "note");
    EXPECT_EQ(parts[0]["text"], "hello");
    EXPECT_EQ(parts[1]["filename"], "memo.txt");
    EXPECT_EQ(parts[1]["content_type"], "text/plain");
    EXPECT_EQ(parts[1]["text"], "in memory");
    EXPECT_EQ(parts[2]["name"], "clip");
    EXPECT_EQ(parts[2]["filename"], "upload.bin");
    EXPECT_EQ(parts[2]["length"], upload.size());
    EXPECT_EQ(parts[2]["sha256"], sha256_of(dir / "upload.bin"));

    // A download's progress, and a HEAD request.
    Request download = get(server().url("/bytes?n=1000000"));
    last = {};
    download.on_progress = [&](const Progress& p) { last = p; };
    answer = send(download);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, pattern_bytes(1'000'000));
    EXPECT_EQ(last.received, 1'000'000u);
    EXPECT_EQ(last.receive_total, 1'000'000u);
    Request head = get(server().url("/bytes?n=10"));
    head.method = "HEAD";
    answer = send(head);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "");
    EXPECT_EQ(*answer->header("Content-Length"), "10");

    // A failing status is an answer, not an error.
    answer = send(get(server().url("/status?code=503")));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, "status 503");
}

TEST_F(HttpLoopback, EachTimeLimitEndsTheTransferItWatches) {
    FullBacklog nobody_accepts;
    struct Case {
        const char* what;
        Request request;
        Limit limit;
        std::string delivered;  // what the callback got before the end
    };
    auto with = [](Request request, auto set) {
        request.timeouts.total = kSafety;  // a limit that fails to fire ends the test, not the run
        set(request.timeouts);
        return request;
    };
    const Case cases[] = {
        {"connect", with(get(nobody_accepts.url()), [](Timeouts& t) { t.connect = 300ms; }), Limit::connect, ""},
        {"first byte", with(get(server().url("/slow-head?s=120")), [](Timeouts& t) { t.first_byte = 300ms; }),
         Limit::first_byte, ""},
        {"idle", with(get(server().url("/drip?pieces=1&then=stall")), [](Timeouts& t) { t.idle = 1s; }), Limit::idle,
         "piece 0\n"},
        {"total", with(get(server().url("/drip?pieces=100000&every=50")), [](Timeouts& t) { t.total = 2500ms; }),
         Limit::total, ""},
        {"silence before the answer", with(get(server().url("/slow-head?s=120")), [](Timeouts& t) { t.silence = 1s; }),
         Limit::silence, ""},
        {"silence after a body was sent",
         with(post_text(server().url("/slow-head?s=120"), "{}"), [](Timeouts& t) { t.silence = 1s; }), Limit::silence, ""},
        {"silence in the answer", with(get(server().url("/drip?pieces=1&then=stall")), [](Timeouts& t) { t.silence = 1s; }),
         Limit::silence, "piece 0\n"},
    };
    for (const Case& c : cases) {
        Streamed got = stream(c.request);
        ASSERT_FALSE(got.result) << c.what;
        EXPECT_EQ(got.result.error().kind, Error::Kind::timeout) << c.what << ": " << got.result.error().text;
        EXPECT_EQ(got.result.error().limit, c.limit) << c.what << ": " << got.result.error().text;
        if (c.limit == Limit::total) {
            EXPECT_NE(got.pieces.find("piece 1\n"), std::string::npos) << "the total limit ends a live answer too";
        } else {
            EXPECT_EQ(got.pieces, c.delivered) << c.what;
        }
        EXPECT_NE(got.result.error().text.find("127.0.0.1"), std::string::npos) << got.result.error().text;
    }

    // Pieces far closer together than the idle limit never trip it, and neither does the time
    // the receiver takes over a piece.
    Request steady = get(server().url("/drip?pieces=20&every=20"));
    steady.timeouts.idle = 3s;
    Streamed got = stream(steady);
    ASSERT_TRUE(got.result) << got.result.error().text;
    EXPECT_EQ(got.pieces.size(), 20 * std::string("piece 0\n").size() + 10);
    // A peer that works longer than the silence limit allows between pieces is cut off only
    // when it stops sending; a steady one is never.
    Request talkative = get(server().url("/drip?pieces=20&every=20"));
    talkative.timeouts.silence = 3s;
    got = stream(talkative);
    ASSERT_TRUE(got.result) << got.result.error().text;
    Request slow_reader = get(server().url("/drip?pieces=3&every=10"));
    slow_reader.timeouts.idle = 2s;
    bool first = true;
    got = stream(slow_reader, [&](std::string_view) {
        if (std::exchange(first, false)) std::this_thread::sleep_for(3s);
        return true;
    });
    ASSERT_TRUE(got.result) << got.result.error().text;
    EXPECT_EQ(got.pieces, "piece 0\npiece 1\npiece 2\n");
}

TEST_F(HttpLoopback, ACancelWakesTheTransferAtOnceWhereverItWaits) {
    // No time limits at all: only the cancel can end these.
    FullBacklog nobody_accepts;
    struct Case {
        const char* what;
        std::string url;
        bool wait_for_piece;
    };
    const Case cases[] = {
        {"connecting", nobody_accepts.url(), false},
        {"waiting for the head", server().url("/slow-head?s=300"), false},
        {"in the middle of the body", server().url("/drip?pieces=1&then=stall&case=middle"), true},
    };
    for (const Case& c : cases) {
        Request request;
        request.url = c.url;
        request.cancel = std::make_shared<CancelToken>();
        std::atomic<bool> piece{false};
        std::thread canceller([&] {
            if (c.wait_for_piece) {
                while (!piece) std::this_thread::sleep_for(10ms);
            } else {
                std::this_thread::sleep_for(300ms);
            }
            request.cancel->cancel();
        });
        Streamed got = stream(request, [&](std::string_view) {
            piece = true;
            return true;
        });
        canceller.join();
        ASSERT_FALSE(got.result) << c.what;
        EXPECT_EQ(got.result.error().kind, Error::Kind::cancelled) << c.what << ": " << got.result.error().text;
        EXPECT_EQ(got.result.error().text, "cancelled");
    }
    // The server sees the connection of the cancelled body go.
    EXPECT_TRUE(server().wait_for([](const json& r) { return r.value("closed", "").find("case=middle") != std::string::npos; }));

    // A token cancelled before the request stops it before it goes out.
    size_t before = server().requests().size();
    Request early = get(server().url("/echo"));
    early.cancel = std::make_shared<CancelToken>();
    early.cancel->cancel();
    auto answer = send(early);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Error::Kind::cancelled);
    EXPECT_EQ(server().requests().size(), before);
}

TEST_F(HttpLoopback, AnAnswerOverItsLimitIsRefusedAndNothingOfItKept) {
    TempDir dir;
    struct Case {
        std::string path;
        size_t cap;
        std::string error;  // empty: fits
    };
    const Case cases[] = {
        {"/bytes?n=1000", 1000, ""},
        {"/bytes?n=1001", 1000, "the answer is 1001 bytes, over the limit of 1000 bytes"},
        {"/bytes?n=200000&chunked=1", 100000, "the answer is more than 131072 bytes, over the limit of 100000 bytes"},
    };
    for (const Case& c : cases) {
        auto in_memory = send(get(server().url(c.path)), IntoMemory{c.cap});
        fs::path file = dir / "download.bin";
        auto in_file = send(get(server().url(c.path)), IntoFile{file, c.cap});
        if (c.error.empty()) {
            ASSERT_TRUE(in_memory) << in_memory.error().text;
            EXPECT_EQ(in_memory->body.size(), c.cap);
            ASSERT_TRUE(in_file) << in_file.error().text;
            EXPECT_EQ(fs::file_size(file), c.cap);
            fs::remove(file);
            continue;
        }
        ASSERT_FALSE(in_memory) << c.path;
        EXPECT_EQ(in_memory.error().kind, Error::Kind::too_large);
        ASSERT_FALSE(in_file) << c.path;
        EXPECT_EQ(in_file.error().kind, Error::Kind::too_large);
        if (c.path.find("chunked") == std::string::npos) {
            EXPECT_EQ(in_memory.error().text, c.error);
            EXPECT_EQ(in_file.error().text, c.error);
        } else {
            // How much arrived before the limit was passed depends on how the pieces came.
            EXPECT_NE(in_memory.error().text.find("the answer is more than "), std::string::npos) << in_memory.error().text;
            EXPECT_NE(in_memory.error().text.find(" bytes, over the limit of 100000 bytes"), std::string::npos);
        }
        EXPECT_TRUE(names_in(dir.path()).empty()) << "a refused download left a file";
    }
}

TEST_F(HttpLoopback, RedirectsAreAnswersUnlessAllowedThenLimited) {
    size_t before = server().requests("/echo").size();
    Request request = get(server().url("/redirect?to=/echo%3Ffrom%3Dredirect"));
    request.headers = {{"Authorization", "Bearer same-host-token"}};
    auto answer = send(request);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 302);
    ASSERT_NE(answer->header("Location"), nullptr);
    EXPECT_EQ(*answer->header("Location"), "/echo?from=redirect");
    EXPECT_EQ(server().requests("/echo").size(), before) << "a redirect was followed that the request did not allow";

    request.max_redirects = 3;
    answer = send(request);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    json echo = json::parse(answer->body);
    EXPECT_EQ(echo["path"], "/echo?from=redirect");
    EXPECT_EQ(echo["headers"]["Authorization"], "Bearer same-host-token");

    // The token stays with the host it was meant for.
    request.url = server().url("/redirect?to=" + server().url("/echo", "localhost"));
    answer = send(request);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_FALSE(json::parse(answer->body)["headers"].contains("Authorization")) << answer->body;

    request.url = server().url("/redirect?to=/echo&hops=2");  // three redirects in all
    request.max_redirects = 2;
    answer = send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Error::Kind::redirect);
    EXPECT_EQ(answer.error().text, "more than 2 redirects");
    request.max_redirects = 3;
    EXPECT_TRUE(send(request));
}

TEST_F(HttpLoopback, AStreamCutInTheMiddleEndsWithWhatArrivedAndAnError) {
    Streamed whole = stream(get(server().url("/drip?pieces=3&every=10")));
    ASSERT_TRUE(whole.result) << whole.result.error().text;
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.pieces, "piece 0\npiece 1\npiece 2\n");

    Streamed cut = stream(get(server().url("/drip?pieces=3&every=10&then=cut")));
    ASSERT_FALSE(cut.result);
    EXPECT_EQ(cut.result.error().kind, Error::Kind::cut_off) << cut.result.error().text;
    EXPECT_EQ(cut.pieces, "piece 0\npiece 1\npiece 2\n");

    // A receiver that has enough stops the transfer.
    Streamed stopped = stream(get(server().url("/drip?pieces=3&every=10")), [](std::string_view) { return false; });
    ASSERT_FALSE(stopped.result);
    EXPECT_EQ(stopped.result.error().kind, Error::Kind::stopped);
    EXPECT_EQ(stopped.pieces, "piece 0\n");
}

TEST_F(HttpLoopback, ADownloadIsWrittenWholeOrNotAtAll) {
    TempDir dir;
    fs::path file = dir / "video.bin";
    for (const char* path : {"/bytes?n=5000000", "/bytes?n=3000000&chunked=1"}) {
        auto answer = send(get(server().url(path)), IntoFile{file, std::nullopt, 0600});
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "");
        std::string expected = pattern_bytes(std::string(path).find("5000000") != std::string::npos ? 5'000'000 : 3'000'000);
        EXPECT_TRUE(corvane::testing::read_file(file) == expected) << path;
    }
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Cut, refused by status, cancelled: the earlier file stays as it was, and nothing else appears.
    corvane::testing::write_file(file, "the earlier download");
    auto cut = send(get(server().url("/cut?n=1000000&send=300000")), IntoFile{file});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, Error::Kind::cut_off) << cut.error().text;
    EXPECT_EQ(cut.error().text, "the connection closed before the answer was whole (300000 bytes arrived)");

    auto missing = send(get(server().url("/status?code=404")), IntoFile{file});
    ASSERT_TRUE(missing) << missing.error().text;
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "status 404");

    Request cancelled = get(server().url("/drip?pieces=1&then=stall"));
    cancelled.cancel = std::make_shared<CancelToken>();
    IntoFile into{file};
    std::thread canceller([&] {
        server().wait_for([](const json& r) { return r.value("path", "").starts_with("/drip?pieces=1&then=stall"); });
        std::this_thread::sleep_for(200ms);
        cancelled.cancel->cancel();
    });
    auto stopped = send(cancelled, into);
    canceller.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, Error::Kind::cancelled);

    EXPECT_EQ(corvane::testing::read_file(file), "the earlier download");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"video.bin"});
}

TEST(HttpConnections, ThirtyTwoRequestsFromEightThreadsOverReusedConnections) {
    HttpTestServer server;
    constexpr int threads = 8;
    constexpr int per_thread = 4;
    std::atomic<int> right{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                std::string path = fmt::format("/echo?thread={}&request={}", t, i);
                auto answer = send(get(server.url(path)));
                if (answer && answer->status == 200 && json::parse(answer->body)["path"] == path) ++right;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(right.load(), threads * per_thread);
    auto all = server.requests();
    ASSERT_EQ(all.size(), static_cast<size_t>(threads * per_thread));
    // Never more connections than transfers at once.
    EXPECT_LE(peer_ports(all).size(), static_cast<size_t>(threads));

    // Afterwards, requests one after another go over one connection.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(get(server.url("/echo?after"))));
    all = server.requests();
    EXPECT_EQ(peer_ports(all, all.size() - 3).size(), 1u);
}

TEST(HttpTls, CertificatesAreAlwaysVerifiedAndRedirectsKeepTheScheme) {
    TestCertificates certificates;
    HttpTestServer tls(&certificates);
    HttpTestServer plain;
    ScopedEnv env("CORVANE_HTTP_CA_FILE", std::nullopt);

    auto untrusted = send(get(tls.url("/echo")));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, Error::Kind::tls) << untrusted.error().text;

    env.set("CORVANE_HTTP_CA_FILE", certificates.ca());
    for (const char* host : {"127.0.0.1", "localhost", "127.0.0.1", "127.0.0.1"}) {
        auto answer = send(get(tls.url("/echo", host)));
        ASSERT_TRUE(answer) << host << ": " << answer.error().text;
        EXPECT_EQ(answer->status, 200);
    }
    auto all = tls.requests();
    EXPECT_EQ(peer_ports(all, all.size() - 3).size(), 2u) << "one connection for localhost, one for 127.0.0.1";

    // A redirect from https to http is refused, however many redirects are allowed.
    Request request = get(tls.url("/redirect?to=" + plain.url("/echo")));
    request.max_redirects = 5;
    auto answer = send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Error::Kind::redirect) << answer.error().text;
    EXPECT_EQ(answer.error().text, "a redirect away from https is refused");
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpLoopback, NoErrorTextCarriesAKeyATokenOrAQuery) {
    FullBacklog nobody_accepts;
    const std::string refused = "http://127.0.0.1:" + std::to_string(unused_port());
    struct Case {
        const char* what;
        std::string url;
        Timeouts timeouts;
        int max_redirects = 0;
        size_t cap = 1 << 20;
    };
    Timeouts quick;
    quick.connect = 300ms;
    quick.first_byte = 300ms;
    quick.total = kSafety;
    const std::string query = "?api_key=sekret-query-key&x=1";
    const Case cases[] = {
        {"refused", refused + "/v1" + query, quick},
        {"connect limit", nobody_accepts.url() + query, quick},
        {"first byte limit", server().url("/slow-head" + query + "&s=60"), quick},
        {"redirects", server().url("/redirect" + query + "&hops=3&to=/echo"), quick, 1},
        {"cut off", server().url("/cut" + query + "&n=100&send=10"), quick},
        {"too large", server().url("/bytes" + query + "&n=100"), quick, 0, 10},
        {"user and password", "http://user:sekret-password@127.0.0.1:" + std::to_string(unused_port()) + "/", quick},
    };
    // Twice each: the second request to an address reuses what the first one parsed of it.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            Request request = get(c.url);
            request.timeouts = c.timeouts;
            request.max_redirects = c.max_redirects;
            request.headers = {{"Authorization", "Bearer sekret-bearer-token"}, {"X-Api-Key", "sekret-api-key"}};
            auto answer = send(request, IntoMemory{c.cap});
            ASSERT_FALSE(answer) << c.what << " (round " << round << ")";
            EXPECT_EQ(answer.error().text.find("sekret"), std::string::npos) << c.what << ": " << answer.error().text;
            EXPECT_FALSE(answer.error().text.empty()) << c.what;
        }
    }
}

TEST_F(HttpLoopback, ProxiesComeFromTheEnvironmentAsCurlReadsThem) {
    ScopedEnv env;
    for (const char* name : {"no_proxy", "NO_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, std::nullopt);
    env.set("http_proxy", "http://127.0.0.1:" + std::to_string(server().port()));
    auto answer = send(get("http://proxied.invalid/page?q=1"));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, "proxied http://proxied.invalid/page?q=1");

    env.set("no_proxy", "proxied.invalid");
    answer = send(get("http://proxied.invalid/page"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Error::Kind::connect) << answer.error().text;
}

}  // namespace
}  // namespace corvane::http
