#include "features/push/push.h"

#include "core/process.h"
#include "tests/support/python_server.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace corvane::push {
namespace {

using namespace std::chrono_literals;
using corvane::testing::PythonServer;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::json_lines;
using corvane::testing::lines_of;
using corvane::testing::read_file;
using corvane::testing::write_file;

// What this process writes to standard error while the object lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
        ::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        return read_file(file_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::filesystem::path file_;
    int saved_ = -1;
};

std::string run_openssl(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout = 60s;
    auto result = run_process(options);
    if (!result || !result->success()) throw std::runtime_error("openssl failed");
    return result->out;
}

class Push : public ::testing::Test {
protected:
    void SetUp() override {
        forget_cached_token();
        run_openssl({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                     (keys / "key.pem").string()});
        run_openssl({"openssl", "pkey", "-in", (keys / "key.pem").string(), "-pubout", "-out", (keys / "pub.pem").string()});
        server = std::make_unique<PythonServer>(
            "fake_push_server.py", std::vector<std::string>{served.path().string(), (keys / "pub.pem").string(), "proj-1"},
            "fake push service");
        env.set("CORVANE_FCM_BASE", server->origin());
        std::filesystem::create_directories(home / ".corvane");
    }
    void TearDown() override { forget_cached_token(); }

    void write_account(const std::string& email = "desk@proj-1.iam.gserviceaccount.com") {
        json account = {{"type", "service_account"},
                        {"project_id", "proj-1"},
                        {"private_key", read_file(keys / "key.pem")},
                        {"client_email", email},
                        {"token_uri", server->origin() + "/token"}};
        write_file(home / ".corvane" / "fcm-service-account.json", account.dump(2));
    }
    void write_devices(const std::vector<std::string>& tokens) {
        json devices = json::object();
        for (size_t i = 0; i < tokens.size(); ++i)
            devices["dev-" + std::to_string(i)] = {{"token", tokens[i]}, {"platform", "android"}, {"name", "P"},
                                                   {"updated_at", 1}};
        write_file(home / ".corvane" / "push-tokens.json", json{{"devices", devices}}.dump(2));
    }
    std::vector<json> requests(const std::string& path) {
        std::vector<json> out;
        for (auto& r : json_lines(served / "requests.jsonl"))
            if (r.at("path") == path) out.push_back(r);
        return out;
    }
    std::vector<json> sends() { return requests("/v1/projects/proj-1/messages:send"); }
    // Sends, capturing standard error; answers its lines.
    std::vector<std::string> notify_lines(const std::string& title, const std::string& body) {
        StderrCapture capture(scratch / "stderr.txt");
        notify(title, body);
        std::vector<std::string> lines;
        for (auto& line : lines_of(capture.text()))
            if (!line.empty()) lines.push_back(line);
        return lines;
    }

