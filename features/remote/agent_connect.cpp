#include "features/remote/agent_connect.h"

#include "core/text.h"
#include "features/remote/agent_programs.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>

namespace corvane::remote {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A library wait that returns now and then, so a deadline or a closed channel is noticed.
constexpr int kPollSliceMs = 1000;

std::string library_error(ssh_session session) {
    const char* text = ssh_get_error(session);
    return text && *text ? text : "unknown error";
}

int slice_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, kPollSliceMs));
}

constexpr std::string_view kConnectionLost = "the SSH connection was lost (the host stopped answering)";

// Whether the host still answers, asked while we wait on it: keep-alives go out after a silence
// and an unanswered run of them ends the connection, so a vanished host ends the wait instead of
// holding its thread forever. Waiting for an answer counts as activity: a long operation is never
// closed for being idle.
bool still_there(Connection& connection) {
    auto now = Clock::now();
    connection.note_activity(now);
    return connection.service(now);
}

enum class DrainEnd { Ended, TimedOut };

// Reads the channel until its messages end or `deadline` passes, appending standard output and
// error to `out` (when given) in arrival order, and notes the exit status (0 when none came).
Result<DrainEnd> drain(Connection& connection, ssh_channel channel, Clock::time_point deadline, std::string* out,
                       std::uint32_t& exit_status) {
    char buffer[16384];
    auto keep = [&](int n) {
        if (out && n > 0) out->append(buffer, static_cast<std::size_t>(n));
    };
    for (;;) {
        if (Clock::now() >= deadline) return DrainEnd::TimedOut;
        int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, slice_until(deadline));
        if (n == SSH_ERROR) return fail(library_error(connection.session()));
        keep(n);
        int e;
        while ((e = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 1)) > 0) keep(e);
        if (e == SSH_ERROR) return fail(library_error(connection.session()));
        if (n > 0 || e > 0) connection.note_activity(Clock::now());
        if (n == 0 && (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) &&
            ssh_channel_poll(channel, 0) <= 0 && ssh_channel_poll(channel, 1) <= 0)
            break;
    }
    int status = ssh_channel_get_exit_status(channel);
    exit_status = status < 0 ? 0 : static_cast<std::uint32_t>(status);
    return DrainEnd::Ended;
}

// Sends `data` whole, looping on the short writes the library makes while the peer's window is
// full; gives up at `deadline`.
Result<void> channel_write_all(Connection& connection, ssh_channel channel, std::string_view data,
                               std::optional<Clock::time_point> deadline) {
    while (!data.empty()) {
        if (deadline && Clock::now() >= *deadline) return fail("timed out");
        auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), std::size_t{1} << 20));
        int n = ssh_channel_write(channel, data.data(), piece);
        if (n == SSH_ERROR) return fail(library_error(connection.session()));
        if (n == 0 && (ssh_channel_is_closed(channel) || !ssh_is_connected(connection.session())))
            return fail("the channel is closed");
        if (n == 0 && !still_there(connection)) return fail(std::string(kConnectionLost));
        data.remove_prefix(static_cast<std::size_t>(n));
        if (n > 0) connection.note_activity(Clock::now());
    }
    return ok();
}

