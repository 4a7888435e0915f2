#include "features/remote/transport.h"

#include "core/text.h"
#include "features/remote/ssh_config.h"
#include "tests/support/python_server.h"
#include "tests/support/ssh_test_host.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace corvane;
using namespace corvane::remote;
using namespace corvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> strings_of(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(path.string());
    return out;
}

int count_of(const std::string& text, const std::string& needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// "SHA256:…" of a public key file, as sshd logs it.
std::string fingerprint(const fs::path& public_key) {
    std::string line = run_checked({"ssh-keygen", "-l", "-E", "sha256", "-f", public_key.string()});
    size_t start = line.find("SHA256:");
    return line.substr(start, line.find(' ', start) - start);
}

// The output without the lines the test daemon's own debug logging adds to a session's error
// stream.
std::string without_daemon_debug(const std::string& output) {
    std::string out;
    for (const auto& line : lines_of(output))
        if (line.rfind("debug1: ", 0) != 0) out += line + "\n";
    return out;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// An agent of the test's own on a Unix socket: it lists one identity and refuses every other
// request, signing included. Serves one client at a time until it ends.
class RefusingAgent {
public:
    RefusingAgent(const fs::path& socket, std::string blob) : blob_(std::move(blob)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("fake agent socket");
        thread_ = std::thread([this] { serve(); });
    }
    ~RefusingAgent() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int sign_requests() const { return sign_requests_; }

private:
    static std::string u32(std::uint32_t v) {
        return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    }
    static bool read_exact(int fd, char* data, size_t size) {
        while (size > 0) {
            ssize_t n = ::read(fd, data, size);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    void serve() {
        for (;;) {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            for (;;) {
                unsigned char head[4];
                if (!read_exact(client, reinterpret_cast<char*>(head), 4)) break;
                std::uint32_t size = std::uint32_t(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
                std::string body(size, '\0');
                if (size == 0 || !read_exact(client, body.data(), size)) break;
                std::string answer;
                if (body[0] == 11) {
                    answer = std::string(1, 12) + u32(1) + u32(static_cast<std::uint32_t>(blob_.size())) + blob_ +
                             u32(4) + "fake";
                } else {
                    if (body[0] == 13) ++sign_requests_;
                    answer = std::string(1, 5);
                }
                std::string framed = u32(static_cast<std::uint32_t>(answer.size())) + answer;
                if (::write(client, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) break;
            }
            ::close(client);
        }
    }

    std::string blob_;
    int fd_ = -1;
    std::atomic<int> sign_requests_{0};
    std::thread thread_;
};

}  // namespace

TEST(CandidateKeys, ConfiguredFilesThenDefaultsOnlyExistingRegularFiles) {
    TempDir home("candidates");
    auto ssh = home / ".ssh";
    write_file(ssh / "id_ed25519", "key");
    write_file(home / "work.key", "key");
    write_file(home / "real_rsa", "key");
    fs::create_symlink(home / "real_rsa", ssh / "id_rsa");  // a default key behind a link counts
    fs::create_directories(ssh / "id_ecdsa");                // a folder never does
    fs::create_symlink(home / "work.key", home / "link.key");
    fs::create_symlink(home / "gone", home / "dangling.key");
    fs::create_directories(home / "folder.key");

    struct Case {
        std::vector<std::string> identity_files;
        std::vector<std::string> expected;
    };
    const std::string ed = (ssh / "id_ed25519").string(), rsa = (ssh / "id_rsa").string();
    const std::string work = (home / "work.key").string(), link = (home / "link.key").string();
    const Case cases[] = {
        {{}, {ed, rsa}},
        {{work}, {work, ed, rsa}},
        {{(home / "missing.key").string(), work}, {work, ed, rsa}},          // a missing file is dropped
        {{ed, work}, {ed, work, ed, rsa}},                                   // duplicates are kept
        {{link, (home / "dangling.key").string()}, {link, ed, rsa}},         // links followed
        {{(home / "folder.key").string(), work, work}, {work, work, ed, rsa}},
    };
    for (const auto& c : cases) {
        ResolvedHost host;
        host.identity_files = c.identity_files;
        EXPECT_EQ(strings_of(candidate_keys(host, home.path())), c.expected) << ::testing::PrintToString(c.identity_files);
    }
}

TEST(CandidateKeys, NothingWithoutAnyFile) {
    TempDir home("candidates");
    ResolvedHost host;
    host.identity_files = {(home / "none").string()};
    EXPECT_TRUE(candidate_keys(host, home.path()).empty());
}

TEST(KeepAliveTimer, FollowsServerSilenceMissesAndIdleTime) {
    using Step = KeepAliveTimer::Step;
    struct Tick {
        int at_s;
        bool traffic;
        bool activity;
        Step expected;
        int unanswered;
    };
    struct Case {
        const char* name;
        std::vector<Tick> ticks;
    };
    const Case cases[] = {
        {"silent server: four keep-alives, then given up",
         {{19, false, false, Step::Nothing, 0},
          {20, false, false, Step::SendKeepAlive, 0},
          {39, false, false, Step::Nothing, 0},
          {40, false, false, Step::SendKeepAlive, 1},
          {60, false, false, Step::SendKeepAlive, 2},
          {80, false, false, Step::SendKeepAlive, 3},
          {99, false, false, Step::Nothing, 3},
          {100, false, false, Step::GiveUp, 4}}},
        {"answers reset the count",
         {{20, false, false, Step::SendKeepAlive, 0},
          {40, false, false, Step::SendKeepAlive, 1},
          {41, true, false, Step::Nothing, 0},
          {60, false, false, Step::Nothing, 0},
          {61, false, false, Step::SendKeepAlive, 0},
          {81, false, false, Step::SendKeepAlive, 1}}},
        {"server traffic postpones the keep-alive",
         {{15, true, false, Step::Nothing, 0},
          {34, false, false, Step::Nothing, 0},
          {35, false, false, Step::SendKeepAlive, 0}}},
        {"an hour without channel data closes even an answering connection",
         {{1000, true, true, Step::Nothing, 0},
          {4590, true, false, Step::Nothing, 0},
          {4599, false, false, Step::Nothing, 0},
          {4600, true, false, Step::IdleClose, 0}}},
        {"an hour from the start without any activity",
         {{3599, true, false, Step::Nothing, 0}, {3600, true, false, Step::IdleClose, 0}}},
    };
    for (const auto& c : cases) {
        auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
        KeepAliveTimer timer(t0);
        for (const auto& tick : c.ticks) {
            auto now = t0 + std::chrono::seconds(tick.at_s);
            if (tick.activity) timer.note_activity(now);
            EXPECT_EQ(static_cast<int>(timer.tick(now, tick.traffic)), static_cast<int>(tick.expected))
                << c.name << " at " << tick.at_s << " s";
            EXPECT_EQ(timer.unanswered(), tick.unanswered) << c.name << " at " << tick.at_s << " s";
        }
    }
}

TEST(KeepAliveTimer, NextServiceTimeIsTheNearerDeadline) {
    auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
    KeepAliveTimer timer(t0);
    EXPECT_NEAR(timer.next_ms(t0), 20'000, 2);
    EXPECT_NEAR(timer.next_ms(t0 + 5s), 15'000, 2);
    EXPECT_EQ(timer.next_ms(t0 + 25s), 0);
    EXPECT_EQ(timer.tick(t0 + 25s, false), KeepAliveTimer::Step::SendKeepAlive);
    EXPECT_NEAR(timer.next_ms(t0 + 25s), 20'000, 2);
    // Close to the idle limit, the idle deadline comes first.
    EXPECT_EQ(timer.tick(t0 + 3590s, true), KeepAliveTimer::Step::Nothing);
    EXPECT_NEAR(timer.next_ms(t0 + 3590s), 10'000, 2);
}

TEST(ConnectAuthed, ClosedPortFailsWithTheConnectForm) {
    TempHome home;
    ScopedEnv env("SSH_AUTH_SOCK", std::nullopt);
    ResolvedHost host;
    host.alias = "nowhere";
    host.host_name = "127.0.0.1";
    host.port = static_cast<std::uint16_t>(closed_port());
    auto connection = connect_authed(host, "someone", std::nullopt);
    ASSERT_FALSE(connection);
    std::string prefix = "connect 127.0.0.1:" + std::to_string(host.port) + " failed: ";
    EXPECT_EQ(connection.error().rfind(prefix, 0), 0u) << connection.error();
    EXPECT_GT(connection.error().size(), prefix.size()) << connection.error();
    EXPECT_FALSE(fs::exists(home.path() / ".ssh/known_hosts"));
}

TEST(ConnectAuthed, SilentServerGivesUpAfterTheConnectLimit) {
    TempHome home;
    ScopedEnv env("SSH_AUTH_SOCK", std::nullopt);
    // A listener that never accepts: the kernel completes the TCP handshake, and no SSH banner
    // ever comes.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ResolvedHost host;
    host.host_name = "127.0.0.1";
    host.port = ntohs(addr.sin_port);

    auto start = std::chrono::steady_clock::now();
    auto connection = connect_authed(host, "someone", std::nullopt);
    auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    ASSERT_FALSE(connection);
    std::string prefix = "connect 127.0.0.1:" + std::to_string(host.port) + " failed: ";
    EXPECT_EQ(connection.error().rfind(prefix, 0), 0u) << connection.error();
    EXPECT_GE(took, kConnectLimit - 1s);
    EXPECT_LT(took, kConnectLimit * 3);
}

// A private daemon per test, a temporary HOME holding the client files, and no agent unless
// the test starts one.
class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_NEEDS_SSH_TEST_HOST();
        env_.set("SSH_AUTH_SOCK", std::nullopt);
        env_.set("USERPROFILE", std::nullopt);
    }

    void start(const std::vector<fs::path>& authorize = {}, SshTestHostOptions options = {}) {
        host_.emplace(dir_ / "host", authorize, options);
        write_ssh_client_config(home_.path(), ssh_client_config("box", host_->port()));
    }

    fs::path ssh_dir() const { return home_.path() / ".ssh"; }
    fs::path known_hosts() const { return ssh_dir() / "known_hosts"; }
    std::string user() const { return ssh_login_user(); }
    std::string entry() const { return "[127.0.0.1]:" + std::to_string(host_->port()); }
    std::string auth_failed(const std::string& last) const {
        return "auth failed for " + user() + "@127.0.0.1 \u2014 tried ssh-agent + key files (" + last + ")";
    }
    std::string unknown_server_key() const {
        return "connect 127.0.0.1:" + std::to_string(host_->port()) + " failed: Unknown server key";
    }

    Result<std::unique_ptr<Connection>> connect(const std::optional<std::string>& passphrase = std::nullopt,
                                                const std::string& alias = "box") {
        return connect_authed(resolve_default(alias), user(), passphrase);
    }

    void expect_runs(Connection& connection) {
        auto done = exec_collect(connection, "true", 30s);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(done->exit_status, 0);
        EXPECT_FALSE(done->timed_out);
    }

    TempDir dir_{"ssh-transport"};
    TempHome home_;
    ScopedEnv env_;
    std::optional<SshTestHost> host_;
};

TEST_F(Transport, KeyFilesOfEveryTypeLogIn) {
    start();
    for (const std::string kind : {"ed25519", "ecdsa", "rsa"}) {
        for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) fs::remove(ssh_dir() / name);
        auto key = make_ssh_key(ssh_dir() / ("id_" + kind), kind);
        host_->authorize(pub_of(key));
        auto connection = connect();
        ASSERT_TRUE(connection) << kind << ": " << connection.error();
        expect_runs(**connection);
        EXPECT_EQ((*connection)->host_name(), "127.0.0.1");
        EXPECT_EQ((*connection)->port(), host_->port());
    }
}

TEST_F(Transport, ExecCollectsOutputAndExitStatus) {
    auto key = make_ssh_key(ssh_dir() / "id_ed25519");
    start({pub_of(key)});
    auto connection = connect();
    ASSERT_TRUE(connection) << connection.error();
    struct Case {
        const char* command;
        std::string output;
        int status;
    };
    const Case cases[] = {
        {"true", "", 0},
        {"exit 3", "", 3},
        {"echo out; echo err >&2; exit 5", "out\nerr\n", 5},
    };
    for (const auto& c : cases) {
        auto done = exec_collect(**connection, c.command, 30s);
        ASSERT_TRUE(done) << c.command << ": " << done.error();
        std::string output = without_daemon_debug(done->output);
        EXPECT_EQ(output.size(), c.output.size()) << c.command;
        EXPECT_TRUE(output == c.output) << c.command << ": " << output.substr(0, 200);
        EXPECT_EQ(done->exit_status, c.status) << c.command;
        EXPECT_FALSE(done->timed_out) << c.command;
    }
    // More than one window's worth of output arrives whole (the daemon's debug lines may land
    // in between, on the error stream).
    auto big = exec_collect(**connection, "head -c 300000 /dev/zero | tr '\\0' '~'", 60s);
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(std::count(big->output.begin(), big->output.end(), '~'), 300000);
    EXPECT_EQ(big->exit_status, 0);

    auto slow = exec_collect(**connection, "sleep 30", 300ms);
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_TRUE(slow->timed_out);
    EXPECT_EQ(slow->exit_status, -1);
}

TEST_F(Transport, NothingToOfferNamesTheInitialFailure) {
    start();
    auto connection = connect();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), auth_failed("no ssh-agent identity and no usable key file"));
    // The failed connection was closed: the daemon sees the client go before authenticating.
    EXPECT_TRUE(wait_until([&] {
        auto log = host_->log();
        return log.find("Connection closed by 127.0.0.1") != std::string::npos ||
               log.find("Connection closed by authenticating user") != std::string::npos ||
               log.find("Received disconnect from 127.0.0.1") != std::string::npos;
    })) << host_->log();
}

TEST_F(Transport, EncryptedKeyNeedsItsPassphrase) {
    const std::string passphrase = "sesame-open-42";
    auto key = make_ssh_key(ssh_dir() / "id_ed25519", "ed25519", passphrase);
    start({pub_of(key)});

    auto without = connect();
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error(), auth_failed(key.string() + ": the key is encrypted and no passphrase was given"));

    auto wrong = connect(std::string("not-the-passphrase"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), auth_failed(key.string() + ": the key could not be decrypted with the passphrase"));
    EXPECT_EQ(wrong.error().find("not-the-passphrase"), std::string::npos);

    auto with = connect(passphrase);
    ASSERT_TRUE(with) << with.error();
    expect_runs(**with);
    EXPECT_EQ(host_->log().find(passphrase), std::string::npos);
}

TEST_F(Transport, DefaultKeyNamedByIdentityFileIsTriedTwice) {
    auto key = make_ssh_key(ssh_dir() / "id_ed25519");  // never authorized
    start();
    write_ssh_client_config(home_.path(), ssh_client_config("box", host_->port(), key));
    auto connection = connect();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), auth_failed(key.string() + ": rejected"));
    std::string print = fingerprint(pub_of(key));
    EXPECT_TRUE(wait_until([&] { return count_of(host_->log(), print) >= 2; })) << host_->log();
    EXPECT_EQ(count_of(host_->log(), print), 2) << host_->log();
}

TEST_F(Transport, MissingIdentityFileIsNeverNamed) {
    auto key = make_ssh_key(ssh_dir() / "id_ecdsa", "ecdsa");  // refused
    start();
    write_ssh_client_config(home_.path(), ssh_client_config("box", host_->port(), home_.path() / "missing_key"));
    auto connection = connect();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), auth_failed(key.string() + ": rejected"));
}

