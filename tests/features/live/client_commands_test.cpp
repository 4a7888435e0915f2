// The commands with which the front-end works on another machine: what goes over the wire for
// each, what comes back, and the pairing exchange that gives this desktop its token there.
#include "features/live/client_commands.h"

#include "features/live_client/live_client.h"
#include "platform/commands/command_table.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvane::live {
namespace client_commands_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::http_answer;
using corvane::testing::PeerRequest;
using corvane::testing::ScriptedPeer;
using corvane::testing::TempHome;
using namespace std::chrono_literals;

// Looks a command up by name and runs its handler on the calling thread, so a test gets the result
// directly although the command is registered as async. An unknown name comes back as a failed
// Result, not a crash.
Result<ordered_json> call(const std::string& name, json args) {
    // Built on the first call and shared by the later ones. The table is deliberately not deleted,
    // which avoids any question of destruction order at exit.
    static commands::CommandTable* table = [] {
        auto* t = new commands::CommandTable();
        register_client_commands(*t);
        return t;
    }();
    const commands::Command* command = table->find(name);
    if (!command) return fail("no command {}", name);
    EXPECT_EQ(command->mode, commands::Mode::async) << name;
    return command->sync(commands::Args(name, std::move(args)), commands::CallContext{});
}

TEST(LiveClientCommands, EachForwarderSendsItsOperationWithTheArgumentsRenamed) {
    // The same reply serves each case. The forwarder unwraps it: the caller sees the value of
    // "result", {"done":1}, without the surrounding "ok".
    ScriptedPeer peer([](const PeerRequest&) { return http_answer(200, R"({"ok":true,"result":{"done":1}})"); });
    struct Case {
        std::string command;
        json args;  // besides addr and token
        std::string sent;
    };
    // The bodies are compared as exact text, so their keys stand in alphabetical order.
    // contentsB64 and baseSha go out as contents_b64 and base_sha, while imagesB64 and
    // workspacePath keep their spelling. An optional argument that is absent or null is sent as an
    // explicit null, an empty contents string stays empty, and an unknown key such as `ignored` is
    // dropped.
    const Case cases[] = {
        {"live_status", json::object(), R"({"args":{},"cmd":"status"})"},
        {"live_fs_list", {{"path", "/ws/a b"}}, R"({"args":{"path":"/ws/a b"},"cmd":"fs_list"})"},
        {"live_fs_read", {{"path", "/ws/x.md"}}, R"({"args":{"path":"/ws/x.md"},"cmd":"fs_read"})"},
        {"live_fs_write", {{"path", "/ws/x.md"}, {"contentsB64", "aGk="}, {"baseSha", "ab12"}},
         R"({"args":{"base_sha":"ab12","contents_b64":"aGk=","path":"/ws/x.md"},"cmd":"fs_write"})"},
        {"live_fs_write", {{"path", "/ws/x.md"}, {"contentsB64", "aGk="}},
         R"({"args":{"base_sha":null,"contents_b64":"aGk=","path":"/ws/x.md"},"cmd":"fs_write"})"},
        {"live_fs_write", {{"path", "/ws/x.md"}, {"contentsB64", ""}, {"baseSha", nullptr}},
         R"({"args":{"base_sha":null,"contents_b64":"","path":"/ws/x.md"},"cmd":"fs_write"})"},
        {"live_fs_workspaces", {{"ignored", 1}}, R"({"args":{},"cmd":"fs_workspaces"})"},
        {"live_fs_ensure_dir", {{"path", "/ws/new"}}, R"({"args":{"path":"/ws/new"},"cmd":"fs_ensure_dir"})"},
        {"live_invoke", {{"name", "workspace_map_list"}, {"args", {{"root", "/ws"}, {"n", {1, 2}}}}},
         R"({"args":{"args":{"n":[1,2],"root":"/ws"},"name":"workspace_map_list"},"cmd":"invoke"})"},
        {"live_invoke", {{"name", "app_version"}, {"args", nullptr}},
         R"({"args":{"args":null,"name":"app_version"},"cmd":"invoke"})"},
        {"live_llm_cli", {{"cli", "claude"}, {"prompt", "hi"}, {"imagesB64", {"AAA=", "BBB="}}},
         R"({"args":{"cli":"claude","imagesB64":["AAA=","BBB="],"prompt":"hi"},"cmd":"llm_cli"})"},
        {"live_llm_cli", {{"cli", "claude"}, {"prompt", "hi"}},
         R"({"args":{"cli":"claude","imagesB64":null,"prompt":"hi"},"cmd":"llm_cli"})"},
        {"live_llm_cli", {{"cli", "claude"}, {"prompt", "hi"}, {"imagesB64", nullptr}},
         R"({"args":{"cli":"claude","imagesB64":null,"prompt":"hi"},"cmd":"llm_cli"})"},
        {"live_activity", {{"state", "typing"}}, R"({"args":{"state":"typing"},"cmd":"activity"})"},
        {"live_recordings_list", {{"workspacePath", "/ws"}},
         R"({"args":{"workspacePath":"/ws"},"cmd":"recordings"})"},
    };
    // The peer lives across the cases and its request list keeps growing, so each case checks for
    // exactly one more request than before and then looks at the last.
    size_t seen_before = 0;
    for (const auto& c : cases) {
        json args = c.args;
        // The stray space and trailing slash have to be trimmed by the command; left in, they
        // would spoil the URL built from the address.
        args["addr"] = " " + peer.address() + "/";
        args["token"] = "tok-b";
        auto answer = call(c.command, args);
        ASSERT_TRUE(answer) << c.command << ": " << answer.error();
        EXPECT_EQ(answer->dump(), R"({"done":1})") << c.command;
        auto seen = peer.requests();
        ASSERT_EQ(seen.size(), seen_before + 1) << c.command;
        const PeerRequest& request = seen.back();
        EXPECT_EQ(request.path, "/live/control") << c.command;
        EXPECT_EQ(request.header("authorization"), "Bearer tok-b") << c.command;
        EXPECT_EQ(request.body, c.sent) << c.command;
        seen_before = seen.size();
    }
}

