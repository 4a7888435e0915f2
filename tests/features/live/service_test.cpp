// The live service over a real loopback socket: what a peer sends, byte for byte, and what it gets.
#include "core/text.h"
#include "features/access_log/access_log.h"
#include "features/live/live.h"
#include "features/live/routes.h"
#include "tests/support/fake_openai.h"
#include "tests/support/loopback.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace corvane::live {
namespace {

namespace fs = std::filesystem;
using corvane::testing::dial_loopback;

const std::string kOwner = std::string(64, 'a');

struct Answer {
    int status = 0;
    std::string head;  // the status line and headers of the final answer
    std::string body;  // de-chunked
    std::string raw;
};

std::string dechunk(const std::string& raw) {
    std::string out;
    size_t at = 0;
    while (at < raw.size()) {
        size_t line_end = raw.find("\r\n", at);
        if (line_end == std::string::npos) break;
        size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
        if (size == 0) break;
        out += raw.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
    return out;
}

Answer parse_answer(const std::string& raw) {
    Answer answer;
    answer.raw = raw;
    size_t start = 0;
    // Interim answers ("100 Continue") come before the final one.
    while (raw.compare(start, 12, "HTTP/1.1 100") == 0) start = raw.find("\r\n\r\n", start) + 4;
    size_t end = raw.find("\r\n\r\n", start);
    if (end == std::string::npos) return answer;
    answer.head = raw.substr(start, end - start);
    answer.status = std::stoi(raw.substr(start + 9, 3));
    answer.body = raw.substr(end + 4);
    if (answer.head.find("Transfer-Encoding: chunked") != std::string::npos) answer.body = dechunk(answer.body);
    return answer;
}

std::string read_all(int fd) {
    std::string out;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Sends `request` as it is and reads until the service closes the connection.
Answer exchange(uint16_t port, const std::string& request) {
    int fd = dial_loopback(port, 60);
    if (fd < 0) return {};
    ssize_t ignored = ::write(fd, request.data(), request.size());
    (void)ignored;
    std::string raw = read_all(fd);
    ::close(fd);
    return parse_answer(raw);
}

// A connection to the service on 127.0.0.1 from `source` (another loopback address is another
// peer); -1 when it cannot be made.
int dial_from(const char* source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends what it can of `bytes` (the service may close the connection half-way, which is no
// signal here) and reads until the service closes it; a reset counts as the end.
std::string send_and_read(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string out;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

Answer raw_exchange(uint16_t port, const std::string& bytes, const char* source = "127.0.0.1") {
    int fd = dial_from(source, port);
    if (fd < 0) return {};
    std::string raw = send_and_read(fd, bytes);
    ::close(fd);
    return parse_answer(raw);
}

// The status of every answer in `raw`, in order (the bodies here never hold a status line).
std::vector<int> statuses(const std::string& raw) {
    std::vector<int> found;
    for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1))
        found.push_back(std::stoi(raw.substr(at + 9, 3)));
    return found;
}

std::string request(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                    const std::string& body = "", bool length = true) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n";
    for (const auto& header : headers) text += header + "\r\n";
    if (length && (!body.empty() || method == "POST")) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

class LiveService : public ::testing::Test {
protected:
    void start(LiveConfig config, RouterLimits limits = {}, web::ServerOptions options = {}) {
        set_access_recorder([this](AccessEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        });
        auto state = std::make_shared<const LiveConfig>(std::move(config));
        auto server = web::Server::bind("127.0.0.1", 0, router(state, limits), options);
        ASSERT_TRUE(server) << server.error();
        server_ = *server;
        thread_ = std::thread([server = server_] { (void)server->run(); });
    }
    void TearDown() override {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        set_access_recorder({});
        set_pair_recorder({});
        pair_close();
    }
    LiveConfig owner_config() {
        LiveConfig config;
        config.node_id = "desk";
        config.tokens = {kOwner};
        config.token_provider = [this] {
            std::lock_guard lock(mutex_);
            return std::make_shared<const std::vector<TokenEntry>>(devices_);
        };
        return config;
    }
    std::vector<AccessEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void set_devices(std::vector<TokenEntry> devices) {
        std::lock_guard lock(mutex_);
        devices_ = std::move(devices);
    }
    uint16_t port() const { return server_->port(); }

    std::mutex mutex_;
    std::vector<AccessEvent> events_;
    std::vector<TokenEntry> devices_;
    std::shared_ptr<web::Server> server_;
    std::thread thread_;
};

TEST_F(LiveService, HealthAnswersAnyAuthenticatedCallerAndRefusesTheRestWithAnEmptyBody) {
    auto config = owner_config();
    config.whisper = false;
    start(std::move(config));
    set_devices({{"phone1", "", "phone-token"}, {"viewer1", "viewer", "viewer-token"}, {"odd1", "other", "odd-token"}});
    const std::string expected = R"({"nodeId":"desk","platform":"linux","v":1,"vision":true,"whisper":false})";
    struct Case {
        std::vector<std::string> headers;
        int status;
        std::string device;
    };
    const std::vector<Case> cases = {
        {{bearer(kOwner)}, 200, ""},
        {{"Authorization: bearer  " + kOwner}, 200, ""},
        {{bearer("phone-token")}, 200, "phone1"},
        {{bearer("viewer-token")}, 200, "viewer1"},
        {{bearer("odd-token")}, 200, "odd1"},
        {{}, 401, ""},
        {{"Authorization: Bearer\t" + kOwner}, 401, ""},
        {{"Authorization: Basic " + kOwner}, 401, ""},
        {{bearer("nope")}, 401, ""},
        {{bearer(kOwner + "\xc3\xa9")}, 401, ""},
    };
    for (const auto& c : cases) {
        auto answer = exchange(port(), request("GET", "/live/health?x=1", c.headers));
        EXPECT_EQ(answer.status, c.status) << answer.raw;
        EXPECT_EQ(answer.body, c.status == 200 ? expected : "") << answer.raw;
    }
    auto seen = events();
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i].ok, cases[i].status == 200);
        EXPECT_EQ(seen[i].device_id, cases[i].device);
        EXPECT_EQ(seen[i].ip, "127.0.0.1");
        EXPECT_EQ(seen[i].cmd, "/live/health");
    }
}

TEST_F(LiveService, RequestsMatchingNoRouteLeaveNoAccessEvent) {
    start(owner_config());
    EXPECT_EQ(exchange(port(), request("GET", "/live/other", {bearer(kOwner)})).status, 404);
    EXPECT_EQ(exchange(port(), request("POST", "/live/health", {bearer(kOwner)})).status, 405);
    EXPECT_EQ(exchange(port(), request("GET", "/live/pair", {})).status, 405);
    EXPECT_TRUE(events().empty());
    // A broken request ends the connection without an answer.
    EXPECT_EQ(exchange(port(), "NONSENSE\r\n\r\n").status, 0);
}

TEST_F(LiveService, PairingsAndRevocationsApplyOnTheNextRequest) {
    start(owner_config());
    const auto health = request("GET", "/live/health", {bearer("new-token")});
    EXPECT_EQ(exchange(port(), health).status, 401);
    set_devices({{"dev1", "", "new-token"}});
    EXPECT_EQ(exchange(port(), health).status, 200);
    set_devices({});
    EXPECT_EQ(exchange(port(), health).status, 401);
}

TEST_F(LiveService, LimitsAreDecidedFromTheHeadBeforeAnyBodyIsRead) {
    start(owner_config());
    // Each of these but the whole control request announces a body that never comes: an answer
    // proves nothing waited for it. The control route reads its body first (the role is judged
    // on the op it names), so only then does it answer 501 without a handler.
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"POST /live/pair HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 16385\r\n\r\n", 413},
        {"POST /live/query HTTP/1.1\r\nHost: t\r\n" + bearer(kOwner) + "\r\nContent-Length: 1048577\r\n\r\n", 413},
        {"POST /live/query HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n", 401},  // the bearer first
        {"POST /live/upload HTTP/1.1\r\nHost: t\r\n" + bearer("x") + "\r\nContent-Length: 10\r\n\r\n", 401},
        {"POST /live/upload HTTP/1.1\r\nHost: t\r\n" + bearer(kOwner) + "\r\nContent-Length: 536870913\r\n\r\n", 413},
        {"POST /live/control HTTP/1.1\r\nHost: t\r\n" + bearer(kOwner) + "\r\nContent-Length: 67108865\r\n\r\n", 413},
        // Whole, so the connection would stay open for a next request: the caller ends it.
        {"POST /live/control HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + bearer(kOwner) +
             "\r\nContent-Type: application/json\r\nContent-Length: 14\r\n\r\n{\"cmd\":\"ping\"}",
         501},
        {"POST /live/upload HTTP/1.1\r\nHost: t\r\n" + bearer(kOwner) + "\r\nContent-Length: 10\r\n\r\n", 501},
    };
    for (const auto& c : cases) {
        auto answer = exchange(port(), c.request);
        EXPECT_EQ(answer.status, c.status) << c.request;
    }
    auto control = exchange(port(), cases[6].request);
    EXPECT_EQ(control.body, R"({"error":"control not implemented"})");
    EXPECT_EQ(exchange(port(), cases[7].request).body, R"j({"error":"upload not accepted (no upload_dir)"})j");
}