TEST_F(Transport, AliasIsDialledRecordedAndReportedByItsHostName) {
    start();
    write_ssh_client_config(home_.path(), ssh_client_config("build-box", host_->port()));
    auto connection = connect(std::nullopt, "build-box");
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), auth_failed("no ssh-agent identity and no usable key file"));
    auto lines = lines_of(read_file(known_hosts()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], entry() + " " + host_->host_public_key());
    EXPECT_EQ(read_file(known_hosts()).find("build-box"), std::string::npos);
}

TEST_F(Transport, FirstConnectRecordsTheHostOnce) {
    auto key = make_ssh_key(ssh_dir() / "id_ed25519");
    start({pub_of(key)});
    for (int round = 0; round < 2; ++round) {
        auto connection = connect();
        ASSERT_TRUE(connection) << connection.error();
    }
    auto text = read_file(known_hosts());
    EXPECT_EQ(text, entry() + " " + host_->host_public_key() + "\n");
    EXPECT_EQ(host_->host_public_key().rfind("ssh-ed25519 ", 0), 0u);
}

TEST_F(Transport, ChangedHostKeyIsRefusedBeforeAuthentication) {
    auto key = make_ssh_key(ssh_dir() / "id_ed25519");
    start({pub_of(key)});
    ASSERT_TRUE(connect());
    std::string recorded = read_file(known_hosts());

    host_->rekey();
    auto connection = connect();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), unknown_server_key());
    EXPECT_EQ(read_file(known_hosts()), recorded);
    EXPECT_EQ(count_of(host_->log(), "Accepted publickey"), 1) << host_->log();
}