TEST(LiveClientCommands, BadArgumentsFailBeforeAnythingIsSent) {
    // The peer would answer successfully and most cases carry its real address, so a failure here
    // comes from the arguments and not from the network.
    ScriptedPeer peer([](const PeerRequest&) { return http_answer(200, R"({"result":1})"); });
    const std::string addr = peer.address();
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // Messages ending in a colon are prefixes; the detail after them is not pinned. Required and
    // nullable differ: live_invoke must be given `args`, though the forwarding test shows null is
    // a valid value for it, while a null workspacePath is rejected as the wrong type.
    const Case cases[] = {
        {"live_status", {{"token", "t"}}, "command live_status missing required key addr"},
        {"live_status", {{"addr", addr}}, "command live_status missing required key token"},
        {"live_status", {{"addr", addr}, {"token", 5}}, "invalid args `token` for command `live_status`: "},
        {"live_fs_read", {{"addr", addr}, {"token", "t"}}, "command live_fs_read missing required key path"},
        {"live_fs_write", {{"addr", addr}, {"token", "t"}, {"path", "/x"}},
         "command live_fs_write missing required key contentsB64"},
        {"live_fs_write", {{"addr", addr}, {"token", "t"}, {"path", "/x"}, {"contentsB64", ""}, {"baseSha", 1}},
         "invalid args `baseSha` for command `live_fs_write`: "},
        {"live_invoke", {{"addr", addr}, {"token", "t"}, {"name", "x"}}, "command live_invoke missing required key args"},
        {"live_llm_cli", {{"addr", addr}, {"token", "t"}, {"cli", "c"}, {"prompt", "p"}, {"imagesB64", "AAA="}},
         "invalid args `imagesB64` for command `live_llm_cli`: "},
        {"live_activity", {{"addr", addr}, {"token", "t"}}, "command live_activity missing required key state"},
        {"live_recordings_list", {{"addr", addr}, {"token", "t"}, {"workspacePath", nullptr}},
         "invalid args `workspacePath` for command `live_recordings_list`: "},
        {"live_pair_exchange", {{"addr", addr}, {"code", "c"}, {"name", "n"}},
         "command live_pair_exchange missing required key platform"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
        EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    }
    // Checked once after the loop, so a single request leaked by any case fails the test.
    EXPECT_TRUE(peer.requests().empty());
}

TEST(LiveClientCommands, TheOtherSidesFailureIsTheAnswerUnchanged) {
    struct Case {
        std::string answer;
        std::string error;
    };
    // An error status with an empty body falls back to the status code, while a JSON body with an
    // "error" string supplies the message as it stands. An empty `error` in this table marks the
    // case that must succeed.
    const Case cases[] = {
        {http_answer(401, ""), "HTTP 401"},
        {http_answer(403, R"({"error":"role viewer may not fs_write"})"), "role viewer may not fs_write"},
        {http_answer(200, R"({"ok":true})"), ""},  // no result: null
    };
    for (const auto& c : cases) {
        ScriptedPeer peer([&](const PeerRequest&) { return c.answer; });
        auto answer = call("live_status", {{"addr", peer.address()}, {"token", "t"}});
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_TRUE(answer->is_null());
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), c.error);
        }
    }
    // With nobody listening there is no HTTP answer to pass on, so the failure gets its own
    // prefix, which tells it apart from a refusal by the other machine.
    auto refused = call("live_status", {{"addr", "127.0.0.1:1"}, {"token", "t"}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("live control request failed: ")) << refused.error();
}

