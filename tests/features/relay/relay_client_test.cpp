/*
 * Checks the lower layer of the relay client: how put_blob splits a blob into requests, what
 * progress it reports, how failures become one line of text, and how list replies are read. The
 * upload tests point CORVANE_RELAY_BASE at a fake relay, then compare its recorded requests with
 * the events collected by a Sent. The list tests need no relay and feed JSON straight to the
 * readers.
 */
#include "features/relay/relay.h"

#include "core/http/http.h"
#include "tests/support/fake_relay.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace corvane::relay {
namespace {

using testing::FakeRelay;
using testing::ScopedEnv;

// Comparing digests keeps a mismatch readable: two strings of 64 characters in place of blobs of
// up to 100 MB.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // The high half of each byte goes first, so 0x3a becomes "3a".
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

// Byte 7, for example, is (917 + 1) & 0xff = 150. The i / 7 term breaks the 256-byte cycle that i
// * 131 alone would have, so chunks joined in the wrong order give a different digest.
std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return out;
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

struct Sent {
    std::vector<UploadProgress> events;
    // The sink holds a pointer to this object, so the Sent must stay in place and outlive the
    // upload that uses it.
    ProgressSink sink() {
        return [this](const UploadProgress& p) { events.push_back(p); };
    }
};

std::string event_text(const UploadProgress& p) {
    return fmt::format("{}/{} part {}/{}", p.sentBytes, p.totalBytes, p.part, p.parts);
}

TEST(RelayUpload, OnePutUpToTheChunkSizeThenChunksAndACommit) {
    FakeRelay relay;
    ScopedEnv env("CORVANE_RELAY_BASE", relay.base());
    struct Case {
        std::uint64_t size;
        std::vector<std::uint64_t> chunks;  // empty: one PUT
    };
    // The limit is inclusive: exactly kChunkSize still goes up in one PUT, and one byte more makes
    // two chunks. The last row pins the chunk size itself: 100,000,000 - 16,113,920 = 83,886,080,
    // which is two chunks of 41,943,040 bytes.
    const Case cases[] = {
        {0, {}},
        {kChunkSize, {}},
        {kChunkSize + 1, {kChunkSize, 1}},
        {100'000'000, {kChunkSize, kChunkSize, 16'113'920}},
    };
    int version = 0;
    for (const auto& c : cases) {
        // The relay keeps its request list across cases, so each case looks only at what was added
        // after this count.
        auto before = relay.requests().size();
        auto blob = pattern(c.size);
        Sent sent;
        auto answer = put_blob(blob, sent.sink(), "ab12", "backup", relay.token());
        ASSERT_TRUE(answer) << c.size << ": " << answer.error();
        // A chunked upload makes one new version, just as a single PUT does, so the count rises by
        // one per case.
        ++version;
        EXPECT_EQ((*answer)["version"], version);
        EXPECT_EQ(sha256_hex(relay.blob("ab12", "backup", version)), sha256_hex(blob)) << c.size;

        auto requests = relay.requests();
        std::vector<json> mine(requests.begin() + static_cast<long>(before), requests.end());
        std::vector<std::string> events;
        for (const auto& e : sent.events) {
            EXPECT_EQ(e.ws, "ab12");
            EXPECT_EQ(e.kind, "backup");
            events.push_back(event_text(e));
        }
        for (const auto& r : mine) {
            EXPECT_EQ(r["headers"]["authorization"], "Bearer " + relay.token());
            EXPECT_EQ(r["headers"]["user-agent"], "corvane-pro/1.0");
        }
        if (c.chunks.empty()) {
            ASSERT_EQ(mine.size(), 1u);
            EXPECT_EQ(mine[0]["method"], "PUT");
            EXPECT_EQ(mine[0]["path"], "/v1/ws/ab12/backup");
            EXPECT_EQ(mine[0]["length"], c.size);
            EXPECT_EQ(mine[0]["headers"]["content-type"], "application/octet-stream");
            auto n = std::to_string(c.size);
            // One event comes before the request and one after it. An empty blob still gets both:
            // "0/0 part 0/1" and "0/0 part 1/1".
            EXPECT_EQ(events, (std::vector<std::string>{"0/" + n + " part 0/1", n + "/" + n + " part 1/1"}));
            continue;
        }
        auto parts = c.chunks.size();
        ASSERT_EQ(mine.size(), parts + 1);
        std::string upload;
        std::uint64_t sum = 0;
        std::vector<std::string> expected{fmt::format("0/{} part 0/{}", c.size, parts)};
        for (std::size_t i = 0; i < parts; ++i) {
            auto path = mine[i]["path"].get<std::string>();
            auto prefix = std::string("/v1/ws/ab12/backup/chunk/");
            ASSERT_TRUE(path.starts_with(prefix)) << path;
            auto rest = path.substr(prefix.size());
            // The upload id is chosen by the client, so it is learned from the first chunk; the
            // later chunks and the commit must repeat it. Chunk numbers in the path start at 0,
            // while part numbers in events start at 1.
            if (i == 0) upload = rest.substr(0, rest.find('/'));
            EXPECT_EQ(rest, upload + "/" + std::to_string(i));
            EXPECT_EQ(mine[i]["method"], "PUT");
            EXPECT_EQ(mine[i]["length"], c.chunks[i]);
            // Progress is cumulative: the three chunks of the largest case report 41,943,040, then
            // 83,886,080, then 100,000,000.
            sum += c.chunks[i];
            expected.push_back(fmt::format("{}/{} part {}/{}", sum, c.size, i + 1, parts));
        }
        EXPECT_EQ(upload.size(), 16u);
        EXPECT_EQ(upload.find_first_not_of("0123456789abcdef"), std::string::npos) << upload;
        const auto& commit = mine.back();
        EXPECT_EQ(commit["method"], "POST");
        EXPECT_EQ(commit["path"], "/v1/ws/ab12/backup/commit/" + upload);
        // The commit has no body; the number of parts travels in the query.
        EXPECT_EQ(commit["query"], fmt::format("parts={}", parts));
        EXPECT_EQ(commit["length"], 0);
        EXPECT_FALSE(commit["headers"].contains("content-type")) << commit["headers"].dump();
        EXPECT_EQ(events, expected) << "nothing after the commit";
    }
}

TEST(RelayUpload, FailedRepliesBecomeOneLineUnderTheLabel) {
    FakeRelay relay;
    ScopedEnv env("CORVANE_RELAY_BASE", relay.base());
    const std::string long_text(300, 'z');
    struct Case {
        json rule;
        std::string error;
    };
    // 404 and 413 have fixed sentences and ignore the body. Other statuses quote the reply's
    // "detail" if it is a string, else the body as received, cut to 120 characters. The cut counts
    // characters and not bytes: 130 two-byte letters become 120, never half a letter.
    const Case cases[] = {
        {{{"status", 404}, {"json", {{"detail", "gone"}}}}, "relay push: the relay holds nothing for this workspace under your account"},
        {{{"status", 413}, {"body", "big"}}, "relay push: that snapshot is too large to store off-machine"},
        {{{"status", 500}, {"json", {{"detail", "disk full"}}}}, "relay push: HTTP 500 disk full"},
        {{{"status", 500}, {"body", long_text}}, "relay push: HTTP 500 " + std::string(120, 'z')},
        {{{"status", 500}, {"json", {{"detail", 5}}}}, R"(relay push: HTTP 500 {"detail": 5})"},
        {{{"status", 502}, {"body", ""}}, "relay push: HTTP 502 "},
        {{{"status", 503}, {"body", repeat("\u00e9", 130)}}, "relay push: HTTP 503 " + repeat("\u00e9", 120)},
        {{{"status", 200}, {"body", "not json"}}, "relay push json: "},
    };
    // Taken by value because the path is added to the rule below.
    for (auto c : cases) {
        c.rule["path"] = "/v1/ws/ab12/backup";
        relay.force(json::array({c.rule}));
        Sent sent;
        auto answer = put_blob("sealed", sent.sink(), "ab12", "backup", relay.token());
        ASSERT_FALSE(answer) << c.rule.dump();
        if (c.error.ends_with("json: ")) {
            EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
        } else {
            EXPECT_EQ(answer.error(), c.error);
        }
        // The opening event is sent before the request, so a failed status leaves one event. With
        // status 200 the bytes did arrive, so the closing event is sent too, before the answer
        // proves unreadable.
        EXPECT_EQ(sent.events.size(), c.rule["status"] == 200 ? 2u : 1u) << "no event announces a failure";
    }
}

TEST(RelayUpload, AFailedChunkEndsTheUploadAtOnce) {
    FakeRelay relay;
    ScopedEnv env("CORVANE_RELAY_BASE", relay.base());
    // Matches the chunk numbered 1, the second one, whatever upload id was picked; the error calls
    // it part 2/2.
    relay.force(json::array({{{"method", "PUT"}, {"path", "/v1/ws/ab12/sidecar/chunk/[0-9a-f]+/1"}, {"status", 502}, {"body", "bad gateway"}}}));
    // An empty sink is allowed: the upload runs without reporting progress.
    auto answer = put_blob(pattern(kChunkSize + 5), {}, "ab12", "sidecar", relay.token());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "relay push part 2/2: HTTP 502 bad gateway");
    auto requests = relay.requests();
    // The two requests are the chunk that worked and the one that failed. There is no retry
    // either.
    ASSERT_EQ(requests.size(), 2u) << "no commit";
    EXPECT_EQ(requests.back()["method"], "PUT");
}