    TempHome home;
    TempDir keys{"corvane-push-keys"};
    TempDir served{"corvane-push-served"};
    TempDir scratch{"corvane-push-scratch"};
    ScopedEnv env;
    std::unique_ptr<PythonServer> server;
};

TEST(PushClaims, AreWrittenInTheirOrderWithAnHourOfValidity) {
    ServiceAccount account{"p", "k", "me@example.com", std::nullopt};
    EXPECT_EQ(jwt_claims(account, 1000),
              R"({"iss":"me@example.com","scope":"https://www.googleapis.com/auth/firebase.messaging",)"
              R"("aud":"https://oauth2.googleapis.com/token","iat":1000,"exp":4600})");
    account.token_uri = "http://127.0.0.1:9/token";
    EXPECT_NE(jwt_claims(account, 0).find(R"("aud":"http://127.0.0.1:9/token")"), std::string::npos);
}

TEST(PushClaims, AnUnreadableKeyIsSaidSo) {
    auto signed_ = sign_jwt("-----BEGIN PRIVATE KEY-----\nnope\n-----END PRIVATE KEY-----\n", "{}");
    ASSERT_FALSE(signed_);
    EXPECT_TRUE(signed_.error().starts_with("service-account private key unreadable: ")) << signed_.error();
}

TEST_F(Push, WithoutTheCredentialNothingIsSentOrSaid) {
    CORVANE_NEEDS("openssl");
    write_devices({"a", "b"});
    EXPECT_FALSE(is_configured());
    EXPECT_TRUE(notify_lines("T", "body").empty());
    EXPECT_TRUE(json_lines(served / "requests.jsonl").empty());
}

TEST_F(Push, SendsToEveryDeviceAndReportsEachRefusalOnce) {
    CORVANE_NEEDS("openssl");
    write_account();
    write_devices({"good-1", "bad", "good-2"});
    ASSERT_TRUE(is_configured());
    const std::string body(500, 'b');
    auto lines = notify_lines("Assistant \u00b7 T", body);

    auto token_requests = requests("/token");
    ASSERT_EQ(token_requests.size(), 1u) << "one token serves every send";
    const json& token = token_requests[0];
    ASSERT_TRUE(token.at("verified").get<bool>()) << token.dump();
    EXPECT_EQ(token.at("form"), json::array({"grant_type", "assertion"}));
    EXPECT_EQ(token.at("claim_order"), json::array({"iss", "scope", "aud", "iat", "exp"}));
    const json& claims = token.at("claims");
    EXPECT_EQ(claims.at("aud"), server->origin() + "/token");
    EXPECT_EQ(claims.at("iss"), "desk@proj-1.iam.gserviceaccount.com");
    EXPECT_EQ(claims.at("exp").get<int64_t>() - claims.at("iat").get<int64_t>(), 3600);

    auto sent = sends();
    ASSERT_EQ(sent.size(), 3u);
    std::set<std::string> to;
    for (const auto& s : sent) {
        EXPECT_EQ(s.at("headers").at("authorization"), "Bearer tok-1");
        auto message = json::parse(s.at("body").get<std::string>()).at("message");
        to.insert(message.at("token").get<std::string>());
        EXPECT_EQ(message.at("notification").at("title"), "Assistant \u00b7 T");
        EXPECT_EQ(message.at("notification").at("body"), std::string(180, 'b'));
    }
    EXPECT_EQ(to, (std::set<std::string>{"good-1", "bad", "good-2"}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[push] send failed: fcm 400 Bad Request: {")) << lines[0];
    EXPECT_EQ(lines[0].find("tok-1"), std::string::npos) << "no access token in a log line";

    // The token is reused while it is valid.
    EXPECT_EQ(notify_lines("T", "again").size(), 1u);
    EXPECT_EQ(requests("/token").size(), 1u);
    EXPECT_EQ(sends().size(), 6u);
}

TEST_F(Push, AReplacedAccountGetsItsOwnToken) {
    CORVANE_NEEDS("openssl");
    write_account("first@proj-1.iam.gserviceaccount.com");
    write_devices({"good"});
    EXPECT_TRUE(notify_lines("T", "x").empty());
    write_account("second@proj-1.iam.gserviceaccount.com");
    EXPECT_TRUE(notify_lines("T", "x").empty());
    auto token_requests = requests("/token");
    ASSERT_EQ(token_requests.size(), 2u);
    EXPECT_EQ(token_requests[1].at("claims").at("iss"), "second@proj-1.iam.gserviceaccount.com");
    EXPECT_EQ(sends().back().at("headers").at("authorization"), "Bearer tok-2");
}

TEST_F(Push, FailuresOfTheTokenAndTheCredentialAreOneLinePerDevice) {
    CORVANE_NEEDS("openssl");
    write_devices({"one", "two"});
    struct Case {
        const char* what;
        std::string mode;
        bool without_key;
        std::string line_start;
    };
    const Case cases[] = {
        {"token endpoint refuses", "400", false, "[push] send failed: oauth 400 Bad Request: {\"error\":\"invalid_grant\""},
        {"an HTML error page", "502", false, "[push] send failed: oauth body: "},
        {"no private key", "", true,
         "[push] send failed: credential is not a service account: missing field `private_key`"},
    };
    for (const auto& c : cases) {
        forget_cached_token();
        write_file(served / "mode", c.mode);
        write_account();
        if (c.without_key) {
            auto account = json::parse(read_file(home / ".corvane" / "fcm-service-account.json"));
            account.erase("private_key");
            write_file(home / ".corvane" / "fcm-service-account.json", account.dump());
        }
        const size_t sends_before = sends().size();
        auto lines = notify_lines("T", "x");
        ASSERT_EQ(lines.size(), 2u) << c.what;
        for (const auto& line : lines) EXPECT_TRUE(line.starts_with(c.line_start)) << c.what << ": " << line;
        EXPECT_EQ(sends().size(), sends_before) << c.what;
    }
}

TEST_F(Push, ARegistryOfTheWrongShapeReadsAsEmpty) {
    CORVANE_NEEDS("openssl");
    write_account();
    struct Case {
        std::string text;
        size_t devices;
    };
    const Case cases[] = {
        {"", 0},
        {"{}", 0},
        {R"({"devices":{"a":{"platform":"ios"}}})", 0},  // a device without a token
        {R"({"devices":{"a":{"token":"t"}}})", 1},
    };
    for (const auto& c : cases) {
        write_file(home / ".corvane" / "push-tokens.json", c.text);
        std::lock_guard lock(registry_lock());
        EXPECT_EQ(load_registry().devices.size(), c.devices) << c.text;
    }
}

}  // namespace
}  // namespace corvane::push
