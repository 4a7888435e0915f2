/*
 * Answers a bridge request for the workspace memo by mapping the caller's label to a workspace
 * root and consuming that root's memo, which may mark it read.
 */
#include "features/bridge/dispatch.h"
#include "features/bridge/state.h"
#include "features/memo/memo.h"

namespace corvane::memo {

void install_bridge_kind() {
    bridge::set_kind_handler(
        bridge::RequestKind::WorkspaceMemo,
        [](const bridge::BridgeRequest&, bridge::BridgeState& state, const std::optional<std::string>& label) {
            // A request without a label can't be tied to a workspace and gets the same error as an
            // unknown label.
            std::optional<std::string> root = label ? state.workspace_for(*label) : std::nullopt;
            if (!root) return bridge::BridgeResponse::err("no active workspace (open a workspace in Corvane Pro first)");
            auto memo = consume(*root);
            // Windows clear their unread mark on this, whether or not there was a memo.
            if (auto app = state.app(); app && app->shell) app->emit("corvane:memo-consumed", json(*root));
            // A blank memo is answered as an empty string, not as an error.
            return bridge::BridgeResponse::ok_with(json{{"memo", memo.value_or("")}, {"workspace_root", *root}});
        });
}

}  // namespace corvane::memo
