#include "features/live_client/live_client.h"

#include "core/text.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvane::live_client {
namespace {

namespace fs = std::filesystem;
using corvane::testing::http_answer;
using corvane::testing::PeerRequest;
using corvane::testing::ScriptedPeer;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using namespace std::chrono_literals;

// A peer that gives every request the same answer.
ScriptedPeer answering(std::string answer) {
    return ScriptedPeer([answer = std::move(answer)](const PeerRequest&) { return answer; });
}

TEST(LiveClient, AddressesAreNormalisedToABase) {
    struct Case {
        std::string address, base;
    };
    const Case cases[] = {
        {" 100.64.0.2:8788/ ", "http://100.64.0.2:8788"},
        {"https://desk.example//", "https://desk.example"},
        {"http://100.64.0.2:8788", "http://100.64.0.2:8788"},
        {"\u00a0100.64.0.2:8788\u3000", "http://100.64.0.2:8788"},  // Unicode white space
        {"desk///", "http://desk"},
        {"", "http://"},
        {"  /  ", "http://"},
    };
    for (const auto& c : cases) EXPECT_EQ(LiveClient(c.address, "t").base(), c.base) << "[" << c.address << "]";

    // The empty address's base reaches nothing: the request fails in sending.
    auto nowhere = LiveClient("", "t").control("status", json::object());
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(nowhere.error().starts_with("live control request failed: ")) << nowhere.error();
}

TEST(LiveClient, ControlPostsArgsAndCmdWithTheTokenAsGiven) {
    ScriptedPeer peer = answering(http_answer(200, R"({"ok":true,"result":{"queued":1}})"));
    auto answer = LiveClient(peer.address() + "/", " tok-1 ").control("assistant_sync", json{{"tasks", json::array()}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (json{{"queued", 1}}));
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/live/control");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer  tok-1 ");  // the token as given, spaces and all
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"args":{"tasks":[]},"cmd":"assistant_sync"})");
}

