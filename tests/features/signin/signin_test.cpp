/*
 * Exercises the browser sign-in from end to end over real loopback sockets. A fake xdg-open
 * records the address the sign-in opens; the tests parse the callback port and state out of it,
 * then connect to that port and send the callback as a browser would. The sign-in blocks until a
 * valid callback or its time limit, so tests that answer it run it on another thread, and the
 * address must be read before anything can connect. Later tests go through the command table on
 * the fixed port, and the last one checks form decoding alone.
 */
#include "features/signin/signin.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::signin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

// A socket connected to the loopback listener, speaking like a browser.
class BrowserConnection {
public:
    // A refused connection is only recorded, not reported as a failure, because one test expects
    // the refusal.
    explicit BrowserConnection(uint16_t port) {
        // Close-on-exec keeps the socket out of programs this process starts meanwhile, such as
        // the fake xdg-open.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~BrowserConnection() { ::close(fd_); }
    bool connected() const { return connected_; }

    // Sends a raw request head and reads the answer until the server closes (at most 5 s).
    std::string exchange(const std::string& request_line) {
        // The caller passes the request line without its line end; the empty line at the end
        // completes the head.
        std::string request = request_line + "\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test process. A failed or partial send gives an empty
        // answer, which then fails the caller's status check.
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
        std::string answer;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop look at the deadline again even when the
            // server stays silent.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero means the server closed the connection, a negative value an error; either way
            // the text received so far is the answer.
            if (n <= 0) break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        return answer;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Without a line end, find gives npos and the whole text is returned, so an empty answer stays
// empty.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A stand-in for xdg-open on PATH that writes down the address it was asked to open.
struct FakeBrowser {
    // Must stay declared before record, which is built from it during initialisation.
    TempDir dir{"corvane-signin"};
    fs::path record = dir / "opened.txt";
    ScopedEnv env;

    FakeBrowser() {
        fs::create_directories(dir / "bin");
        corvane::testing::write_file(dir / "bin/xdg-open",
                                     "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> \"" + record.string() + "\"\n");
        fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
        // The fake's folder goes in front so that it is found before a real xdg-open; the rest of
        // PATH stays usable.
        env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
    }

    // The address the sign-in opened, once xdg-open has run.
    std::string opened_url(size_t nth = 0) const {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = corvane::testing::read_file(record);
            std::vector<std::string> lines;
            // Only text up to a newline counts as a line, so a record still being written is not
            // taken: "1:a\n1:b" yields one line.
            for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                lines.push_back(text.substr(start, end - start));
            if (lines.size() > nth) {
                EXPECT_TRUE(lines[nth].starts_with("1:")) << "xdg-open takes the address as its single argument";
                // Drops the leading "1:" that the script put before the address.
                return lines[nth].substr(2);
            }
            std::this_thread::sleep_for(10ms);
        }
        return "";
    }
};

// Port 0 means that the address did not have the expected shape; tests check it before connecting.
struct OpenedAddress {
    uint16_t port = 0;
    std::string state;
};

// These are pieces of a regular expression, hence the escaped dots; the first must match the plain
// address set in test_options.
constexpr const char* kTestEndpoint = "https://auth\\.example\\.test/o/oauth2/v2/auth";
constexpr const char* kGoogleEndpoint = "https://accounts\\.google\\.com/o/oauth2/v2/auth";

OpenedAddress parse_opened(const std::string& url, const char* endpoint = kTestEndpoint) {
    const std::regex shape(
        std::string(endpoint) + "\\?client_id=.*&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A"
        "([0-9]+)%2Fcallback&response_type=code&scope=openid%20email%20profile&access_type=offline&prompt=consent"
        "&state=([A-Za-z0-9_-]+)(&.*)?");
    std::smatch m;
    if (!std::regex_match(url, m, shape)) return {};
    return {static_cast<uint16_t>(std::stoi(m[1])), m[2]};
}

SignInOptions test_options() {
    SignInOptions options;
    options.auth_endpoint = "https://auth.example.test/o/oauth2/v2/auth";
    // Port 0 makes the system choose a free one, so these tests do not compete for a port; the
    // chosen number is learnt from the opened address.
    options.port = 0;
    // Longer than the 10 s opened_url may take plus the 5 s of one exchange, so the listener
    // outlives a slow test.
    options.wait = 20s;
    return options;
}

// Replaces every {state}, 7 characters long, searching from the start each time. The loop ends
// because a state that parse_opened accepts contains no braces.
std::string fill_state(std::string text, const std::string& state) {
    for (size_t at; (at = text.find("{state}")) != std::string::npos;) text.replace(at, 7, state);
    return text;
}

TEST(SignIn, TheCallbackWithThisSignInsStateEndsItAndGetsTheConfirmationPage) {
    struct Case {
        std::string what;
        std::string callback;        // request target; {state} is this sign-in's state
        std::string code;            // the code expected before "|", when it succeeds
        // When set, the sign-in must fail with this text and the code is not looked at.
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"percent-encoded slash, then a scope", "/callback?code=4%2F0AfJohXm&scope=email%20openid&state={state}",
         "4/0AfJohXm", {}},
        {"state first, plus as a space", "/callback?state={state}&code=ab+cd", "ab cd", {}},
        {"an empty code", "/callback?code=&state={state}", "", {}},
        {"the query ends at a second question mark", "/callback?state={state}&code=x1?code=x2", "x1", {}},
        {"first code piece wins; bad bytes become U+FFFD", "/callback?code=%E2%9C%93%FF&code=2&state={state}",
         "\u2713\uFFFD", {}},
        {"consent refused", "/callback?error=access_denied&state={state}", "", "No auth code received"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBrowser browser;
        // The call blocks, so it gets its own thread while this one plays the browser. If an
        // assertion leaves the test early, the future's destructor waits for the sign-in to end;
        // being declared after browser, it does so while the fake is still in place.
        auto signin = std::async(std::launch::async, [] { return oauth_login_blocking("client-1", test_options()); });
        auto opened = parse_opened(browser.opened_url());
        ASSERT_NE(opened.port, 0) << browser.opened_url();

        BrowserConnection tab(opened.port);
        std::string answer = tab.exchange("GET " + fill_state(c.callback, opened.state) + " HTTP/1.1");
        // The page is the same for every row, even when consent was refused; only the sign-in's
        // result tells the cases apart.
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
        EXPECT_NE(answer.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
        for (const char* text : {"Sign in successful", "You can close this tab and return to Corvane.", "\u2713",
                                 "background:#141418", "color:#9a9690"})
            EXPECT_NE(answer.find(text), std::string::npos) << text;
        EXPECT_EQ(answer.find("<script"), std::string::npos);

        auto result = signin.get();
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, fmt::format("{}|http://127.0.0.1:{}/callback", c.code, opened.port));
        }
    }
}

TEST(SignIn, RequestsThatAreNotThisSignInsCallbackAreRefusedAndTheWaitGoesOn) {
    FakeBrowser browser;
    auto signin = std::async(std::launch::async, [] { return oauth_login_blocking("client-1", test_options()); });
    auto opened = parse_opened(browser.opened_url());
    ASSERT_NE(opened.port, 0);

    // A browser's speculative connection that never sends anything must not hold things up.
    BrowserConnection idle(opened.port);
    // The connection stays open and silent until the test ends, so every later request has to be
    // served beside it.
    ASSERT_TRUE(idle.connected());

    struct Forged {
        std::string what;
        std::string request_line;
        std::string status;
    };
    // Rows about the path or method carry the right state, so the 404 can only come from the path
    // or method; the 400 rows hold a wrong, longer, empty or absent state, or a line that is no
    // request.
    const Forged forged[] = {
        {"another path", "GET /?code=evil&state={state} HTTP/1.1", "HTTP/1.1 404 Not Found"},
        {"a path that only begins like the callback", "GET /callbackx?code=evil&state={state} HTTP/1.1",
         "HTTP/1.1 404 Not Found"},
        {"another method", "POST /callback?code=evil&state={state} HTTP/1.1", "HTTP/1.1 404 Not Found"},
        {"no state (a page loading 127.0.0.1 in an img)", "GET /callback?code=evil HTTP/1.1", "HTTP/1.1 400 Bad Request"},
        {"a wrong state", "GET /callback?code=evil&state=guess HTTP/1.1", "HTTP/1.1 400 Bad Request"},
        {"the state with more after it", "GET /callback?code=evil&state={state}x HTTP/1.1", "HTTP/1.1 400 Bad Request"},
        {"an empty state", "GET /callback?code=evil&state= HTTP/1.1", "HTTP/1.1 400 Bad Request"},
        {"a broken request line", "GARBAGE", "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& f : forged) {
        // A new connection for each request, since exchange reads until the server closes.
        BrowserConnection attacker(opened.port);
        EXPECT_EQ(status_line(attacker.exchange(fill_state(f.request_line, opened.state))), f.status) << f.what;
    }
    // A time-out here means the sign-in is still waiting, which the real callback below depends
    // on.
    EXPECT_EQ(signin.wait_for(100ms), std::future_status::timeout) << "a refused request must not end the sign-in";

    BrowserConnection tab(opened.port);
    EXPECT_EQ(status_line(tab.exchange("GET /callback?code=real&state=" + opened.state + " HTTP/1.1")),
              "HTTP/1.1 200 OK");
    auto result = signin.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, fmt::format("real|http://127.0.0.1:{}/callback", opened.port));
}

TEST(SignIn, AuthorizationAddressCarriesTheQueryInOrderAndAFreshState) {
    FakeBrowser browser;
    auto options = test_options();
    // Nobody answers in this test, so each call ends by timing out; only the addresses they opened
    // matter.
    options.wait = 300ms;
    // Two sign-ins one after the other: the states must differ.
    EXPECT_FALSE(oauth_login_blocking("id&x=1", options));
    options.code_challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
    EXPECT_FALSE(oauth_login_blocking("id&x=1", options));

    // The two runs share one record file, so index 0 is the address without a code challenge and
    // index 1 the one with it.
    std::string first = browser.opened_url(0), second = browser.opened_url(1);
    auto a = parse_opened(first), b = parse_opened(second);
    ASSERT_NE(a.port, 0) << first;
    ASSERT_NE(b.port, 0) << second;
    EXPECT_EQ(first, fmt::format("https://auth.example.test/o/oauth2/v2/auth?client_id=id&x=1&redirect_uri="
                                 "http%3A%2F%2F127.0.0.1%3A{}%2Fcallback&response_type=code&scope=openid%20email%20profile"
                                 "&access_type=offline&prompt=consent&state={}",
                                 a.port, a.state));
    // 32 random bytes in unpadded base64url take 43 characters: 256 bits at 6 bits each, rounded
    // up.
    EXPECT_EQ(a.state.size(), 43u) << "256 random bits";
    EXPECT_NE(a.state, b.state);
    // The challenge comes after the state and brings its method along; the first address, compared
    // in full above, has neither.
    EXPECT_TRUE(second.ends_with("&state=" + b.state +
                                 "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"))
        << second;
}

TEST(SignIn, FailsWhenNothingArrivesOrThePortIsTaken) {
    // A time-out frees the port at once, so the next sign-in can start right away.
    {
        FakeBrowser browser;
        // With an empty folder as the whole PATH no xdg-open can be found, yet the sign-in still
        // waits out its time and reports the time-out.
        browser.env.set("PATH", (browser.dir / "empty").string());  // no browser to open at all
        fs::create_directories(browser.dir / "empty");
        auto options = test_options();
        options.wait = 300ms;
        auto started = std::chrono::steady_clock::now();
        auto result = oauth_login_blocking("client-1", options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Sign-in timed out. Please try again.");
        // A loose bound for a wait of 300 ms; it only shows that the option is honoured, without
        // failing on a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }

    // The port held by someone else.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so bind picks a free one and getsockname below reports which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    auto options = test_options();
    // The socket address holds the port in network byte order, while the option takes host order.
    options.port = ntohs(address.sin_port);
    auto result = oauth_login_blocking("client-1", options);
    ::close(holder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to start auth server: Address already in use");
}

TEST(SignIn, ListenerIsClosedWhenTheSignInEnds) {
    FakeBrowser browser;
    auto options = test_options();
    options.wait = 300ms;
    ASSERT_FALSE(oauth_login_blocking("client-1", options));
    auto opened = parse_opened(browser.opened_url());
    // Without this check a failed parse would leave port 0, the connection would fail for that
    // reason, and the test would pass without proving anything.
    ASSERT_NE(opened.port, 0);
    BrowserConnection late(opened.port);
    EXPECT_FALSE(late.connected()) << "nobody may listen on the callback port after the wait";
}

// The command as the front-end calls it, on its fixed port.
struct CommandCall {
    commands::CommandTable table;
    CommandCall() { register_commands(table); }

    // Starts the command and returns at once; the future becomes ready when the command answers.
    // The promise is shared with the callback because the answer may come after this function has
    // returned. The command must answer once only, as a second set_value would throw.
    std::future<Result<ordered_json>> call(json args) {
        auto promise = std::make_shared<std::promise<Result<ordered_json>>>();
        auto future = promise->get_future();
        const auto* command = table.find("oauth_login");
        command->async(commands::Args("oauth_login", std::move(args)), commands::CallContext{"main", AppHandle{}},
                       [promise](Result<ordered_json> answer) { promise->set_value(std::move(answer)); });
        return future;
    }
};

// No fake browser is set up, since each of these calls has to fail on its arguments before a
// sign-in begins.
TEST(SignInCommand, BindsItsArgumentsBeforeStarting) {
    CommandCall command;
    EXPECT_EQ(command.table.find("oauth_login")->mode, commands::Mode::async);
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {json::object(), "command oauth_login missing required key clientId"},
        {{{"clientId", 5}}, "invalid args `clientId` for command `oauth_login`: invalid type: integer `5`, expected a string"},
        {{{"clientId", "x"}, {"codeChallenge", true}},
         "invalid args `codeChallenge` for command `oauth_login`: invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        auto answer = command.call(c.args);
        // Checked before get(), which would otherwise hang the test if no answer came.
        ASSERT_EQ(answer.wait_for(1s), std::future_status::ready) << c.args.dump();
        auto result = answer.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(SignInCommand, WaitsOnPort9874AndRefusesASecondSignInMeanwhile) {
    FakeBrowser browser;
    CommandCall command;
    // Another test process may be using the port for a moment.
    std::future<Result<ordered_json>> first;
    OpenedAddress opened;
    // Tries until a sign-in holds the port, at most 30 times; a busy round costs up to 1.3 s, so
    // the loop gives up after about 39 s.
    for (int attempt = 0; attempt < 30 && opened.port == 0; ++attempt) {
        first = command.call({{"clientId", "client-1"}});
        // A sign-in that got the port keeps waiting for its callback, so an answer within 300 ms
        // means it failed, and the only failure accepted is the busy port.
        if (first.wait_for(300ms) == std::future_status::ready) {
            auto early = first.get();
            ASSERT_FALSE(early);
            ASSERT_EQ(early.error(), "Failed to start auth server: Address already in use");
            std::this_thread::sleep_for(1s);
            continue;
        }
        // The command takes no endpoint from the caller, so the real one is expected here. Index 0
        // is right as long as refused attempts open no address.
        opened = parse_opened(browser.opened_url(), kGoogleEndpoint);
    }
    ASSERT_EQ(opened.port, kCallbackPort);

    auto second = command.call({{"clientId", "client-2"}});
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    // The second call fails on the port the first still holds; the first must survive this and
    // finish below.
    auto refused = second.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to start auth server: Address already in use");

    BrowserConnection tab(kCallbackPort);
    // The page is not checked again here; what counts is that the first call receives the code.
    tab.exchange("GET /callback?code=abc&state=" + opened.state + " HTTP/1.1");
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    auto result = first.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "abc|http://127.0.0.1:9874/callback");
}

TEST(SignInDecoding, FormDecodesTheCode) {
    struct Case {
        std::string_view in, out;
    };
    // A percent sign without two hex digits after it stays as written, as in 100%, %4 and %zz1.
    // Hex digits may be of either case, and %2B gives a real plus while a bare plus gives a space.
    // Bytes that are not valid UTF-8 after decoding, such as a lone C3, become U+FFFD.
    const Case cases[] = {
        {"a+b", "a b"},     {"a%2Bb", "a+b"},   {"4%2f0A", "4/0A"},  {"100%", "100%"},
        {"%zz1", "%zz1"},   {"%4", "%4"},       {"%C3%A9", "\u00e9"}, {"%C3", "\uFFFD"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(urldecoding(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::signin
