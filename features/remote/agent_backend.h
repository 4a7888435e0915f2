#pragma once
// The client side of the agent protocol: transports that carry one request line out and one
// response line back, and the agent-backed workspace that answers the nine workspace operations
// by asking an agent. Also the two text helpers the SSH connection logic needs: fitting a
// command into a host's RemoteCommand, and telling a missing agent from other failures.
//
// Everything here blocks: a call occupies its thread until the agent has answered, the stream
// has ended or the agent has stayed silent for the wait limit (kAgentAnswerLimit): a request is
// never waited on for ever.
#include "core/process.h"
#include "features/remote/agent_protocol.h"
#include "features/remote/backend.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::remote {

using agent_protocol::Request;
using agent_protocol::Response;

// A response line longer than this is a transport failure, never a reason to hold more memory:
// "io error: agent response too large". A whole file of some 750 MiB still fits in one line.
inline constexpr std::size_t kMaxResponseLine = std::size_t{1} << 30;

// How long an agent may send nothing (while an answer is awaited) or take nothing in (while a
// request goes out) before it is given up. Bytes arriving or leaving count as progress, so a
// large file travels at whatever pace the link allows; an agent stuck in one operation for this
// long ends its session, since its late answer could only be paired with the wrong request.
inline constexpr std::chrono::milliseconds kAgentAnswerLimit{120'000};

// "30 s" for whole seconds, else "1500 ms".
std::string duration_text(std::chrono::milliseconds limit);
// The failure of a wait past its limit: "agent did not answer within 120 s".
BackendError agent_silent(std::chrono::milliseconds limit);

// A byte stream the line framing runs over (pipes, an SSH channel). Neither a read nor a write
// waits longer than the wait limit for the peer: past it the call fails with `agent_silent`.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    // The bytes put into `data`, 0 at the end of the stream.
    virtual BackendResult<std::size_t> read_some(char* data, std::size_t size) = 0;
    virtual BackendResult<void> write_all(std::string_view data) = 0;
    virtual BackendResult<void> flush() { return {}; }
    // Ends the conversation once it is out of step: the peer sees the end of its input. A stream
    // over descriptors that someone else owns leaves that to the owner.
    virtual void close() {}

    void set_wait_limit(std::chrono::milliseconds limit) { wait_limit_ = limit; }
    std::chrono::milliseconds wait_limit() const { return wait_limit_; }

private:
    std::chrono::milliseconds wait_limit_ = kAgentAnswerLimit;
};

// Two POSIX descriptors, read from one and written to the other (a child's stdout and stdin).
// The descriptors stay owned by whoever opened them. A write to a pipe whose reader has gone
// fails with EPIPE instead of raising SIGPIPE. `discard_fd` (a child's stderr, or -1) is drained
// and thrown away while a read or a write waits, so a chatty child never blocks on a full pipe.
class FdStream final : public ByteStream {
public:
    FdStream(int read_fd, int write_fd, int discard_fd = -1)
        : read_fd_(read_fd), write_fd_(write_fd), discard_fd_(discard_fd) {}
    BackendResult<std::size_t> read_some(char* data, std::size_t size) override;
    BackendResult<void> write_all(std::string_view data) override;
    // Reads and drops what `discard_fd` holds now, without waiting.
    void drain_discarded();
    // Until `fd` is ready for `events` (or has failed), reading the discarded stream meanwhile;
    // the agent's silence past `deadline` fails.
    BackendResult<void> wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline);

private:
    int read_fd_;
    int write_fd_;
    int discard_fd_;
};

// One request out, one response back. A transport whose stream went out of step (a wait past
// its limit, an overlong line, a failed read or write) fails every later request the same way.
class RpcTransport {
public:
    virtual ~RpcTransport() = default;
    virtual BackendResult<Response> request(const Request& request) = 0;
};

// The line framing over any byte stream: the request as one compact JSON line, written whole and
// flushed; one line back through an 8192-byte buffer. Bytes read past a line stay buffered for
// the next request; nothing else is kept. Not for concurrent use (AgentBackend serialises).
class StreamTransport final : public RpcTransport {
public:
    // `max_line` is kMaxResponseLine; tests pass a smaller bound.
    explicit StreamTransport(std::unique_ptr<ByteStream> stream, std::size_t max_line = kMaxResponseLine);
    BackendResult<Response> request(const Request& request) override;

