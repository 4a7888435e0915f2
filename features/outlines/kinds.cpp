#include "features/outlines/kinds.h"

#include "features/bridge/dispatch.h"
#include "features/bridge/state.h"
#include "features/confine/confine.h"
#include "features/outlines/citations.h"
#include "features/outlines/outlines.h"
#include "features/outlines/video_cite.h"

namespace corvane::outlines {

namespace {

using bridge::BridgeResponse;
using bridge::PaneInfo;
using bridge::PanePair;

struct CiteAnswer {
    std::string anchor;
    std::string content;
    std::string content_type;
    std::string kind;
    std::string pane;
    std::string path;
};

struct OutlineAnswer {
    json items;
    std::string kind;
    std::string pane;
    std::string path;
};

}  // namespace
}  // namespace corvane::outlines

namespace corvane {
template <>
struct Record<outlines::CiteAnswer> {
    using T = outlines::CiteAnswer;
    static constexpr std::string_view name = "CiteAnswer";
    static constexpr auto fields = std::tuple{
        field("anchor", &T::anchor, required),   field("content", &T::content, required),
        field("content_type", &T::content_type, required), field("kind", &T::kind, required),
        field("pane", &T::pane, required),       field("path", &T::path, required),
    };
};
template <>
struct Record<outlines::OutlineAnswer> {
    using T = outlines::OutlineAnswer;
    static constexpr std::string_view name = "OutlineAnswer";
    static constexpr auto fields = std::tuple{
        field("items", &T::items, required), field("kind", &T::kind, required),
        field("pane", &T::pane, required),   field("path", &T::path, required),
    };
};
}  // namespace corvane

namespace corvane::outlines {

namespace {

// "cite" looks at the two single slots only.
Result<std::optional<PaneInfo>> cite_pane(const PanePair& pair, const std::string& name) {
    if (name == "left") return pair.left;
    if (name == "right") return pair.right;
    if (name == "active") {
        if (pair.left && pair.left->active) return pair.left;
        return pair.right;
    }
    return fail("invalid pane '{}' (use left/right/active)", name);
}

// The live cues the viewer pushed for this file, if any.
std::optional<std::vector<bridge::LiveCue>> live_cues_for(const bridge::BridgeState& state, const std::string& path) {
    return state.live_cues.get(path);
}

Result<std::string> pane_path(const std::optional<PaneInfo>& pane, const std::string& name) {
    if (!pane) return fail("pane '{}' is empty", name);
    if (!pane->path) return fail("pane '{}' has no file path", name);
    return *pane->path;
}

}  // namespace

BridgeResponse serve_cite(const bridge::BridgeRequest& request, bridge::BridgeState& state,
                          const std::optional<std::string>& label) {
    const std::string& name = *request.get<std::string>("pane");
    const std::string& anchor = *request.get<std::string>("anchor");
    PanePair pair = state.pane_pair.lookup(label).value_or(PanePair{});
    auto pane = cite_pane(pair, name);
    if (!pane) return BridgeResponse::err(pane.error());
    auto path = pane_path(*pane, name);
    if (!path) return BridgeResponse::err(path.error());
    const std::string& kind = (*pane)->kind;
    auto live = live_cues_for(state, *path);

    Result<Citation> cited = fail("cite not yet supported for kind '{}'", kind);
    if (kind == "md") cited = cite_md(*path, anchor);
    else if (kind == "html") cited = cite_html(*path, anchor);
    else if (kind == "xlsx") cited = cite_xlsx(*path, anchor);
    else if (kind == "video") cited = cite_video_with_fallback(*path, anchor, live);
    if (!cited) return BridgeResponse::err(cited.error());
    return BridgeResponse::ok_with(json(write_record(
        CiteAnswer{anchor, std::move(cited->content), std::move(cited->content_type), kind, name, *path})));
}

BridgeResponse serve_outline(const bridge::BridgeRequest& request, bridge::BridgeState& state,
                             const std::optional<std::string>& label) {
    const std::string& name = *request.get<std::string>("pane");
    PanePair pair = state.pane_pair.lookup(label).value_or(PanePair{});
    auto pane = confine::resolve_pane(pair, name);
    auto path = pane_path(pane, name);
    if (!path) return BridgeResponse::err(path.error());
    const std::string& kind = pane->kind;
    auto live = live_cues_for(state, *path);

    Result<json> items = fail("outline not yet supported for kind '{}'", kind);
    if (kind == "md") items = outline_md(*path);
    else if (kind == "html") items = outline_html(*path);
    else if (kind == "xlsx") items = outline_xlsx(*path);
    else if (kind == "video") items = outline_video(*path, live);
    if (!items) return BridgeResponse::err(items.error());
    return BridgeResponse::ok_with(json(write_record(OutlineAnswer{std::move(*items), kind, name, *path})));
}

void register_kind_handlers() {
    bridge::set_kind_handler(bridge::RequestKind::Cite, serve_cite);
    bridge::set_kind_handler(bridge::RequestKind::Outline, serve_outline);
}

}  // namespace corvane::outlines
