#include "features/remote/agent_backend.h"

#include "core/text.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace corvane;
using namespace corvane::remote;
using namespace std::string_literals;

namespace {

// One end of a socket pair played by a scripted agent on its own thread: it reads one request
// line, writes `reply`, and closes its end (an empty reply is an agent that leaves at once).
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::string reply) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        ours_ = fds[0];
        theirs_ = fds[1];
        thread_ = std::thread([this, reply = std::move(reply)] {
            char c;
            while (::read(theirs_, &c, 1) == 1) {
                received_.push_back(c);
                if (c == '\n') break;
            }
            std::string_view left = reply;
            while (!left.empty()) {
                auto n = ::send(theirs_, left.data(), left.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                left.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(theirs_);
        });
    }
    ~ScriptedPeer() {
        if (thread_.joinable()) thread_.join();
        ::close(ours_);
    }
    int fd() const { return ours_; }
    // What the client wrote, once the peer is done.
    std::string received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    int ours_ = -1;
    int theirs_ = -1;
    std::string received_;
    std::thread thread_;
};

std::string error_text(const BackendResult<Response>& result) { return result ? "(no error)" : result.error().message(); }

TEST(StreamTransport, FramesOneRequestAndReadsOneResponseLine) {
    const std::string banner = "Welcome to the box " + [] {
        std::string s;
        for (int i = 0; i < 400; ++i) s += "é";
        return s;
    }();
    const std::string shown = "Welcome to the box " + [] {
        std::string s;
        for (int i = 0; i < 300 - 19; ++i) s += "é";
        return s;
    }();
    auto bad = [](std::string_view trimmed, std::string_view quoted) {
        return fmt::format("io error: agent did not start (bad response: {}). It said: {}",
                           agent_protocol::decode_response(trimmed).error(), quoted);
    };
    struct Case {
        std::string name;
        std::string reply;
        std::optional<Response> response;
        std::string error;
    };
    const Case cases[] = {
        {"ok", "{\"kind\":\"ok\"}\n", Response{Response::Ok{}}, ""},
        {"trimmed", " \t{\"kind\":\"bool\",\"value\":true}  \r\n", Response{Response::Bool{true}}, ""},
        {"last line without a line feed", "{\"kind\":\"bool\",\"value\":false}", Response{Response::Bool{false}}, ""},
        {"eof", "", std::nullopt, "io error: agent closed the connection"},
        {"banner", "  " + banner + "\n", std::nullopt, bad(banner, "\"" + shown + "\"")},
        {"junk", "\x01junk \"x\"\n", std::nullopt, bad("\x01junk \"x\"", R"("\u{1}junk \"x\"")")},
        {"not utf-8", "{\"kind\":\"err\",\"message\":\"\xff\"}\n", std::nullopt,
         "io error: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer(c.reply);
        StreamTransport transport(std::make_unique<FdStream>(peer.fd(), peer.fd()));
        const Request request{Request::ReadDir{"dir/é"}};
        auto got = transport.request(request);
        EXPECT_EQ(peer.received(), agent_protocol::encode_request(request) + "\n") << c.name;
        if (c.response) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_EQ(*got, *c.response) << c.name;
        } else {
            EXPECT_EQ(error_text(got), c.error) << c.name;
            if (!got) {
                EXPECT_EQ(got.error().kind, BackendError::Kind::Io) << c.name;
            }
        }
    }
    // The readable part holds 300 characters, not bytes.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\xc3'), 300 - 19);
}

// Endless bytes without a line feed, counting what the client took.
class EndlessStream final : public ByteStream {
public:
    std::size_t given = 0;
    std::size_t writes = 0;
    BackendResult<std::size_t> read_some(char* data, std::size_t size) override {
        std::fill(data, data + size, 'x');
        given += size;
        return size;
    }
    BackendResult<void> write_all(std::string_view) override {
        ++writes;
        return {};
    }
};

TEST(StreamTransport, AnOverlongLineStopsAtTheBoundAndBreaksTheStream) {
    constexpr std::size_t bound = 64 * 1024;
    auto stream = std::make_unique<EndlessStream>();
    auto* endless = stream.get();
    StreamTransport transport(std::move(stream), bound);
    auto got = transport.request(Request{Request::Hello{}});
    EXPECT_EQ(error_text(got), "io error: agent response too large");
    // Reading stopped within one buffer past the bound: nothing more was taken or held.
    EXPECT_GE(endless->given, bound);
    EXPECT_LE(endless->given, bound + 8192);
    // The rest of that line can never be read as a response.
    const std::size_t given = endless->given;
    EXPECT_EQ(error_text(transport.request(Request{Request::Hello{}})), "io error: agent response too large");
    EXPECT_EQ(endless->given, given);

    // The same over a real socket, with the peer still writing.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread flood([peer = fds[1]] {
        std::string chunk(8192, 'y');
        while (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        ::close(peer);
    });
    {
        StreamTransport socket_transport(std::make_unique<FdStream>(fds[0], fds[0]), bound);
        EXPECT_EQ(error_text(socket_transport.request(Request{Request::Hello{}})), "io error: agent response too large");
    }
    ::shutdown(fds[0], SHUT_RDWR);
    flood.join();
    ::close(fds[0]);
}

