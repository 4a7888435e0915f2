// The agent's client: line framing over a byte stream, the local child transport, and the
// workspace operations answered by an agent.
#include "features/remote/agent_backend.h"

#include "core/text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace corvane::remote {

namespace {

constexpr std::string_view kTooLarge = "agent response too large";
constexpr std::size_t kQuotedPrefix = 300;

BackendError from_agent_err(std::string message) {
    if (message.starts_with("not found")) return BackendError::not_found(std::move(message));
    return BackendError::io(std::move(message));
}

// The response's payload when it is of the expected kind; the agent's own failure, or the
// readable form of any other kind, otherwise.
template <class Expected>
BackendResult<Expected> expect(BackendResult<Response> response) {
    if (!response) return backend_fail(std::move(response.error()));
    if (auto* got = std::get_if<Expected>(&response->kind)) return std::move(*got);
    if (auto* err = std::get_if<Response::Err>(&response->kind)) return backend_fail(from_agent_err(std::move(err->message)));
    return backend_fail(BackendError::io(fmt::format("unexpected agent response: {}", agent_protocol::describe(*response))));
}

// Paths travel as text: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::string& path) { return is_valid_utf8(path) ? path : to_utf8_lossy(path); }

}  // namespace

std::string duration_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

BackendError agent_silent(std::chrono::milliseconds limit) {
    return BackendError::io(fmt::format("agent did not answer within {}", duration_text(limit)));
}

namespace {

using Clock = std::chrono::steady_clock;

// What is left until `deadline`, as poll takes it.
int poll_wait(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Makes a descriptor's writes non-blocking while it lives, so a peer that takes only part of a
// large write can never hold the writer past its limit.
class NonBlocking {
public:
    explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlocking() {
        if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    int fd_;
    int flags_;
};

}  // namespace

BackendResult<void> FdStream::wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {discard_fd_, POLLIN, 0}};
        int ready = ::poll(fds, 2, poll_wait(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return backend_fail(backend_error_from_errno(errno));
        }
        if (fds[1].revents != 0) drain_discarded();
        if (fds[0].revents != 0) return {};
        if (Clock::now() >= deadline) return backend_fail(agent_silent(wait_limit()));
    }
}

