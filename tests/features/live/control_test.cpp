// The control route over a real loopback socket: the gates in their order, the body reader and
// the envelope, with a recording handler and with the desktop's own op table.
#include "features/live/control.h"
#include "features/live/desktop_control.h"
#include "features/live/live.h"
#include "features/live/routes.h"
#include "features/live_client/live_client.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace corvane::live {
namespace control_route_test {
namespace {

using corvane::testing::dial_loopback;

const std::string kOwner = std::string(64, 'c');

struct Answer {
    int status = 0;
    std::string body;
    std::string raw;
};

Answer post(uint16_t port, const std::string& token, const std::string& body,
            const std::string& content_type = "application/json") {
    std::string text = "POST /live/control HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Bearer " + token + "\r\n";
    if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Answer answer;
    int fd = dial_loopback(port, 60);
    if (fd < 0) return answer;
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    char buffer[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.raw.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t end = answer.raw.find("\r\n\r\n");
    if (answer.raw.size() < 12 || end == std::string::npos) return answer;
    answer.status = std::stoi(answer.raw.substr(9, 3));
    answer.body = answer.raw.substr(end + 4);
    return answer;
}

// Side-effectful unless the name starts with "read"; "broken" fails; everything else answers
// what it was given.
class RecordingHandler : public ControlHandler {
public:
    bool is_side_effectful(std::string_view op) const override { return !op.starts_with("read"); }
    Result<json> execute(const std::string& op, json args, const Caller& caller) override {
        {
            std::lock_guard lock(mutex);
            calls.push_back(op);
        }
        if (op == "broken") return fail("it broke");
        return json{{"args", args}, {"device", caller.device_id}, {"ip", caller.ip}, {"op", op}};
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

class ControlRoute : public ::testing::Test {
protected:
    void start(std::shared_ptr<ControlHandler> handler, bool allow_control = true, std::vector<std::string> allowlist = {}) {
        set_access_recorder([this](AccessEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        });
        set_access_detail([this](const std::string& device, const std::string& ip, const std::string& detail) {
            std::lock_guard lock(mutex_);
            details_.push_back(device + "|" + ip + "|" + detail);
        });
        LiveConfig config;
        config.node_id = "desk";
        config.tokens = {kOwner};
        config.control = std::move(handler);
        config.allow_control = allow_control;
        config.control_allowlist = std::move(allowlist);
        config.token_provider = [] {
            return std::make_shared<const std::vector<TokenEntry>>(std::vector<TokenEntry>{
                {"phone1", "", "phone-token"}, {"viewer1", "viewer", "viewer-token"}, {"node1", "node", "node-token"},
                {"odd1", "admin", "odd-token"}});
        };
        auto server = web::Server::bind("127.0.0.1", 0, router(std::make_shared<const LiveConfig>(std::move(config))));
        ASSERT_TRUE(server) << server.error();
        server_ = *server;
        thread_ = std::thread([server = server_] { (void)server->run(); });
    }
    void TearDown() override {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        set_access_recorder({});
        set_access_detail({});
    }
    std::vector<AccessEvent> refusals() {
        std::lock_guard lock(mutex_);
        std::vector<AccessEvent> out;
        for (const auto& event : events_)
            if (event.cmd.starts_with("refused:")) out.push_back(event);
        return out;
    }
    std::vector<std::string> details() {
        std::lock_guard lock(mutex_);
        return details_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        details_.clear();
    }
    uint16_t port() const { return server_->port(); }

    std::mutex mutex_;
    std::vector<AccessEvent> events_;
    std::vector<std::string> details_;
    std::shared_ptr<web::Server> server_;
    std::thread thread_;
};

// Throws from every op; "quick" is answered on the connection's thread.
class ThrowingHandler : public ControlHandler {
public:
    bool is_side_effectful(std::string_view) const override { return false; }
    bool answers_at_once(std::string_view op) const override { return op == "quick"; }
    Result<json> execute(const std::string& op, json, const Caller&) override { throw std::runtime_error("boom " + op); }
};

TEST_F(ControlRoute, AHandlerThatThrowsIsAnswered500WhereverItRuns) {
    start(std::make_shared<ThrowingHandler>());
    const std::string padding(kInlineControlBody + 10, 'x');
    const std::vector<std::string> bodies = {
        R"({"cmd":"quick"})",                                       // on the connection's thread
        R"({"cmd":"slow"})",                                        // on the blocking pool
        R"({"cmd":"quick","args":{"pad":")" + padding + R"("}})",   // too big to read inline
    };
    for (const auto& body : bodies) {
        auto answer = post(port(), kOwner, body);
        EXPECT_EQ(answer.status, 500) << body.substr(0, 40);
        EXPECT_EQ(answer.body, "internal error") << body.substr(0, 40);
    }
}

TEST_F(ControlRoute, GatesRunInTheirOrderAndTheEnvelopeCarriesTheAnswer) {
    auto handler = std::make_shared<RecordingHandler>();
    start(handler);
    struct Case {
        const char* name;
        std::string token;
        std::string body;
        int status;
        std::string answer;  // empty: not compared
        bool reaches_handler;
    };
    const std::vector<Case> cases = {
        {"owner, no args", kOwner, R"({"cmd":"readme"})", 200,
         R"({"ok":true,"result":{"args":null,"device":"","ip":"127.0.0.1","op":"readme"}})", true},
        {"phone with args and other keys", "phone-token", R"({"cmd":"write","args":{"a":1},"extra":2})", 200,
         R"({"ok":true,"result":{"args":{"a":1},"device":"phone1","ip":"127.0.0.1","op":"write"}})", true},
        {"a repeat inside args is the op's business", kOwner, R"({"cmd":"readme","args":{"a":1,"a":2}})", 200, "", true},
        {"op failure", kOwner, R"({"cmd":"broken"})", 422, R"({"error":"it broke","ok":false})", true},
        {"viewer asks for a write", "viewer-token", R"({"cmd":"fs_write","args":{}})", 403,
         R"({"error":"a 'viewer' may not ask for 'fs_write'","ok":false})", false},
        {"viewer, unknown name: the role first", "viewer-token", R"({"cmd":"Status"})", 403,
         R"({"error":"a 'viewer' may not ask for 'Status'","ok":false})", false},
        {"viewer reads", "viewer-token", R"({"cmd":"fs_read"})", 200, "", true},
        {"node registers", "node-token", R"({"cmd":"register_node"})", 200, "", true},
        {"node may not read", "node-token", R"({"cmd":"fs_read"})", 403,
         R"({"error":"a 'node' may not ask for 'fs_read'","ok":false})", false},
        {"another role gets nothing", "odd-token", R"({"cmd":"status"})", 403,
         R"({"error":"a 'admin' may not ask for 'status'","ok":false})", false},
    };
    for (const auto& c : cases) {
        clear();
        const size_t before = handler->seen().size();
        auto answer = post(port(), c.token, c.body);
        EXPECT_EQ(answer.status, c.status) << c.name << "\n" << answer.raw;
        if (!c.answer.empty()) { EXPECT_EQ(answer.body, c.answer) << c.name; }
        EXPECT_EQ(handler->seen().size(), before + (c.reaches_handler ? 1 : 0)) << c.name;
        auto refused = refusals();
        if (c.status == 403) {
            ASSERT_EQ(refused.size(), 1u) << c.name;
            const std::string op = json::parse(c.body)["cmd"];
            EXPECT_EQ(refused[0].cmd, "refused:" + op) << c.name;
            EXPECT_FALSE(refused[0].ok) << c.name;
            EXPECT_EQ(refused[0].ip, "127.0.0.1") << c.name;
        } else {
            EXPECT_TRUE(refused.empty()) << c.name;
        }
        // The access detail names the op for every caller, before the role is judged.
        auto noted = details();
        ASSERT_EQ(noted.size(), 1u) << c.name;
        EXPECT_TRUE(noted[0].ends_with("|127.0.0.1|" + json::parse(c.body)["cmd"].get<std::string>())) << noted[0];
    }
}

TEST_F(ControlRoute, BadBodiesAreRefusedBeforeAnyRoleCheck) {
    auto handler = std::make_shared<RecordingHandler>();
    start(handler);
    struct Case {
        const char* name;
        std::string body;
        std::string content_type;
        int status;
        std::string contains;
    };
    const std::vector<Case> cases = {
        {"no content type", R"({"cmd":"fs_write"})", "", 415, "Content-Type: application/json"},
        {"another content type", R"({"cmd":"fs_write"})", "text/plain", 415, ""},
        {"not JSON", R"({"cmd":)", "application/json", 400, "parse"},
        {"no cmd", R"({"args":{}})", "application/json", 422, "missing field `cmd`"},
        {"cmd not a string", R"({"cmd":7})", "application/json", 422, "invalid type"},
        {"cmd given twice", R"({"cmd":"fs_read","cmd":"fs_write"})", "application/json", 422, "duplicate field `cmd`"},
        {"not an object", R"(["fs_write"])", "application/json", 422, ""},
    };
    for (const auto& c : cases) {
        clear();
        // A viewer: a role refusal would answer 403, so these show the reader ran first.
        auto answer = post(port(), "viewer-token", c.body, c.content_type);
        EXPECT_EQ(answer.status, c.status) << c.name << "\n" << answer.raw;
        EXPECT_NE(answer.body.find(c.contains), std::string::npos) << c.name << ": " << answer.body;
        EXPECT_TRUE(refusals().empty()) << c.name;
        EXPECT_TRUE(details().empty()) << c.name;
    }
    EXPECT_TRUE(handler->seen().empty());
}

TEST_F(ControlRoute, TheSideEffectGateHonoursTheAllowlistAndComesAfterTheRole) {
    auto handler = std::make_shared<RecordingHandler>();
    start(handler, false, {"write_ok"});
    struct Case {
        std::string token;
        std::string op;
        int status;
    };
    const std::vector<Case> cases = {
        {kOwner, "readme", 200},
        {kOwner, "write", 403},
        {kOwner, "write_ok", 200},
        {kOwner, "Write_ok", 403},  // the allowlist compares exactly
        {"viewer-token", "fs_write", 403},
    };
    for (const auto& c : cases) {
        auto answer = post(port(), c.token, json{{"cmd", c.op}}.dump());
        EXPECT_EQ(answer.status, c.status) << c.op << "\n" << answer.raw;
        if (c.status == 403 && c.token == kOwner) {
            EXPECT_EQ(answer.body, R"j({"error":"control disabled (side-effectful; set allow_control)"})j");
        }
    }
    EXPECT_EQ(handler->seen(), (std::vector<std::string>{"readme", "write_ok"}));
    // The viewer's refusal is the role's: the only access refusal recorded.
    auto refused = refusals();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].cmd, "refused:fs_write");
}

TEST_F(ControlRoute, WithoutAHandlerTheRoleStillComesFirstThen501) {
    start(nullptr);
    EXPECT_EQ(post(port(), "viewer-token", R"({"cmd":"fs_write"})").status, 403);
    auto answer = post(port(), kOwner, R"({"cmd":"status"})");
    EXPECT_EQ(answer.status, 501);
    EXPECT_EQ(answer.body, R"({"error":"control not implemented"})");
}

TEST_F(ControlRoute, TheDesktopTableAnswersStatusAndRefusesUnknownNamesAfterTheGates) {
    live_client::set_live_addr(std::nullopt);
    start(std::make_shared<DesktopControl>(AppHandle{}));
    EXPECT_EQ(post(port(), kOwner, R"({"cmd":"status"})").body,
              R"({"ok":true,"result":{"liveAddr":null,"ok":true,"platform":"linux"}})");
    EXPECT_EQ(post(port(), "node-token", R"({"cmd":"status","args":"not an object"})").status, 200);
    auto unknown = post(port(), kOwner, R"({"cmd":"Status"})");
    EXPECT_EQ(unknown.status, 422);
    EXPECT_EQ(unknown.body, R"({"error":"unknown command: Status","ok":false})");
    EXPECT_EQ(post(port(), kOwner, R"({"cmd":"activity","args":[1]})").body, R"({"ok":true,"result":{"ok":true}})");
}

TEST(DesktopControlTable, ExactlyEightOpsAreFreeOfSideEffects) {
    DesktopControl control{AppHandle{}};
    const std::vector<std::pair<std::string, bool>> cases = {
        {"status", false},     {"fs_list", false},      {"fs_read", false},   {"fs_workspaces", false},
        {"llm_cli", false},    {"machines", false},     {"poll_pings", false}, {"roster_self", false},
        {"fs_write", true},    {"fs_ensure_dir", true}, {"undo", true},       {"redo", true},
        {"command", true},     {"activity", true},      {"invoke", true},     {"recordings", true},
        {"register_node", true}, {"write_permission_ask", true}, {"Status", true}, {"nonsense", true},
        {"", true},
    };
    for (const auto& [op, side_effect] : cases) EXPECT_EQ(control.is_side_effectful(op), side_effect) << op;
}

TEST(DesktopControlTable, ActivityStartsOnlyForTheTextStart) {
    std::vector<bool> seen;
    DesktopHooks hooks;
    hooks.activity = [&](bool start) { seen.push_back(start); };
    DesktopControl control{AppHandle{}, hooks};
    const std::vector<std::pair<json, bool>> cases = {
        {json{{"state", "start"}}, true}, {json{{"state", "stop"}}, false}, {json{{"state", "Start"}}, false},
        {json{{"state", 1}}, false},      {json::object(), false},          {json(nullptr), false},
        {json::array({"start"}), false},
    };
    for (const auto& [args, start] : cases) {
        seen.clear();
        auto answer = control.execute("activity", args, Caller{});
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, (json{{"ok", true}}));
        EXPECT_EQ(seen, std::vector<bool>{start}) << args.dump();
    }
}

}  // namespace
}  // namespace control_route_test
}  // namespace corvane::live
