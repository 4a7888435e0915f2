/*
 * Pins the tool catalogue built into the program to values written out by hand, and checks how
 * catalogue JSON is parsed. The registration and argument-type tests read the embedded catalogue
 * through one helper and compare it with a full table, with counts and with chosen samples, so a
 * change to the catalogue data usually has to be matched in several places here. The parsing tests
 * instead hand small JSON texts to parse_catalogue and look at the error or the resulting objects.
 * The tests share no mutable state and can run in any order.
 */
#include "features/mcp/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mcp {
namespace {

// Gives the tests a plain reference, so they need not unwrap the load result themselves. The
// reference points into the object that embedded_catalogue() yields, so that object has to outlive
// this call.
const Catalogue& the_catalogue() {
    const auto& catalogue = embedded_catalogue();
    // ADD_FAILURE records a failure and carries on. The fatal ASSERT macros cannot be used here,
    // because they return without a value and this function returns a reference.
    if (!catalogue) ADD_FAILURE() << catalogue.error();
    // Static, so that the reference returned after a failed load stays valid once the function
    // ends. Callers then see a default-constructed catalogue, and the test has already been marked
    // as failed.
    static const Catalogue empty;
    return catalogue ? *catalogue : empty;
}

// The registration table as the product defines it: position, name, argument type ("" for a
// tool without arguments) and the UTF-8 byte length of the description agents read.
struct Registration {
    // Counts from 1, so the row at index i holds i + 1.
    std::size_t position;
    std::string_view name;
    std::string_view args;
    std::size_t description_bytes;
};

// Rows stand in catalogue order, because the first test compares row i with tool i. Inserting a
// tool in the middle shifts the position of each later row, and also the numbers used further
// down: the bounds 114, 115, 143 and 144 of the name families and the set of rate-limited
// positions. For example, a new corvane_ tool placed at 115 moves the browser_ block from 115-143
// to 116-144.
const Registration kRegistrations[] = {
        {1, "corvane_ping", "", 121},
        {2, "corvane_workspace_info", "", 168},
        {3, "corvane_workspace_tree", "", 122},
        {4, "corvane_active_file", "", 1402},
        {5, "corvane_workspace_memo", "", 552},
        {6, "corvane_selection_text", "", 183},
        {7, "corvane_selection_html", "", 189},
        {8, "corvane_element_active", "", 323},
        {9, "corvane_region_current_png", "", 224},
        {10, "corvane_region_list", "", 379},
        {11, "corvane_capture_viewport", "CaptureViewportArgs", 652},
        {12, "corvane_capture_selector", "CaptureSelectorArgs", 571},
        {13, "corvane_capture_text_match", "CaptureTextMatchArgs", 641},
        {14, "corvane_capture_active_element", "CaptureActiveElementArgs", 433},
        {15, "corvane_audio_segment_create", "AudioSegmentArgs", 383},
        {16, "corvane_video_chapter_create", "VideoChapterArgs", 314},
        {17, "corvane_video_review_marker_add", "VideoReviewMarkerArgs", 337},
        {18, "corvane_capture_video_frame_region", "CaptureVideoFrameRegionArgs", 372},
        {19, "corvane_audio_waveform_get", "AudioWaveformArgs", 356},
        {20, "corvane_pdf_text_spans", "PdfTextSpansArgs", 336},
        {21, "corvane_capture_pdf_region", "CapturePdfRegionArgs", 381},
        {22, "corvane_pdf_comment_add", "PdfCommentAddArgs", 191},
        {23, "corvane_video_scene_detect", "VideoSceneDetectArgs", 476},
        {24, "corvane_pdf_citation_anchor", "PdfCitationAnchorArgs", 482},
        {25, "corvane_audio_quote_extract", "AudioQuoteExtractArgs", 523},
        {26, "corvane_annotation_add", "AnnotationAddArgs", 768},
        {27, "corvane_video_subtitle_align", "VideoSubtitleAlignArgs", 306},
        {28, "corvane_agent_message_post", "AgentMessagePostArgs", 464},
        {29, "corvane_agent_message_list", "AgentMessageListArgs", 330},
        {30, "corvane_agent_question_ask", "AgentMessagePostArgs", 285},
        {31, "corvane_agent_answer_post", "AgentMessagePostArgs", 212},
        {32, "corvane_audit_log_query", "AuditLogQueryArgs", 295},
        {33, "corvane_view_state_snapshot", "", 378},
        {34, "corvane_view_state_restore", "ViewStateRestoreArgs", 332},
        {35, "corvane_annotation_remove", "AnnotationRemoveArgs", 254},
        {36, "corvane_annotation_list", "AnnotationListArgs", 471},
        {37, "corvane_terminal_buffer_get", "TerminalBufferGetArgs", 413},
        {38, "corvane_terminal_process_tree", "TerminalProcessTreeArgs", 410},
        {39, "corvane_capture_rect", "CaptureRectArgs", 626},
        {40, "corvane_visual_overlap_check", "VisualOverlapArgs", 637},
        {41, "corvane_select_element", "SelectElementArgs", 539},
        {42, "corvane_select_text_range", "SelectTextRangeArgs", 450},
        {43, "corvane_computed_style_get", "ComputedStyleGetArgs", 610},
        {44, "corvane_layout_map", "LayoutMapArgs", 631},
        {45, "corvane_capture_diff", "CaptureDiffArgs", 708},
        {46, "corvane_sketch_current_png", "", 289},
        {47, "corvane_suggested_prompt", "", 432},
        {48, "corvane_sketch_clear", "", 144},
        {49, "corvane_sketch_save", "SketchSaveArgs", 266},
        {50, "corvane_notebook_read", "NotebookPathArgs", 545},
        {51, "corvane_notebook_page_png", "NotebookPageArgs", 213},
        {52, "corvane_notebook_text_set", "NotebookTextArgs", 421},
        {53, "corvane_notebook_item_remove", "NotebookItemArgs", 106},
        {54, "corvane_notebook_strokes_set", "NotebookStrokesArgs", 538},
        {55, "corvane_apply_edit", "ApplyEditArgs", 397},
        {56, "corvane_video_info", "", 315},
        {57, "corvane_video_position", "", 189},
        {58, "corvane_video_bookmarks", "VideoBookmarksArgs", 242},
        {59, "corvane_video_clip_range", "VideoClipRangeArgs", 336},
        {60, "corvane_video_seek", "VideoSeekArgs", 350},
        {61, "corvane_chatpanel_post", "ChatPanelPostArgs", 565},
        {62, "corvane_pane_pair", "", 436},
        {63, "corvane_workspace_files", "WorkspaceFilesArgs", 682},
        {64, "corvane_cite", "CiteArgs", 925},
        {65, "corvane_link", "LinkArgs", 444},
        {66, "corvane_links", "", 238},
        {67, "corvane_voice_list", "VoiceListArgs", 513},
        {68, "corvane_voice_get_bytes", "VoiceGetArgs", 416},
        {69, "corvane_voice_transcript_get", "VoiceGetArgs", 404},
        {70, "corvane_voice_transcript_set", "VoiceTranscriptSetArgs", 589},
        {71, "corvane_voice_delete", "VoiceGetArgs", 181},
        {72, "corvane_voice_rename", "VoiceRenameArgs", 316},
        {73, "corvane_voice_workspace_all", "VoiceWorkspaceAllArgs", 499},
        {74, "corvane_voice_search", "VoiceSearchArgs", 410},
        {75, "corvane_voice_record_start", "VoiceRecordStartArgs", 434},
        {76, "corvane_voice_record_stop", "", 231},
        {77, "corvane_hyperframes", "", 615},
        {78, "corvane_workspace_tools", "", 542},
        {79, "corvane_outline", "OutlineArgs", 450},
        {80, "corvane_active_file_thumbnail", "VideoThumbnailArgs", 336},
        {81, "corvane_sidebar_selection", "", 687},
        {82, "corvane_open_file", "OpenFileArgs", 690},
        {83, "corvane_set_view_mode", "ViewModeArgs", 67},
        {84, "corvane_set_dual_view", "SetDualViewArgs", 94},
        {85, "corvane_show_toast", "ToastArgs", 73},
        {86, "corvane_create_file", "CreateFileArgs", 131},
        {87, "corvane_close_tab", "CloseTabArgs", 53},
        {88, "corvane_focus_tab", "FocusTabArgs", 21},
        {89, "corvane_zoom", "ZoomArgs", 29},
        {90, "corvane_new_window", "NewWindowArgs", 84},
        {91, "corvane_jump_to_line", "JumpToLineArgs", 70},
        {92, "corvane_open_url", "OpenUrlArgs", 300},
        {93, "corvane_scroll_to", "ScrollToArgs", 67},
        {94, "corvane_highlight_element", "HighlightElementArgs", 75},
        {95, "corvane_search_workspace", "SearchWorkspaceArgs", 98},
        {96, "corvane_find_in_active", "FindInActiveArgs", 74},
        {97, "corvane_insert_at_selection", "InsertAtSelectionArgs", 58},
        {98, "corvane_replace_in_active", "ReplaceInActiveArgs", 97},
        {99, "corvane_pdf_highlight_add", "PdfHighlightAddArgs", 111},
        {100, "corvane_pdf_highlight_clear", "PdfHighlightClearArgs", 74},
        {101, "corvane_export_active", "ExportActiveArgs", 65},
        {102, "corvane_print_active", "", 48},
        {103, "corvane_present_mode_toggle", "", 43},
        {104, "corvane_paint_enable", "", 71},
        {105, "corvane_paint_dimensions", "", 218},
        {106, "corvane_paint_disable", "", 86},
        {107, "corvane_sketch_add_shape", "SketchAddShapeArgs", 165},
        {108, "corvane_sketch_set_color", "SketchSetColorArgs", 47},
        {109, "corvane_sketch_set_stroke", "SketchSetStrokeArgs", 244},
        {110, "corvane_sketch_undo", "", 31},
        {111, "corvane_sketch_redo", "", 38},
        {112, "corvane_request_user_input", "RequestUserInputArgs", 127},
        {113, "corvane_confirm", "ConfirmArgs", 89},
        {114, "corvane_wait_for_user_action", "WaitForUserActionArgs", 162},
        {115, "browser_open", "BrowserOpenArgs", 588},
        {116, "browser_navigate", "BrowserNavigateArgs", 181},
        {117, "browser_screenshot", "", 544},
        {118, "browser_read", "", 419},
        {119, "browser_current_url", "", 120},
        {120, "browser_click", "BrowserClickArgs", 312},
        {121, "browser_click_text", "BrowserClickTextArgs", 333},
        {122, "browser_type", "BrowserTypeArgs", 246},
        {123, "browser_key", "BrowserKeyArgs", 343},
        {124, "browser_scroll", "BrowserScrollArgs", 202},
        {125, "browser_wait_for", "BrowserWaitForArgs", 369},
        {126, "browser_extract", "BrowserExtractArgs", 362},
        {127, "browser_save_page", "BrowserSavePageArgs", 338},
        {128, "browser_new_tab", "BrowserNewTabArgs", 276},
        {129, "browser_list_tabs", "", 166},
        {130, "browser_switch_tab", "BrowserTabIdArgs", 150},
        {131, "browser_close_tab", "BrowserTabIdArgs", 111},
        {132, "browser_record_start", "BrowserRecordStartArgs", 300},
        {133, "browser_record_stop", "", 112},
        {134, "browser_back", "", 28},
        {135, "browser_forward", "", 34},
        {136, "browser_reload", "", 24},
        {137, "browser_close", "", 132},
        {138, "browser_eval", "BrowserEvalArgs", 716},
        {139, "browser_hover", "BrowserHoverArgs", 381},
        {140, "browser_right_click", "BrowserRightClickArgs", 506},
        {141, "browser_drag", "BrowserDragArgs", 432},
        {142, "browser_screenshot_full", "", 497},
        {143, "browser_dialog", "BrowserDialogArgs", 502},
        {144, "check_duplicate", "CheckDuplicateArgs", 702},
        {145, "get_current_status", "GetCurrentStatusArgs", 606},
        {146, "recordings_search", "RecordingsSearchArgs", 503},
};

// Walks the catalogue and the table in step, so a missing, extra or reordered tool shows up as
// well as a changed one. Each row is checked with non-fatal EXPECTs, and one run therefore reports
// every row that differs.
TEST(CatalogueRegistrations, EveryToolIsInItsPlaceWithItsTypeAndDescriptionLength) {
    const auto& tools = the_catalogue().tools();
    // Must be fatal: the loop runs to tools.size() and indexes kRegistrations with the same i, so
    // a longer catalogue would read past the end of the table.
    ASSERT_EQ(tools.size(), std::size(kRegistrations));
    std::size_t total = 0;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const Registration& expected = kRegistrations[i];
        const ToolSpec& tool = tools[i];
        // Adds the expected name to each failure message in this iteration; the comparisons alone
        // would not say which row they belong to.
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(tool.position, expected.position);
        EXPECT_EQ(tool.name, expected.name);
        // A tool without arguments has a null args pointer, which is turned into an empty string
        // here to match the "" in the table. corvane_ping passes this way, while corvane_cite must
        // yield "CiteArgs".
        EXPECT_EQ(tool.args ? tool.args->name : std::string(), expected.args);
        EXPECT_EQ(tool.description.size(), expected.description_bytes);
        total += tool.description.size();
    }
    // The sum of the byte lengths over the whole catalogue. Rewording a description means editing
    // its row and this total together: growing one text from 21 to 25 bytes makes it 48165.
    EXPECT_EQ(total, 48161u);
}