// The token handed out in the scripted replies and expected again in the bearer header and the
// stored credential.
const std::string kIssued(64, 'e');

// The other machine's pairing and health routes, as scripted.
std::optional<std::string> other_machine(const PeerRequest& request, const std::string& pair_answer,
                                         const std::string& health_answer) {
    // Routing by path lets a test script the two steps separately. Any other path gets a 404, so a
    // request to a wrong route cannot pass for a successful one.
    if (request.path == "/live/pair") return pair_answer;
    if (request.path == "/live/health") return health_answer;
    return http_answer(404, "");
}

TEST(PairExchange, ASuccessfulPairingAnswersTheReplyAndRecordsTheMachine) {
    // Has to exist before the exchange runs, because a successful pairing writes its credential
    // file under the home directory.
    TempHome home;
    // The keys are already in alphabetical order, so the dump of the answer, which keeps its own
    // order, can equal the dump of a plain json, which sorts them.
    const std::string reply = R"({"deviceId":"d1","name":"laptop","ok":true,"platform":"linux","token":")" + kIssued + R"("})";
    ScriptedPeer peer([&](const PeerRequest& r) {
        return other_machine(r, http_answer(200, reply), http_answer(200, R"({"nodeId":"desk-b","platform":"linux","v":1})"));
    });
    auto answer = call("live_pair_exchange",
                       {{"addr", peer.address()}, {"code", "c0de"}, {"name", "laptop"}, {"platform", "linux"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), json::parse(reply).dump());

    auto seen = peer.requests();
    // The order is fixed by the data: pairing yields the token, and the health question then uses
    // it.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/live/pair");
    // There is no token yet at this point; the code in the body is what authorises the pairing.
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
    EXPECT_EQ(json::parse(seen[0].body), (json{{"code", "c0de"}, {"name", "laptop"}, {"platform", "linux"}}));
    EXPECT_EQ(seen[1].path, "/live/health");
    EXPECT_EQ(seen[1].header("authorization"), "Bearer " + kIssued);

    // Kept for later, under the normalised address, in a private file.
    EXPECT_EQ(live_client::node_credential("http://" + peer.address() + "/"), kIssued);
    // The id desk-b appears in the health reply and not in the pairing reply, so this holds only
    // if the second answer was read and recorded with the credential.
    EXPECT_TRUE(live_client::node_paired("desk-b"));
    const fs::path file = home.path() / ".corvane" / "node-credentials.json";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others, since the file holds a token.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(PairExchange, RefusalsAndRepliesThatAreNotJson) {
    struct Case {
        const char* what;
        std::string answer;
        // Optional, so that an expected success is kept apart from a failure whose message happens
        // to be empty, as in the second case.
        std::optional<std::string> reply;  // nothing: fails with `error`
        std::string error;
    };
    // For a refusal, a string under "error" is the message even when empty; a number, HTML or an
    // empty body gives "pairing refused". For a success, a body that is not JSON becomes an empty
    // object, and JSON without a token is answered as received.
    const Case cases[] = {
        {"refused with a reason", http_answer(401, R"({"error":"invalid or expired code"})"), std::nullopt,
         "invalid or expired code"},
        {"an empty reason is still the reason", http_answer(403, R"({"error":""})"), std::nullopt, ""},
        {"a reason that is no string", http_answer(400, R"({"error":5})"), std::nullopt, "pairing refused"},
        {"a refusal that is not JSON", http_answer(500, "<html>oops</html>", "text/html"), std::nullopt,
         "pairing refused"},
        {"an empty refusal", http_answer(502, ""), std::nullopt, "pairing refused"},
        {"a success that is not JSON", http_answer(200, "paired!", "text/plain"), "{}", ""},
        {"a success without a token", http_answer(200, R"({"ok":true})"), R"({"ok":true})", ""},
    };
    // A fresh home and peer for each case, so the request count starts at zero and a credential
    // file could not be left over from an earlier case.
    for (const auto& c : cases) {
        TempHome home;
        ScriptedPeer peer([&](const PeerRequest& r) { return other_machine(r, c.answer, http_answer(200, R"({"nodeId":"b"})")); });
        // Called directly, not through the table, with the time limit left at its default.
        auto answer = live_pair_exchange({peer.address(), "code", "me", "linux"});
        if (c.reply) {
            ASSERT_TRUE(answer) << c.what << ": " << answer.error();
            EXPECT_EQ(answer->dump(), *c.reply) << c.what;
        } else {
            ASSERT_FALSE(answer) << c.what;
            EXPECT_EQ(answer.error(), c.error) << c.what;
        }
        // Nothing to keep: no health question, no credential.
        EXPECT_EQ(peer.requests().size(), 1u) << c.what;
        EXPECT_FALSE(fs::exists(home.path() / ".corvane" / "node-credentials.json")) << c.what;
    }
}

TEST(PairExchange, TransportFailuresAndTheWholeRequestLimit) {
    TempHome home;
    // Returning nothing makes the peer accept and record the request but never reply, which is how
    // the time limit gets exercised.
    ScriptedPeer silent([](const PeerRequest&) { return std::nullopt; });
    struct Case {
        const char* what;
        std::string addr;
    };
    // The pairing address must be a bare host and port. Putting a scheme in front makes the
    // request fail without reaching the peer, unlike the credential lookup above, which accepts
    // one.
    const Case cases[] = {
        {"an address that carries a scheme", "http://" + silent.address()},
        {"nobody listening", "127.0.0.1:1"},
        {"a peer that accepts and never answers", silent.address()},
    };
    for (const auto& c : cases) {
        // The short limit bounds the wait for the silent peer; running out of time is reported
        // with the same prefix as a refused connection.
        auto answer = live_pair_exchange({c.addr, "code", "me", "linux"}, 1500ms);
        ASSERT_FALSE(answer) << c.what;
        EXPECT_TRUE(answer.error().starts_with("pair request failed: ")) << c.what << ": " << answer.error();
    }
    EXPECT_EQ(silent.requests().size(), 1u);  // only the last case reached it
}

TEST(PairExchange, APairingWhoseHealthCheckFailsStillAnswersAndKeepsTheToken) {
    TempHome home;
    const std::string reply = R"({"ok":true,"token":")" + kIssued + R"("})";
    // The pairing succeeds but the health question gets a 401, so no node id is learned. The code
    // is already spent by then, and failing the whole exchange would throw away a valid token.
    ScriptedPeer peer([&](const PeerRequest& r) { return other_machine(r, http_answer(200, reply), http_answer(401, "")); });
    auto answer = live_pair_exchange({peer.address(), "code", "me", "linux"});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["token"], kIssued);
    // The token is filed under the address, so it can be found even though the machine's id is
    // unknown.
    EXPECT_EQ(live_client::node_credential(peer.address()), kIssued);
}

}  // namespace
}  // namespace client_commands_test
}  // namespace corvane::live
