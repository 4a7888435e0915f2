// Completions sent from many threads at once, as the knowledge map's passes send them: each gets
// its own answer, and the connections they open are used again by later requests rather than
// one being opened per request.
#include "features/chat/llm_adapter.h"

#include "tests/support/fake_openai.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace corvane::chat {
namespace {

OpenAICompatibleAdapter reuse_adapter(const std::string& endpoint) {
    auto adapter = OpenAICompatibleAdapter::create({Vendor::from_preset_id("openai"), endpoint, std::nullopt, "gpt-fake"}, {});
    EXPECT_TRUE(adapter.has_value());
    return std::move(*adapter);
}

std::set<int> peer_ports(const std::vector<json>& requests, size_t from) {
    std::set<int> ports;
    for (size_t i = from; i < requests.size(); ++i) ports.insert(requests[i]["peer_port"].get<int>());
    return ports;
}

TEST(ChatConnections, RequestsFromManyThreadsGetTheirOwnAnswersOverReusedConnections) {
    corvane::testing::FakeOpenAiServer server;
    constexpr int threads = 6;
    constexpr int per_thread = 5;
    std::atomic<int> right{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string text = fmt::format("thread {} request {}", t, i);
                auto turn = reuse_adapter(server.base()).chat({ChatMessage::user(text)});
                ASSERT_TRUE(turn.has_value()) << turn.error().display();
                EXPECT_EQ(turn->content, "fake answer: " + text);
                if (turn->content == "fake answer: " + text) ++right;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(right.load(), threads * per_thread);

    auto all = server.requests();
    ASSERT_EQ(all.size(), static_cast<size_t>(threads * per_thread));
    // Never more connections than requests in flight at once.
    EXPECT_LE(peer_ports(all, 0).size(), static_cast<size_t>(threads));

    // Afterwards, requests one after another still go over one connection.
    for (const char* text : {"one", "two", "three"}) {
        auto turn = reuse_adapter(server.base()).chat({ChatMessage::user(text)});
        ASSERT_TRUE(turn.has_value()) << turn.error().display();
    }
    all = server.requests();
    ASSERT_EQ(all.size(), static_cast<size_t>(threads * per_thread + 3));
    EXPECT_EQ(peer_ports(all, all.size() - 3).size(), 1u);
}

}  // namespace
}  // namespace corvane::chat
