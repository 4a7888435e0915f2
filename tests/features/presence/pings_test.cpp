/*
 * Follows a session ping from request to record and then to one of two places: the ring of recent
 * pings, or the set held back while the user is at the desk. Idle time and configuration come in
 * through the lambdas of a PingSources, so no case depends on the real machine. The ring, the held
 * set, the sequence counter and the assistant push callback are shared state that outlives a test,
 * so the fixture resets them before and after each one.
 */
#include "features/presence/presence.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::presence {
namespace {

class Pings : public ::testing::Test {
protected:
    // Sequence checks such as the "-0" suffix hold only because the counter starts again here,
    // whatever ran earlier in the same binary.
    void SetUp() override {
        reset_pings_for_tests();
        set_assistant_push(nullptr);
    }
    // The assistant test installs a callback that captures a local vector by reference. It has to
    // be gone once that test's body has returned.
    void TearDown() override {
        reset_pings_for_tests();
        set_assistant_push(nullptr);
    }

    // A desktop whose user is present (or away) by the given idle time.
    static PingSources sources(PresenceConfig config, std::optional<uint64_t> idle) {
        PingSources s;
        // Captured by value, so the returned sources stay valid after the arguments are gone.
        s.config = [config] { return config; };
        s.idle = [idle] { return idle; };
        s.hub = [] { return std::string("desk-1"); };
        return s;
    }

    // Leaves target and session unset, so these pings go to "chatpanel" and are keyed by their
    // root: two chats with the same root compete for one held slot.
    static SessionPingRequest chat(std::string root, std::string snippet = "answer") {
        return {"done", std::move(root), "ws", std::move(snippet), std::nullopt, std::nullopt};
    }

    static std::vector<std::string> ids(const std::vector<json>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.at("id").get<std::string>());
        return out;
    }
};

TEST_F(Pings, RecordCarriesTheCallersValuesAndDefaults) {
    SessionPingRequest request{"input", "/w", "W", "tail", std::nullopt, std::nullopt};
    // The id joins the prefix, the time and the sequence number: 1700000000123 and 7 give
    // "ping-1700000000123-7". A missing session is written as null, not left out.
    json record = session_ping_record(request, "desk-1", 1700000000123, 7);
    EXPECT_EQ(record, json::parse(R"({"id":"ping-1700000000123-7","hub":"desk-1","situation":"input",
        "target":"chatpanel","sessionId":null,"workspaceRoot":"/w","workspaceName":"W","snippet":"tail",
        "ts":1700000000123})"));
    request.target = "terminal";
    request.session_id = 42;
    record = session_ping_record(request, "desk-1", 5, 0);
    EXPECT_EQ(record.at("target"), "terminal");
    EXPECT_EQ(record.at("sessionId"), 42);
}

TEST_F(Pings, SnippetIsCutByCharactersNeverInsideOne) {
    std::string text;
    // 5000 characters make 10000 bytes here, so a limit counted in bytes would give 4000 where the
    // test wants 8000.
    for (int i = 0; i < 5000; ++i) text += (i % 2) ? "한" : "a";
    json record = session_ping_record(chat("/w", text), "h", 1, 0);
    const std::string snippet = record.at("snippet").get<std::string>();
    EXPECT_EQ(snippet.size(), 2000u + 2000u * 3u);  // 4000 characters: half one byte, half three
    EXPECT_EQ(snippet, text.substr(0, snippet.size()));
}