TEST_F(LiveService, AChunkedBodyIsCountedWhileItArrives) {
    start(owner_config());
    pair_open();
    std::string chunked = "POST /live/pair HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    const std::string piece(4096, ' ');
    for (int i = 0; i < 5; ++i) chunked += "1000\r\n" + piece + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(exchange(port(), chunked).status, 413);
    std::string small = "POST /live/pair HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
    auto answer = exchange(port(), small);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, R"({"error":"pairing code not accepted","ok":false})");
}

TEST_F(LiveService, ContinueIsSentOnlyToAnAdmittedRequest) {
    start(owner_config());
    const std::string body = R"({"prompt":"hi"})";
    auto head = [&](const std::string& token) {
        return "POST /live/query HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + bearer(token) +
               "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n";
    };
    // Refused: the answer comes without the body having been sent.
    auto refused = exchange(port(), head("wrong"));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.raw.find("100 Continue"), std::string::npos);

    int fd = dial_loopback(port(), 60);
    ASSERT_GE(fd, 0);
    const std::string text = head(kOwner);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    char interim[64] = {};
    ssize_t n = ::read(fd, interim, sizeof interim - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(interim, static_cast<size_t>(n)).rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
    ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    auto answer = parse_answer(std::string(interim, static_cast<size_t>(n)) + read_all(fd));
    ::close(fd);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "event: error\ndata: {\"error\":\"no LLM configured\"}\n\n");
}