TEST_F(Transport, HashedEntryIsHonoured) {
    auto key = make_ssh_key(ssh_dir() / "id_ed25519");
    start({pub_of(key)});
    ASSERT_TRUE(connect());
    run_checked({"ssh-keygen", "-H", "-f", known_hosts().string()});
    fs::remove(known_hosts().string() + ".old");
    std::string hashed = read_file(known_hosts());
    ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;

    // The same key under the hashed name is known: accepted, nothing appended.
    ASSERT_TRUE(connect());
    EXPECT_EQ(read_file(known_hosts()), hashed);

    host_->rekey();
    auto connection = connect();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), unknown_server_key());
    EXPECT_EQ(read_file(known_hosts()), hashed);
}

TEST_F(Transport, RevokedAndOtherTypeRecordsAreRefused) {
    auto key = make_ssh_key(ssh_dir() / "id_ed25519");
    start({pub_of(key)});
    auto other = make_ssh_key(dir_ / "other_ecdsa", "ecdsa");
    struct Case {
        const char* name;
        std::string known_hosts;
    };
    const Case cases[] = {
        {"revoked", "@revoked " + entry() + " " + host_->host_public_key() + "\n"},
        {"revoked beside a plain entry",
         entry() + " " + host_->host_public_key() + "\n@revoked " + entry() + " " + host_->host_public_key() + "\n"},
        {"recorded with another key type only", entry() + " " + ssh_public_key_text(pub_of(other)) + "\n"},
    };
    for (const auto& c : cases) {
        write_file(known_hosts(), c.known_hosts);
        auto connection = connect();
        ASSERT_FALSE(connection) << c.name;
        EXPECT_EQ(connection.error(), unknown_server_key()) << c.name;
        EXPECT_EQ(read_file(known_hosts()), c.known_hosts) << c.name;
    }
    EXPECT_EQ(count_of(host_->log(), "Accepted publickey"), 0) << host_->log();
}

