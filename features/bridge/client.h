#pragma once
// The client end of the agent bridge, used by processes that act for an agent (the MCP server,
// "--snapshot", "--run") and by the app itself: one request, one answer line, over loopback.
#include "core/result.h"
#include "features/bridge/request.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::bridge {

enum class ClientErrorKind : std::uint8_t {
    NoHome, NotReachable, PortFileUnreadable, PortFileNotU16, NoAnswer, Io, BadResponse,
};

// Why no answer could be had. `detail` is the I/O error or parse text of the kinds that carry one.
struct ClientError {
    ClientErrorKind kind;
    std::string detail;
    std::string message() const;  // the text agents see
};

template <class T>
using ClientResult = tl::expected<T, ClientError>;

// Sends one request to the running app. Read-only dispatch mode (CORVANE_DISPATCH_READONLY=1)
// refuses the workspace-changing kinds without sending anything. A request is sent again on a
// freshly found port only when the first attempt failed before its line was written, so nothing
// that may have had effects is repeated.
ClientResult<BridgeResponse> request(const BridgeRequest& req);

// True when a Corvane bridge of this user answers a ping on `port` (about 1.2 s at most).
bool ping_port(std::uint16_t port);

ClientResult<std::uint16_t> resolve_port();
std::optional<std::uint16_t> scan_live_port();
ClientResult<BridgeResponse> send_one_request(std::uint16_t port, const BridgeRequest& req);
// For the front-end's port display: a live per-process port, else the shared file's (unchecked).
std::optional<std::uint16_t> bridge_port_blocking();

// How long the client waits for the answer line: 5 s, or longer for kinds that wait on purpose
// (their own timeout_ms plus a margin, browser and media work).
std::chrono::milliseconds reply_timeout_for(const BridgeRequest& req);

// Forgets the cached port (tests; the retry path does this itself).
void clear_cached_port();

}  // namespace corvane::bridge