TEST(CatalogueRegistrations, DescriptionsAreSingleLinesWithPlainQuotes) {
    // Starting at SIZE_MAX lets the first description replace the value. With no tools at all it
    // would stay there and fail the check for 21 below, so an empty catalogue cannot pass
    // unnoticed.
    std::size_t shortest = SIZE_MAX, longest = 0;
    for (const ToolSpec& tool : the_catalogue().tools()) {
        SCOPED_TRACE(tool.name);
        EXPECT_EQ(tool.description.find('\n'), std::string::npos);
        EXPECT_EQ(tool.description.find('\r'), std::string::npos);
        // The catalogue's quoting (\") must not have leaked into the texts.
        EXPECT_EQ(tool.description.find('\\'), std::string::npos);
        shortest = std::min(shortest, tool.description.size());
        longest = std::max(longest, tool.description.size());
    }
    // Both extremes come from rows of the table: 21 bytes is corvane_focus_tab and 1402 is
    // corvane_active_file. A shorter or longer text elsewhere breaks these checks even when its
    // own row has been updated.
    EXPECT_EQ(shortest, 21u);
    EXPECT_EQ(longest, 1402u);

    // Spot checks of texts whose quotes and non-ASCII characters are easy to get wrong.
    const Catalogue& catalogue = the_catalogue();
    // The lookup yields a pointer, so each spot check first stops the test on null before it
    // dereferences the result.
    ASSERT_NE(catalogue.tool("corvane_focus_tab"), nullptr);
    EXPECT_EQ(catalogue.tool("corvane_focus_tab")->description, "Activate a tab by id.");
    ASSERT_NE(catalogue.tool("browser_drag"), nullptr);
    // The raw description must contain real double quotes. The backslashes in this literal are C++
    // escapes and are not part of the text searched for.
    EXPECT_NE(catalogue.tool("browser_drag")->description.find("(draggable=\"true\")"),
              std::string::npos);
    ASSERT_NE(catalogue.tool("corvane_workspace_memo"), nullptr);
    // The search compares bytes, so this source file has to keep the literal in UTF-8. Each of the
    // five Hangul syllables takes three bytes, which makes the quoted phrase 15 + 1 + 2 = 18 bytes
    // long; the lengths in the table count in the same way.
    EXPECT_NE(catalogue.tool("corvane_workspace_memo")->description.find("'메모 가져와'"),
              std::string::npos);
}