TEST_F(Transport, AgentKeysOfEveryTypeLogIn) {
    start();
    for (const std::string kind : {"ed25519", "ecdsa", "rsa"}) {
        SshTestAgent agent(dir_ / ("agent-" + kind));
        auto key = make_ssh_key(dir_ / ("agent-" + kind) / ("key_" + kind), kind);
        agent.add(key);
        host_->authorize(pub_of(key));
        ScopedEnv sock("SSH_AUTH_SOCK", agent.socket().string());
        auto connection = connect();
        ASSERT_TRUE(connection) << kind << ": " << connection.error();
        expect_runs(**connection);
    }
}

TEST_F(Transport, RefusedAgentKeysReportKeyRejected) {
    start();
    SshTestAgent agent(dir_ / "agent");
    for (const std::string kind : {"ed25519", "ecdsa", "rsa"}) agent.add(make_ssh_key(dir_ / "agent" / kind, kind));
    ScopedEnv sock("SSH_AUTH_SOCK", agent.socket().string());
    auto connection = connect();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), auth_failed("ssh-agent: key rejected"));
}

TEST_F(Transport, UnreachableAgentIsSilent) {
    start();
    ScopedEnv sock("SSH_AUTH_SOCK", (dir_ / "no-agent.sock").string());
    auto connection = connect();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), auth_failed("no ssh-agent identity and no usable key file"));
}

