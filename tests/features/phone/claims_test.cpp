#include "features/phone/phone.h"

#include "core/time.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace corvane::phone {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::read_file;
using corvane::testing::write_file;

const ClaimTiming quick{8, std::chrono::milliseconds(1)};

TEST(ClaimWinner, ChoosesThePoolThenTheSmallestId) {
    struct Case {
        const char* what;
        std::vector<ClaimNode> nodes;
        bool has_target;
        std::string winner;
    };
    const Case cases[] = {
        {"neither designated, no target", {{"b", false, false}, {"a", false, false}}, false, "a"},
        {"designated beats a smaller id", {{"b", true, false}, {"a", false, false}}, false, "b"},
        {"the workspace beats designation", {{"a", true, false}, {"b", false, true}}, true, "b"},
        {"workspace and designated together", {{"c", true, true}, {"a", false, true}}, true, "c"},
        {"both complete: the smaller id", {{"c", true, true}, {"a", true, true}}, true, "a"},
        {"a target nobody has: designation", {{"c", true, false}, {"a", false, false}}, true, "c"},
        {"a prefix is smaller", {{"ab", false, false}, {"a", false, false}}, false, "a"},
        {"bytes, not letters", {{"b", false, false}, {"B", false, false}}, false, "B"},
    };
    for (const auto& c : cases) EXPECT_EQ(claim_winner(c.nodes, c.has_target), c.winner) << c.what;
}

struct ClaimFixture {
    ClaimFixture() { env.set("CORVANE_NODE_ID", "me"); }
    void roster(std::vector<json> devices) {
        write_file(inbox / "roster.request.json",
                   json{{"devices", devices}, {"kind", "corvane-roster"}, {"v", 1}}.dump());
    }
    json live(const std::string& id, json extra = json::object()) {
        json value{{"id", id}, {"lastSeen", unix_millis_now() - 1000}};
        for (auto& [k, v] : extra.items()) value[k] = v;
        return value;
    }
    void claim(const std::string& node, json ts) { write_file(inbox / ".cap.claim.json", json{{"node", node}, {"ts", ts}}.dump()); }
    json claim_file() { return json::parse(read_file(inbox / ".cap.claim.json")); }
    ScopedEnv env;
    TempDir inbox{"corvane-claims"};
};

// The claim's age is counted in whole seconds of the wall clock, so a case one second from the
// limit would flip if a second ticked between writing the claim and reading it. Each case starts
// early in a fresh second, leaving the claim round most of a second before the next tick.
int64_t early_in_a_second() {
    using namespace std::chrono;
    for (;;) {
        const auto since = system_clock::now().time_since_epoch();
        if (since - duration_cast<seconds>(since) < milliseconds(100)) return unix_seconds_now();
        std::this_thread::sleep_for(milliseconds(5));
    }
}

TEST(PhoneClaimCapture, ExistingClaims) {
    struct Case {
        const char* what;
        std::string node;
        std::optional<int64_t> age;  // none: the ts below is written as it is
        json ts;
        bool answer;
    };
    const Case cases[] = {
        {"our own claim is refreshed", "me", std::nullopt, 5, true},
        {"a foreign claim of 1799 s", "other", 1799, nullptr, false},
        {"a foreign claim of 1800 s is stale", "other", 1800, nullptr, true},
        {"a ts that is a string counts as 0", "other", std::nullopt, "recent", true},
        {"from the future", "other", -100, nullptr, false},
    };
    for (const auto& c : cases) {
        ClaimFixture f;
        const int64_t now = early_in_a_second();
        f.claim(c.node, c.age ? json(now - *c.age) : c.ts);
        EXPECT_EQ(phone_claim_capture_sync(f.inbox.path(), "cap", false, quick).value(), c.answer) << c.what;
        if (c.answer) {
            EXPECT_EQ(f.claim_file()["node"], "me") << c.what;
            EXPECT_GE(f.claim_file()["ts"].get<int64_t>(), now) << c.what;
        }
    }
}

TEST(PhoneClaimCapture, AloneThisDesktopWinsAndWritesACompactClaim) {
    ClaimFixture f;
    write_file(f.inbox / ".cap.claim.json", "not json");
    f.roster({f.live("me"), json{{"id", "old"}, {"lastSeen", unix_millis_now() - 300'001}}, json{{"lastSeen", 5}}});
    EXPECT_EQ(phone_claim_capture_sync(f.inbox.path(), "cap", false, quick).value(), true);
    const std::string text = read_file(f.inbox / ".cap.claim.json");
    EXPECT_TRUE(text.starts_with("{\"node\":\"me\",\"ts\":")) << text;
    EXPECT_FALSE(text.ends_with("\n"));
}

TEST(PhoneClaimCapture, ArbitratesWithLiveOthers) {
    struct Case {
        const char* what;
        std::string other;
        bool other_designated, other_has_workspace;
        bool designated, target_here;
        bool answer;
    };
    const Case cases[] = {
        {"a smaller id wins", "a", false, false, false, false, false},
        {"a larger id loses", "z", false, false, false, false, true},
        {"designated here wins", "a", false, false, true, false, true},
        {"the other has the workspace", "a", false, true, true, false, false},
        {"both have it, only this one designated", "a", false, true, true, true, true},
        {"both have it, both designated", "a", true, true, true, true, false},
    };
    for (const auto& c : cases) {
        ClaimFixture f;
        TempDir workspace("corvane-claim-ws");
        const std::string target = c.target_here ? workspace.path().string() : "/nowhere/ws";
        json other = f.live(c.other, {{"designated", c.other_designated}});
        if (c.other_has_workspace) other["workspaces"] = json::array({{{"path", target}}});
        f.roster({f.live("me"), other});
        write_file(f.inbox / "cap.corvane.json", json{{"targetWorkspace", target}}.dump());
        auto answer = phone_claim_capture_sync(f.inbox.path(), "cap", c.designated, quick);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(*answer, c.answer) << c.what;
        EXPECT_EQ(std::filesystem::exists(f.inbox / ".cap.claim.json"), c.answer) << "a loser writes nothing";
    }
}

TEST(PhoneClaimCapture, WaitsForALateSidecarThenGoesOnWithoutTarget) {
    ClaimFixture f;
    f.roster({f.live("a", {{"workspaces", json::array({{{"path", "/x"}}})}})});
    write_file(f.inbox / "cap.corvane.json", "{half");
    const auto start = std::chrono::steady_clock::now();
    const ClaimTiming timing{8, std::chrono::milliseconds(20)};
    EXPECT_EQ(phone_claim_capture_sync(f.inbox.path(), "cap", true, timing).value(), true)
        << "no target: designation decides";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(160)) << "eight pauses";
}

TEST(PhoneReleaseClaim, DeletesOnlyOurOwnClaim) {
    ClaimFixture f;
    f.claim("other", 1);
    phone_release_claim_sync(f.inbox.path(), "cap");
    EXPECT_TRUE(std::filesystem::exists(f.inbox / ".cap.claim.json"));
    f.claim("me", 1);
    phone_release_claim_sync(f.inbox.path(), "cap");
    EXPECT_FALSE(std::filesystem::exists(f.inbox / ".cap.claim.json"));
    phone_release_claim_sync(f.inbox.path(), "cap");
    phone_release_claim_sync(f.inbox.path(), "../cap");
    EXPECT_FALSE(phone_claim_capture_sync(f.inbox.path(), "a/b", false, quick));
}

}  // namespace
}  // namespace corvane::phone