TEST_F(Pings, HoldKeysNameTheTargetAndTheSessionOrWorkspace) {
    struct Case {
        SessionPingRequest request;
        std::string key;
    };
    // The key is the target, a colon, then the session if there is one and the root otherwise.
    // With neither, the part after the colon is empty and such pings share one slot.
    const Case cases[] = {
        {{"done", "/a", "A", "", std::nullopt, std::nullopt}, "chatpanel:/a"},
        {{"done", "", "claude", "", "terminal", 3}, "terminal:3"},
        {{"done", "/a", "claude", "", "terminal", 3}, "terminal:3"},  // the session wins over the root
        {{"done", "", "", "", std::nullopt, std::nullopt}, "chatpanel:"},
        {{"done", "/b", "", "", "other", std::nullopt}, "other:/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(hold_key(c.request), c.key);
}

TEST_F(Pings, TheRingKeepsTheTwentyNewestOldestFirst) {
    const auto s = sources({false, 90}, std::nullopt);
    // 21 pings take the numbers 0 to 20, one more than the ring holds, so only /w0 falls out.
    for (int i = 0; i < 21; ++i) phone_session_ping(chat("/w" + std::to_string(i)), s);
    auto ring = recent_session_pings();
    ASSERT_EQ(ring.size(), 20u);
    EXPECT_EQ(ring.front().at("workspaceRoot"), "/w1");
    EXPECT_EQ(ring.back().at("workspaceRoot"), "/w20");
    EXPECT_TRUE(ring.back().at("id").get<std::string>().ends_with("-20"));
}

TEST_F(Pings, FirstPingOfTheProcessCarriesSequenceZero) {
    phone_session_ping(chat("/w"), sources({false, 90}, std::nullopt));
    ASSERT_EQ(recent_session_pings().size(), 1u);
    EXPECT_TRUE(recent_session_pings()[0].at("id").get<std::string>().ends_with("-0"));
}

TEST_F(Pings, DeliveredAtOnceOrHeldByThePresenceRule) {
    struct Case {
        const char* what;
        PresenceConfig config;
        std::optional<uint64_t> idle;
        bool delivered;
    };
    // The threshold is inclusive: with 90 configured, an idle time of 90 delivers and 89 holds.
    // With gating off the idle time makes no difference.
    const Case cases[] = {
        {"gating off, user active", {false, 90}, 0, true},
        {"gating off, idle unknown", {false, 90}, std::nullopt, true},
        {"away", {true, 90}, 90, true},
        {"present", {true, 90}, 89, false},
        {"idle unknown counts as present", {true, 10}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // The fixture resets between tests, not between rows, and the sizes below are absolute.
        reset_pings_for_tests();
        phone_session_ping(chat("/w"), sources(c.config, c.idle));
        // Checking both sizes catches a ping that was lost as well as one that was delivered and
        // held at once.
        EXPECT_EQ(recent_session_pings().size(), c.delivered ? 1u : 0u) << c.what;
        EXPECT_EQ(held_pings().size(), c.delivered ? 0u : 1u) << c.what;
    }
}

TEST_F(Pings, ANewerPingReplacesTheOneHeldUnderItsKey) {
    const auto present = sources({true, 90}, 0);
    phone_session_ping(chat("/a", "first"), present);
    phone_session_ping(chat("/a", "second"), present);
    phone_session_ping(chat("/b", "other workspace"), present);
    // These three use the keys terminal:1, terminal:2 and terminal:1 again. The last replaces the
    // first although "input" became "done", because the situation is not part of the key.
    phone_session_ping({"input", "", "claude", "s1", "terminal", 1}, present);
    phone_session_ping({"input", "", "claude", "s2", "terminal", 2}, present);
    phone_session_ping({"done", "", "claude", "s1 again", "terminal", 1}, present);
    std::set<std::string> snippets;
    for (const auto& r : held_pings()) snippets.insert(r.at("snippet").get<std::string>());
    EXPECT_EQ(snippets, (std::set<std::string>{"second", "other workspace", "s2", "s1 again"}));
    EXPECT_TRUE(recent_session_pings().empty());
}

TEST_F(Pings, ReleaseWaitsForTheUserToGoAndThenStampsTheReleaseTime) {
    const auto present = sources({true, 30}, 0);
    phone_session_ping(chat("/a", "one"), present);
    phone_session_ping(chat("/b", "two"), present);
    const auto held = held_pings();
    ASSERT_EQ(held.size(), 2u);

    // Release is stricter than delivery: gating off lets a new ping through at once, yet does not
    // let go of those already held.
    EXPECT_EQ(release_held({false, 30}, 1000, 1), 0u) << "gating off keeps them held";
    EXPECT_EQ(release_held({true, 30}, 29, 1), 0u);
    EXPECT_EQ(release_held({true, 30}, std::nullopt, 1), 0u) << "unknown idle counts as 0";
    EXPECT_TRUE(recent_session_pings().empty());

    // A minute past the last held stamp, so a record that kept its old time cannot pass for a
    // restamped one.
    const int64_t release_ms = held.back().at("ts").get<int64_t>() + 60'000;
    EXPECT_EQ(release_held({true, 30}, 30, release_ms), 2u);
    EXPECT_TRUE(held_pings().empty());
    auto ring = recent_session_pings();
    ASSERT_EQ(ring.size(), 2u);
    EXPECT_EQ(ids(ring), ids(held)) << "in the order they were made, ids unchanged";
    for (const auto& r : ring) EXPECT_EQ(r.at("ts"), release_ms);
    // The return value counts the pings moved, and the first release left none.
    EXPECT_EQ(release_held({true, 30}, 30, release_ms), 0u);
}

TEST_F(Pings, AssistantPingsAreNeverHeldAndShareTheCounter) {
    std::vector<std::pair<std::string, std::string>> pushed;
    set_assistant_push([&](std::string title, std::string body) { pushed.emplace_back(title, body); });
    const auto present = sources({true, 90}, 0);
    phone_session_ping(chat("/a"), present);  // held, takes 0
    // Longer than both limits checked below: the record keeps 4000 characters and the pushed body
    // 180.
    std::string text(10000, 'x');
    // A held ping uses up a number too, so the held chat has 0, this one 1 and the next chat 2.
    emit_assistant_ping_paired({"t1", "Nightly", "/work", text, false}, present);
    // Delivering this one does not bring along the ping held under the same key: the ring has two
    // records, not three.
    phone_session_ping(chat("/a"), sources({false, 90}, std::nullopt));
    auto ring = recent_session_pings();
    ASSERT_EQ(ring.size(), 2u);
    const json& assist = ring[0];
    EXPECT_TRUE(assist.at("id").get<std::string>().starts_with("assist-"));
    EXPECT_TRUE(assist.at("id").get<std::string>().ends_with("-1"));
    EXPECT_TRUE(ring[1].at("id").get<std::string>().ends_with("-2"));
    EXPECT_EQ(assist.at("situation"), "assistant");
    EXPECT_EQ(assist.at("target"), "assistant");
    EXPECT_EQ(assist.at("task"), "t1");
    EXPECT_EQ(assist.at("ok"), false);
    EXPECT_EQ(assist.at("workspaceRoot"), "/work");
    EXPECT_EQ(assist.at("workspaceName"), "Nightly");
    EXPECT_EQ(assist.at("snippet").get<std::string>().size(), 4000u);
    // Session pings carry a null sessionId, while assistant pings have no such member at all.
    EXPECT_FALSE(assist.contains("sessionId"));
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].first, "Assistant \u00b7 Nightly");
    EXPECT_EQ(pushed[0].second.size(), 180u);
}

}  // namespace
}  // namespace corvane::presence
