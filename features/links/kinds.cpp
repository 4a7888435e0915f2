/*
 * Answers two kinds of bridge request: one appends a link between two references, the other
 * returns the stored links. Both work on the current workspace root and answer with an error when
 * there is none.
 */
#include "features/bridge/dispatch.h"
#include "features/bridge/state.h"
#include "features/links/links.h"

namespace corvane::links {
namespace {

using bridge::BridgeRequest;
using bridge::BridgeResponse;
using bridge::BridgeState;
using Label = std::optional<std::string>;

constexpr std::string_view no_root = "no workspace root (open a folder first)";

// Moves the error or the value out of the result, so a long list is not copied.
BridgeResponse respond(Result<json> result) {
    if (!result) return BridgeResponse::err(std::move(result.error()));
    return BridgeResponse::ok_with(std::move(*result));
}

BridgeResponse link(const BridgeRequest& request, BridgeState& state, const Label&) {
    auto root = bridge::effective_workspace_root(state);
    if (!root) return BridgeResponse::err(std::string(no_root));
    std::optional<std::string> label;
    // A request without a label passes on an empty optional, not an empty string.
    if (const auto* given = request.get<std::string>("label")) label = *given;
    return respond(append_link(*root, *request.get<bridge::LinkRef>("from"), *request.get<bridge::LinkRef>("to"),
                               std::move(label)));
}

BridgeResponse list(const BridgeRequest&, BridgeState& state, const Label&) {
    auto root = bridge::effective_workspace_root(state);
    if (!root) return BridgeResponse::err(std::string(no_root));
    return respond(read_links(*root));
}

}  // namespace

// The handlers are private to this unit, so this registration is how the bridge reaches them.
void register_kind_handlers() {
    bridge::set_kind_handler(bridge::RequestKind::Link, link);
    bridge::set_kind_handler(bridge::RequestKind::Links, list);
}

}  // namespace corvane::links
