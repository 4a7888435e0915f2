#pragma once
// The private loopback OpenSSH server of tests/support/ssh_test_host.py for the C++ tests, with
// the keys, certificates, agent and client files they need.
//
//     TEST(Thing, Works) {
//         CORVANE_NEEDS_SSH_TEST_HOST();                 // skips unless sshd & co. can run here
//         TempDir dir("ssh");
//         TempHome home;                                 // ~/.ssh/config and keys live here
//         ScopedEnv no_agent("SSH_AUTH_SOCK", std::nullopt);
//         auto key = make_ssh_key(home.path() / ".ssh/id_ed25519");
//         SshTestHost host(dir / "host", {pub_of(key)});
//         write_ssh_client_config(home.path(), ssh_client_config("box", host.port()));
//         ...
//         host.rekey();                                  // restarts with a new host key
//     }
//
// The daemon runs as root and logs in the user running the test (root too); its sessions see a
// folder of the test ("remote-home" in the host folder) bound over that user's home. Its debug
// log is log(). Keys can be authorized while it runs: it reads the authorized keys on every
// attempt.
#include "core/process.h"
#include "tests/support/requires.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Skips (or fails under CI, for a missing program) a test that needs the private daemon.
#define CORVANE_NEEDS_SSH_TEST_HOST()                                   \
    do {                                                                \
        CORVANE_NEEDS("sshd", "ssh-keygen", "ssh-agent", "ssh-add");    \
        if (::geteuid() != 0) CORVANE_MACHINE_SKIP("not-root");         \
        if (!::corvane::testing::mount_namespace_possible())            \
            CORVANE_MACHINE_SKIP("namespace");                          \
    } while (0)

namespace corvane::testing {

// Whether a private mount namespace can be made here (the daemon runs in one).
inline bool mount_namespace_possible() {
    static const bool possible = [] {
        ProcessOptions options;
        options.argv = {"unshare", "-m", "--propagation", "private", "true"};
        options.timeout = std::chrono::seconds(30);
        auto done = run_process(options);
        return done && done->success();
    }();
    return possible;
}

// The name of the user running the test, whom the daemon logs in.
inline std::string ssh_login_user() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : "root";
}

// Runs a program that must succeed; throws with its error output otherwise.
inline std::string run_checked(std::vector<std::string> argv,
                               std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(60);
    auto done = run_process(options);
    if (!done) throw std::runtime_error(done.error());
    if (!done->success()) throw std::runtime_error(options.argv[0] + " failed: " + done->err);
    return done->out;
}