TEST(LiveClient, ControlRepliesMapToAResultOrAnErrorText) {
    struct Case {
        std::string answer;
        std::optional<json> result;  // nothing: the call fails with `error`
        std::string error;
    };
    const Case cases[] = {
        {http_answer(200, R"({"result":{"a":[1,2]}})"), json{{"a", {1, 2}}}, ""},
        {http_answer(200, R"({"ok":true,"result":null})"), json(nullptr), ""},
        {http_answer(200, R"({"error":"ignored on success"})"), json(nullptr), ""},
        {http_answer(204, ""), json(nullptr), ""},
        {http_answer(200, "not json", "text/plain"), json(nullptr), ""},
        {http_answer(200, R"([1,2])"), json(nullptr), ""},
        {http_answer(403, R"({"error":"bad token"})"), std::nullopt, "bad token"},
        {http_answer(500, R"({"error":""})"), std::nullopt, R"({"error":""})"},  // empty member: the body speaks
        {http_answer(500, " \n broken\t\n", "text/plain"), std::nullopt, "broken"},
        {http_answer(409, R"({"error":7})"), std::nullopt, R"({"error":7})"},
        {http_answer(502, ""), std::nullopt, "HTTP 502"},
        {http_answer(401, ""), std::nullopt, "HTTP 401"},
        {http_answer(503, "   \r\n"), std::nullopt, "HTTP 503"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer = answering(c.answer);
        auto answer = LiveClient(peer.address(), "t").control("x", json::object());
        if (c.result) {
            ASSERT_TRUE(answer) << c.answer << " -> " << answer.error();
            EXPECT_EQ(*answer, *c.result) << c.answer;
        } else {
            ASSERT_FALSE(answer) << c.answer;
            EXPECT_EQ(answer.error(), c.error) << c.answer;
        }
    }
}

TEST(LiveClient, UploadSendsTheBytesAndTheDescriptionAndNeverTheBodyAsError) {
    const std::string bytes("RIFF\0\x01\xff audio", 13);
    ScriptedPeer peer = answering(http_answer(200, R"({"ok":true,"stem":"rec-7"})"));
    const json description = {{"stem", "rec-7"}, {"op", "recording"}, {"prompt", nullptr}};
    auto stem = LiveClient(peer.address(), "tok").upload(description, bytes);
    ASSERT_TRUE(stem) << stem.error();
    EXPECT_EQ(*stem, "rec-7");
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/live/upload");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].body, bytes);
    auto meta = base64_decode(seen[0].header("x-corvane-meta").value_or(""));
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(*meta, R"({"op":"recording","prompt":null,"stem":"rec-7"})");

    struct Case {
        std::string answer;
        std::optional<std::string> stem;  // nothing: the call fails with `error`
        std::string error;
    };
    const Case cases[] = {
        {http_answer(200, R"({"ok":true})"), "", ""},
        {http_answer(201, R"({"stem":5})"), "", ""},
        {http_answer(200, "stored", "text/plain"), "", ""},
        {http_answer(404, "404 page not found", "text/plain"), std::nullopt, "HTTP 404"},
        {http_answer(413, R"({"error":"too large"})"), std::nullopt, "too large"},
        {http_answer(500, R"({"error":""})"), std::nullopt, "HTTP 500"},
        {http_answer(502, ""), std::nullopt, "HTTP 502"},
    };
    for (const auto& c : cases) {
        ScriptedPeer other = answering(c.answer);
        auto answer = LiveClient(other.address(), "t").upload(json::object(), "x");
        if (c.stem) {
            ASSERT_TRUE(answer) << c.answer << " -> " << answer.error();
            EXPECT_EQ(*answer, *c.stem) << c.answer;
        } else {
            ASSERT_FALSE(answer) << c.answer;
            EXPECT_EQ(answer.error(), c.error) << c.answer;
        }
    }
    auto refused = LiveClient(std::string("127.0.0.1:1"), "t").upload(json::object(), "x");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("live upload request failed: ")) << refused.error();
}

TEST(LiveClient, NeitherAuthorizationNorTokenShowsInAnyFailure) {
    const std::string token = "secret-token-4711";
    ScriptedPeer silent([](const PeerRequest&) { return std::nullopt; });
    ClientLimits quick;
    quick.silence = 1s;
    const std::vector<std::string> errors = {
        LiveClient("127.0.0.1:1", token).control("x", json::object()).error(),
        LiveClient("127.0.0.1:1", token).upload(json::object(), "x").error(),
        LiveClient(silent.address(), token, quick).control("x", json::object()).error(),
        LiveClient("http://" + token + "@127.0.0.1:1", token).control("x", json::object()).error(),
    };
    for (const auto& error : errors) {
        EXPECT_EQ(error.find(token), std::string::npos) << error;
        EXPECT_EQ(error.find("Bearer"), std::string::npos) << error;
    }
}

TEST(LiveClient, APeerThatAcceptsAndNeverAnswersIsGivenUpAfterTheSilenceLimit) {
    ScriptedPeer silent([](const PeerRequest&) { return std::nullopt; });
    ClientLimits quick;
    quick.silence = 1s;
    LiveClient client(silent.address(), "t", quick);
    auto control = client.control("command", json{{"prompt", "x"}});
    ASSERT_FALSE(control);
    EXPECT_TRUE(control.error().starts_with("live control request failed: nothing came from")) << control.error();
    auto upload = client.upload(json::object(), std::string(1 << 16, 'a'));
    ASSERT_FALSE(upload);
    EXPECT_TRUE(upload.error().starts_with("live upload request failed: nothing came from")) << upload.error();
    EXPECT_EQ(silent.requests().size(), 2u);  // both arrived whole: the peer, not the send, went quiet

    // The defaults wait long enough for an agent run that says nothing for five minutes.
    EXPECT_GT(ClientLimits{}.silence, std::chrono::milliseconds(300s));
    EXPECT_EQ(ClientLimits{}.connect, std::chrono::milliseconds(10s));
}