// An agent that takes a request and never answers: the request is given up at the wait limit
// and the session ends there, so the answer it sends late is never paired with a later request.
TEST(StreamTransport, AnAgentThatNeverAnswersIsGivenUpAndTheSessionEnds) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::mutex mutex;
    std::condition_variable changed;
    bool answer_late = false;
    std::string received;
    std::thread agent([&, peer = fds[1]] {
        char c;
        while (::read(peer, &c, 1) == 1 && c != '\n') received.push_back(c);
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return answer_late; });
        }
        const std::string late = "{\"kind\":\"bool\",\"value\":true}\n";
        ::send(peer, late.data(), late.size(), MSG_NOSIGNAL);
        // Whatever else arrives before the client lets go.
        while (::read(peer, &c, 1) == 1) received.push_back(c);
        ::close(peer);
    });
    auto stream = std::make_unique<FdStream>(fds[0], fds[0]);
    stream->set_wait_limit(std::chrono::milliseconds(300));
    StreamTransport transport(std::move(stream));
    EXPECT_EQ(error_text(transport.request(Request{Request::Exists{"a"}})), "io error: agent did not answer within 300 ms");
    EXPECT_TRUE(transport.broken());
    {
        std::lock_guard lock(mutex);
        answer_late = true;
    }
    changed.notify_all();
    // The late answer is there to be read by now or soon; it is never taken as this one's.
    EXPECT_EQ(error_text(transport.request(Request{Request::Exists{"b"}})), "io error: agent did not answer within 300 ms");
    ::shutdown(fds[0], SHUT_RDWR);
    agent.join();
    ::close(fds[0]);
    EXPECT_EQ(received, agent_protocol::encode_request(Request{Request::Exists{"a"}}));
}

// An agent that stops reading: a request larger than what the socket holds cannot go out, and
// the write is given up at the wait limit as well.
TEST(StreamTransport, AnAgentThatTakesNothingInIsGivenUp) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto stream = std::make_unique<FdStream>(fds[0], fds[0]);
    stream->set_wait_limit(std::chrono::milliseconds(300));
    StreamTransport transport(std::move(stream));
    const std::string big(8 << 20, 'x');
    EXPECT_EQ(error_text(transport.request(Request{Request::Write{"f", base64_encode(big)}})),
              "io error: agent did not answer within 300 ms");
    EXPECT_EQ(error_text(transport.request(Request{Request::Hello{}})), "io error: agent did not answer within 300 ms");
    ::close(fds[0]);
    ::close(fds[1]);
}

// A local child that never answers is given up, then killed and reaped at once.
TEST(SubprocessTransport, AChildThatNeverAnswersIsEndedWhenItsRequestIsGivenUp) {
    ProcessOptions options;
    options.argv = {"sleep", "600"};
    auto child = ChildProcess::spawn(options, true, true, true);
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = child->pid();
    SubprocessTransport transport(std::move(*child), kMaxResponseLine, std::chrono::milliseconds(300));
    EXPECT_EQ(error_text(transport.request(Request{Request::Hello{}})), "io error: agent did not answer within 300 ms");
    EXPECT_TRUE(transport.ended());
    // Reaped: the process is gone, not even a zombie is left.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(error_text(transport.request(Request{Request::Hello{}})), "io error: agent did not answer within 300 ms");
}

TEST(StreamTransport, AWriteToAGoneAgentIsAnIoError) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    StreamTransport transport(std::make_unique<FdStream>(fds[0], fds[0]));
    auto got = transport.request(Request{Request::Hello{}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), backend_error_from_errno(EPIPE));
    ::close(fds[0]);
}