// A new key pair at `path` and `path`.pub (folders made, old files replaced); answers `path`.
// `kind` is "ed25519", "ecdsa" or "rsa" (2048 bits); an empty passphrase leaves it unencrypted.
inline std::filesystem::path make_ssh_key(const std::filesystem::path& path, const std::string& kind = "ed25519",
                                          const std::string& passphrase = "",
                                          const std::string& comment = "corvane-test") {
    std::filesystem::create_directories(path.parent_path());
    std::error_code ec;
    std::filesystem::remove(path, ec);
    std::filesystem::remove(path.string() + ".pub", ec);
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", kind};
    if (kind == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    argv.insert(argv.end(), {"-N", passphrase, "-C", comment, "-f", path.string()});
    run_checked(argv);
    return path;
}

// `key`.pub.
inline std::filesystem::path pub_of(const std::filesystem::path& key) { return key.string() + ".pub"; }

// "TYPE BASE64" of a .pub file, without its comment.
inline std::string ssh_public_key_text(const std::filesystem::path& public_key) {
    std::string text = read_file(public_key);
    size_t first = text.find(' ');
    if (first == std::string::npos) return text;
    size_t second = text.find_first_of(" \n", first + 1);
    return text.substr(0, second);
}

// Signs `public_key` with `ca_key` as a user certificate for `principals` (the login user when
// empty); answers the certificate's path, NAME-cert.pub beside the key, where ssh-add finds it.
inline std::filesystem::path make_ssh_certificate(const std::filesystem::path& ca_key,
                                                  const std::filesystem::path& public_key,
                                                  const std::string& identity = "corvane-test",
                                                  std::string principals = "") {
    if (principals.empty()) principals = ssh_login_user();
    run_checked({"ssh-keygen", "-q", "-s", ca_key.string(), "-I", identity, "-n", principals, public_key.string()});
    std::string pub = public_key.string();
    return pub.substr(0, pub.size() - 4) + "-cert.pub";
}

// A Host section of an ssh_config for the daemon.
inline std::string ssh_client_config(const std::string& alias, int port,
                                     const std::optional<std::filesystem::path>& key = std::nullopt,
                                     const std::string& host_name = "127.0.0.1",
                                     const std::vector<std::string>& extra = {}) {
    std::string text = "Host " + alias + "\n    HostName " + host_name + "\n    Port " + std::to_string(port) +
                       "\n    User " + ssh_login_user() + "\n";
    if (key) text += "    IdentityFile " + key->string() + "\n";
    for (const auto& line : extra) text += "    " + line + "\n";
    return text;
}

// ~/.ssh/config under `home` with `text` (folder 0700, file 0600); answers its path.
inline std::filesystem::path write_ssh_client_config(const std::filesystem::path& home, const std::string& text) {
    auto dir = home / ".ssh";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    auto path = dir / "config";
    write_file(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
}

// Reads whole lines from a child's output, with a time-out per line.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its line feed; nullopt at end of output or after `limit`.
    std::optional<std::string> next(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{fd_, POLLIN, 0};
            int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char chunk[256];
            ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

struct SshTestHostOptions {
    std::string host_key_type = "ed25519";                     // "ed25519", "ecdsa" or "rsa"
    std::optional<std::filesystem::path> trusted_user_ca;      // .pub of a CA for user certificates
    // A folder the sessions' commands search before the system folders (SetEnv PATH=…), for
    // stand-ins of host programs written with write_host_program().
    std::optional<std::filesystem::path> path_first;
};

// An executable shell script `name` in `folder` (made when missing) whose body is `script`;
// answers its path.
inline std::filesystem::path write_host_program(const std::filesystem::path& folder, const std::string& name,
                                                const std::string& script) {
    std::filesystem::create_directories(folder);
    auto path = folder / name;
    write_file(path, "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    return path;
}

// One private daemon with its files in `folder` (made when missing): sshd_config, the host key
// host_{type} (+ .pub), authorized_keys, sshd.log and remote-home. Ends with the object.
class SshTestHost {
public:
    explicit SshTestHost(std::filesystem::path folder, const std::vector<std::filesystem::path>& authorize = {},
                         SshTestHostOptions options = {})
        : folder_(std::move(folder)), host_key_type_(options.host_key_type) {
        std::filesystem::create_directories(folder_);
        ProcessOptions process;
        process.argv = {"/usr/bin/python3", (source_dir() / "tests/support/ssh_test_host.py").string(), "serve",
                        folder_.string(), "--host-key-type", options.host_key_type};
        for (const auto& key : authorize) process.argv.insert(process.argv.end(), {"--authorize", key.string()});
        if (options.trusted_user_ca) process.argv.insert(process.argv.end(), {"--trust-ca", options.trusted_user_ca->string()});
        if (options.path_first)
            process.argv.insert(process.argv.end(), {"--path-first", std::filesystem::absolute(*options.path_first).string()});
        auto child = ChildProcess::spawn(process, true, true, false);
        if (!child) throw std::runtime_error(child.error());
        child_.emplace(std::move(*child));
        reader_.emplace(child_->stdout_fd());
        // A loaded machine may take a while to start python, make the host key and start sshd.
        auto line = reader_->next(std::chrono::seconds(90));
        if (!line) throw std::runtime_error("ssh test host did not start: " + log());
        port_ = std::stoi(*line);
    }
    ~SshTestHost() {
        if (!child_) return;
        // Asked to stop, the script ends the daemon's whole process group, sessions included.
        ::signal(SIGPIPE, SIG_IGN);
        if (command("stop")) child_->close_stdin();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!child_->try_wait() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    SshTestHost(const SshTestHost&) = delete;
    SshTestHost& operator=(const SshTestHost&) = delete;

    int port() const { return port_; }
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path authorized_keys() const { return folder_ / "authorized_keys"; }
    std::filesystem::path remote_home() const { return folder_ / "remote-home"; }
    std::filesystem::path host_key() const { return folder_ / ("host_" + host_key_type_); }
    // "TYPE BASE64" of the daemon's current host key.
    std::string host_public_key() const { return ssh_public_key_text(pub_of(host_key())); }
    // The daemon's debug log so far.
    std::string log() const { return read_file(folder_ / "sshd.log"); }
    // How many connections the daemon has logged.
    int connections() const {
        std::string text = log();
        int count = 0;
        for (size_t at = text.find("Connection from 127.0.0.1"); at != std::string::npos;
             at = text.find("Connection from 127.0.0.1", at + 1))
            ++count;
        return count;
    }

    // Lets `public_key` log in from now on.
    void authorize(const std::filesystem::path& public_key) {
        std::string text = read_file(public_key);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::string all = read_file(authorized_keys());
        write_file(authorized_keys(), all + text + "\n");
    }

    // Restarts the daemon on the same port, with the same or a new host key; throws on failure.
    void restart() { require(command("restart"), "restart"); }
    void rekey() { require(command("rekey"), "rekey"); }
    // Stops (SIGSTOP) every process below the daemon, so its connections go silent as those of a
    // host that vanished; thaw() lets them go on. New connections are still accepted.
    void freeze() { require(command("freeze"), "freeze"); }
    void thaw() { require(command("thaw"), "thaw"); }

private:
    bool command(const std::string& line) {
        std::string text = line + "\n";
        if (child_->stdin_fd() < 0 || ::write(child_->stdin_fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return false;
        auto answer = reader_->next(std::chrono::seconds(90));
        return answer && *answer == "ok";
    }
    void require(bool ok, const std::string& what) {
        if (!ok) throw std::runtime_error("ssh test host " + what + " failed: " + log());
    }

    std::filesystem::path folder_;
    std::string host_key_type_;
    std::optional<ChildProcess> child_;
    std::optional<LineReader> reader_;
    int port_ = 0;
};

// An ssh-agent of the test's own on `folder`/agent.sock; ends with the object. Point
// SSH_AUTH_SOCK at socket() (a ScopedEnv) to let the code under test use it.
class SshTestAgent {
public:
    explicit SshTestAgent(const std::filesystem::path& folder) : socket_(folder / "agent.sock") {
        std::filesystem::create_directories(folder);
        std::error_code ec;
        std::filesystem::remove(socket_, ec);
        ProcessOptions options;
        options.argv = {"ssh-agent", "-D", "-a", socket_.string()};
        auto child = ChildProcess::spawn(options, false, true, true);
        if (!child) throw std::runtime_error(child.error());
        child_.emplace(std::move(*child));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(socket_, ec)) {
            if (child_->try_wait() || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("ssh-agent did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const std::filesystem::path& socket() const { return socket_; }

    // Adds an unencrypted private key (and NAME-cert.pub beside it, which ssh-add picks up).
    void add(const std::filesystem::path& key) { run_checked({"ssh-add", key.string()}, env()); }
    // The agent's identities as `ssh-add -L` lists them (certificates included).
    std::vector<std::string> listed() const {
        ProcessOptions options;
        options.argv = {"ssh-add", "-L"};
        options.env = env();
        options.timeout = std::chrono::seconds(60);
        auto done = run_process(options);
        std::vector<std::string> out;
        if (!done) return out;
        for (auto& line : lines_of(done->out))
            if (!line.empty()) out.push_back(line);
        return out;
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
        return {{"SSH_AUTH_SOCK", socket_.string()}};
    }

    std::filesystem::path socket_;
    std::optional<ChildProcess> child_;
};

}  // namespace corvane::testing