TEST(RelayUpload, TheBaseIsTakenAsItStandsAndTransportFailuresSayWhat) {
    FakeRelay relay;
    {
        ScopedEnv env("CORVANE_RELAY_BASE", relay.base() + "/");
        EXPECT_EQ(base(), relay.base() + "/");
        (void)put_blob("x", {}, "ab12", "backup", relay.token());
        // The path is simply appended to the base, so a trailing slash in the setting shows up as
        // a double slash.
        EXPECT_EQ(relay.requests().back()["target"], "//v1/ws/ab12/backup");
    }
    {
        // Nothing listens on this port, so there is no HTTP status to report; the error keeps the
        // label and must not contain the token.
        ScopedEnv env("CORVANE_RELAY_BASE", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
        auto answer = put_blob("x", {}, "ab12", "backup", "secret-token");
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("relay push: ")) << answer.error();
        EXPECT_EQ(answer.error().find("secret-token"), std::string::npos);
    }
    ScopedEnv unset("CORVANE_RELAY_BASE", std::nullopt);
    EXPECT_TRUE(base().starts_with("https://"));
}

TEST(RelayLists, BadFieldsBecomeZeroOrEmpty) {
    // Each row keeps its place, even one that isn't an object, so four rows in give four records
    // out. last_at is signed and keeps -5, while a negative size becomes 0. 18446744073709551615
    // is too large for a signed 64-bit number, so it becomes 0 as well, as do fractions, strings
    // and null.
    auto workspaces = read_workspaces(json::parse(R"({"workspaces": [
        {"ws": "aa", "last_at": 1700000000, "bytes": 10, "versions": 2},
        {"last_at": -5, "bytes": -1, "versions": 1.5},
        {"ws": 7, "last_at": 18446744073709551615, "bytes": "9", "versions": null},
        "not an object"]})"));
    auto out = ordered_json::array();
    for (auto& w : workspaces) out.push_back(write_record(w));
    EXPECT_EQ(out.dump(), R"([{"id":"aa","lastAt":1700000000,"bytes":10,"versions":2},)"
                          R"({"id":"","lastAt":-5,"bytes":0,"versions":0},)"
                          R"({"id":"","lastAt":0,"bytes":0,"versions":0},)"
                          R"({"id":"","lastAt":0,"bytes":0,"versions":0}])");
    // The reply's "ver" and "ts" come out as "version" and "at". A time of 1.5 is not rounded but
    // becomes 0, and so does the missing size in the second row.
    auto snaps = read_snaps(json::parse(R"({"versions": [{"ver": 3, "ts": 1.5, "bytes": 99}, {"ver": "4", "ts": "x"}]})"));
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(write_record(snaps[0]).dump(), R"({"version":3,"at":0,"bytes":99})");
    EXPECT_EQ(write_record(snaps[1]).dump(), R"({"version":0,"at":0,"bytes":0})");
    // A missing list, a list of the wrong type and a reply that isn't an object all read as no
    // entries, not as an error.
    for (auto text : {R"({})", R"({"workspaces": {}})", R"([])", R"({"versions": 3})"}) {
        EXPECT_TRUE(read_workspaces(json::parse(text)).empty()) << text;
        EXPECT_TRUE(read_snaps(json::parse(text)).empty()) << text;
    }
}

}  // namespace
}  // namespace corvane::relay