std::string_view as_chars(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// ---- the exec channel as a byte stream -------------------------------------------------------

SshChannelStream::SshChannelStream(Connection& connection, Channel channel)
    : connection_(connection), channel_(std::move(channel)) {}

SshChannelStream::~SshChannelStream() { close(); }

void SshChannelStream::close() {
    ssh_channel channel = channel_.get();
    if (channel && connection_.connected() && ssh_channel_is_open(channel) && !ssh_channel_is_closed(channel))
        ssh_channel_send_eof(channel);
    channel_.release();
}

BackendResult<std::size_t> SshChannelStream::read_some(char* data, std::size_t size) {
    // A connection given up by its keep-alives has released the channel.
    if (!channel_ || !connection_.connected()) return backend_fail(BackendError::io(std::string(kConnectionLost)));
    ssh_channel channel = channel_.get();
    auto want = static_cast<std::uint32_t>(std::min<std::size_t>(size, std::numeric_limits<std::int32_t>::max()));
    const auto deadline = Clock::now() + wait_limit();
    char discard[4096];
    for (;;) {
        int n = ssh_channel_read_timeout(channel, data, want, 0, slice_until(deadline));
        if (n == SSH_ERROR) return backend_fail(BackendError::io(library_error(connection_.session())));
        if (n > 0) return static_cast<std::size_t>(n);
        // The agent's standard error is not ours to show; reading it keeps its buffer small.
        while (ssh_channel_read_nonblocking(channel, discard, sizeof discard, 1) > 0) {
        }
        if (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) {
            n = ssh_channel_read_nonblocking(channel, data, want, 0);
            if (n > 0) return static_cast<std::size_t>(n);
            return std::size_t{0};
        }
        if (!ssh_is_connected(connection_.session()))
            return backend_fail(BackendError::io(library_error(connection_.session())));
        // A connection given up by its keep-alives has released the channel with itself.
        if (!still_there(connection_)) return backend_fail(BackendError::io(std::string(kConnectionLost)));
        if (Clock::now() >= deadline) return backend_fail(agent_silent(wait_limit()));
    }
}

BackendResult<void> SshChannelStream::write_all(std::string_view data) {
    if (!channel_ || !connection_.connected()) return backend_fail(BackendError::io(std::string(kConnectionLost)));
    // Each piece gets the whole wait limit: a large request goes out at the link's pace, while an
    // agent that takes nothing in is given up.
    Result<void> written = ok();
    for (std::size_t at = 0; written && at < data.size(); at += kUploadChunk) {
        const auto started = Clock::now();
        written = channel_write_all(connection_, channel_.get(), data.substr(at, kUploadChunk), started + wait_limit());
        if (!written && Clock::now() >= started + wait_limit() && connection_.connected())
            return backend_fail(agent_silent(wait_limit()));
    }
    if (written) return {};
    if (!connection_.connected()) return backend_fail(BackendError::io(written.error()));
    // An agent that is missing ends at once, often before the request is out: that is the
    // stream's end, whichever side notices it first. With the connection still up, a write can
    // only fail because the agent's side of the channel has gone (the library's own checks for
    // that also count output not read yet, such as the shell's complaint on standard error).
    if (ssh_is_connected(connection_.session()) && connection_.connected())
        return backend_fail(BackendError::io("agent closed the connection"));
    return backend_fail(BackendError::io(written.error()));
}

SshAgentTransport::SshAgentTransport(std::unique_ptr<Connection> connection, Channel channel)
    : handle_(std::move(connection)),
      channel_stream_(new SshChannelStream(*handle_, std::move(channel))),
      stream_(std::unique_ptr<ByteStream>(channel_stream_)) {}

BackendResult<Response> SshAgentTransport::request(const Request& request) { return stream_.request(request); }

// ---- commands on the host --------------------------------------------------------------------

Result<CollectedOutput> exec_collect_output(Connection& connection, std::string_view command, milliseconds limit) {
    auto deadline = Clock::now() + limit;
    auto opened = connection.open_session_channel();
    if (!opened) return fail("channel open failed: {}", opened.error());
    Channel channel = std::move(*opened);
    std::string command_text(command);
    if (ssh_channel_request_exec(channel.get(), command_text.c_str()) != SSH_OK)
        return fail("exec failed: {}", library_error(connection.session()));
    connection.note_activity(Clock::now());
    std::string bytes;
    CollectedOutput collected;
    auto end = TRY(drain(connection, channel.get(), deadline, &bytes, collected.exit_status));
    if (end == DrainEnd::TimedOut) return fail("{} did not finish within {}", command_text, duration_text(limit));
    collected.output = to_utf8_lossy(bytes);
    return collected;
}

HostOs detect_os(Connection& connection, const std::optional<std::string>& remote_command) {
    auto done = exec_collect_output(connection, wrap_remote(remote_command, "uname -s"));
    if (!done || done->exit_status != 0) return HostOs::Windows;
    std::string name = to_lower_unicode(trim_white_space(done->output));
    for (std::string_view posix : {"linux", "darwin", "bsd"})
        if (name.find(posix) != std::string::npos) return HostOs::Posix;
    return HostOs::Windows;
}

Result<void> deploy_agent(Connection& connection, const std::optional<std::string>& remote_command,
                          std::span<const unsigned char> program, milliseconds limit) {
    auto arch = TRY(exec_collect_output(connection, wrap_remote(remote_command, "uname -m")));
    std::string machine(trim_white_space(arch.output));
    if (machine != "x86_64" && machine != "amd64")
        return fail("auto-deploy: no bundled agent for arch '{}' (only x86_64 Linux for now)", machine);

    auto deadline = Clock::now() + limit;
    auto opened = connection.open_session_channel();
    if (!opened) return fail("channel open failed: {}", opened.error());
    Channel channel = std::move(*opened);
    std::string upload = wrap_remote(remote_command, "dd of=./corvane-agent");
    if (ssh_channel_request_exec(channel.get(), upload.c_str()) != SSH_OK)
        return fail("deploy exec failed: {}", library_error(connection.session()));
    std::string_view bytes = as_chars(program);
    for (std::size_t at = 0; at < bytes.size(); at += kUploadChunk) {
        auto sent = channel_write_all(connection, channel.get(), bytes.substr(at, kUploadChunk), deadline);
        if (!sent && Clock::now() >= deadline)
            return fail("deploy write failed: the upload took longer than {}", duration_text(limit));
        if (!sent) return fail("deploy write failed: {}", sent.error());
    }
    if (ssh_channel_send_eof(channel.get()) != SSH_OK)
        return fail("deploy eof failed: {}", library_error(connection.session()));
    std::uint32_t status = 0;
    auto end = drain(connection, channel.get(), deadline, nullptr, status);
    if (!end) return fail("deploy write failed: {}", end.error());
    if (*end == DrainEnd::TimedOut)
        return fail("auto-deploy: upload (dd) did not finish within {}", duration_text(limit));
    if (status != 0) return fail("auto-deploy: upload (dd) exited {}", status);
    channel.release();

    // Whether chmod worked shows in the probe that follows.
    (void)exec_collect_output(connection, wrap_remote(remote_command, "chmod +x ./corvane-agent"));
    return ok();
}

Result<void> deploy_agent_windows(Connection& connection, std::span<const unsigned char> program, milliseconds limit) {
    ssh_session session = connection.session();
    auto deadline = Clock::now() + limit;
    auto opened = connection.open_session_channel();
    if (!opened) return fail("sftp channel open failed: {}", opened.error());
    Channel channel = std::move(*opened);
    if (ssh_channel_request_subsystem(channel.get(), "sftp") != SSH_OK)
        return fail("sftp subsystem failed: {}", library_error(session));
    sftp_session sftp = sftp_new_channel(session, channel.get());
    if (!sftp) return fail("sftp session failed: {}", library_error(session));
    // The SFTP session owns the channel from here and frees it with itself.
    channel.hand_over();
    struct SftpGuard {
        sftp_session sftp;
        ~SftpGuard() { sftp_free(sftp); }
    } sftp_guard{sftp};
    if (sftp_init(sftp) != SSH_OK) return fail("sftp session failed: {}", library_error(session));

    std::string name(kWindowsAgentFile);
    (void)sftp_unlink(sftp, name.c_str());
    sftp_file file = sftp_open(sftp, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (!file) return fail("sftp create failed: {}", library_error(session));
    struct FileGuard {
        sftp_file file;
        ~FileGuard() {
            if (file) sftp_close(file);
        }
    } file_guard{file};

    // Writes stay within 32 KiB, the size every SFTP server accepts; a short write is continued.
    std::string_view bytes = as_chars(program);
    while (!bytes.empty()) {
        if (Clock::now() >= deadline)
            return fail("sftp write failed: the upload took longer than {}", duration_text(limit));
        std::size_t piece = std::min(bytes.size(), kUploadChunk);
        ssize_t n = sftp_write(file, bytes.data(), piece);
        if (n < 0) return fail("sftp write failed: {}", library_error(session));
        if (n == 0) return fail("sftp write failed: the server accepted no bytes");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Every write above was acknowledged; where the server can, the file also reaches its disk.
    if (sftp_extension_supported(sftp, "fsync@openssh.com", "1") && sftp_fsync(file) != 0)
        return fail("sftp flush failed: {}", library_error(session));
    int closed = sftp_close(std::exchange(file_guard.file, nullptr));
    if (closed != SSH_OK) return fail("sftp close failed: {}", library_error(session));
    return ok();
}

// ---- probe and open --------------------------------------------------------------------------

Result<std::unique_ptr<AgentBackend>> connect_probe(const ResolvedHost& host, const std::string& user,
                                                    const std::optional<std::string>& passphrase,
                                                    const std::string& agent_cmd, milliseconds probe_limit) {
    auto connection = TRY(connect_authed(host, user, passphrase));
    auto opened = connection->open_session_channel();
    if (!opened) return fail("channel open failed: {}", opened.error());
    Channel channel = std::move(*opened);
    std::string command = wrap_remote(host.remote_command, agent_cmd);
    if (ssh_channel_request_exec(channel.get(), command.c_str()) != SSH_OK)
        return fail("exec agent failed: {}", library_error(connection->session()));

    auto transport = std::make_unique<SshAgentTransport>(std::move(connection), std::move(channel));
    SshAgentTransport* probing = transport.get();
    probing->set_wait_limit(probe_limit);
    auto backend = std::make_unique<AgentBackend>(std::move(transport));
    auto listed = backend->read_dir(".");
    if (!listed) return fail(listed.error().message());
    // A working agent: from now on it has the ordinary limit of any request.
    probing->set_wait_limit(kAgentAnswerLimit);
    return backend;
}

namespace {

// One lock per host (name, port, user): two opens that both find the agent missing would
// otherwise write the same file on the host at the same time.
std::shared_ptr<std::mutex> deploy_lock(const ResolvedHost& host, const std::string& user) {
    static std::mutex table_mutex;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::string key = fmt::format("{}\n{}\n{}", host.host_name, host.port, user);
    std::lock_guard hold(table_mutex);
    auto& lock = locks[key];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
}

std::optional<std::string> pick_user(const ResolvedHost& host, const std::optional<std::string>& user_override) {
    if (user_override) return user_override;
    if (host.user) return host.user;
    if (const char* user = std::getenv("USER")) return std::string(user);
    return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<AgentBackend>> connect_agent(const std::string& alias, const std::string& agent_cmd,
                                                    const std::optional<std::string>& user_override,
                                                    const std::optional<std::string>& passphrase) {
    return connect_agent(alias, agent_cmd, user_override, passphrase, ConnectLimits{});
}

Result<std::unique_ptr<AgentBackend>> connect_agent(const std::string& alias, const std::string& agent_cmd,
                                                    const std::optional<std::string>& user_override,
                                                    const std::optional<std::string>& passphrase,
                                                    const ConnectLimits& limits) {
    ResolvedHost host = resolve_default(alias);
    if (host.proxy_jump) return fail("ProxyJump (bastion) not supported yet \u2014 plan \u00a711.6");
    auto picked = pick_user(host, user_override);
    if (!picked) return fail("no username (set User in ssh_config or pass user_override)");
    const std::string& user = *picked;

    auto first = connect_probe(host, user, passphrase, agent_cmd, limits.probe);
    if (first) return first;
    if (!looks_like_missing_agent(first.error())) return fail(first.error());
    const std::string probe_error = first.error();

    auto lock = deploy_lock(host, user);
    std::unique_lock deploying(*lock, std::try_to_lock);
    if (!deploying.owns_lock()) {
        // Another open deployed to this host while we waited: its agent may serve us as it is.
        deploying.lock();
        auto again = connect_probe(host, user, passphrase, agent_cmd, limits.probe);
        if (again) return again;
    }

    HostOs os;
    {
        auto detecting = TRY(connect_authed(host, user, passphrase));
        os = detect_os(*detecting, host.remote_command);
    }
    const std::string command = os == HostOs::Windows ? std::string(kWindowsAgentCommand) : agent_cmd;
    if (os == HostOs::Windows) {
        auto second = connect_probe(host, user, passphrase, command, limits.probe);
        if (second) return second;
    }
    {
        auto uploading = TRY(connect_authed(host, user, passphrase));
        auto deployed = os == HostOs::Windows
                            ? deploy_agent_windows(*uploading, agent_program(AgentOs::Windows), limits.upload)
                            : deploy_agent(*uploading, host.remote_command, agent_program(AgentOs::Linux), limits.upload);
        if (!deployed) return fail("{}; {}", probe_error, deployed.error());
    }
    return connect_probe(host, user, passphrase, command, limits.probe);
}

}  // namespace corvane::remote