// Checks uniqueness, length and alphabet for each name, then sorts it into a family by prefix. The
// position bounds and the family counts work together: the bounds keep the three blocks apart, and
// the counts fix how large each one is.
TEST(CatalogueRegistrations, NamesFollowTheToolNameRulesAndPrefixFamilies) {
    std::map<std::string, int> families;
    std::set<std::string> seen;
    for (const ToolSpec& tool : the_catalogue().tools()) {
        SCOPED_TRACE(tool.name);
        // insert() reports false in second when the name is already in the set, so a duplicate
        // fails at its second occurrence.
        EXPECT_TRUE(seen.insert(tool.name).second);
        // The limit is reached exactly by corvane_capture_video_frame_region, which has 34
        // characters; a longer name needs this bound raised.
        EXPECT_LE(tool.name.size(), 34u);
        // Spelled-out ranges keep the result independent of the locale, as std::islower would not.
        // Upper-case letters, hyphens, dots and bytes outside ASCII are refused.
        EXPECT_TRUE(std::all_of(tool.name.begin(), tool.name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        }));
        // The underscore is part of the prefix, so a name such as "corvanex" would land in the
        // unprefixed branch and fail its position check unless it stood at 144 or later.
        if (tool.name.starts_with("corvane_")) {
            families["corvane_"]++;
            EXPECT_LE(tool.position, 114u);
        } else if (tool.name.starts_with("browser_")) {
            families["browser_"]++;
            EXPECT_GE(tool.position, 115u);
            EXPECT_LE(tool.position, 143u);
        } else {
            families["unprefixed"]++;
            EXPECT_GE(tool.position, 144u);
        }
    }
    // operator[] creates a missing key with the value 0, so a family that has vanished is reported
    // as 0 against the expected count. The three counts add up to the 146 rows of the table.
    EXPECT_EQ(families["corvane_"], 114);
    EXPECT_EQ(families["browser_"], 29);
    EXPECT_EQ(families["unprefixed"], 3);
}

