#include "features/mcp/resources.h"

#include "features/mcp/tool_result.h"

#include <string>

namespace corvane::mcp {

namespace {

constexpr std::string_view kPing = "corvane://ping";
constexpr std::string_view kRegion = "corvane://region/current.png";

tl::unexpected<RpcError> not_found(std::string_view uri, std::string message) {
    return rpc_error(kResourceNotFound, std::move(message), json{{"uri", uri}});
}

ordered_json text_contents(std::string_view uri, std::string text) {
    ordered_json item;
    item["uri"] = uri;
    item["mimeType"] = "text";
    item["text"] = std::move(text);
    ordered_json result;
    result["contents"] = ordered_json::array({std::move(item)});
    return result;
}

}  // namespace

ordered_json list_resources() {
    ordered_json resources = ordered_json::array();
    for (const auto& entry : kResources) {
        ordered_json item;
        item["uri"] = entry.uri;
        item["name"] = entry.name;
        resources.push_back(std::move(item));
    }
    ordered_json result;
    result["resources"] = std::move(resources);
    return result;
}

// The ping and the region give nothing here, because read_resource handles them before it asks
// this function.
std::optional<bridge::BridgeRequest> resource_request(std::string_view uri) {
    using bridge::RequestKind;
    if (uri == "corvane://workspace/info") return bridge::BridgeRequest(RequestKind::WorkspaceInfo);
    if (uri == "corvane://workspace/tree") {
        bridge::BridgeRequest tree(RequestKind::WorkspaceTree);
        (void)tree.set<std::uint64_t>("max_depth", 4);
        (void)tree.set<std::uint64_t>("max_entries", 400);
        return tree;
    }
    if (uri == "corvane://file/active") return bridge::BridgeRequest(RequestKind::ActiveFile);
    if (uri == "corvane://selection/text") return bridge::BridgeRequest(RequestKind::SelectionText);
    if (uri == "corvane://selection/html") return bridge::BridgeRequest(RequestKind::SelectionHtml);
    if (uri == "corvane://element/active") return bridge::BridgeRequest(RequestKind::SelectedElement);
    return std::nullopt;
}

RpcOutcome bridge_resource_read(std::string_view uri, const ClientOutcome& outcome) {
    if (!outcome) return not_found(uri, outcome.error().message());
    // The app was reached but refused, which counts as an internal error and not as a missing
    // resource.
    if (!outcome->ok) return rpc_error(kInternalError, outcome->error.value_or("bridge rejected request"));
    // An answer without data becomes the text `null`, so a successful read still holds one item.
    return text_contents(uri, pretty_json(outcome->data.value_or(json(nullptr))));
}

RpcOutcome region_resource_read(std::string_view uri, const ClientOutcome& outcome) {
    if (!outcome) return not_found(uri, outcome.error().message());
    if (!outcome->ok) return rpc_error(kInternalError, outcome->error.value_or("bridge error"));
    // Stays empty when the data has no string under "base64". MCP blobs are base64 text, so a
    // string found there is copied without decoding.
    std::string blob;
    if (outcome->data && outcome->data->is_object()) {
        auto base64 = outcome->data->find("base64");
        if (base64 != outcome->data->end() && base64->is_string()) blob = base64->get<std::string>();
    }
    ordered_json item;
    item["uri"] = uri;
    item["mimeType"] = "image/png";
    item["blob"] = std::move(blob);
    ordered_json result;
    result["contents"] = ordered_json::array({std::move(item)});
    return result;
}

RpcOutcome read_resource(std::string_view uri, const BridgeSend& send) {
    if (uri == kPing) return text_contents(uri, "pong");
    // Must come before resource_request, which does not know this URI; the read would otherwise
    // end in not_found.
    if (uri == kRegion) return region_resource_read(uri, send(bridge::BridgeRequest(bridge::RequestKind::RegionPng)));
    if (auto request = resource_request(uri)) return bridge_resource_read(uri, send(*request));
    return not_found(uri, "resource_not_found");
}

}  // namespace corvane::mcp