TEST_F(Transport, AgentCertificateIsNeverOffered) {
    auto ca = make_ssh_key(dir_ / "ca" / "user_ca");
    auto key = make_ssh_key(dir_ / "agent" / "certified");  // only its certificate would log in
    auto certificate = make_ssh_certificate(ca, pub_of(key));
    start({}, {.trusted_user_ca = pub_of(ca)});
    SshTestAgent agent(dir_ / "agent");
    agent.add(key);
    auto listed = agent.listed();
    ASSERT_EQ(listed.size(), 2u);  // the key and its certificate
    ASSERT_NE(listed[0].find("-cert-v01@openssh.com") + listed[1].find("-cert-v01@openssh.com"),
              2 * std::string::npos);
    ScopedEnv sock("SSH_AUTH_SOCK", agent.socket().string());

    auto refused = connect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), auth_failed("ssh-agent: key rejected"));
    EXPECT_EQ(host_->log().find("CERT"), std::string::npos) << host_->log();

    // A plain key after it still logs in, and the certificate stays unoffered.
    auto plain = make_ssh_key(dir_ / "agent" / "plain");
    agent.add(plain);
    host_->authorize(pub_of(plain));
    auto accepted = connect();
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(host_->log().find("CERT"), std::string::npos) << host_->log();
    EXPECT_TRUE(fs::exists(certificate));
}