TEST_F(LiveService, RefusalsPastTheAllowancePerAddressGet429AndNoAccessEvent) {
    start(owner_config(), RouterLimits{3, 2});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(port(), request("GET", "/live/health", {bearer("bad")})).status, 401);
    auto flooded = exchange(port(), request("GET", "/live/health", {bearer("bad")}));
    EXPECT_EQ(flooded.status, 429);
    EXPECT_EQ(flooded.body, "");
    EXPECT_EQ(events().size(), 3u);
    // The owner is still served from that address.
    EXPECT_EQ(exchange(port(), request("GET", "/live/health", {bearer(kOwner)})).status, 200);

    const auto pair = request("POST", "/live/pair", {"Content-Type: application/json"}, R"({"code":"x"})");
    EXPECT_EQ(exchange(port(), pair).status, 401);
    EXPECT_EQ(exchange(port(), pair).status, 401);
    EXPECT_EQ(exchange(port(), pair).status, 429);
}

TEST_F(LiveService, PairingBodiesAreCheckedAndACodeIsAcceptedOnce) {
    start(owner_config());
    std::vector<std::string> recorded;
    set_pair_recorder([&](const std::string& id, const std::string& token, const std::string& name, const std::string& platform) {
        recorded.push_back(id + "|" + token + "|" + name + "|" + platform);
        return name != "unrecordable";
    });
    const std::string code = pair_open();
    auto post = [&](const std::string& content_type, const std::string& body) {
        std::vector<std::string> headers;
        if (!content_type.empty()) headers.push_back("Content-Type: " + content_type);
        return exchange(port(), request("POST", "/live/pair", headers, body));
    };
    struct Case {
        std::string content_type;
        std::string body;
        int status;
    };
    const Case refusals[] = {
        {"", R"({"code":"x"})", 415},
        {"text/plain", R"({"code":"x"})", 415},
        {"application/json", R"({"code":)", 400},
        {"application/json", R"({"code":"a","code":"b"})", 400},
        {"application/json", R"(["code"])", 422},
    };
    for (const auto& c : refusals) EXPECT_EQ(post(c.content_type, c.body).status, c.status) << c.body;
    // Wrong, numeric and missing codes: four of them keep the window open.
    for (const std::string body : {R"({"code":"wrong"})", R"({"code":5})", R"({})", R"({"code":""})"}) {
        auto answer = post("application/json", body);
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.body, R"({"error":"pairing code not accepted","ok":false})");
    }
    auto paired = post("Application/JSON; charset=utf-8", R"({"code":")" + code + R"(","name":" Pixel ","platform":"android"})");
    ASSERT_EQ(paired.status, 200) << paired.raw;
    auto answer = parse_strict(paired.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(paired.body.find("{\"deviceId\":"), 0u);  // keys sorted
    EXPECT_EQ((*answer)["deviceId"].get<std::string>().size(), 32u);
    EXPECT_EQ((*answer)["token"].get<std::string>().size(), 64u);
    EXPECT_EQ((*answer)["name"], " Pixel ");
    EXPECT_EQ((*answer)["platform"], "android");
    EXPECT_EQ((*answer)["ok"], true);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], (*answer)["deviceId"].get<std::string>() + "|" + (*answer)["token"].get<std::string>() + "| Pixel |android");
    EXPECT_EQ(post("application/json", R"({"code":")" + code + R"("})").status, 401);  // closed

    const std::string again = pair_open();
    auto failed = post("application/json", R"({"code":")" + again + R"(","name":"unrecordable"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"error":"could not record the pairing","ok":false})");
    EXPECT_EQ(post("application/json", R"({"code":")" + again + R"("})").status, 401);  // closed even so
}

TEST_F(LiveService, TwoRequestsWithTheRightCodeAtOnceGiveOnePairing) {
    start(owner_config());
    set_pair_recorder([](const std::string&, const std::string&, const std::string&, const std::string&) { return true; });
    const std::string code = pair_open();
    const auto body = request("POST", "/live/pair", {"Content-Type: application/json"}, R"({"code":")" + code + R"("})");
    std::vector<int> statuses(4);
    std::vector<std::thread> threads;
    for (auto& status : statuses) threads.emplace_back([&] { status = exchange(port(), body).status; });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 3);
}