// Answers each request from a queue of canned outcomes and keeps the requests.
class CannedTransport final : public RpcTransport {
public:
    std::deque<BackendResult<Response>> replies;
    std::vector<Request> requests;
    BackendResult<Response> request(const Request& request) override {
        requests.push_back(request);
        auto reply = std::move(replies.front());
        replies.pop_front();
        return reply;
    }
};

struct Canned {
    std::unique_ptr<AgentBackend> backend;
    CannedTransport* transport;
};

Canned canned(std::vector<BackendResult<Response>> replies) {
    auto transport = std::make_unique<CannedTransport>();
    auto* raw = transport.get();
    raw->replies.assign(replies.begin(), replies.end());
    return {std::make_unique<AgentBackend>(std::move(transport)), raw};
}

Response err(std::string message) { return Response{Response::Err{std::move(message)}}; }

TEST(AgentBackend, SendsOneRequestPerOperationAndMapsTheExpectedAnswer) {
    const DirEntry entry{"a", EntryKind::File, 3, 7};
    const remote::Attrs attrs{EntryKind::Dir, 4096, 12, true};
    auto c = canned({
        Response{Response::Entries{{entry}}},
        Response{Response::Attrs{attrs}},
        Response{Response::Bytes{base64_encode("hi\n")}},
        Response{Response::Bytes{""}},
        Response{Response::Bytes{base64_encode("ell")}},
        Response{Response::Ok{}},
        Response{Response::Ok{}},
        Response{Response::Ok{}},
        Response{Response::Ok{}},
        Response{Response::Ok{}},
        Response{Response::Bool{true}},
        Response{Response::Ok{}},
    });
    auto& b = *c.backend;
    EXPECT_EQ(b.read_dir("d").value(), std::vector<DirEntry>{entry});
    EXPECT_EQ(b.stat("s").value(), attrs);
    EXPECT_EQ(b.read_file("f").value(), "hi\n");
    EXPECT_EQ(b.read_file("empty").value(), "");
    EXPECT_EQ(b.read_range("f", 1, 3).value(), "ell");
    EXPECT_TRUE(b.write_file("w", "\x00\xff"s));
    EXPECT_TRUE(b.write_file("zero", ""));
    EXPECT_TRUE(b.mkdir("m"));
    EXPECT_TRUE(b.remove("r", true));
    EXPECT_TRUE(b.rename("a", "b"));
    EXPECT_EQ(b.exists("e").value(), true);
    EXPECT_TRUE(b.read_dir("\xff/x").error().text.starts_with("unexpected agent response: Ok"));
    const std::vector<Request> sent{
        {Request::ReadDir{"d"}},
        {Request::Stat{"s"}},
        {Request::ReadFile{"f"}},
        {Request::ReadFile{"empty"}},
        {Request::ReadRange{"f", 1, 3}},
        {Request::Write{"w", base64_encode("\x00\xff"s)}},
        {Request::Write{"zero", ""}},
        {Request::Mkdir{"m"}},
        {Request::Remove{"r", true}},
        {Request::Rename{"a", "b"}},
        {Request::Exists{"e"}},
        {Request::ReadDir{"\xef\xbf\xbd/x"}},  // a path that is not UTF-8 travels with U+FFFD
    };
    EXPECT_EQ(c.transport->requests, sent);
}