    // Whether the stream went out of step; it is closed then.
    bool broken() const { return broken_.has_value(); }

private:
    // One line without its line feed; nothing at the end of the stream.
    BackendResult<std::optional<std::string>> read_line();
    // Closes the stream for good: every later request fails with `error`.
    tl::unexpected<BackendError> break_with(BackendError error);

    std::unique_ptr<ByteStream> stream_;
    std::size_t max_line_;
    // What one read asks of the stream. Large: a file's bytes come as one long line, and over
    // SSH a read of this size also lets the channel's window open this far.
    static constexpr std::size_t kReadChunk = std::size_t{2} << 20;
    static constexpr std::size_t kSmallestRead = 8192;
    std::vector<char> buffer_ = std::vector<char>(kReadChunk);
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    // Set once the stream went out of step: what follows can no longer be paired with requests.
    std::optional<BackendError> broken_;
};

// A local child started with "--agent-stdio": requests over its stdin, responses from its
// stdout. Dropping the transport closes the child's input (the agent loop ends there), gives it a
// short grace to exit, then kills its process group, and reaps it: no zombie is left behind. A
// child that stays silent past the wait limit is killed and reaped at once.
class SubprocessTransport final : public RpcTransport {
public:
    explicit SubprocessTransport(ChildProcess child, std::size_t max_line = kMaxResponseLine,
                                 std::chrono::milliseconds wait_limit = kAgentAnswerLimit);
    ~SubprocessTransport() override;
    SubprocessTransport(const SubprocessTransport&) = delete;
    SubprocessTransport& operator=(const SubprocessTransport&) = delete;

    BackendResult<Response> request(const Request& request) override;

    // Whether the child has been reaped.
    bool ended() const { return ended_; }

private:
    // Closes the child's input, waits up to `grace` for it to leave, then kills and reaps it.
    void end_child(std::chrono::milliseconds grace);

    ChildProcess child_;
    int discard_;  // the child's stderr, drained while waiting so the child never blocks on it
    StreamTransport stream_;
    bool ended_ = false;
};

// A WorkspaceBackend whose operations are answered by an agent. One request is in flight at a
// time; callers waiting for the transport are served in the order they arrived.
class AgentBackend final : public WorkspaceBackend {
public:
    explicit AgentBackend(std::unique_ptr<RpcTransport> transport);

    // The transport's answer, unchanged.
    BackendResult<Response> call(const Request& request);
    // Callers that have arrived and are not done yet, the one in flight included.
    std::uint64_t pending() const;

    BackendResult<std::vector<DirEntry>> read_dir(const std::string& path) override;
    BackendResult<Attrs> stat(const std::string& path) override;
    BackendResult<std::string> read_file(const std::string& path) override;
    BackendResult<std::string> read_range(const std::string& path, std::uint64_t off, std::uint64_t len) override;
    BackendResult<void> write_file(const std::string& path, std::string_view data) override;
    BackendResult<void> mkdir(const std::string& path) override;
    BackendResult<void> remove(const std::string& path, bool recursive) override;
    BackendResult<void> rename(const std::string& from, const std::string& to) override;
    BackendResult<bool> exists(const std::string& path) override;

private:
    std::unique_ptr<RpcTransport> transport_;
    // A ticket lock: each caller draws the next ticket and waits until it is served.
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// The command line to run on a host whose ssh_config has `remote_command`: the command placed
// inside what RemoteCommand starts, with its trailing shell and its terminal flags removed.
std::string wrap_remote(const std::optional<std::string>& remote_command, std::string_view command);

// Whether the text of a failed probe means the agent is absent or unusable on the host.
bool looks_like_missing_agent(std::string_view message);

// An agent-backed workspace over a local child: `bin` (a path, or a name looked up on PATH)
// started with the one argument "--agent-stdio", its stderr thrown away. Fails with
// "spawn {bin} --agent-stdio: {system text}".
Result<std::unique_ptr<AgentBackend>> spawn_local_agent(const std::string& bin,
                                                        std::size_t max_line = kMaxResponseLine);

// One listing through a fresh local agent, which is then let go (and reaped): the answer of
// the one-shot local listing. Failures as display texts.
Result<std::vector<DirEntry>> local_agent_read_dir(const std::string& bin, const std::string& path);

}  // namespace corvane::remote