TEST_F(LiveService, QueryBodiesAreChecked) {
    start(owner_config());
    auto post = [&](const std::string& body, const std::string& type = "application/json") {
        return exchange(port(), request("POST", "/live/query", {bearer(kOwner), "Content-Type: " + type}, body));
    };
    EXPECT_EQ(post(R"({"model":"m"})").status, 422);
    EXPECT_EQ(post(R"({"prompt":5})").status, 422);
    EXPECT_EQ(post(R"({"prompt":"a"})", "text/plain").status, 415);
    EXPECT_EQ(post(R"({"prompt":"a","prompt":"b"})").status, 400);
    auto answer = post(R"({"prompt":"hi","model":null})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.head.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(answer.head.find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_EQ(answer.body, "event: error\ndata: {\"error\":\"no LLM configured\"}\n\n");
}

class LiveQueryStream : public LiveService {
protected:
    void SetUp() override {
        auto config = owner_config();
        config.llm_endpoint = fake_.base();
        config.default_model = "default-model";
        web::ServerOptions options;
        options.keep_alive_interval = std::chrono::milliseconds(500);
        start(std::move(config), {}, options);
    }
    Answer ask(const std::string& body) {
        return exchange(port(), request("POST", "/live/query", {bearer(kOwner), "Content-Type: application/json"}, body));
    }
    corvane::testing::FakeOpenAiServer fake_;
};

TEST_F(LiveQueryStream, ForwardsDeltasAndEndsWithDoneOrError) {
    struct Case {
        std::string model;
        std::string expected;  // the whole event stream
    };
    const Case cases[] = {
        {"lines", "data: one\ndata: two\n\n:skip\n\n:skip\n\nevent: done\ndata: {}\n\n"},
        {"error-after", "data: partial\n\nevent: error\ndata: {\"error\":\"invalid response: "},
        {"status-500", "event: error\ndata: {\"error\":\"server error (HTTP 500)\"}\n\n"},
    };
    for (const auto& c : cases) {
        auto answer = ask(R"({"prompt":"hi","model":")" + c.model + R"("})");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body.rfind(c.expected, 0), 0u) << c.model << "\n" << answer.body;
        if (c.model == "error-after") {
            EXPECT_EQ(answer.body.find("event: done"), std::string::npos);
            EXPECT_EQ(answer.body.find("event: error"), answer.body.rfind("event: error"));
        }
    }
    auto tools = ask(R"({"prompt":"hi","model":"tools"})");
    EXPECT_EQ(tools.body.find("data: "), tools.body.find("event: done\ndata: {}") + 12) << tools.body;  // only skips
    EXPECT_NE(tools.body.find(":skip\n\n"), std::string::npos);
    EXPECT_TRUE(tools.body.ends_with("event: done\ndata: {}\n\n")) << tools.body;

    // A blank model falls back to the default one; a given model is passed as it is.
    ask(R"({"prompt":"p1","model":"  "})");
    ask(R"({"prompt":"p2","model":" lines "})");
    std::vector<std::string> models;
    for (const auto& record : fake_.requests())
        if (record["body"].is_object()) models.push_back(record["body"]["model"].get<std::string>());
    ASSERT_GE(models.size(), 2u);
    EXPECT_EQ(models[models.size() - 2], "default-model");
    EXPECT_EQ(models.back(), " lines ");
}

TEST_F(LiveQueryStream, SilenceIsFilledWithEmptyComments) {
    auto answer = ask(R"({"prompt":"hi","model":"pause-2"})");
    const size_t before = answer.body.find("data: before\n\n");
    const size_t after = answer.body.find("data: after\n\n");
    ASSERT_NE(before, std::string::npos) << answer.body;
    ASSERT_NE(after, std::string::npos) << answer.body;
    EXPECT_NE(answer.body.substr(before, after - before).find("\n\n:\n\n"), std::string::npos) << answer.body;
    EXPECT_TRUE(answer.body.ends_with("event: done\ndata: {}\n\n"));
}

TEST_F(LiveQueryStream, TheCallerGoingAwayDropsTheUpstreamStream) {
    int fd = dial_loopback(port(), 60);
    ASSERT_GE(fd, 0);
    const auto text = request("POST", "/live/query", {bearer(kOwner), "Content-Type: application/json"},
                              R"({"prompt":"gone","model":"slow"})");
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string seen;
    char buffer[1024];
    while (seen.find("data: .") == std::string::npos) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        ASSERT_GT(n, 0) << seen;
        seen.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(fake_.wait_for([](const json& record) { return record.value("prompt", "") == "gone" && record.contains("closed"); }));
}

class LiveUpload : public LiveService {
protected:
    void SetUp() override {
        auto config = owner_config();
        config.node_id = "hub-1";
        config.upload_dir = (folder_ / "inbox").string();
        fs::create_directories(folder_ / "inbox");
        fs::permissions(folder_ / "inbox", fs::perms::all);
        start(std::move(config));
    }
    Answer send(const std::optional<std::string>& meta, const std::string& body) {
        std::vector<std::string> headers = {bearer(kOwner)};
        if (meta) headers.push_back("x-corvane-meta: " + *meta);
        return exchange(port(), request("POST", "/live/upload", headers, body));
    }
    fs::path inbox() const { return folder_ / "inbox"; }
    corvane::testing::TempDir folder_;
};

TEST_F(LiveUpload, RefusalsComeInTheDocumentedOrder) {
    const std::string stem_error = R"({"error":"invalid or missing stem"})";
    const std::string meta_error = R"({"error":"missing or undecodable x-corvane-meta"})";
    struct Case {
        std::optional<std::string> meta;
        std::string body;
        std::string answer;
    };
    const Case cases[] = {
        {std::nullopt, "x", meta_error},
        {"not base64!", "x", meta_error},
        {base64_encode(R"({"stem":"a"})").substr(0, 15), "x", meta_error},  // padding cut
        {base64_encode("{not json"), "x", meta_error},
        {base64_encode(R"({"stem":"a","stem":"b"})"), "x", meta_error},
        {base64_encode(R"(["stem"])"), "x", stem_error},
        {base64_encode(R"({"stem":""})"), "x", stem_error},
        {base64_encode(R"({"stem":5})"), "x", stem_error},
        {base64_encode(R"({"stem":"a..b"})"), "x", stem_error},
        {base64_encode(R"({"stem":"a/b"})"), "x", stem_error},
        {base64_encode(R"({"stem":"a\\b"})"), "x", stem_error},
        {base64_encode(R"({"stem":"a"})"), "", R"({"error":"empty upload body"})"},
    };
    for (const auto& c : cases) {
        auto answer = send(c.meta, c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, c.answer) << c.meta.value_or("(none)");
    }
    // Nothing stays behind any refusal.
    EXPECT_TRUE(fs::is_empty(inbox()));
}