TEST(AgentBackend, MapsFailuresAndOtherKinds) {
    struct Case {
        std::string name;
        BackendResult<Response> reply;
        BackendError error;
    };
    const Case cases[] = {
        {"agent's not found", err("not found: No such file or directory (os error 2)"),
         BackendError::not_found("not found: No such file or directory (os error 2)")},
        {"exactly the nine characters", err("not found"), BackendError::not_found("not found")},
        {"permission denied", err("permission denied"), BackendError::io("permission denied")},
        {"shorter prefix", err("not foun"), BackendError::io("not foun")},
        {"case counts", err("Not found: x"), BackendError::io("Not found: x")},
        {"agent's io error", err("io error: Directory not empty (os error 39)"),
         BackendError::io("io error: Directory not empty (os error 39)")},
        {"other kind", Response{Response::Ok{}}, BackendError::io("unexpected agent response: Ok")},
        {"transport error unchanged", backend_fail(BackendError::not_found("gone")), BackendError::not_found("gone")},
    };
    for (const auto& c : cases) {
        auto got = canned({c.reply}).backend->exists("p");
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
    EXPECT_EQ(canned({err("not found: not found: x")}).backend->mkdir("p").error().message(), "not found: not found: not found: x");

    auto wrong = canned({Response{Response::Bool{true}}}).backend->read_dir(".");
    EXPECT_EQ(wrong.error().message(), "io error: unexpected agent response: Bool {value: true}");
    const Response entries{Response::Entries{{DirEntry{"a\"b", EntryKind::Dir, 1, -2}}}};
    EXPECT_EQ(canned({entries}).backend->exists("p").error().message(),
              "io error: unexpected agent response: " + agent_protocol::describe(entries));

    auto bad_base64 = canned({Response{Response::Bytes{"QQ="}}}).backend->read_file("f");
    ASSERT_FALSE(bad_base64);
    EXPECT_EQ(bad_base64.error(), BackendError::io(base64_decode_detailed("QQ=").error()));
}

// Holds the first request until released; records the order and the overlap of requests.
class GatedTransport final : public RpcTransport {
public:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::vector<std::string> order;
    int inside = 0;
    int most_inside = 0;

    BackendResult<Response> request(const Request& request) override {
        std::unique_lock lock(mutex);
        most_inside = std::max(most_inside, ++inside);
        changed.wait(lock, [&] { return open; });
        order.push_back(std::get<Request::Exists>(request.op).path);
        --inside;
        return Response{Response::Bool{true}};
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
};

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(AgentBackend, ServesConcurrentCallersOneAtATimeInArrivalOrder) {
    auto transport = std::make_unique<GatedTransport>();
    auto* gate = transport.get();
    AgentBackend backend(std::move(transport));
    constexpr int callers = 6;
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            if (backend.exists(std::to_string(i)).value_or(false)) ++answered;
        });
        // The next caller starts only once this one has drawn its place in the queue.
        ASSERT_TRUE(eventually([&] { return backend.pending() == static_cast<std::uint64_t>(i + 1); }));
    }
    gate->release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), callers);
    EXPECT_EQ(gate->order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    EXPECT_EQ(gate->most_inside, 1);
    EXPECT_EQ(backend.pending(), 0u);
}

TEST(WrapRemote, FitsTheCommandIntoTheRemoteCommand) {
    struct Case {
        std::optional<std::string> remote;
        std::string command;
        std::string wrapped;
    };
    const Case cases[] = {
        {std::nullopt, "uname -s", "uname -s"},
        {"", "uname -s", "uname -s"},
        {"   \t ", "uname -s", "uname -s"},
        {"bash", "./corvane-agent", "./corvane-agent"},
        {"docker exec -it box bash", "./corvane-agent", "docker exec -i box ./corvane-agent"},
        {"docker exec -ti box sh", "x", "docker exec -i box x"},
        {"wsl -d Ubuntu", "uname -m", "wsl -d Ubuntu --cd ~ uname -m"},
        {"wsl --cd /srv", "uname -m", "wsl --cd /srv uname -m"},
        {"wsl -d Ubuntu bash", "uname -m", "wsl -d Ubuntu --cd ~ uname -m"},
        {"sudo -t -u bob", "id", "sudo -u bob id"},
        {"sudo -u bob -t", "id", "sudo -u bob id"},  // a trailing -t is no shell: dropped as a flag
        {"bash bash", "id", "bash id"},              // one shell token only
        {"-t -bash", "id", "id"},
        {"  ssh\t -t   jump  zsh ", "id", "ssh jump id"},
        {"fish -l", "id", "fish -l id"},              // a shell not at the end stays
        {"nix-shell -p git --run", "id", "nix-shell -p git --run id"},
        {"wsl", "id", "wsl --cd ~ id"},
        {"x\u00a0y", "id", "x y id"},                 // white space by Unicode
        {"bash", "", ""},
        {"docker exec box", "", "docker exec box "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wrap_remote(c.remote, c.command), c.wrapped) << c.remote.value_or("(none)");
    }
}

TEST(LooksLikeMissingAgent, KnowsTheSignsOfAnAbsentAgent) {
    struct Case {
        std::string message;
        bool missing;
    };
    const Case cases[] = {
        {"bash: ./corvane-agent: No such file or directory", true},
        {"sh: 1: ./corvane-agent: not found", true},
        {"zsh: command not found: ./corvane-agent", true},
        {"bash: ./corvane-agent: cannot execute binary file: Exec format error", true},
        {"io error: agent did not start (bad response: x). It said: \"Welcome\"", true},
        {"io error: agent closed the connection", true},
        {"bash: ./corvane-agent: Permission denied", true},
        {"NOT FOUND", true},
        {"authentication failed for bob@box", false},
        {"io error: agent response too large", false},
        {"connection refused", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_missing_agent(c.message), c.missing) << c.message;
}

}  // namespace
