// App request kinds: voice memos, audio and video, links and citations, edits and notebooks.
#include "features/mcp/forwarded_parts.h"

#include "features/mcp/forwarding.h"
#include "features/mcp/record_payload.h"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace corvane::mcp::forwarded {
namespace {

using bridge::BridgeRequest;
using bridge::LinkRef;
using bridge::RequestKind;

// Setting a field the kind declares with its own value type cannot fail.
template <class T>
void set_field(BridgeRequest& request, std::string_view key, T value) {
    auto set = request.set(key, std::move(value));
    (void)set;
}

// Tools whose request takes each argument under its own name, the app's answer pretty-printed.
struct Forward {
    std::string_view tool;
    RequestKind kind;
};

constexpr Forward kForwards[] = {
    {"corvane_voice_list", RequestKind::VoiceList},
    {"corvane_voice_get_bytes", RequestKind::VoiceGet},
    {"corvane_voice_transcript_get", RequestKind::VoiceTranscriptGet},
    {"corvane_voice_transcript_set", RequestKind::VoiceTranscriptSet},
    {"corvane_voice_delete", RequestKind::VoiceDelete},
    {"corvane_voice_rename", RequestKind::VoiceRename},
    {"corvane_voice_workspace_all", RequestKind::VoiceWorkspaceAll},
    {"corvane_voice_search", RequestKind::VoiceSearch},
    {"corvane_voice_record_start", RequestKind::VoiceRecordStart},
    {"corvane_voice_record_stop", RequestKind::VoiceRecordStop},
    {"corvane_audio_segment_create", RequestKind::AudioSegmentCreate},
    {"corvane_video_info", RequestKind::VideoInfo},
    {"corvane_video_position", RequestKind::VideoPosition},
    {"corvane_video_bookmarks", RequestKind::VideoBookmarks},
    {"corvane_video_clip_range", RequestKind::VideoClipRange},
    {"corvane_video_seek", RequestKind::VideoSeek},
    {"corvane_video_chapter_create", RequestKind::VideoChapterCreate},
    {"corvane_video_subtitle_align", RequestKind::VideoSubtitleAlign},
    {"corvane_notebook_read", RequestKind::NotebookRead},
    {"corvane_notebook_page_png", RequestKind::NotebookPagePng},
    {"corvane_notebook_text_set", RequestKind::NotebookTextSet},
    {"corvane_notebook_item_remove", RequestKind::NotebookItemRemove},
    {"corvane_notebook_strokes_set", RequestKind::NotebookStrokesSet},
    {"corvane_apply_edit", RequestKind::ApplyEdit},
    {"corvane_cite", RequestKind::Cite},
    {"corvane_links", RequestKind::Links},
    {"corvane_outline", RequestKind::Outline},
};

ToolResult send_built(const Result<BridgeRequest>& request, const BridgeSend& send) {
    if (!request) return ToolResult::error_text(request.error());
    return bridge_tool_call(*request, send);
}

// The request member `kind` names the request itself, so the marker's kind travels beside it.
constexpr MemberRename kMarkerRenames[] = {{"marker_kind", "kind"}};

ToolResult review_marker_add(const ToolArgs& args, const BridgeSend& send) {
    return send_built(request_from_args(RequestKind::VideoReviewMarkerAdd, args, kMarkerRenames), send);
}

ToolResult scene_detect(const ToolArgs& args, const BridgeSend& send) {
    auto request = request_from_args(RequestKind::VideoSceneDetect, args);
    if (request) {
        // Always two numbers: the app gets what the tool's description promises, 0 included.
        set_field(*request, "threshold", args.number("threshold").value_or(0.4));
        set_field(*request, "limit", args.unsigned_integer("limit").value_or(std::uint64_t{100}));
    }
    return send_built(request, send);
}

ToolResult quote_extract(const ToolArgs& args, const BridgeSend& send) {
    auto request = request_from_args(RequestKind::AudioQuoteExtract, args);
    if (request) set_field(*request, "limit", args.unsigned_integer("limit").value_or(std::uint64_t{20}));
    return send_built(request, send);
}

// The frame the viewer captured last, as the one image item; "png_b64" is the older member name.
ToolResult active_file_thumbnail(const ToolArgs& args, const BridgeSend& send) {
    auto request = request_from_args(RequestKind::VideoThumbnail, args);
    if (!request) return ToolResult::error_text(request.error());
    ClientOutcome outcome = send(*request);
    if (auto failure = bridge_failure(outcome)) return *failure;
    const json* data = outcome->data ? &*outcome->data : nullptr;
    auto png = png_base64(member(data, "png_base64"));
    if (!png) png = png_base64(member(data, "png_b64"));
    if (!png) return ToolResult::text("No thumbnail available — pause or seek the video to capture one.");
    ToolResult result;
    result.content.push_back(ContentItem::png_image(std::move(*png)));
    return result;
}

// --- Links --------------------------------------------------------------------------------------

LinkRef endpoint(std::string path, std::optional<std::string> anchor) { return LinkRef{std::move(path), std::move(anchor)}; }

BridgeRequest link_request(LinkRef from, LinkRef to, std::optional<std::string> label) {
    BridgeRequest request(RequestKind::Link);
    set_field(request, "from", std::move(from));
    set_field(request, "to", std::move(to));
    if (label) set_field(request, "label", std::move(*label));
    return request;
}

ToolResult link(const ToolArgs& args, const BridgeSend& send) {
    return bridge_tool_call(link_request(endpoint(args.text("from_path").value_or(""), args.text("from_anchor")),
                                         endpoint(args.text("to_path").value_or(""), args.text("to_anchor")),
                                         args.text("label")),
                            send);
}

// The shortest decimal that reads back as the same number, never with an exponent: 100 for
// 100.0, 20.5, -0.25.
std::string plain_number(double value) {
    char buffer[512];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
    return std::string(buffer, end);
}

}  // namespace