TEST_F(LiveUpload, StoresThePrivateFileAndAPendingJob) {
    const std::string meta = R"({"stem":"rec.2024","op":"","ext":"wav","targetWorkspace":"/ws","replyId":7,)"
                             R"("replyAddr":"100.64.0.2:8788","audioPath":"/a.wav","memo":"yes","diarize":true,"prompt":"sum"})";
    auto answer = send(base64_encode(meta), "RIFFdata");
    ASSERT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(answer.body, R"({"ok":true,"stem":"rec.2024"})");
    const auto stored = inbox() / ".rec.2024.wav";
    EXPECT_EQ(corvane::testing::read_file(stored), "RIFFdata");
    struct stat st {};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(inbox().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string job = corvane::testing::read_file(inbox() / ".rec.2024.job.json");
    auto parsed = parse_strict(job);
    ASSERT_TRUE(parsed) << job;
    const json expected = {
        {"diarize", true},       {"hub", "hub-1"},          {"kind", "corvane-job"},    {"memo", false},
        {"op", "recording"},     {"prompt", "sum"},         {"replyTo", {{"addr", "100.64.0.2:8788"}, {"id", ""}}},
        {"requester", ""},       {"requesterAudio", "/a.wav"}, {"sourceFile", stored.string()},
        {"status", "pending"},   {"stem", "rec.2024"},      {"targetWorkspace", "/ws"}, {"v", 1},
    };
    EXPECT_EQ(*parsed, expected);
    EXPECT_EQ(job, expected.dump(2));  // pretty, keys sorted

    // Another extension rule and the same stem again: both files are replaced.
    auto again = send(base64_encode(R"({"stem":"rec.2024","ext":"tar.gz","op":"scan"})"), "second");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(corvane::testing::read_file(inbox() / ".rec.2024.m4a"), "second");
    EXPECT_EQ(parse_strict(corvane::testing::read_file(inbox() / ".rec.2024.job.json"))->at("op"), "scan");
}

TEST_F(LiveUpload, AJobThatCannotBeWrittenLeavesTheStoredFile) {
    // Something that is not a file where the job goes.
    fs::create_directories(inbox() / ".a.job.json" / "inside");
    auto answer = send(base64_encode(R"({"stem":"a"})"), "kept");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body.rfind(R"({"error":"write job: )", 0), 0u) << answer.body;
    EXPECT_EQ(corvane::testing::read_file(inbox() / ".a.m4a"), "kept");
    // Nothing else: no temporary sibling of either file stays behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(inbox())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".a.job.json", ".a.m4a"}));
}

TEST_F(LiveUpload, AChunkedBodyIsJudgedByWhatArrives) {
    const std::string meta = "x-corvane-meta: " + base64_encode(R"({"stem":"c"})");
    auto chunked = [&](const std::string& chunks) {
        return "POST /live/upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + bearer(kOwner) + "\r\n" + meta +
               "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
    };
    struct Case {
        const char* what;
        bool folder;
        std::string chunks;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"empty", true, "0\r\n\r\n", 400, R"({"error":"empty upload body"})"},
        // The empty body is found first, as the checks are ordered, even without a folder.
        {"empty, no folder", false, "0\r\n\r\n", 400, R"({"error":"empty upload body"})"},
        {"two pieces, no folder", false, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 500,
         R"({"error":"write audio: No such file or directory"})"},
        {"two pieces", true, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, R"({"ok":true,"stem":"c"})"},
    };
    for (const auto& c : cases) {
        fs::remove_all(inbox());
        if (c.folder) {
            fs::create_directories(inbox());
            fs::permissions(inbox(), fs::perms::all);
        }
        auto answer = raw_exchange(port(), chunked(c.chunks));
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body, c.body) << c.what;
        EXPECT_EQ(fs::exists(inbox()), c.folder) << c.what;
        if (!c.folder) continue;
        struct stat st {};
        ASSERT_EQ(::stat(inbox().c_str(), &st), 0);
        // The folder is made private only by an upload that stores something.
        EXPECT_EQ(st.st_mode & 0777, c.status == 200 ? 0700u : 0777u) << c.what;
        if (c.status == 200) { EXPECT_EQ(corvane::testing::read_file(inbox() / ".c.m4a"), "abcde"); }
        else EXPECT_TRUE(fs::is_empty(inbox())) << c.what;
    }
}

TEST_F(LiveUpload, AMissingFolderIsNotCreated) {
    fs::remove_all(inbox());
    auto answer = send(base64_encode(R"({"stem":"a"})"), "x");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, R"({"error":"write audio: No such file or directory"})");
    EXPECT_FALSE(fs::exists(inbox()));
}

// ---- what a hostile or broken peer sends ----

const std::string kHealthy = R"({"nodeId":"desk","platform":"linux","v":1,"vision":true,"whisper":true})";

// Whether the owner is still served, from a connection of its own.
bool still_serving(uint16_t port) {
    auto answer = raw_exchange(port, request("GET", "/live/health", {bearer(kOwner)}));
    return answer.status == 200 && answer.body == kHealthy;
}