TEST(LiveClient, AnswersAreTakenUpToTheCapAndALargerOneNamesIt) {
    // Larger than a megabyte, as a read of a real file answers.
    const std::string big(3 << 20, 'q');
    ScriptedPeer peer = answering(http_answer(200, json{{"result", {{"data", big}}}}.dump()));
    auto answer = LiveClient(peer.address(), "t").control("fs_read", json{{"path", "/x"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["data"].get<std::string>().size(), big.size());

    ClientLimits small;
    small.max_answer_bytes = 1000;
    auto capped = LiveClient(peer.address(), "t", small).control("fs_read", json{{"path", "/x"}});
    ASSERT_FALSE(capped);
    EXPECT_TRUE(capped.error().starts_with("live control request failed: ")) << capped.error();
    EXPECT_NE(capped.error().find("1000 bytes"), std::string::npos) << capped.error();

    // The default cap holds the largest read the control route answers: 64 MiB as Base64 in JSON.
    EXPECT_GT(ClientLimits{}.max_answer_bytes, std::size_t{64 << 20} / 3 * 4 + 4096);
}

TEST(NodeFromEntry, OnlyStringAddressesThatAreNotBlankGiveANode) {
    struct Case {
        const char* entry;
        std::optional<LiveNode> node;
    };
    const Case cases[] = {
        {R"({"id":"n1","name":"Mac","platform":"macos","liveAddr":" 10.0.0.2:7 ","role":"node","whisper":true,"vision":true,"gpu":true})",
         LiveNode{"n1", "Mac", "macos", "10.0.0.2:7", true, true, true, true}},
        {R"({"liveAddr":"a:1"})", LiveNode{"", "", "", "a:1", false, false, false, false}},
        {R"({"id":7,"name":null,"liveAddr":"a:1","role":"Node","whisper":1,"vision":"true","gpu":false})",
         LiveNode{"", "", "", "a:1", false, false, false, false}},
        {R"({"id":"n","liveAddr":"   "})", std::nullopt},
        {R"({"id":"n","liveAddr":5})", std::nullopt},
        {R"({"id":"n"})", std::nullopt},
        {R"(["liveAddr","a:1"])", std::nullopt},
        {R"("a:1")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto node = node_from_entry(json::parse(c.entry));
        ASSERT_EQ(node.has_value(), c.node.has_value()) << c.entry;
        if (!node) continue;
        EXPECT_EQ(node->id, c.node->id) << c.entry;
        EXPECT_EQ(node->name, c.node->name) << c.entry;
        EXPECT_EQ(node->platform, c.node->platform) << c.entry;
        EXPECT_EQ(node->live_addr, c.node->live_addr) << c.entry;
        EXPECT_EQ(node->is_node, c.node->is_node) << c.entry;
        EXPECT_EQ(node->whisper, c.node->whisper) << c.entry;
        EXPECT_EQ(node->vision, c.node->vision) << c.entry;
        EXPECT_EQ(node->gpu, c.node->gpu) << c.entry;
    }
}

LiveNode node(std::string id, std::string addr, std::string name = "") {
    LiveNode n;
    n.id = std::move(id);
    n.live_addr = std::move(addr);
    n.name = std::move(name);
    return n;
}

std::vector<std::string> described(const std::vector<LiveNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.id + "@" + n.live_addr + (n.name.empty() ? "" : "/" + n.name));
    return out;
}

// Sources and registrations are process-wide: each case starts and ends without them.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        clear_registrations();
        set_node_sources({});
    }
    void TearDown() override {
        clear_registrations();
        set_node_sources({});
    }
    TempDir folder;
};