// Inverts the catalogue into a map from argument type to the tools that use it, and then derives
// from that map both the shared types and the types no tool uses.
TEST(CatalogueArgumentTypes, ThreeTypesAreSharedAndTheRestBelongToOneToolEach) {
    std::map<std::string, std::vector<std::string>> users;
    std::size_t without_arguments = 0;
    for (const ToolSpec& tool : the_catalogue().tools()) {
        // Tools are appended in catalogue order, and the comparison with the expected lists below
        // depends on that order.
        if (tool.args) users[tool.args->name].push_back(tool.name);
        else ++without_arguments;
    }
    EXPECT_EQ(without_arguments, 39u);
    // Follows from the other numbers: 146 tools less 39 without arguments leaves 107. Eight of
    // those share three types, and the other 99 have one each, giving 99 + 3 = 102.
    EXPECT_EQ(users.size(), 102u);
    std::map<std::string, std::vector<std::string>> shared;
    for (const auto& [type, tools] : users)
        if (tools.size() > 1) shared[type] = tools;
    // The order of the map entries here does not matter, since a map sorts its keys, but the names
    // inside each list must stand in registration order. Giving another tool an already used type
    // makes this comparison fail until it is listed.
    const std::map<std::string, std::vector<std::string>> expected = {
            {"AgentMessagePostArgs",
             {"corvane_agent_message_post", "corvane_agent_question_ask", "corvane_agent_answer_post"}},
            {"BrowserTabIdArgs", {"browser_switch_tab", "browser_close_tab"}},
            {"VoiceGetArgs",
             {"corvane_voice_get_bytes", "corvane_voice_transcript_get", "corvane_voice_delete"}},
    };
    EXPECT_EQ(shared, expected);

    // Every type but the nested transcript segment is some tool's argument type.
    std::vector<std::string> unused;
    // Uses count() because operator[] would insert an empty entry for each unused type and so hide
    // it.
    for (const ArgType* type : the_catalogue().types())
        if (!users.count(type->name)) unused.push_back(type->name);
    EXPECT_EQ(unused, std::vector<std::string>{"VoiceSegment"});
}