TEST_F(LiveService, BrokenRequestsEndTheirConnectionWithoutReachingARoute) {
    start(owner_config());
    pair_open();
    const std::string auth = bearer(kOwner) + "\r\n";
    const std::string pair_head = "POST /live/pair HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        int status;  // 0: closed without an answer
    };
    const Case cases[] = {
        {"request line without a version", "GET /live/health\r\n" + auth + "\r\n", 0},
        {"request line of one word", "GET\r\n\r\n", 0},
        {"space before the method", " GET /live/health HTTP/1.1\r\n" + auth + "\r\n", 0},
        {"control byte in the method", "G\x01T /live/health HTTP/1.1\r\n" + auth + "\r\n", 0},
        {"no version digits", "GET /live/health HTTP/x.y\r\n" + auth + "\r\n", 0},
        {"bare line feeds", "GET /live/health HTTP/1.1\n" + bearer(kOwner) + "\n\n", 0},
        {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 0},
        {"100 KB head", "GET /live/health HTTP/1.1\r\n" + auth + "X-Pad: " + std::string(100 * 1024, 'p') + "\r\n\r\n", 0},
        {"many small headers", "GET /live/health HTTP/1.1\r\n" + auth + [] {
             std::string lines;
             for (int i = 0; i < 3000; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
             return lines;
         }() + "\r\n", 0},
        {"NUL in a header value", "GET /live/health HTTP/1.1\r\n" + auth + std::string("X-A: a\0b\r\n\r\n", 11), 0},
        {"NUL in the token", "GET /live/health HTTP/1.1\r\nAuthorization: Bearer " + std::string("a\0", 2) + kOwner + "\r\n\r\n", 0},
        {"DEL in the token", "GET /live/health HTTP/1.1\r\nAuthorization: Bearer " + kOwner + "\x7f\r\n\r\n", 0},
        {"a line feed alone inside the token", "GET /live/health HTTP/1.1\r\nAuthorization: Bearer a\nb\r\n\r\n", 0},
        {"NUL in a header name", "GET /live/health HTTP/1.1\r\n" + auth + std::string("X\0A: b\r\n\r\n", 10), 0},
        {"header without a colon", "GET /live/health HTTP/1.1\r\n" + auth + "Broken header\r\n\r\n", 0},
        {"two different lengths", pair_head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 0},
        {"a length that is no number", pair_head + "Content-Length: 2x\r\n\r\n{}", 0},
        {"a negative length", pair_head + "Content-Length: -1\r\n\r\n{}", 0},
        {"a chunk size that is no number", pair_head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 0},
        {"a chunk size past 64 bits", pair_head + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n{}\r\n0\r\n\r\n", 0},
        {"a chunk longer than its size", pair_head + "Transfer-Encoding: chunked\r\n\r\n1\r\n{}\r\n0\r\n\r\n", 0},
        {"a chunk size over the route's limit", pair_head + "Transfer-Encoding: chunked\r\n\r\nfffffff\r\n{}", 413},
    };
    for (const auto& c : cases) {
        auto answer = raw_exchange(port(), c.bytes);
        EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.raw;
        EXPECT_TRUE(still_serving(port())) << "after " << c.what;
    }
    // None of them reached the bearer check: the only accesses are the owner's checks.
    for (const auto& event : events()) EXPECT_TRUE(event.ok) << event.cmd;
    EXPECT_TRUE(pair_slot().is_open());  // and no pairing attempt was counted
}

TEST_F(LiveService, TheAuthorizationHeaderIsTheFirstOneAndMustBePlainText) {
    start(owner_config());
    set_devices({{"phone1", "", "phone-token"}});
    struct Case {
        const char* what;
        std::vector<std::string> headers;
        int status;
    };
    const Case cases[] = {
        {"the first of two is right", {bearer(kOwner), bearer("wrong")}, 200},
        {"the first of two is wrong", {bearer("wrong"), bearer(kOwner)}, 401},
        {"the first of two is empty", {"Authorization:", bearer(kOwner)}, 401},
        {"a device's after the owner's", {bearer("phone-token"), bearer(kOwner)}, 200},
        {"name in other letter case", {"AUTHORIZATION: Bearer " + kOwner}, 200},
        {"a byte above 0x7E after the token", {bearer(kOwner + "\xff")}, 401},
        {"a byte above 0x7E inside", {bearer(kOwner.substr(0, 10) + "\x80" + kOwner.substr(10))}, 401},
        {"a tab after the token", {bearer(kOwner + "\t")}, 200},
        {"the token cut short", {bearer(kOwner.substr(1))}, 401},
        {"the token one byte longer", {bearer(kOwner + "a")}, 401},
        {"the token in capitals", {bearer(std::string(64, 'A'))}, 401},
        {"no scheme", {"Authorization: " + kOwner}, 401},
        {"scheme without a token", {"Authorization: Bearer"}, 401},
        {"scheme and spaces only", {"Authorization: Bearer    "}, 401},
        {"another scheme", {"Authorization: Token " + kOwner}, 401},
        {"the scheme joined to the token", {"Authorization: Bearer" + kOwner}, 401},
    };
    for (const auto& c : cases) {
        auto answer = raw_exchange(port(), request("GET", "/live/health", c.headers));
        EXPECT_EQ(answer.status, c.status) << c.what;
        if (c.status == 401) { EXPECT_EQ(answer.body, "") << c.what; }
    }
    auto seen = events();
    ASSERT_EQ(seen.size(), std::size(cases));
    EXPECT_EQ(seen[3].device_id, "phone1");  // the header that counts names the device
}

TEST_F(LiveService, OtherMethodsGetTheServersRefusalWithoutAnyCheck) {
    start(owner_config());
    struct Case {
        std::string method;
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"PUT", "/live/health", 405},    {"DELETE", "/live/health", 405}, {"HEAD", "/live/health", 405},
        {"OPTIONS", "/live/query", 405}, {"GET", "/live/query", 405},     {"GET", "/live/upload", 405},
        {"PATCH", "/live/pair", 405},    {"GET", "/live/control", 405},   {"POST", "/live/healthz", 404},
        {"GET", "/live/health/", 404},   {"GET", "/LIVE/health", 404},    {"GET", "/", 404},
        {"BREW", "/live/health", 405},
    };
    for (const auto& c : cases) {
        // A token or none: the answer is the same, and the body is never waited for.
        for (bool with_token : {false, true}) {
            std::vector<std::string> headers;
            if (with_token) headers.push_back(bearer(kOwner));
            auto answer = raw_exchange(port(), request(c.method, c.path, headers));
            EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
        }
    }
    // 600 MiB announced with another method: refused from the head.
    auto big = raw_exchange(port(), "PUT /live/upload HTTP/1.1\r\nHost: t\r\nContent-Length: 629145600\r\n\r\n");
    EXPECT_EQ(big.status, 405);
    EXPECT_TRUE(events().empty());
}