TEST_F(Transport, AcceptedAgentKeyLeavesKeyFilesUnread) {
    make_ssh_key(ssh_dir() / "id_ed25519", "ed25519", "file-passphrase");
    start();
    SshTestAgent agent(dir_ / "agent");
    auto key = make_ssh_key(dir_ / "agent" / "key");
    agent.add(key);
    host_->authorize(pub_of(key));
    ScopedEnv sock("SSH_AUTH_SOCK", agent.socket().string());
    auto connection = connect(std::string("wrong passphrase"));
    ASSERT_TRUE(connection) << connection.error();
}

TEST_F(Transport, KeepAliveIsSentAndAnswered) {
    auto key = make_ssh_key(ssh_dir() / "id_ed25519");
    start({pub_of(key)});
    auto connection = connect();
    ASSERT_TRUE(connection) << connection.error();
    Connection& c = **connection;
    // The connection's clock is ours to move: a look 21 s on sends a keep-alive.
    auto t0 = std::chrono::steady_clock::now();
    for (int round = 1; round <= 2; ++round) {
        auto due = t0 + round * 21s;
        ASSERT_TRUE(c.service(due));
        EXPECT_TRUE(c.keepalive_pending()) << round;
        EXPECT_TRUE(wait_until([&] { return count_of(host_->log(), "rtype keepalive@openssh.com") >= round; }))
            << host_->log();
        // The server's answer arrives; a later look within the interval sees it.
        EXPECT_TRUE(wait_until([&] { return c.service(due + 1s) && !c.keepalive_pending(); }));
        EXPECT_EQ(c.unanswered_keepalives(), 0);
    }
    expect_runs(c);
}

