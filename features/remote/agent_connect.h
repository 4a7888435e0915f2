#pragma once
// Opening an agent-backed workspace on an SSH host named by an ssh_config alias: start the agent
// that should be there, and when that fails because it is missing, find out what the host is,
// copy the matching build of corvane-agent there (dd over an exec channel on POSIX hosts, SFTP
// on Windows hosts) and start it again. Only the connection of the working agent stays open,
// inside the backend returned.
//
// Everything here blocks in the SSH library; callers run it on the blocking pool.
#include "core/result.h"
#include "features/remote/agent_backend.h"
#include "features/remote/ssh_config.h"
#include "features/remote/transport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::remote {

// A probe's agent that sends nothing for this long is given up, with a text that does not look
// like a missing agent, so a hung host never receives an upload.
inline constexpr std::chrono::milliseconds kAgentProbeLimit{30'000};
// The dd and SFTP uploads give up after this long.
inline constexpr std::chrono::milliseconds kUploadLimit{120'000};
// uname and chmod on the host.
inline constexpr std::chrono::milliseconds kHostCommandLimit{30'000};
// The dd upload sends the program in pieces of this size.
inline constexpr std::size_t kUploadChunk = 32768;

inline constexpr std::string_view kPosixAgentFile = "./corvane-agent";
inline constexpr std::string_view kWindowsAgentFile = "corvane-agent.exe";
inline constexpr std::string_view kWindowsAgentCommand = ".\\corvane-agent.exe";

// The time limits of one connect; tests shorten them.
struct ConnectLimits {
    std::chrono::milliseconds probe = kAgentProbeLimit;
    std::chrono::milliseconds upload = kUploadLimit;
};

// An exec channel's standard input and output as a byte stream, on a connection it does not
// own. One thread at a time (the backend's lock sees to it). A read that receives nothing within
// the wait limit fails, as does a write that sends nothing within it. Standard error of the
// agent is read and dropped, so it can never stall the channel. Closing or destroying the stream
// sends end of input to the agent and closes the channel.
class SshChannelStream final : public ByteStream {
public:
    SshChannelStream(Connection& connection, Channel channel);
    ~SshChannelStream() override;
    SshChannelStream(const SshChannelStream&) = delete;
    SshChannelStream& operator=(const SshChannelStream&) = delete;

    BackendResult<std::size_t> read_some(char* data, std::size_t size) override;
    BackendResult<void> write_all(std::string_view data) override;
    void close() override;

private:
    Connection& connection_;
    Channel channel_;
};

// The agent over an SSH exec channel. It holds the connection so that the connection lives
// exactly as long as the transport: the channel is closed first (the agent sees end of input
// and exits), then the connection ends.
class SshAgentTransport final : public RpcTransport {
public:
    SshAgentTransport(std::unique_ptr<Connection> connection, Channel channel);
    BackendResult<Response> request(const Request& request) override;

    // How long the agent may stay silent (ByteStream::set_wait_limit).
    void set_wait_limit(std::chrono::milliseconds limit) { channel_stream_->set_wait_limit(limit); }

private:
    std::unique_ptr<Connection> handle_;  // declared first: it ends after the stream
    SshChannelStream* channel_stream_;    // owned by stream_
    StreamTransport stream_;
};

// What a command run on the host printed (standard output and error together, in arrival
// order; invalid UTF-8 replaced) and its exit status (0 when it reported none).
struct CollectedOutput {
    std::string output;
    std::uint32_t exit_status = 0;
};
// Errors: "channel open failed: {}", "exec failed: {}", a read failure's text, or the limit.
Result<CollectedOutput> exec_collect_output(Connection& connection, std::string_view command,
                                            std::chrono::milliseconds limit = kHostCommandLimit);

enum class HostOs { Posix, Windows };

// "uname -s" on the host: Linux, Darwin or a BSD is POSIX; anything else, a failure or a non-zero
// exit status is Windows.
HostOs detect_os(Connection& connection, const std::optional<std::string>& remote_command);

// Writes `program` to "./corvane-agent" on a POSIX x86-64 host through dd and makes it
// executable. Errors are the texts shown to the person ("auto-deploy: …", "deploy … failed: …").
Result<void> deploy_agent(Connection& connection, const std::optional<std::string>& remote_command,
                          std::span<const unsigned char> program,
                          std::chrono::milliseconds limit = kUploadLimit);

// Writes `program` to "corvane-agent.exe" in the SFTP server's starting folder.
Result<void> deploy_agent_windows(Connection& connection, std::span<const unsigned char> program,
                                  std::chrono::milliseconds limit = kUploadLimit);

// Connects, starts `agent_cmd` on the host and lists "." through it: a listing is the proof that
// a working agent answers. The error is connect_authed's text, "channel open failed: {}",
// "exec agent failed: {}" or the failed listing's display text.
Result<std::unique_ptr<AgentBackend>> connect_probe(const ResolvedHost& host, const std::string& user,
                                                    const std::optional<std::string>& passphrase,
                                                    const std::string& agent_cmd,
                                                    std::chrono::milliseconds probe_limit = kAgentProbeLimit);

// The whole open: probe, and when the agent is missing, detect, deploy the bundled build and
// probe again. Deploys to one host (name, port, user) run one at a time in this process.
Result<std::unique_ptr<AgentBackend>> connect_agent(const std::string& alias, const std::string& agent_cmd,
                                                    const std::optional<std::string>& user_override,
                                                    const std::optional<std::string>& passphrase);
Result<std::unique_ptr<AgentBackend>> connect_agent(const std::string& alias, const std::string& agent_cmd,
                                                    const std::optional<std::string>& user_override,
                                                    const std::optional<std::string>& passphrase,
                                                    const ConnectLimits& limits);

}  // namespace corvane::remote
