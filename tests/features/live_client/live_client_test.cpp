#include "features/live_client/live_client.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace corvane::live_client {
namespace {

// Answers one HTTP request on 127.0.0.1 with a fixed response and keeps what it received.
class RecordingServer {
public:
    explicit RecordingServer(std::string response) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 1);
        thread_ = std::thread([this] {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            char buffer[4096];
            // Read the head, then the body its Content-Length announces.
            while (request_.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request_.append(buffer, static_cast<size_t>(n));
            }
            size_t head_end = request_.find("\r\n\r\n");
            size_t length = 0;
            if (auto at = request_.find("Content-Length: "); at != std::string::npos) length = std::stoul(request_.substr(at + 16));
            while (head_end != std::string::npos && request_.size() < head_end + 4 + length) {
                ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request_.append(buffer, static_cast<size_t>(n));
            }
            ssize_t ignored = ::write(client, response_.data(), response_.size());
            (void)ignored;
            ::close(client);
        });
    }
    ~RecordingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return port_; }
    std::string request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::string response_;
    std::string request_;
    std::thread thread_;
};

std::string http(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(LiveClient, PostsTheCommandWithTheBearerTokenAndAnswersTheResult) {
    RecordingServer server(http("200 OK", R"({"result":{"queued":1}})"));
    LiveClient client(" 127.0.0.1:" + std::to_string(server.port()) + "/ ", "tok-1");
    EXPECT_EQ(client.base(), "http://127.0.0.1:" + std::to_string(server.port()));
    auto answer = client.control("assistant_sync", json{{"tasks", json::array()}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (json{{"queued", 1}}));
    std::string request = server.request();
    EXPECT_TRUE(request.starts_with("POST /live/control HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("Authorization: Bearer tok-1\r\n"), std::string::npos);
    EXPECT_EQ(json::parse(request.substr(request.find("\r\n\r\n") + 4)),
              (json{{"cmd", "assistant_sync"}, {"args", {{"tasks", json::array()}}}}));
}

TEST(LiveClient, FailuresSayWhatTheNodeSaid) {
    struct Case {
        std::string response;
        std::string error;
    };
    const Case cases[] = {
        {http("403 Forbidden", R"({"error":"bad token"})"), "bad token"},
        {http("500 Internal Server Error", "  broken  "), "broken"},
        {http("502 Bad Gateway", ""), "HTTP 502"},
    };
    for (const auto& c : cases) {
        RecordingServer server(c.response);
        auto answer = LiveClient("127.0.0.1:" + std::to_string(server.port()), "t").control("x", json::object());
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }
    RecordingServer ok(http("200 OK", "not json"));
    EXPECT_EQ(*LiveClient("http://127.0.0.1:" + std::to_string(ok.port()), "t").control("x", json::object()), json(nullptr));
    auto refused = LiveClient("127.0.0.1:1", "t").control("x", json::object());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("live control request failed: ")) << refused.error();
}

TEST(LiveClient, TokenAndFolderNodes) {
    corvane::testing::TempHome home;
    EXPECT_FALSE(current_token());
    corvane::testing::write_file(home.path() / ".corvane/live.token", "  \n");
    EXPECT_FALSE(current_token());
    corvane::testing::write_file(home.path() / ".corvane/live.token", " abc \n");
    EXPECT_EQ(current_token(), "abc");

    corvane::testing::TempDir inbox;
    corvane::testing::write_file(inbox / "live-node-1.json", R"({"id":"n1","name":"Mac","liveAddr":" 10.0.0.2:7 ","role":"node","vision":true})");
    corvane::testing::write_file(inbox / "live-node-2.json", R"({"id":"n2","liveAddr":"  "})");
    corvane::testing::write_file(inbox / "other.json", R"({"id":"n3","liveAddr":"x"})");
    std::string asked;
    int64_t asked_ms = -1;
    set_node_sources({[&](std::string_view folder, int64_t now_ms) {
                          asked = folder;
                          asked_ms = now_ms;
                          return std::vector<LiveNode>{{"n1", "old", "", "1.1.1.1", "node"}};
                      },
                      {}});
    auto nodes = discover_nodes(inbox.path().string(), 7);
    EXPECT_EQ(asked, inbox.path().string());
    EXPECT_GT(asked_ms, int64_t{1'600'000'000'000});  // the roster is read as of now, in milliseconds
    set_node_sources({});
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].name, "Mac");  // the folder's entry replaces the roster's
    EXPECT_EQ(nodes[0].live_addr, "10.0.0.2:7");
    EXPECT_TRUE(nodes[0].vision);
    EXPECT_TRUE(discover_nodes("/no/such/folder", 0).empty());
}

TEST(LiveClient, AddressCellHoldsWhatWasSetLast) {
    set_live_addr(std::nullopt);
    EXPECT_FALSE(live_addr());
    set_live_addr("100.64.0.1:8789");
    EXPECT_EQ(live_addr(), "100.64.0.1:8789");
    set_live_addr(std::nullopt);
    EXPECT_FALSE(live_addr());
}

TEST(LiveClient, PhoneJobPathRefusesStemsThatLeaveTheFolder) {
    const std::filesystem::path folder = "/inbox";
    struct Case {
        std::string stem;
        bool accepted;
    };
    const Case cases[] = {
        {"rec-2024", true}, {"a.b", true},  {"", false},     {"a/b", false},
        {"a\\b", false},   {"..", false},  {"x..y", false}, {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        auto path = phone_job_path(folder, c.stem);
        EXPECT_EQ(path.has_value(), c.accepted) << c.stem;
        if (path) EXPECT_EQ(*path, folder / ("." + c.stem + ".job.json"));
        else EXPECT_EQ(path.error(), "invalid or missing stem");
    }
}

}  // namespace
}  // namespace corvane::live_client