BackendResult<std::size_t> FdStream::read_some(char* data, std::size_t size) {
    const auto deadline = Clock::now() + wait_limit();
    for (;;) {
        if (auto ready = wait_for(read_fd_, POLLIN, deadline); !ready) return backend_fail(std::move(ready.error()));
        auto n = ::read(read_fd_, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return backend_fail(backend_error_from_errno(errno));
    }
}

void FdStream::drain_discarded() {
    if (discard_fd_ < 0) return;
    char sink[4096];
    // A bounded amount per call, so that a child flooding its stderr cannot starve the reply.
    for (int round = 0; round < 16; ++round) {
        pollfd fd{discard_fd_, POLLIN, 0};
        int ready = ::poll(&fd, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        auto n = ::read(discard_fd_, sink, sizeof sink);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The child closed it (or it failed): nothing more to drain, ever.
            discard_fd_ = -1;
            return;
        }
    }
}

BackendResult<void> FdStream::write_all(std::string_view data) {
    NonBlocking nonblocking(write_fd_);
    auto deadline = Clock::now() + wait_limit();
    while (!data.empty()) {
        if (auto ready = wait_for(write_fd_, POLLOUT, deadline); !ready) return backend_fail(std::move(ready.error()));
        // Ready or failed (POLLERR, POLLHUP): the write itself tells which.
        auto n = write_without_sigpipe(write_fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return backend_fail(backend_error_from_errno(errno));
        }
        if (n == 0) return backend_fail(BackendError::io("failed to write whole buffer"));
        data.remove_prefix(static_cast<std::size_t>(n));
        deadline = Clock::now() + wait_limit();
    }
    return {};
}

StreamTransport::StreamTransport(std::unique_ptr<ByteStream> stream, std::size_t max_line)
    : stream_(std::move(stream)), max_line_(max_line) {}

tl::unexpected<BackendError> StreamTransport::break_with(BackendError error) {
    if (!broken_) {
        broken_ = error;
        stream_->close();
    }
    return backend_fail(std::move(error));
}

BackendResult<std::optional<std::string>> StreamTransport::read_line() {
    std::string line;
    bool any = false;
    for (;;) {
        if (pos_ == end_) {
            // Never much past what the bound still allows: a line over it is refused having
            // taken little more than the bound from the stream.
            std::size_t room = max_line_ - std::min(max_line_, line.size()) + 1;
            auto n = stream_->read_some(buffer_.data(), std::min(buffer_.size(), std::max(kSmallestRead, room)));
            if (!n) return break_with(std::move(n.error()));
            if (*n == 0) {
                if (!any) return std::optional<std::string>();
                break;
            }
            pos_ = 0;
            end_ = *n;
        }
        any = true;
        const char* start = buffer_.data() + pos_;
        const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
        std::size_t take = feed ? static_cast<std::size_t>(feed - start) : end_ - pos_;
        if (line.size() + take > max_line_) {
            // The rest of this line can never be told apart from the next response: the
            // stream is done for.
            pos_ = end_ = 0;
            return break_with(BackendError::io(std::string(kTooLarge)));
        }
        if (line.capacity() < line.size() + take) {
            // A line longer than one read is a file's bytes, often tens of megabytes: it grows
            // eightfold, never past the bound. Room not written yet costs address space, not
            // memory, while every growth copies the line and touches its pages once more.
            const std::size_t factor = line.size() + take > kReadChunk ? 8 : 2;
            line.reserve(std::min(max_line_, std::max(line.size() + take, line.capacity() * factor)));
        }
        line.append(start, take);
        pos_ += take;
        if (feed) {
            ++pos_;
            break;
        }
    }
    if (!is_valid_utf8(line)) return backend_fail(BackendError::io("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(line));
}

BackendResult<Response> StreamTransport::request(const Request& request) {
    if (broken_) return backend_fail(*broken_);
    std::string out = agent_protocol::encode_request(request);
    out.push_back('\n');
    // A request that went out in part, or whose answer did not come whole, leaves the two sides
    // out of step for good.
    if (auto written = stream_->write_all(out); !written) return break_with(std::move(written.error()));
    std::string().swap(out);
    if (auto flushed = stream_->flush(); !flushed) return break_with(std::move(flushed.error()));

    auto line = read_line();
    if (!line) return backend_fail(std::move(line.error()));
    if (!*line) return backend_fail(BackendError::io("agent closed the connection"));
    std::string_view trimmed = trim_white_space(**line);
    // A line with nothing to trim (every well-formed one) is handed over whole, so a file's
    // bytes are not copied out of it.
    auto response = trimmed.size() == (*line)->size() ? agent_protocol::decode_response_in_place(std::move(**line))
                                                       : agent_protocol::decode_response(trimmed);
    if (!response) {
        return backend_fail(BackendError::io(fmt::format("agent did not start (bad response: {}). It said: {}",
                                                         response.error(),
                                                         quoted_literal(first_chars(trimmed, kQuotedPrefix)))));
    }
    return std::move(*response);
}

namespace {

std::unique_ptr<FdStream> child_stream(const ChildProcess& child, std::chrono::milliseconds wait_limit) {
    auto stream = std::make_unique<FdStream>(child.stdout_fd(), child.stdin_fd(), child.stderr_fd());
    stream->set_wait_limit(wait_limit);
    return stream;
}

}  // namespace

SubprocessTransport::SubprocessTransport(ChildProcess child, std::size_t max_line, std::chrono::milliseconds wait_limit)
    : child_(std::move(child)), discard_(child_.stderr_fd()), stream_(child_stream(child_, wait_limit), max_line) {}

SubprocessTransport::~SubprocessTransport() {
    // End of input ends the agent loop; one that does not leave within the grace is killed, so
    // that each transport reaps its own child.
    end_child(std::chrono::seconds(2));
}

void SubprocessTransport::end_child(std::chrono::milliseconds grace) {
    if (ended_) return;
    ended_ = true;
    child_.close_stdin();
    FdStream sink(-1, -1, discard_);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!child_.try_wait() && std::chrono::steady_clock::now() < deadline) {
        sink.drain_discarded();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    child_.kill_group();
    child_.wait();
}

BackendResult<Response> SubprocessTransport::request(const Request& request) {
    auto got = stream_.request(request);
    // A child out of step with its client serves nobody any more.
    if (stream_.broken()) end_child(std::chrono::milliseconds(0));
    return got;
}

AgentBackend::AgentBackend(std::unique_ptr<RpcTransport> transport) : transport_(std::move(transport)) {}

BackendResult<Response> AgentBackend::call(const Request& request) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    lock.unlock();
    struct Pass {
        AgentBackend& self;
        ~Pass() {
            {
                std::lock_guard guard(self.mutex_);
                ++self.serving_;
            }
            self.turn_.notify_all();
        }
    } pass{*this};
    return transport_->request(request);
}

std::uint64_t AgentBackend::pending() const {
    std::lock_guard lock(mutex_);
    return next_ticket_ - serving_;
}

BackendResult<std::vector<DirEntry>> AgentBackend::read_dir(const std::string& path) {
    return expect<Response::Entries>(call(Request{Request::ReadDir{path_text(path)}}))
        .map([](Response::Entries&& got) { return std::move(got.entries); });
}

BackendResult<Attrs> AgentBackend::stat(const std::string& path) {
    return expect<Response::Attrs>(call(Request{Request::Stat{path_text(path)}}))
        .map([](Response::Attrs&& got) { return got.attrs; });
}

namespace {

// Decoded where the text lies: a file of many megabytes is never held as text and bytes at once.
BackendResult<std::string> decoded(BackendResult<Response::Bytes> got) {
    if (!got) return backend_fail(std::move(got.error()));
    std::string bytes = std::move(got->data);
    if (auto done = base64_decode_in_place(bytes); !done) return backend_fail(BackendError::io(std::move(done.error())));
    return bytes;
}

}  // namespace

BackendResult<std::string> AgentBackend::read_file(const std::string& path) {
    return decoded(expect<Response::Bytes>(call(Request{Request::ReadFile{path_text(path)}})));
}

BackendResult<std::string> AgentBackend::read_range(const std::string& path, std::uint64_t off, std::uint64_t len) {
    return decoded(expect<Response::Bytes>(call(Request{Request::ReadRange{path_text(path), off, len}})));
}

BackendResult<void> AgentBackend::write_file(const std::string& path, std::string_view data) {
    return expect<Response::Ok>(call(Request{Request::Write{path_text(path), base64_encode(data)}})).map([](auto&&) {});
}

BackendResult<void> AgentBackend::mkdir(const std::string& path) {
    return expect<Response::Ok>(call(Request{Request::Mkdir{path_text(path)}})).map([](auto&&) {});
}

BackendResult<void> AgentBackend::remove(const std::string& path, bool recursive) {
    return expect<Response::Ok>(call(Request{Request::Remove{path_text(path), recursive}})).map([](auto&&) {});
}

BackendResult<void> AgentBackend::rename(const std::string& from, const std::string& to) {
    return expect<Response::Ok>(call(Request{Request::Rename{path_text(from), path_text(to)}})).map([](auto&&) {});
}

BackendResult<bool> AgentBackend::exists(const std::string& path) {
    return expect<Response::Bool>(call(Request{Request::Exists{path_text(path)}}))
        .map([](Response::Bool&& got) { return got.value; });
}

namespace {

// Tokens split at runs of White_Space, no quoting.
std::vector<std::string_view> white_space_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    std::size_t start = std::string_view::npos;
    while (at < text.size()) {
        auto [c, len] = code_point_at(text, at);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) tokens.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
        at += len;
    }
    if (start != std::string_view::npos) tokens.push_back(text.substr(start));
    return tokens;
}

}  // namespace

