// Servers started and stopped from many threads while clients fetch from them: the registry, the
// serving threads and a stop that arrives mid-transfer must neither race nor hang (run under
// ThreadSanitizer by scripts/test --sanitize=thread).
#include "features/file_server/file_server.h"

#include "tests/support/loopback.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace corvane::file_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int dial(uint16_t port) { return corvane::testing::dial_loopback(port, 30); }

// One GET on a connection of its own; the whole response as received (the server closes).
std::string fetch(uint16_t port, const std::string& target) {
    int fd = dial(port);
    if (fd < 0) return {};
    const std::string text = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port);
    for (size_t sent = 0; sent < text.size();) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string response;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) response.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    return response;
}

bool body_is(const std::string& response, const std::string& body) {
    return response.starts_with("HTTP/1.1 200") && response.size() >= body.size() &&
           response.compare(response.size() - body.size(), body.size(), body) == 0;
}

// True once nothing accepts on `port` any more (a stopped server lets its port go).
bool released(uint16_t port) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = dial(port);
        if (fd < 0) return true;
        ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(FileServersUnderLoad, StartsStopsAndFetchesFromManyThreadsAtOnce) {
    corvane::testing::TempDir temp{"corvane-fileserver-load"};
    const fs::path root = temp.path() / "root";
    corvane::testing::write_file(root / "page.html", "<p>page</p>");
    const std::string big(1u << 20, 'b');
    corvane::testing::write_file(root / "big.bin", big);
    FileServers registry;

    // Servers that stay up while clients fetch from them.
    std::vector<uint16_t> ports(3);
    {
        std::vector<std::thread> starters;
        for (auto& port : ports)
            starters.emplace_back([&] {
                auto started = start_server(registry, root.string());
                ASSERT_TRUE(started) << started.error();
                port = *started;
            });
        for (auto& t : starters) t.join();
    }
    {
        std::lock_guard lock(registry.mutex);
        ASSERT_EQ(registry.servers.size(), 3u);
    }

    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < 6; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; i < 10; ++i) {
                uint16_t port = ports[(c + i) % ports.size()];
                bool large = (c + i) % 4 == 0;
                std::string response = fetch(port, large ? "/big.bin" : "/page.html");
                EXPECT_TRUE(body_is(response, large ? big : "<p>page</p>")) << response.substr(0, 200);
                ++served;
            }
        });
    }
    // Meanwhile servers come and go beside them.
    for (int s = 0; s < 2; ++s) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                auto started = start_server(registry, root.string());
                ASSERT_TRUE(started) << started.error();
                EXPECT_TRUE(body_is(fetch(*started, "/page.html"), "<p>page</p>"));
                stop_server(registry, *started);
                EXPECT_TRUE(released(*started)) << *started;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(served.load(), 60);

    // A stop while a large file is still on its way ends that connection and lets the port go.
    int slow = dial(ports[0]);
    ASSERT_GE(slow, 0);
    const std::string text = fmt::format("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", ports[0]);
    ASSERT_EQ(::send(slow, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    char first[16];
    ASSERT_GT(::recv(slow, first, sizeof first, 0), 0);  // the answer has begun
    std::vector<std::thread> stoppers;
    for (uint16_t port : ports) stoppers.emplace_back([&, port] { stop_server(registry, port); });
    for (auto& t : stoppers) t.join();
    char rest[65536];
    while (::recv(slow, rest, sizeof rest, 0) > 0) {
    }
    ::close(slow);
    for (uint16_t port : ports) EXPECT_TRUE(released(port)) << port;
    std::lock_guard lock(registry.mutex);
    EXPECT_TRUE(registry.servers.empty());
}

}  // namespace
}  // namespace corvane::file_server