TEST_F(Discovery, RosterFirstThenNodeFilesReplacingTheFirstOfTheirIdInPlace) {
    std::vector<std::pair<std::string, int64_t>> asked;
    NodeSources sources;
    sources.roster = [&](std::string_view at, int64_t now_ms) {
        asked.emplace_back(std::string(at), now_ms);
        return std::vector<LiveNode>{node("a", "1.1.1.1:1", "roster"), node("b", "2.2.2.2:1", "roster"),
                                     node("a", "3.3.3.3:1", "twin"), node("c", "4.4.4.4:1", "roster")};
    };
    set_node_sources(sources);
    write_file(folder / "live-node-a.json", R"({"id":"a","liveAddr":"9.9.9.9:1","name":"file"})");
    write_file(folder / "live-node-.json", R"({"id":"d","liveAddr":"5.5.5.5:1"})");
    // None of these is a node file, or gives a node.
    write_file(folder / "live-node.json", R"({"id":"x1","liveAddr":"6.6.6.6:1"})");
    write_file(folder / "live-node-x.txt", R"({"id":"x2","liveAddr":"6.6.6.6:1"})");
    write_file(folder / "old-live-node-x.json", R"({"id":"x3","liveAddr":"6.6.6.6:1"})");
    write_file(folder / "live-node-broken.json", R"({"id":"x4",)");
    write_file(folder / "live-node-blank.json", R"({"id":"c","liveAddr":" "})");
    write_file(folder / "live-node-number.json", R"({"id":"c","liveAddr":8788})");
    fs::create_directories(folder / "live-node-dir.json");

    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto nodes = read_live_nodes(folder.path().string());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, folder.path().string());  // the folder given, not some other
    EXPECT_GE(asked[0].second, before);                 // now, in milliseconds
    EXPECT_LT(asked[0].second, before + 600'000);
    EXPECT_EQ(described(nodes), (std::vector<std::string>{"a@9.9.9.9:1/file", "b@2.2.2.2:1/roster", "a@3.3.3.3:1/twin",
                                                          "c@4.4.4.4:1/roster", "d@5.5.5.5:1"}));

    // Registrations come on top: the first of their id replaced in place, a new id appended.
    sources.registered = registrations;
    set_node_sources(sources);
    register_node(node("b", "7.7.7.7:1", "registered"), 1000);
    register_node(node("e", "8.8.8.8:1", "registered"), 1000);
    register_node(node("stale", "8.8.8.9:1"), 849);
    EXPECT_EQ(described(discover_nodes(folder.path().string(), 1000)),
              (std::vector<std::string>{"a@9.9.9.9:1/file", "b@7.7.7.7:1/registered", "a@3.3.3.3:1/twin",
                                        "c@4.4.4.4:1/roster", "d@5.5.5.5:1", "e@8.8.8.8:1/registered"}));
}

TEST_F(Discovery, NoFolderMeansRegistrationsAloneAndAMissingFolderAddsNothing) {
    int roster_reads = 0;
    NodeSources sources;
    sources.roster = [&](std::string_view, int64_t) {
        ++roster_reads;
        return std::vector<LiveNode>{};
    };
    sources.registered = registrations;
    set_node_sources(sources);
    register_node(node("r", "1.2.3.4:5"), 2000);
    struct Case {
        int64_t now;
        std::vector<std::string> nodes;
    };
    const Case cases[] = {
        {2000, {"r@1.2.3.4:5"}},
        {2150, {"r@1.2.3.4:5"}},  // exactly 150 s old
        {2151, {}},               // too old, yet kept
        {1900, {"r@1.2.3.4:5"}},  // stamped in the future
    };
    for (const auto& c : cases) EXPECT_EQ(described(discover_nodes("", c.now)), c.nodes) << c.now;
    EXPECT_EQ(roster_reads, 0);
    register_node(node("r", "1.2.3.4:6"), 2151);  // registering again makes it fresh
    EXPECT_EQ(described(discover_nodes("", 2151)), (std::vector<std::string>{"r@1.2.3.4:6"}));
    EXPECT_EQ(described(discover_nodes("/no/such/folder", 2151)), (std::vector<std::string>{"r@1.2.3.4:6"}));
    EXPECT_TRUE(read_live_nodes("/no/such/folder").empty());
}