std::string wrap_remote(const std::optional<std::string>& remote_command, std::string_view command) {
    if (!remote_command) return std::string(command);
    auto tokens = white_space_tokens(trim_white_space(*remote_command));
    if (tokens.empty()) return std::string(command);
    constexpr std::array<std::string_view, 5> kShells{"sh", "zsh", "bash", "fish", "-bash"};
    if (std::find(kShells.begin(), kShells.end(), tokens.back()) != kShells.end()) tokens.pop_back();
    std::vector<std::string_view> kept;
    for (auto token : tokens) {
        if (token == "-t") continue;
        kept.push_back(token == "-it" || token == "-ti" ? std::string_view("-i") : token);
    }
    if (kept.empty()) return std::string(command);
    if (kept.front() == "wsl" && std::find(kept.begin(), kept.end(), "--cd") == kept.end()) {
        kept.push_back("--cd");
        kept.push_back("~");
    }
    return fmt::format("{} {}", fmt::join(kept, " "), command);
}

bool looks_like_missing_agent(std::string_view message) {
    const std::string lower = to_lower_unicode(message);
    constexpr std::array<std::string_view, 7> kSigns{
        "no such file",  "not found",        "exec format error", "did not start", "agent closed the connection",
        "command not found", "permission denied",
    };
    for (auto sign : kSigns) {
        if (lower.find(sign) != std::string::npos) return true;
    }
    return false;
}

Result<std::unique_ptr<AgentBackend>> spawn_local_agent(const std::string& bin, std::size_t max_line) {
    ProcessOptions options;
    options.argv = {bin, "--agent-stdio"};
    auto child = ChildProcess::spawn(options, true, true, true);
    if (!child) {
        // The process layer says "spawn {bin}: {reason}"; the reason is what is reported here.
        std::string reason = child.error();
        const std::string prefix = fmt::format("spawn {}: ", bin);
        if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
        return fail("spawn {} --agent-stdio: {}", bin, reason);
    }
    if (child->stdout_fd() < 0) return fail("no child stdout");
    if (child->stdin_fd() < 0) return fail("no child stdin");
    auto transport = std::make_unique<SubprocessTransport>(std::move(*child), max_line);
    return std::make_unique<AgentBackend>(std::move(transport));
}

Result<std::vector<DirEntry>> local_agent_read_dir(const std::string& bin, const std::string& path) {
    auto backend = TRY(spawn_local_agent(bin));
    auto listed = backend->read_dir(path);
    backend.reset();
    return as_result(std::move(listed));
}

}  // namespace corvane::remote
