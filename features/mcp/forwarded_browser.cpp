// The agent browser's kinds: the request kind is the tool's own name.
#include "features/mcp/forwarded_parts.h"

#include "features/mcp/forwarding.h"
#include "features/mcp/record_payload.h"

#include <fmt/format.h>

#include <utility>

namespace corvane::mcp::forwarded {
namespace {

using bridge::BridgeRequest;
using bridge::RequestKind;

constexpr RequestKind kBrowserForwards[] = {
    RequestKind::BrowserOpen,       RequestKind::BrowserNavigate,  RequestKind::BrowserRead,
    RequestKind::BrowserCurrentUrl, RequestKind::BrowserClick,     RequestKind::BrowserClickText,
    RequestKind::BrowserType,       RequestKind::BrowserKey,       RequestKind::BrowserWaitFor,
    RequestKind::BrowserExtract,    RequestKind::BrowserSavePage,  RequestKind::BrowserNewTab,
    RequestKind::BrowserListTabs,   RequestKind::BrowserSwitchTab, RequestKind::BrowserCloseTab,
    RequestKind::BrowserRecordStart, RequestKind::BrowserRecordStop, RequestKind::BrowserBack,
    RequestKind::BrowserForward,    RequestKind::BrowserReload,    RequestKind::BrowserClose,
    RequestKind::BrowserEval,       RequestKind::BrowserHover,     RequestKind::BrowserRightClick,
    RequestKind::BrowserDrag,       RequestKind::BrowserDialog,
};

ToolResult forward(RequestKind kind, const ToolArgs& args, const BridgeSend& send) {
    auto request = request_from_args(kind, args);
    if (!request) return ToolResult::error_text(request.error());
    return browser_tool_text(*request, send);
}

// Scrolling always says how far: down one screen unless the agent says otherwise.
ToolResult scroll(const ToolArgs& args, const BridgeSend& send) {
    BridgeRequest request(RequestKind::BrowserScroll);
    auto dx = request.set("dx", args.number("dx").value_or(0.0));
    auto dy = request.set("dy", args.number("dy").value_or(600.0));
    (void)dx;
    (void)dy;
    return browser_tool_text(request, send);
}

ToolResult screenshot(RequestKind kind, const BridgeSend& send) {
    ClientOutcome outcome = send(BridgeRequest(kind));
    if (!outcome) return ToolResult::error_text(outcome.error().message());
    if (!outcome->ok) return ToolResult::error_text(outcome->error.value_or("browser error"));
    const json* data = outcome->data ? &*outcome->data : nullptr;
    auto png = png_base64(member(data, "base64"));
    if (!png) return ToolResult::text("no active browser session (call browser_open first)");
    auto text_of = [data](std::string_view key) {
        const json* value = member(data, key);
        return value && value->is_string() ? value->get<std::string>() : std::string();
    };
    ToolResult result;
    result.content.push_back(ContentItem::png_image(std::move(*png)));
    result.content.push_back(ContentItem::text_item(fmt::format("url: {}\ntitle: {}", text_of("url"), text_of("title"))));
    return result;
}

}  // namespace

void add_browser_kinds(ToolBodies& bodies, const BridgeSend& send) {
    for (RequestKind kind : kBrowserForwards)
        bodies.set(bridge::kind_name(kind), [kind, send](const ToolArgs& args) { return forward(kind, args, send); });
    bodies.set("browser_scroll", [send](const ToolArgs& args) { return scroll(args, send); });
    for (RequestKind kind : {RequestKind::BrowserScreenshot, RequestKind::BrowserScreenshotFull})
        bodies.set(bridge::kind_name(kind), [kind, send](const ToolArgs&) { return screenshot(kind, send); });
}

}  // namespace corvane::mcp::forwarded