TEST(CatalogueArgumentTypes, TwentySixTypesHaveNoRequiredField) {
    // A set of type names, so a type shared by several tools counts once.
    std::set<std::string> none_required;
    for (const ToolSpec& tool : the_catalogue().tools()) {
        if (!tool.args) continue;
        // any_of gives false for an empty range, so a type that declares no fields would be
        // counted among those without a required field.
        bool any = std::any_of(tool.args->fields.begin(), tool.args->fields.end(),
                               [](const ArgField& f) { return f.required(); });
        if (!any) none_required.insert(tool.args->name);
    }
    EXPECT_EQ(none_required.size(), 26u);
    // Samples by name, so that the count of 26 cannot be met by a different group of types without
    // these. The set has no transparent comparator, hence the conversion of each string_view to
    // std::string for the lookup.
    for (std::string_view name : {"WorkspaceFilesArgs", "CloseTabArgs", "NewWindowArgs",
                                  "SetDualViewArgs", "VideoThumbnailArgs", "BrowserWaitForArgs",
                                  "AgentMessageListArgs", "ViewStateRestoreArgs"})
        EXPECT_TRUE(none_required.count(std::string(name))) << name;
}

// Compares complete field lists for a sample of types. Because the vectors are compared element by
// element, a swapped, added, dropped or retyped field fails the test.
TEST(CatalogueArgumentTypes, FieldsKeepDeclarationOrderAndKinds) {
    struct Case {
        std::string_view type;
        std::vector<std::pair<std::string_view, FieldKind>> fields;
    };
    // The integer kinds are distinct and not interchangeable: in CaptureSelectorArgs, nth is Uint
    // but padding is Uint32, and in CaptureRectArgs the coordinates x and y are signed while w and
    // h are not. Likewise, rect is FourFloats in one PDF type and DoubleList in the other.
    const Case cases[] = {
            {"ScrollToArgs", {{"file", FieldKind::Text}, {"anchor", FieldKind::Text}}},
            {"CaptureRectArgs",
             {{"x", FieldKind::Int32}, {"y", FieldKind::Int32}, {"w", FieldKind::Uint32},
              {"h", FieldKind::Uint32}, {"pane", FieldKind::Text}, {"coordinate_space", FieldKind::Text}}},
            {"CaptureSelectorArgs",
             {{"selector", FieldKind::Text}, {"pane", FieldKind::Text}, {"nth", FieldKind::Uint},
              {"padding", FieldKind::Uint32}}},
            {"VoiceTranscriptSetArgs",
             {{"path", FieldKind::Text}, {"text", FieldKind::Text}, {"language", FieldKind::Text},
              {"provider", FieldKind::Text}, {"segments", FieldKind::RecordList}}},
            {"NotebookTextArgs",
             {{"path", FieldKind::Text}, {"page", FieldKind::Uint64}, {"id", FieldKind::Text},
              {"text", FieldKind::Text}, {"x", FieldKind::Double}, {"y", FieldKind::Double},
              {"w", FieldKind::Double}, {"fs", FieldKind::Double}}},
            {"PdfHighlightAddArgs",
             {{"file", FieldKind::Text}, {"page", FieldKind::Uint32}, {"rect", FieldKind::FourFloats},
              {"color", FieldKind::Text}, {"note", FieldKind::Text}}},
            {"SketchAddShapeArgs",
             {{"kind", FieldKind::Text}, {"coords", FieldKind::AnyJson}, {"color", FieldKind::Text},
              {"stroke_width", FieldKind::Float}, {"fill", FieldKind::Text},
              {"opacity", FieldKind::Float}, {"text", FieldKind::Text}}},
            {"PdfCommentAddArgs",
             {{"page", FieldKind::Uint32}, {"rect", FieldKind::DoubleList}, {"note", FieldKind::Text},
              {"color", FieldKind::Text}}},
            {"VoiceSearchArgs", {{"query", FieldKind::Text}, {"limit", FieldKind::Uint}}},
            {"WaitForUserActionArgs", {{"types", FieldKind::TextList}, {"timeout_ms", FieldKind::Uint64}}},
    };
    for (const Case& c : cases) {
        const ArgType* type = the_catalogue().type(c.type);
        // Ends the whole test at the first type that is not found, so later cases are not run; the
        // streamed type name tells which one it was.
        ASSERT_NE(type, nullptr) << c.type;
        std::vector<std::pair<std::string_view, FieldKind>> actual;
        for (const ArgField& field : type->fields) actual.emplace_back(field.name, field.kind);
        EXPECT_EQ(actual, c.fields) << c.type;
    }
}