TEST_F(Transport, IdleConnectionIsClosed) {
    auto key = make_ssh_key(ssh_dir() / "id_ed25519");
    start({pub_of(key)});
    auto connection = connect();
    ASSERT_TRUE(connection) << connection.error();
    auto now = std::chrono::steady_clock::now();
    EXPECT_TRUE((*connection)->service(now));
    EXPECT_FALSE((*connection)->service(now + kIdleLimit + 1s));
    EXPECT_FALSE((*connection)->connected());
    EXPECT_FALSE((*connection)->service(now + kIdleLimit + 2s));
    EXPECT_TRUE(wait_until([&] { return host_->log().find("Received disconnect from 127.0.0.1") != std::string::npos; }))
        << host_->log();
}

TEST_F(Transport, EmptyUserNameIsRefusedBeforeDialling) {
    auto key = make_ssh_key(ssh_dir() / "id_ed25519");
    start({pub_of(key)});
    int before = host_->connections();
    auto connection = connect_authed(resolve_default("box"), "", std::nullopt);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), "connect 127.0.0.1:" + std::to_string(host_->port()) + " failed: user name is empty");
    EXPECT_EQ(host_->connections(), before);
}

// A host that stops answering (its connection's processes stopped, as a vanished host looks from
// here): each look sends its keep-alive and returns at once, on a made-up clock, and the fifth
// interval of silence gives up; the channel still open is released by the connection on the way,
// and its owner finds it gone.
TEST_F(Transport, SilentHostIsGivenUpOnScheduleWithoutWaitingForAnswers) {
    auto key = make_ssh_key(ssh_dir() / "id_ed25519");
    start({pub_of(key)});
    auto connection = connect();
    ASSERT_TRUE(connection) << connection.error();
    Connection& c = **connection;
    auto channel = c.open_session_channel();
    ASSERT_TRUE(channel) << channel.error();
    ASSERT_TRUE(*channel);
    host_->freeze();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.service(t0));
    for (int round = 1; round <= kKeepAliveMisses + 1; ++round) {
        auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.service(t0 + round * 21s)) << round;
        // The library's own wait would last the session's whole time-out (kConnectLimit).
        EXPECT_LT(std::chrono::steady_clock::now() - started, kConnectLimit / 2) << round;
        EXPECT_TRUE(c.keepalive_pending()) << round;
        EXPECT_EQ(c.unanswered_keepalives(), round - 1);
    }
    EXPECT_FALSE(c.service(t0 + (kKeepAliveMisses + 2) * 21s));
    EXPECT_FALSE(c.connected());
    EXPECT_FALSE(*channel);
    EXPECT_FALSE(c.open_session_channel());
    channel->release();
    host_->thaw();
}

TEST_F(Transport, AgentThatCannotSignReportsIt) {
    auto key = make_ssh_key(dir_ / "agent" / "key");
    start({pub_of(key)});
    std::string text = ssh_public_key_text(pub_of(key));
    auto blob = base64_decode(text.substr(text.find(' ') + 1));
    ASSERT_TRUE(blob) << blob.error();
    RefusingAgent agent(dir_ / "agent.sock", *blob);
    ScopedEnv sock("SSH_AUTH_SOCK", (dir_ / "agent.sock").string());
    auto connection = connect();
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), auth_failed("ssh-agent: the agent refused to sign"));
    EXPECT_GE(agent.sign_requests(), 1);
}
