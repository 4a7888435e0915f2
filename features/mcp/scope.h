#pragma once
// The access scope of one MCP server process: which tools an agent may see and call. The scope is
// chosen on the command line ("--mcp-scope") and written into the agents' configuration by name.
#include "core/json.h"
#include "core/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::mcp {

class McpScope {
public:
    enum Value : std::uint8_t { Full, ReadOnly, Viewer };

    constexpr McpScope(Value value = Full) : value_(value) {}  // NOLINT: a scope is its value
    constexpr operator Value() const { return value_; }

    // A scope word as people type it: trimmed, ASCII letters compared without case; "full",
    // "read-only" (or "readonly") and "viewer". Nothing for any other word, the empty one included,
    // so that a typo never quietly grants more than was meant.
    static std::optional<McpScope> parse(std::string_view text);

    // "full", "read-only" or "viewer".
    std::string_view json_name() const;

    // The optional scope member of a configuration request: null or absent gives nothing; the exact
    // names, or an object whose only member is a name holding null, give that scope. Other strings
    // fail with "unknown variant `{}`, expected one of `full`, `read-only`, `viewer`", other
    // JSON types with "invalid type: {}, expected string or map" (e.g. "integer `3`").
    static Result<std::optional<McpScope>> from_json(const json* value);

private:
    Value value_;
};

// The scope that a server process started with `args` (program path included) serves: the word
// after the first "--mcp-scope" that has one, else Full. An unknown word is reported on standard
// error and gives the narrowest scope, Viewer.
McpScope mcp_scope(std::span<const std::string> args);

// The warning written for an unknown scope word.
std::string unknown_scope_warning(std::string_view word);

// Tools that change files, views or recordings or post messages: not offered in ReadOnly.
inline constexpr std::array<std::string_view, 31> READ_ONLY_BLOCKED_TOOLS = {
    "corvane_apply_edit",
    "corvane_create_file",
    "corvane_export_active",
    "corvane_insert_at_selection",
    "corvane_replace_in_active",
    "corvane_pdf_highlight_add",
    "corvane_pdf_highlight_clear",
    "corvane_pdf_comment_add",
    "corvane_link",
    "corvane_pdf_citation_anchor",
    "corvane_sketch_add_shape",
    "corvane_sketch_clear",
    "corvane_sketch_save",
    "corvane_sketch_undo",
    "corvane_sketch_redo",
    "corvane_sketch_set_color",
    "corvane_sketch_set_stroke",
    "corvane_audio_segment_create",
    "corvane_video_chapter_create",
    "corvane_video_clip_range",
    "corvane_video_review_marker_add",
    "corvane_video_subtitle_align",
    "corvane_voice_record_start",
    "corvane_voice_record_stop",
    "corvane_voice_delete",
    "corvane_voice_rename",
    "corvane_voice_transcript_set",
    "corvane_annotation_add",
    "corvane_agent_answer_post",
    "corvane_agent_message_post",
    "corvane_agent_question_ask",
};

// The only tools offered in Viewer.
inline constexpr std::array<std::string_view, 19> VIEWER_ALLOWED_TOOLS = {
    "corvane_ping",           "corvane_workspace_info",   "corvane_workspace_tree", "corvane_workspace_files",
    "corvane_active_file",    "corvane_selection_text",   "corvane_selection_html", "corvane_element_active",
    "corvane_region_list",    "corvane_open_file",        "corvane_find_in_active", "corvane_search_workspace",
    "corvane_layout_map",     "corvane_capture_viewport", "corvane_suggested_prompt", "corvane_links",
    "corvane_outline",        "recordings_search",        "get_current_status",
};

// Whether a tool of this name is offered in `scope` (names compared byte for byte).
bool scope_allows(McpScope scope, std::string_view tool);

}  // namespace corvane::mcp