// The tools guarded by the rate limiter, by registration position.
TEST(CatalogueRegistrations, RateLimitedAndInProcessToolsAreMarked) {
    // Holds 32 positions between 11 and 45; within that range 29, 32 and 35 are left out. They are
    // positions and not names, so reordering the tools changes which ones are meant.
    const std::set<std::size_t> limited = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                           22, 23, 24, 25, 26, 27, 28, 30, 31, 33, 34,
                                           36, 37, 38, 39, 40, 41, 42, 43, 44, 45};
    std::set<std::size_t> marked;
    std::size_t in_process = 0;
    for (const ToolSpec& tool : the_catalogue().tools()) {
        if (tool.rate_limited) marked.insert(tool.position);
        if (tool.in_process) {
            ++in_process;
            // The two marks exclude each other. With 32 rate-limited and 61 in-process tools out
            // of 146, 53 carry neither.
            EXPECT_FALSE(tool.rate_limited) << tool.name;
        }
    }
    // Comparing whole sets catches a mark that is missing as well as one too many, and the failure
    // output shows both sets.
    EXPECT_EQ(marked, limited);
    EXPECT_EQ(in_process, 61u);
    for (std::string_view name : {"corvane_ping", "corvane_outline", "browser_dialog", "check_duplicate",
                                  "recordings_search", "corvane_active_file_thumbnail"})
        EXPECT_TRUE(the_catalogue().tool(name)->in_process) << name;
    // These three are absent from the rate-limited set too, at positions 82, 113 and 29, which
    // shows that lacking one mark does not imply having the other.
    for (std::string_view name : {"corvane_open_file", "corvane_confirm", "corvane_agent_message_list"})
        EXPECT_FALSE(the_catalogue().tool(name)->in_process) << name;
}

