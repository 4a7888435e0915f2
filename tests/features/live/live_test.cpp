#include "features/live/devices.h"
#include "features/live/live.h"
#include "features/live/routes.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <set>

namespace corvane::live {
namespace {

namespace fs = std::filesystem;

TEST(LiveBearer, ReadsOnlyTheBearerSchemeWithItsSpaceAtByteSix) {
    struct Case {
        std::string value;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"Bearer abc", "abc"},
        {"bearer abc", "abc"},
        {"BEARER abc", "abc"},
        {"BeArEr abc", "abc"},
        {"Bearer  abc", "abc"},       // the rest is trimmed
        {"Bearer abc  \t", "abc"},
        {"Bearer\tabc", std::nullopt},  // a tab is no separator
        {"Bearer", std::nullopt},
        {"Bearer ", std::nullopt},
        {"Bearer    ", std::nullopt},
        {"Basic abcdef", std::nullopt},
        {"Bearerx abc", std::nullopt},
        {" Bearer abc", std::nullopt},
        {"Token abc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bearer_token(c.value), c.token) << c.value;
}

TEST(LiveBearer, HeaderValuesWithBytesOutsideTabAndPrintableAsciiCountAsAbsent) {
    EXPECT_TRUE(header_value_allowed("Bearer a\tb ~"));
    EXPECT_FALSE(header_value_allowed("Bearer \x7f"));
    EXPECT_FALSE(header_value_allowed("Bearer \x01"));
    EXPECT_FALSE(header_value_allowed("Bearer t\xc3\xa9"));
}

TEST(LiveBearer, TheLastMatchingCandidateGivesTheIdentity) {
    const std::vector<TokenEntry> candidates = {
        {"", "", "owner-token"}, {"dev1", "", "shared"}, {"dev2", "node", "shared"}, {"dev3", "viewer", "other"}};
    EXPECT_EQ(match_token("owner-token", candidates)->device_id, "");
    auto shared = match_token("shared", candidates);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->device_id, "dev2");
    EXPECT_EQ(shared->role, "node");
    EXPECT_FALSE(match_token("share", candidates));
    EXPECT_FALSE(match_token("sharedx", candidates));
    EXPECT_FALSE(match_token("", candidates));
    EXPECT_TRUE(same_secret("", ""));
    EXPECT_FALSE(same_secret("a", "b"));
}

TEST(LiveRoles, AllowExactlyTheTabledOperations) {
    struct Case {
        std::string role;
        std::string op;
        bool allowed;
    };
    const Case cases[] = {
        {"", "command", true},           {"", "anything", true},
        {"viewer", "status", true},      {"viewer", "fs_list", true},
        {"viewer", "fs_read", true},     {"viewer", "fs_workspaces", true},
        {"viewer", "fs_write", false},   {"viewer", "register_node", false},
        {"node", "status", true},        {"node", "register_node", true},
        {"node", "capture_result", true}, {"node", "assistant_result", true},
        {"node", "fs_read", false},      {"Viewer", "status", false},
        {"admin", "status", false},      {"viewer", "Status", false},
    };
    for (const auto& c : cases) EXPECT_EQ(role_allows(c.role, c.op), c.allowed) << c.role << " " << c.op;
}

TEST(LiveTailnet, AcceptsOnlyTheFirstLineInsideTheSharedAddressRange) {
    struct Case {
        std::string output;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"100.64.0.1\n", "100.64.0.1"},
        {"100.127.255.254", "100.127.255.254"},
        {" 100.100.1.2 \r\nfd7a::1\n", "100.100.1.2"},
        {"100.101.0.1\n100.64.0.1\n", "100.101.0.1"},
        {"192.168.1.5\n100.64.0.1\n", std::nullopt},  // only the first line counts
        {"100.128.0.1\n", std::nullopt},
        {"100.63.255.255\n", std::nullopt},
        {"101.64.0.1\n", std::nullopt},
        {"", std::nullopt},
        {"not an address\n", std::nullopt},
        {"100.64.0.1.5\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tailnet_line(c.output), c.address) << c.output;
}

TEST(LiveTailnet, TriesEachCandidateInTurn) {
    corvane::testing::TempDir dir;
    auto script = [&](const std::string& name, const std::string& body) {
        auto path = dir / name;
        corvane::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    const std::string lan = script("lan", "echo 192.168.1.5");
    const std::string failing = script("failing", "echo 100.64.0.9; exit 1");
    const std::string wrong_args = script("args", "[ \"$1 $2\" = 'ip -4' ] && echo 100.64.0.7");
    const std::string good = script("good", "printf '100.100.0.3\\n100.64.0.1\\n'");
    EXPECT_EQ(tailnet_ipv4_from({(dir / "missing").string(), lan, failing, good}), "100.100.0.3");
    EXPECT_EQ(tailnet_ipv4_from({wrong_args}), "100.64.0.7");
    EXPECT_EQ(tailnet_ipv4_from({lan, failing}), std::nullopt);
}

TEST(LivePairing, FiveWrongCodesCloseTheWindowAndAnAcceptedCodeClosesIt) {
    auto now = std::chrono::steady_clock::time_point{};
    PairSlot slot([&] { return now; });
    EXPECT_FALSE(slot.accept("code"));  // no window
    slot.open("code");
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(slot.accept("wrong"));
    EXPECT_TRUE(slot.accept("code"));
    EXPECT_FALSE(slot.accept("code"));  // used once

    slot.open("code");
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(slot.accept(i == 2 ? "" : "cod"));
    EXPECT_FALSE(slot.is_open());
    EXPECT_FALSE(slot.accept("code"));

    slot.open("first");
    slot.open("second");  // replaces the earlier code and its count
    EXPECT_FALSE(slot.accept("first"));
    EXPECT_TRUE(slot.accept("second"));
}

TEST(LivePairing, ACodeLastsTenMinutes) {
    auto now = std::chrono::steady_clock::time_point{};
    PairSlot slot([&] { return now; });
    slot.open("code");
    now += PairSlot::kLifetime - std::chrono::seconds(1);
    EXPECT_TRUE(slot.is_open());
    EXPECT_TRUE(slot.accept("code"));
    slot.open("code");
    now += PairSlot::kLifetime;
    EXPECT_FALSE(slot.accept("code"));
    EXPECT_FALSE(slot.is_open());
}

TEST(LivePairing, RandomHexHasTwoLowerCaseDigitsPerByte) {
    for (size_t bytes : {16u, 32u}) {
        const std::string a = random_hex(bytes), b = random_hex(bytes);
        EXPECT_EQ(a.size(), bytes * 2);
        EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
        EXPECT_NE(a, b);
    }
}

TEST(LiveDevices, StoreWritesPrivatePrettyFilesInFieldOrder) {
    corvane::testing::TempDir dir;
    PairedDevice device{"tok", "abc123", "Pixel", "android", 42, "", {}};
    ASSERT_TRUE(save_device(dir.path(), device));
    const auto file = dir / "abc123.json";
    EXPECT_EQ(corvane::testing::read_file(file),
              "{\n  \"token\": \"tok\",\n  \"device_id\": \"abc123\",\n  \"name\": \"Pixel\",\n  \"platform\": "
              "\"android\",\n  \"created_at\": 42,\n  \"role\": \"\",\n  \"node_tokens\": {}\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto devices = read_devices(dir.path());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Pixel");
    EXPECT_EQ(devices[0].created_at, 42u);
}

TEST(LiveDevices, ReaderLeavesOutWhatCannotAuthenticate) {
    corvane::testing::TempDir dir;
    struct Case {
        std::string file;
        std::string text;
        bool kept;
    };
    const Case cases[] = {
        {"minimal.json", R"({"token":"t1","device_id":"minimal"})", true},
        {"extra.json", R"({"token":"t2","device_id":"extra","other":1,"role":"node"})", true},
        {"notoken.json", R"({"device_id":"notoken"})", false},
        {"noid.json", R"({"token":"t3"})", false},
        {"emptytoken.json", R"({"token":"","device_id":"emptytoken"})", false},
        {"twice.json", R"({"token":"t4","device_id":"twice","token":"t5"})", false},
        {"broken.json", R"({"token":)", false},
        {"upper.JSON", R"({"token":"t6","device_id":"upper"})", false},
        {"plain.txt", R"({"token":"t7","device_id":"plain"})", false},
    };
    for (const auto& c : cases) corvane::testing::write_file(dir / c.file, c.text);
    std::set<std::string> kept;
    for (const auto& device : read_devices(dir.path())) kept.insert(device.device_id);
    for (const auto& c : cases) EXPECT_EQ(kept.count(c.file.substr(0, c.file.find('.'))) == 1, c.kept) << c.file;
    auto minimal = read_devices(dir.path());
    for (const auto& d : minimal)
        if (d.device_id == "minimal") {
            EXPECT_EQ(d.name, "");
            EXPECT_EQ(d.created_at, 0u);
            EXPECT_TRUE(d.node_tokens.empty());
        }
    EXPECT_TRUE(read_devices(dir / "missing").empty());
}

TEST(LiveDevices, EveryReadSeesTheFolderAsItIsNow) {
    corvane::testing::TempDir dir;
    auto tokens = [&] {
        std::vector<std::string> out;
        for (const auto& entry : *device_credentials(dir.path())) out.push_back(entry.device_id + "=" + entry.token);
        std::sort(out.begin(), out.end());
        return out;
    };
    using List = std::vector<std::string>;
    EXPECT_EQ(tokens(), List{});
    ASSERT_TRUE(save_device(dir.path(), {"tok1", "a", "", "", 0, "", {}}));
    EXPECT_EQ(tokens(), (List{"a=tok1"}));
    EXPECT_EQ(tokens(), (List{"a=tok1"}));  // unchanged: the same answer
    // Edited in place by hand, same size: the next read has the new token.
    {
        std::ofstream out(dir / "a.json", std::ios::in | std::ios::out);
        std::string text = corvane::testing::read_file(dir / "a.json");
        text.replace(text.find("tok1"), 4, "tok2");
        out << text;
    }
    EXPECT_EQ(tokens(), (List{"a=tok2"}));
    corvane::testing::write_file(dir / "b.json", R"({"token":"tokb","device_id":"b","role":"node"})");
    EXPECT_EQ(tokens(), (List{"a=tok2", "b=tokb"}));
    ASSERT_TRUE(revoke_device(dir.path(), "a"));
    EXPECT_EQ(tokens(), (List{"b=tokb"}));
    corvane::testing::write_file(dir / "b.json", R"({"device_id":"b"})");
    EXPECT_EQ(tokens(), List{});
    // The folder removed and made again is still followed.
    fs::remove_all(dir.path());
    EXPECT_EQ(tokens(), List{});
    fs::create_directories(dir.path());
    corvane::testing::write_file(dir / "c.json", R"({"token":"tokc","device_id":"c"})");
    EXPECT_EQ(tokens(), (List{"c=tokc"}));
    corvane::testing::write_file(dir / "c.json", R"({"token":"tokd","device_id":"c"})");
    EXPECT_EQ(tokens(), (List{"c=tokd"}));
}

TEST(LiveDevices, IdsOtherThanLettersAndDigitsAreNeverStoredOrRevoked) {
    corvane::testing::TempDir dir;
    corvane::testing::write_file(dir / "keep.json", R"({"token":"t","device_id":"keep"})");
    fs::create_directories(dir / "sub");
    corvane::testing::write_file(dir / "sub" / "x.json", R"({"token":"t","device_id":"x"})");
    for (const std::string id : {"", "a/b", "a.b", "..", "sub/x", "ké", "a b"}) {
        EXPECT_FALSE(save_device(dir.path(), {"t", id, "", "", 0, "", {}})) << id;
        EXPECT_FALSE(revoke_device(dir.path(), id)) << id;
    }
    EXPECT_TRUE(fs::exists(dir / "sub" / "x.json"));
    EXPECT_FALSE(revoke_device(dir.path(), "absent"));
    EXPECT_TRUE(revoke_device(dir.path(), "keep"));
    EXPECT_FALSE(fs::exists(dir / "keep.json"));
}

TEST(LiveDevices, IssuedCredentialsAreStoredWithTrimmedTexts) {
    corvane::testing::TempHome home;
    auto issued = issue_device("  Study desktop ", " linux ", "node");
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->first.size(), 32u);
    EXPECT_EQ(issued->second.size(), 64u);
    auto devices = paired_devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Study desktop");
    EXPECT_EQ(devices[0].platform, "linux");
    EXPECT_EQ(devices[0].role, "node");
    EXPECT_EQ(devices[0].token, issued->second);
    struct stat st {};
    ASSERT_EQ(::stat((home.path() / ".corvane/devices").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LiveRateGate, CountsPerKeyWithinItsWindow) {
    RateGate gate(3, 60);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(gate.allow("a", 100));
    EXPECT_FALSE(gate.allow("a", 159));
    EXPECT_TRUE(gate.exhausted("a", 159));
    EXPECT_TRUE(gate.allow("b", 159));
    EXPECT_TRUE(gate.allow("a", 160));  // a new window
    EXPECT_FALSE(gate.exhausted("a", 160));
}

TEST(LiveEvents, StreamPiecesFollowTheEventStreamFormat) {
    EXPECT_EQ(data_event("hi"), "data: hi\n\n");
    EXPECT_EQ(data_event("one\ntwo"), "data: one\ndata: two\n\n");
    EXPECT_EQ(data_event("a\r\nb\rc\n"), "data: a\ndata: b\ndata: c\ndata: \n\n");
    EXPECT_EQ(data_event(""), "data: \n\n");
    EXPECT_EQ(done_event(), "event: done\ndata: {}\n\n");
    EXPECT_EQ(error_event("no \"LLM\""), "event: error\ndata: {\"error\":\"no \\\"LLM\\\"\"}\n\n");
}

TEST(LiveHooks, AccessEventsReachTheInstalledRecorderOnly) {
    std::vector<AccessEvent> seen;
    access_record({"d", "1.2.3.4", "/live/health", true});  // nothing installed: dropped
    set_access_recorder([&](AccessEvent e) { seen.push_back(std::move(e)); });
    access_record({"d", "1.2.3.4", "/live/health", true});
    set_access_recorder({});
    access_record({"x", "", "/", false});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cmd, "/live/health");

    std::string detail;
    set_access_detail([&](const std::string& id, const std::string& ip, const std::string& d) { detail = id + ip + d; });
    access_detail("d", "ip", "fs_read");
    set_access_detail({});
    access_detail("d", "ip", "later");
    EXPECT_EQ(detail, "dipfs_read");

    EXPECT_FALSE(pair_record("a", "b", "c", "d"));
    set_pair_recorder([](const std::string& id, const std::string&, const std::string&, const std::string&) { return id == "a"; });
    EXPECT_TRUE(pair_record("a", "b", "c", "d"));
    EXPECT_FALSE(pair_record("z", "b", "c", "d"));
    set_pair_recorder({});
}

TEST(LiveFraming, ABodyIsTheSameHoweverItsBytesArrive) {
    // A peer decides how its bytes are cut; a final chunk whose size line, CR and LF come apart
    // once stopped a build with assertions on.
    auto config = std::make_shared<LiveConfig>();
    config->node_id = "desk";
    // (Without the allowance per address: every request here is the same peer's.)
    const uint32_t unlimited = std::numeric_limits<uint32_t>::max();
    const auto routes = router(config, RouterLimits{unlimited, unlimited});
    const std::string head = "POST /live/pair HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string request;
        std::string body;
    };
    const Case cases[] = {
        {"an empty chunked body", head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
        {"two chunks", head + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1;x=y\r\n}\r\n0\r\n\r\n", "{}"},
        {"a trailer", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n", "{}"},
        {"a length", head + "Content-Length: 2\r\n\r\n{}", "{}"},
    };
    for (const auto& c : cases) {
        for (size_t read_size : {1, 2, 3, 4, 5, 7, 65536}) {
            auto received = web::receive(routes, c.request, "100.64.0.2", read_size);
            ASSERT_TRUE(received && received->exchange) << c.what << ", reads of " << read_size;
            auto* memory = dynamic_cast<web::MemorySink*>(received->exchange->body.get());
            ASSERT_NE(memory, nullptr);
            EXPECT_EQ(memory->data, c.body) << c.what << ", reads of " << read_size;
            EXPECT_EQ(received->used, c.request.size()) << c.what << ", reads of " << read_size;
            EXPECT_TRUE(received->reusable);
        }
    }
    // Cut short, the request gets no answer; the connection would wait for the rest.
    EXPECT_FALSE(web::receive(routes, head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r", "", 1));
}

}  // namespace
}  // namespace corvane::live
