#pragma once
// Serving one bridge request in the app: find the window it is meant for, hand it to its kind's
// handler, and shape the answer. Kinds served by other features are plugged in with
// `set_kind_handler`; a kind nobody serves answers "{kind}: not available in this build".
#include "features/bridge/request.h"

#include <functional>
#include <optional>
#include <string>

namespace corvane::bridge {

struct BridgeState;

struct DispatchOptions {
    bool read_only = false;  // the connection declared read-only mode
};

// Never fails: every failure is an answer with ok false.
BridgeResponse dispatch(const BridgeRequest& request, BridgeState& state, DispatchOptions options = {});

// `label` is the target window (focused, else the one that pushed last), when there is one.
using KindHandler =
    std::function<BridgeResponse(const BridgeRequest& request, BridgeState& state, const std::optional<std::string>& label)>;

// Set once at start-up, before the listener serves; later features plug their kinds in here.
void set_kind_handler(RequestKind kind, KindHandler handler);

// The version text the bridge reports in workspace_info and snapshot.
inline constexpr std::string_view bridge_app_version = "1.1.0";

// How long a forwarded front-end call waits between looks at the reply mailbox.
inline constexpr auto rpc_poll_interval = std::chrono::milliseconds(50);

}  // namespace corvane::bridge