// Each case feeds parse_catalogue a short text and expects one exact message. The full wording is
// compared, so rephrasing an error in the parser has to be repeated here.
TEST(CatalogueParsing, RefusesDataThatDoesNotHoldTogether) {
    struct Case {
        std::string_view data;
        std::string_view error;
    };
    // Messages about a field name it as type.field, and messages about a tool use the tool's name.
    // For instance, field x of type A with the kind "decimal" gives A.x: unknown kind "decimal".
    // Each text should contain a single defect, since otherwise the expected message would depend
    // on which check the parser runs first.
    const Case cases[] = {
            {R"(not json)", "catalogue: not a JSON object"},
            {R"({"types": []})", "catalogue: needs the arrays \"types\" and \"tools\""},
            {R"({"types": [{"name": "A", "fields": [{"name": "x", "kind": "decimal"}]}], "tools": []})",
             "catalogue: A.x: unknown kind \"decimal\""},
            {R"({"types": [{"name": "A", "fields": [{"name": "x", "kind": "text"}, {"name": "x", "kind": "text"}]}], "tools": []})",
             "catalogue: A.x declared twice"},
            {R"({"types": [{"name": "A", "fields": [{"name": "s", "kind": "record_list", "of": "B"}]}], "tools": []})",
             "catalogue: A.s: record type \"B\" is not defined before it"},
            {R"({"types": [{"name": "A", "fields": [{"name": "x", "kind": "text", "of": "A"}]}], "tools": []})",
             "catalogue: A.x: \"of\" belongs to record_list fields only"},
            {R"({"types": [{"name": "A", "fields": [{"name": "x", "kind": "text", "default": null}]}], "tools": []})",
             "catalogue: A.x: a null default needs \"optional\""},
            {R"({"types": [{"name": "A", "fields": [{"name": "x", "kind": "text", "default": "hi"}]}], "tools": []})",
             "catalogue: A.x: only null or an empty list may be published as default"},
            {R"({"types": [], "tools": [{"name": "t", "arguments": "Missing", "description": "d"}]})",
             "catalogue: t: unknown argument type Missing"},
            {R"({"types": [], "tools": [{"name": "t", "description": "d"}, {"name": "t", "description": "e"}]})",
             "catalogue: tool t listed twice"},
            {R"({"types": [], "tools": [{"name": "t"}]})", "catalogue: t needs a string \"description\""},
            {R"({"types": [], "tools": [{"name": "t", "description": "d", "rate_limited": "yes"}]})",
             "catalogue: t: \"rate_limited\" must be true or false"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_catalogue(c.data);
        // Has to come before error() is read, because only a failed result holds an error. If a
        // text is wrongly accepted, the test stops here and prints it.
        ASSERT_FALSE(parsed) << c.data;
        EXPECT_EQ(parsed.error(), c.error) << c.data;
    }
}

// The accepted counterpart to the refusals above: Seg is defined before A refers to it, the null
// default comes with "optional", and the other default is an empty list.
TEST(CatalogueParsing, ReadsASmallCatalogue) {
    auto parsed = parse_catalogue(R"({"types": [
        {"name": "Seg", "fields": [{"name": "t", "kind": "float"}]},
        {"name": "A", "fields": [{"name": "s", "kind": "record_list", "of": "Seg", "optional": true, "default": null},
                                 {"name": "k", "kind": "text_list", "default": []}]}],
      "tools": [{"name": "one", "arguments": "A", "rate_limited": true, "description": "first"},
                {"name": "two", "arguments": null, "in_process": true, "description": "second"}]})");
    ASSERT_TRUE(parsed) << parsed.error();
    // Fatal, because the checks below index elements 0 and 1 directly.
    ASSERT_EQ(parsed->tools().size(), 2u);
    const ToolSpec& one = parsed->tools()[0];
    // The JSON gives no position; it follows from the place in the "tools" array, counted from 1.
    EXPECT_EQ(one.position, 1u);
    EXPECT_TRUE(one.rate_limited);
    // The first tool leaves "in_process" out, so this shows that an omitted mark reads as false.
    EXPECT_FALSE(one.in_process);
    ASSERT_NE(one.args, nullptr);
    // Compares addresses, not contents: the field must refer to the very type object that
    // type("Seg") returns from this catalogue.
    EXPECT_EQ(one.args->fields[0].record, parsed->type("Seg"));
    // Field k has no "optional", so its published empty-list default alone is enough to make it
    // not required.
    EXPECT_FALSE(one.args->fields[1].required());
    // An explicit null for "arguments" is accepted and means a tool without arguments.
    EXPECT_EQ(parsed->tools()[1].args, nullptr);
    EXPECT_TRUE(parsed->tools()[1].in_process);
}

}  // namespace
}  // namespace corvane::mcp
