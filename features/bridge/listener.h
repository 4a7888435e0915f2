#pragma once
// The app's end of the agent bridge: a loopback listener whose port is published in the per-user
// port files, serving each connection on a thread of its own after checking the token line.
#include "core/result.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace corvane::bridge {

struct BridgeState;

// Connections served at once; one more is told "too many connections" and closed.
inline constexpr int max_connections = 128;
// Longest token line and request line read; longer lines close the connection.
inline constexpr std::size_t max_token_line = 8192;
inline constexpr std::size_t max_request_line = 64u << 20;

// Binds 127.0.0.1 on a port the system chooses, writes "mcp-bridge.port" and "bridges/{pid}.port",
// makes sure the token exists, and serves connections for the life of the process.
Result<std::uint16_t> start(std::shared_ptr<BridgeState> state);

// This process's listener port once `start` succeeded (shells started by the embedded terminal
// get it as CORVANE_BRIDGE_PORT).
std::optional<std::uint16_t> listen_port();

// Serves one accepted connection until the peer closes it; takes ownership of `fd`.
Result<void> handle_conn(int fd, std::shared_ptr<BridgeState> state);

}  // namespace corvane::bridge