// "page:{n}", with "#rect={x},{y},{w},{h}" when exactly four numbers are given.
std::string page_anchor(std::uint64_t page, const std::optional<std::vector<double>>& rect) {
    if (!rect || rect->size() != 4) return fmt::format("page:{}", page);
    const auto& r = *rect;
    return fmt::format("page:{}#rect={},{},{},{}", page, plain_number(r[0]), plain_number(r[1]), plain_number(r[2]),
                       plain_number(r[3]));
}

namespace {

ToolResult pdf_citation_anchor(const ToolArgs& args, const BridgeSend& send) {
    std::string anchor = page_anchor(args.unsigned_integer("page").value_or(0), args.numbers("rect"));
    // No source named: the link starts nowhere in particular rather than at a guessed file.
    return bridge_tool_call(link_request(endpoint(args.text("from_path").value_or(""), args.text("from_anchor")),
                                         endpoint(args.text("pdf_path").value_or(""), std::move(anchor)),
                                         args.text("label")),
                            send);
}

}  // namespace

void add_app_kinds(ToolBodies& bodies, const BridgeSend& send) {
    for (const Forward& forward : kForwards) {
        bodies.set(forward.tool, [kind = forward.kind, send](const ToolArgs& args) {
            return send_built(request_from_args(kind, args), send);
        });
    }
    bodies.set("corvane_video_review_marker_add", [send](const ToolArgs& args) { return review_marker_add(args, send); });
    bodies.set("corvane_video_scene_detect", [send](const ToolArgs& args) { return scene_detect(args, send); });
    bodies.set("corvane_audio_quote_extract", [send](const ToolArgs& args) { return quote_extract(args, send); });
    bodies.set("corvane_active_file_thumbnail", [send](const ToolArgs& args) { return active_file_thumbnail(args, send); });
    bodies.set("corvane_link", [send](const ToolArgs& args) { return link(args, send); });
    bodies.set("corvane_pdf_citation_anchor", [send](const ToolArgs& args) { return pdf_citation_anchor(args, send); });
}

}  // namespace corvane::mcp::forwarded