LiveNode capable(std::string id, bool whisper, bool vision, bool gpu, bool is_node, std::string addr = "a:1") {
    LiveNode n = node(std::move(id), std::move(addr));
    n.whisper = whisper;
    n.vision = vision;
    n.gpu = gpu;
    n.is_node = is_node;
    return n;
}

TEST(OffloadChoice, CapabilityThenRankAndOfEqualsTheLaterOne) {
    struct Case {
        const char* what;
        std::vector<LiveNode> nodes;
        bool vision;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"nothing listed", {}, false, std::nullopt},
        {"a scan needs vision, whatever else a node has", {capable("w", true, false, true, true)}, true, std::nullopt},
        {"a recording needs speech-to-text", {capable("v", false, true, true, true)}, false, std::nullopt},
        {"never this desktop itself", {capable("self", true, true, true, true)}, false, std::nullopt},
        {"the own id compares exactly", {capable("Self", true, true, false, false)}, false, "Self"},
        {"never a node without an address", {capable("n", true, true, true, true, "")}, false, std::nullopt},
        {"gpu ranks above is_node",
         {capable("gpu", true, false, true, false), capable("node", true, false, false, true)}, false, "gpu"},
        {"gpu ranks above is_node, either order",
         {capable("node", true, false, false, true), capable("gpu", true, false, true, false)}, false, "gpu"},
        {"without gpu a node ranks above a device",
         {capable("node", true, false, false, true), capable("device", true, false, false, false)}, false, "node"},
        {"both flags rank highest",
         {capable("both", false, true, true, true), capable("gpu", false, true, true, false)}, true, "both"},
        {"of equals the later wins",
         {capable("first", true, false, true, true), capable("second", true, false, true, true)}, false, "second"},
        {"a lower one after the best is dropped",
         {capable("best", true, false, true, false), capable("low", true, false, false, false)}, false, "best"},
        {"unqualified ones never count",
         {capable("ok", true, false, false, false), capable("self", true, false, true, true),
          capable("blind", true, false, true, true, "")},
         false, "ok"},
    };
    for (const auto& c : cases) {
        auto chosen = choose_offload_node(c.nodes, "self", c.vision);
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.chosen) << c.what;
    }
}

TEST_F(Discovery, APickedNodeComesFromTheFolderAndTheFreshRegistrations) {
    write_file(folder / "live-node-mac.json", R"({"id":"mac","liveAddr":"100.64.0.5:8788","role":"node","whisper":true})");
    write_file(folder / "live-node-own.json", R"({"id":"own","liveAddr":"100.64.0.1:8788","role":"node","whisper":true,"gpu":true})");
    NodeSources sources;
    sources.registered = registrations;
    set_node_sources(sources);
    auto picked = pick_offload_node(folder.path().string(), "own", false);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->id, "mac");
    EXPECT_FALSE(pick_offload_node(folder.path().string(), "own", true));  // nobody reads images

    // A registration appended after an equal node from the folder is the later one: it wins.
    LiveNode tower = capable("tower", true, false, false, true, "100.64.0.6:8788");
    register_node(tower, std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
    picked = pick_offload_node(folder.path().string(), "own", false);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->id, "tower");
}

TEST(LiveClient, TokenFileIsTrimmedAndBlankMeansNone) {
    corvane::testing::TempHome home;
    EXPECT_FALSE(current_token());
    write_file(home.path() / ".corvane/live.token", "  \n");
    EXPECT_FALSE(current_token());
    write_file(home.path() / ".corvane/live.token", " abc \n");
    EXPECT_EQ(current_token(), "abc");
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
        if (path) { EXPECT_EQ(*path, folder / ("." + c.stem + ".job.json")); }
        else EXPECT_EQ(path.error(), "invalid or missing stem");
    }
}

}  // namespace
}  // namespace corvane::live_client