TEST_F(LiveService, NothingAfterARefusalIsServedOnTheSameConnection) {
    start(owner_config());
    const std::string good = "GET /live/health HTTP/1.1\r\nHost: t\r\n" + bearer(kOwner) + "\r\n\r\n";
    const std::string bad = "GET /live/health HTTP/1.1\r\nHost: t\r\n" + bearer("wrong") + "\r\n\r\n";
    const std::string last = "GET /live/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + bearer(kOwner) + "\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<int> answers;
        size_t accesses;
    };
    const Case cases[] = {
        {"three good requests in one write", good + good + last, {200, 200, 200}, 3},
        {"a good one after a refused one", bad + good + last, {401}, 1},
        {"a refused one between good ones", good + bad + last, {200, 401}, 2},
        {"a good one after a 404", "GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n" + last, {404, 200}, 1},
        {"a good one after an oversized body", "POST /live/query HTTP/1.1\r\nHost: t\r\n" + bearer(kOwner) +
                                                   "\r\nContent-Length: 2000000\r\n\r\n" + last, {413}, 1},
        // The length says 2, so the rest of the body is read as a request of its own: garbage.
        {"a length that lies short", "POST /live/pair HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 2\r\n\r\n{\"code\":\"x\"}" + last, {400}, 0},
    };
    for (const auto& c : cases) {
        const size_t before = events().size();
        auto answer = raw_exchange(port(), c.bytes);
        EXPECT_EQ(statuses(answer.raw), c.answers) << c.what << "\n" << answer.raw;
        EXPECT_EQ(events().size() - before, c.accesses) << c.what;
    }
}

