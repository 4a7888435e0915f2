// What each request kind carries: its wire name and its fields in declaration order.
#include "features/bridge/request.h"

#include <array>

namespace corvane::bridge {
namespace {

struct KindEntry {
    RequestKind kind;
    std::string_view name;
    std::span<const FieldSpec> fields;
};

constexpr FieldSpec kApplyEdit[] = {
    {"path", FieldType::String, FieldRule::Required},
    {"find", FieldType::String, FieldRule::Required},
    {"replace", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kNotebookRead[] = {
    {"path", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kNotebookPagePng[] = {
    {"path", FieldType::String, FieldRule::Required},
    {"page", FieldType::U64, FieldRule::Required},
};
constexpr FieldSpec kNotebookTextSet[] = {
    {"path", FieldType::String, FieldRule::Required},
    {"page", FieldType::U64, FieldRule::Required},
    {"id", FieldType::String, FieldRule::Optional},
    {"text", FieldType::String, FieldRule::Required},
    {"x", FieldType::F64, FieldRule::Optional},
    {"y", FieldType::F64, FieldRule::Optional},
    {"w", FieldType::F64, FieldRule::Optional},
    {"fs", FieldType::F64, FieldRule::Optional},
};
constexpr FieldSpec kNotebookItemRemove[] = {
    {"path", FieldType::String, FieldRule::Required},
    {"page", FieldType::U64, FieldRule::Required},
    {"id", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kNotebookStrokesSet[] = {
    {"path", FieldType::String, FieldRule::Required},
    {"page", FieldType::U64, FieldRule::Required},
    {"strokes", FieldType::Json, FieldRule::Required},
};
constexpr FieldSpec kAudioSegmentCreate[] = {
    {"file_path", FieldType::String, FieldRule::Required},
    {"start_sec", FieldType::F64, FieldRule::Required},
    {"end_sec", FieldType::F64, FieldRule::Required},
    {"label", FieldType::String, FieldRule::Optional},
    {"reason", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kVideoChapterCreate[] = {
    {"file_path", FieldType::String, FieldRule::Required},
    {"start_sec", FieldType::F64, FieldRule::Required},
    {"end_sec", FieldType::F64, FieldRule::Required},
    {"title", FieldType::String, FieldRule::Required},
    {"summary", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kVideoReviewMarkerAdd[] = {
    {"file_path", FieldType::String, FieldRule::Required},
    {"t_sec", FieldType::F64, FieldRule::Required},
    {"label", FieldType::String, FieldRule::Optional},
    {"note", FieldType::String, FieldRule::Optional},
    {"marker_kind", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kVideoSubtitleAlign[] = {
    {"file_path", FieldType::String, FieldRule::Required},
    {"offset_sec", FieldType::F64, FieldRule::Required},
};
constexpr FieldSpec kAudioQuoteExtract[] = {
    {"file_path", FieldType::String, FieldRule::Required},
    {"query", FieldType::String, FieldRule::Required},
    {"limit", FieldType::U64, FieldRule::Default, 20},
};
constexpr FieldSpec kVideoSceneDetect[] = {
    {"file_path", FieldType::String, FieldRule::Required},
    {"threshold", FieldType::F64, FieldRule::Default, 0.4},
    {"limit", FieldType::U64, FieldRule::Default, 100},
};
constexpr FieldSpec kWorkspaceTree[] = {
    {"root", FieldType::String, FieldRule::Optional},
    {"max_depth", FieldType::U64, FieldRule::Default, 4},
    {"max_entries", FieldType::U64, FieldRule::Default, 400},
};
constexpr FieldSpec kVideoBookmarks[] = {
    {"path", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kVideoClipRange[] = {
    {"path", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kVideoSeek[] = {
    {"t", FieldType::F64, FieldRule::Required},
    {"path", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kVideoThumbnail[] = {
    {"at_seconds", FieldType::F64, FieldRule::Optional},
    {"max_width", FieldType::U32, FieldRule::Optional},
};
constexpr FieldSpec kChatPanelPost[] = {
    {"role", FieldType::String, FieldRule::Required},
    {"content", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kWorkspaceFiles[] = {
    {"root", FieldType::String, FieldRule::Optional},
    {"max_depth", FieldType::U64, FieldRule::Default, 4},
    {"max_entries", FieldType::U64, FieldRule::Default, 2000},
    {"kinds", FieldType::StringList, FieldRule::Default},
    {"path_contains", FieldType::String, FieldRule::Optional},
    {"path_excludes", FieldType::StringList, FieldRule::Default},
};
constexpr FieldSpec kCite[] = {
    {"pane", FieldType::String, FieldRule::Required},
    {"anchor", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kLink[] = {
    {"from", FieldType::Link, FieldRule::Required},
    {"to", FieldType::Link, FieldRule::Required},
    {"label", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kVoiceList[] = {
    {"file_path", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kVoiceGet[] = {
    {"path", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kVoiceTranscriptGet[] = {
    {"path", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kVoiceTranscriptSet[] = {
    {"path", FieldType::String, FieldRule::Required},
    {"text", FieldType::String, FieldRule::Required},
    {"language", FieldType::String, FieldRule::Optional},
    {"provider", FieldType::String, FieldRule::Optional},
    {"segments", FieldType::Segments, FieldRule::Optional},
};
constexpr FieldSpec kVoiceDelete[] = {
    {"path", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kVoiceRename[] = {
    {"path", FieldType::String, FieldRule::Required},
    {"new_label", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kVoiceWorkspaceAll[] = {
    {"workspace_root", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kVoiceSearch[] = {
    {"query", FieldType::String, FieldRule::Required},
    {"limit", FieldType::U64, FieldRule::Optional},
};
constexpr FieldSpec kVoiceRecordStart[] = {
    {"file_path", FieldType::String, FieldRule::Optional},
    {"label", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kHyperframes[] = {
    {"root", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kWorkspaceTools[] = {
    {"root", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kOutline[] = {
    {"pane", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kCmd[] = {
    {"cmd_kind", FieldType::String, FieldRule::Required},
    {"args", FieldType::Json, FieldRule::Default},
};
constexpr FieldSpec kCmdRpc[] = {
    {"cmd_kind", FieldType::String, FieldRule::Required},
    {"args", FieldType::Json, FieldRule::Default},
    {"request_id", FieldType::String, FieldRule::Required},
    {"timeout_ms", FieldType::U64, FieldRule::Default, 60000},
};
constexpr FieldSpec kBrowserOpen[] = {
    {"url", FieldType::String, FieldRule::Required},
    {"width", FieldType::U32, FieldRule::Optional},
    {"height", FieldType::U32, FieldRule::Optional},
};
constexpr FieldSpec kBrowserNavigate[] = {
    {"url", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kBrowserClick[] = {
    {"x", FieldType::F64, FieldRule::Required},
    {"y", FieldType::F64, FieldRule::Required},
};
constexpr FieldSpec kBrowserClickText[] = {
    {"text", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kBrowserType[] = {
    {"text", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kBrowserKey[] = {
    {"key", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kBrowserScroll[] = {
    {"dx", FieldType::F64, FieldRule::Default, 0},
    {"dy", FieldType::F64, FieldRule::Default, 0},
};
constexpr FieldSpec kBrowserWaitFor[] = {
    {"selector", FieldType::String, FieldRule::Optional},
    {"text", FieldType::String, FieldRule::Optional},
    {"timeout_ms", FieldType::U64, FieldRule::Optional},
};
constexpr FieldSpec kBrowserExtract[] = {
    {"selector", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kBrowserSavePage[] = {
    {"dir", FieldType::String, FieldRule::Required},
    {"filename", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kBrowserNewTab[] = {
    {"url", FieldType::String, FieldRule::Optional},
};
constexpr FieldSpec kBrowserSwitchTab[] = {
    {"tab_id", FieldType::U32, FieldRule::Required},
};
constexpr FieldSpec kBrowserCloseTab[] = {
    {"tab_id", FieldType::U32, FieldRule::Required},
};
constexpr FieldSpec kBrowserRecordStart[] = {
    {"fps", FieldType::U32, FieldRule::Optional},
};
constexpr FieldSpec kBrowserEval[] = {
    {"js", FieldType::String, FieldRule::Required},
};
constexpr FieldSpec kBrowserHover[] = {
    {"x", FieldType::F64, FieldRule::Required},
    {"y", FieldType::F64, FieldRule::Required},
};
constexpr FieldSpec kBrowserRightClick[] = {
    {"x", FieldType::F64, FieldRule::Required},
    {"y", FieldType::F64, FieldRule::Required},
};
constexpr FieldSpec kBrowserDrag[] = {
    {"x1", FieldType::F64, FieldRule::Required},
    {"y1", FieldType::F64, FieldRule::Required},
    {"x2", FieldType::F64, FieldRule::Required},
    {"y2", FieldType::F64, FieldRule::Required},
};
constexpr FieldSpec kBrowserDialog[] = {
    {"accept", FieldType::Bool, FieldRule::Required},
};

constexpr KindEntry kKinds[] = {
    {RequestKind::Ping, "ping", {}},
    {RequestKind::WorkspaceInfo, "workspace_info", {}},
    {RequestKind::ActiveFile, "active_file", {}},
    {RequestKind::WorkspaceMemo, "workspace_memo", {}},
    {RequestKind::SelectionText, "selection_text", {}},
    {RequestKind::SelectionHtml, "selection_html", {}},
    {RequestKind::SelectedElement, "selected_element", {}},
    {RequestKind::RegionPng, "region_png", {}},
    {RequestKind::RegionList, "region_list", {}},
    {RequestKind::SuggestedPrompt, "suggested_prompt", {}},
    {RequestKind::Snapshot, "snapshot", {}},
    {RequestKind::ApplyEdit, "apply_edit", kApplyEdit},
    {RequestKind::NotebookRead, "notebook_read", kNotebookRead},
    {RequestKind::NotebookPagePng, "notebook_page_png", kNotebookPagePng},
    {RequestKind::NotebookTextSet, "notebook_text_set", kNotebookTextSet},
    {RequestKind::NotebookItemRemove, "notebook_item_remove", kNotebookItemRemove},
    {RequestKind::NotebookStrokesSet, "notebook_strokes_set", kNotebookStrokesSet},
    {RequestKind::AudioSegmentCreate, "audio_segment_create", kAudioSegmentCreate},
    {RequestKind::VideoChapterCreate, "video_chapter_create", kVideoChapterCreate},
    {RequestKind::VideoReviewMarkerAdd, "video_review_marker_add", kVideoReviewMarkerAdd},
    {RequestKind::VideoSubtitleAlign, "video_subtitle_align", kVideoSubtitleAlign},
    {RequestKind::AudioQuoteExtract, "audio_quote_extract", kAudioQuoteExtract},
    {RequestKind::VideoSceneDetect, "video_scene_detect", kVideoSceneDetect},
    {RequestKind::WorkspaceTree, "workspace_tree", kWorkspaceTree},
    {RequestKind::VideoInfo, "video_info", {}},
    {RequestKind::VideoPosition, "video_position", {}},
    {RequestKind::VideoBookmarks, "video_bookmarks", kVideoBookmarks},
    {RequestKind::VideoClipRange, "video_clip_range", kVideoClipRange},
    {RequestKind::VideoSeek, "video_seek", kVideoSeek},
    {RequestKind::VideoThumbnail, "video_thumbnail", kVideoThumbnail},
    {RequestKind::ChatPanelPost, "chat_panel_post", kChatPanelPost},
    {RequestKind::PanePair, "pane_pair", {}},
    {RequestKind::WorkspaceFiles, "workspace_files", kWorkspaceFiles},
    {RequestKind::Cite, "cite", kCite},
    {RequestKind::Link, "link", kLink},
    {RequestKind::Links, "links", {}},
    {RequestKind::VoiceList, "voice_list", kVoiceList},
    {RequestKind::VoiceGet, "voice_get", kVoiceGet},
    {RequestKind::VoiceTranscriptGet, "voice_transcript_get", kVoiceTranscriptGet},
    {RequestKind::VoiceTranscriptSet, "voice_transcript_set", kVoiceTranscriptSet},
    {RequestKind::VoiceDelete, "voice_delete", kVoiceDelete},
    {RequestKind::VoiceRename, "voice_rename", kVoiceRename},
    {RequestKind::VoiceWorkspaceAll, "voice_workspace_all", kVoiceWorkspaceAll},
    {RequestKind::VoiceSearch, "voice_search", kVoiceSearch},
    {RequestKind::VoiceRecordStart, "voice_record_start", kVoiceRecordStart},
    {RequestKind::VoiceRecordStop, "voice_record_stop", {}},
    {RequestKind::Hyperframes, "hyperframes", kHyperframes},
    {RequestKind::WorkspaceTools, "workspace_tools", kWorkspaceTools},
    {RequestKind::Outline, "outline", kOutline},
    {RequestKind::SidebarSelection, "sidebar_selection", {}},
    {RequestKind::Cmd, "cmd", kCmd},
    {RequestKind::CmdRpc, "cmd_rpc", kCmdRpc},
    {RequestKind::BrowserOpen, "browser_open", kBrowserOpen},
    {RequestKind::BrowserNavigate, "browser_navigate", kBrowserNavigate},
    {RequestKind::BrowserScreenshot, "browser_screenshot", {}},
    {RequestKind::BrowserRead, "browser_read", {}},
    {RequestKind::BrowserCurrentUrl, "browser_current_url", {}},
    {RequestKind::BrowserClick, "browser_click", kBrowserClick},
    {RequestKind::BrowserClickText, "browser_click_text", kBrowserClickText},
    {RequestKind::BrowserType, "browser_type", kBrowserType},
    {RequestKind::BrowserKey, "browser_key", kBrowserKey},
    {RequestKind::BrowserScroll, "browser_scroll", kBrowserScroll},
    {RequestKind::BrowserBack, "browser_back", {}},
    {RequestKind::BrowserForward, "browser_forward", {}},
    {RequestKind::BrowserReload, "browser_reload", {}},
    {RequestKind::BrowserClose, "browser_close", {}},
    {RequestKind::BrowserWaitFor, "browser_wait_for", kBrowserWaitFor},
    {RequestKind::BrowserExtract, "browser_extract", kBrowserExtract},
    {RequestKind::BrowserSavePage, "browser_save_page", kBrowserSavePage},
    {RequestKind::BrowserNewTab, "browser_new_tab", kBrowserNewTab},
    {RequestKind::BrowserSwitchTab, "browser_switch_tab", kBrowserSwitchTab},
    {RequestKind::BrowserCloseTab, "browser_close_tab", kBrowserCloseTab},
    {RequestKind::BrowserListTabs, "browser_list_tabs", {}},
    {RequestKind::BrowserRecordStart, "browser_record_start", kBrowserRecordStart},
    {RequestKind::BrowserRecordStop, "browser_record_stop", {}},
    {RequestKind::BrowserEval, "browser_eval", kBrowserEval},
    {RequestKind::BrowserHover, "browser_hover", kBrowserHover},
    {RequestKind::BrowserRightClick, "browser_right_click", kBrowserRightClick},
    {RequestKind::BrowserDrag, "browser_drag", kBrowserDrag},
    {RequestKind::BrowserScreenshotFull, "browser_screenshot_full", {}},
    {RequestKind::BrowserDialog, "browser_dialog", kBrowserDialog},
};

static_assert(std::size(kKinds) == request_kind_count);

constexpr bool table_follows_enum() {
    for (std::size_t i = 0; i < std::size(kKinds); ++i)
        if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
    return true;
}
static_assert(table_follows_enum(), "kKinds must list the kinds in enum order");

// The line reader keeps one flag per field of a kind in a fixed array.
constexpr bool fields_fit() {
    for (const auto& entry : kKinds)
        if (entry.fields.size() > max_fields_per_kind) return false;
    return true;
}
static_assert(fields_fit(), "a kind has more fields than max_fields_per_kind");

}  // namespace

std::string_view kind_name(RequestKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

std::optional<RequestKind> kind_from_name(std::string_view name) {
    for (const auto& entry : kKinds)
        if (entry.name == name) return entry.kind;
    return std::nullopt;
}

std::span<const FieldSpec> fields_of(RequestKind kind) {
    return kKinds[static_cast<std::size_t>(kind)].fields;
}

}  // namespace corvane::bridge