TEST_F(LiveService, AHugeUploadWithoutATokenIsRefusedBeforeAnyBodyByteIsSent) {
    start(owner_config());
    for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
        int fd = dial_from("127.0.0.1", port());
        ASSERT_GE(fd, 0);
        // Only the head goes out: an answer at all shows nothing waited for the 600 MiB.
        const std::string head = "POST /live/upload HTTP/1.1\r\nHost: t\r\n" + expect + "Content-Length: 629145600\r\n\r\n";
        auto answer = parse_answer(send_and_read(fd, head));
        ::close(fd);
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.body, "");
        EXPECT_EQ(answer.raw.find("100 Continue"), std::string::npos);
    }
    // Sent anyway, the body is dropped unread and the connection ends: the peer's writes fail
    // long before 600 MiB went out.
    int fd = dial_from("127.0.0.1", port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST /live/upload HTTP/1.1\r\nHost: t\r\nContent-Length: 629145600\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const std::string block(1 << 20, 'x');
    size_t sent = 0;
    while (sent < 600ull << 20) {
        ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::close(fd);
    EXPECT_LT(sent, 600ull << 20);
    EXPECT_TRUE(still_serving(port()));
}

TEST_F(LiveService, SlowClientsAreCutOffAndOthersServedMeanwhile) {
    web::ServerOptions options;
    // Short enough that the drips below outlast them many times over, long enough that the
    // owner's own quick request always arrives in time on a loaded machine.
    options.head_timeout = std::chrono::milliseconds(2000);
    options.io_timeout = std::chrono::milliseconds(2000);
    start(owner_config(), {}, options);
    pair_open();
    struct Case {
        const char* what;
        std::string start;  // sent at once
        std::string drip;   // then one byte at a time, until the service hangs up
    };
    const Case cases[] = {
        {"a head that never ends", "GET /live/health HTTP/1.1\r\nHost: t\r\n", std::string(20000, 'x')},
        {"a head sent one header at a time", "GET /live/health HTTP/1.1\r\n", [] {
             std::string lines;
             for (int i = 0; i < 2000; ++i) lines += "X-Slow-" + std::to_string(i) + ": 1\r\n";
             return lines;
         }()},
        {"a body shorter than its length", "POST /live/pair HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                                           "Content-Length: 100\r\n\r\n{}", ""},
        {"a chunked body that never ends", "POST /live/pair HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                                           "Transfer-Encoding: chunked\r\n\r\n1\r\n ", ""},
    };
    for (const auto& c : cases) {
        int fd = dial_from("127.0.0.1", port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.start.data(), c.start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.start.size()));
        // Meanwhile the owner is served.
        EXPECT_TRUE(still_serving(port())) << c.what;
        bool cut = c.drip.empty();
        for (size_t i = 0; i < c.drip.size() && !cut; ++i) {
            if (::send(fd, &c.drip[i], 1, MSG_NOSIGNAL) != 1) cut = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The service ends the connection on its own, with no answer, and well before the
        // receive limit of 60 s.
        std::string rest;
        char buffer[256];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                EXPECT_TRUE(n == 0 || errno == ECONNRESET) << c.what << ": " << std::strerror(errno);
                break;
            }
            rest.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        EXPECT_TRUE(cut || c.drip.empty()) << c.what << ": the whole drip went in";
        EXPECT_EQ(statuses(rest), std::vector<int>{}) << c.what << "\n" << rest;
    }
    EXPECT_TRUE(pair_slot().is_open());
}

TEST_F(LiveService, ConnectionsBeyondTheCapAreClosedAtOnce) {
    web::ServerOptions options;
    options.max_connections = 4;
    start(owner_config(), {}, options);
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(dial_from("127.0.0.1", port()));
        ASSERT_GE(held.back(), 0);
    }
    // The service takes connections in turn; once all four are its own, the next is shut.
    auto over = [&] {
        auto answer = raw_exchange(port(), request("GET", "/live/health", {bearer(kOwner)}));
        return answer.raw.empty();
    };
    bool refused = false;
    for (int attempt = 0; attempt < 200 && !refused; ++attempt) {
        refused = over();
        if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(refused);
    for (int fd : held) ::close(fd);
    // Once the holders are gone, requests are served again.
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        served = still_serving(port());
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
}

TEST_F(LiveService, AFloodOfGuessedTokensGetsNothingAndCannotKeepWritingTheAccessLog) {
    corvane::testing::TempHome home;
    access_log::drop_sessions();
    set_devices({{"phone1", "", random_hex(32)}});
    start(owner_config());
    // The desktop's own recorder, writing the real access log.
    set_access_recorder([](AccessEvent event) { access_log::record_request(event.device_id, event.ip, event.cmd, event.ok); });
    const auto started = std::chrono::steady_clock::now();

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Under a sanitizer each connection costs many times as much; fewer guesses still cross the
    // allowance many times over.
    constexpr int kGuesses = 2'000;
#else
    constexpr int kGuesses = 10'000;
#endif
    std::atomic<int> next{0}, accepted{0}, refused{0}, limited{0}, other{0};
    std::atomic<bool> flooding{true};
    auto guess = [&](unsigned seed) {
        std::mt19937_64 random(seed);
        for (int i = next++; i < kGuesses; i = next++) {
            std::string token;
            for (int k = 0; k < 4; ++k) token += fmt::format("{:016x}", random());
            auto answer = raw_exchange(port(), request("GET", "/live/health", {bearer(token)}), "127.0.0.2");
            if (answer.status == 200) ++accepted;
            else if (answer.status == 401) ++refused;
            else if (answer.status == 429 && answer.body.empty()) ++limited;
            else ++other;
        }
    };
    std::vector<std::thread> flood;
    for (unsigned t = 0; t < 4; ++t) flood.emplace_back(guess, t + 1);
    // The owner, from this desktop's own address, is served all the while.
    int served_meanwhile = 0;
    std::thread owner([&] {
        while (flooding) {
            if (still_serving(port())) ++served_meanwhile;
            else ADD_FAILURE() << "the owner was refused during the flood";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (auto& thread : flood) thread.join();
    flooding = false;
    owner.join();
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started).count();

    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(refused + limited, kGuesses);
    EXPECT_GT(served_meanwhile, 0);
    // 30 refusals a minute reach the log; the flood spans at most minutes + 2 windows.
    size_t refusal_lines = 0;
    for (const auto& line : access_log::read_lines())
        if (line.find("\"ok\":false") != std::string::npos) ++refusal_lines;
    EXPECT_EQ(refusal_lines, static_cast<size_t>(refused.load()));
    EXPECT_LE(refused.load(), 30 * (minutes + 2));
    EXPECT_GT(limited.load(), 0);
    set_access_recorder({});
    access_log::drop_sessions();
}

TEST(LiveServe, BindsTheNextPortWhenOneIsTakenAndNeverAllInterfaces) {
    EXPECT_EQ(serve_with_fallback({}, "0.0.0.0", 8788, 8, {}).error(), "refusing to bind live server to 0.0.0.0");

    auto blocker = web::Server::bind("127.0.0.1", 0, {});
    ASSERT_TRUE(blocker);
    const uint16_t taken = (*blocker)->port();
    std::mutex mutex;
    std::condition_variable changed;
    std::string announced;
    std::shared_ptr<web::Server> server;
    bool finished = false;
    std::thread serving([&] {
        (void)serve_with_fallback(
            {}, "127.0.0.1", taken, 2,
            [&](const std::string& addr) {
                std::lock_guard lock(mutex);
                announced = addr;
                changed.notify_all();
            },
            {}, [&](std::shared_ptr<web::Server> s) { server = s; });
        std::lock_guard lock(mutex);
        finished = true;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished || !announced.empty(); });
    }
    if (server) server->stop();
    serving.join();
    // The port after the taken one can itself be in use on a busy machine; then nothing is
    // announced and there is nothing to compare.
    if (!announced.empty()) {
        EXPECT_NE(server->port(), taken);
        EXPECT_EQ(announced, "127.0.0.1:" + std::to_string(server->port()));
    }

    auto refused = serve_with_fallback({}, "127.0.0.1", taken, 1, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("failed to bind live server (tried 1 port(s) from {}): bind 127.0.0.1:{}: Address already in use",
                                           taken, taken));
}

}  // namespace
}  // namespace corvane::live
