/*
 * Pins the JSON line form of bridge requests and responses: which lines the readers accept, the
 * error text for those they refuse, and the bytes the writers produce. Most tests send a line
 * through a parser, a writer or both and compare strings, so key order, number spelling and error
 * wording all count as part of the format. The record tests build requests with set and clear
 * instead, and some feed the written line back to the parser. The tests share only constant data,
 * so they can run in any order.
 */
#include "features/bridge/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace corvane::bridge {
namespace {

// Folds success into a marker that matches no expected error, so a line that parses by mistake
// shows up as a plain text mismatch.
std::string read_error(std::string_view line) {
    auto request = parse_bridge_request(line);
    return request ? std::string("(parsed)") : request.error();
}

// Each kind once: the fewest keys a sender may give (required fields only, shuffled, "kind"
// last, one unknown key), and the one line it must be written as.
struct KindCase {
    // Fields with a default are left out here, so the default appears only in the written form:
    // workspace_tree gives no max_depth or max_entries and must come out with 4 and 400.
    std::string_view sparse;
    // Compared byte for byte: "kind" first, then the fields in the kind's own order, absent
    // optional fields as null, and whole floats with a decimal, as in "dx":0.0.
    std::string_view written;
};

// With "kind" last, the reader has to hold on to the fields until it knows which kind they belong
// to. Strings mostly repeat their field's name and numbers within a row differ (x1 to y2 are 1.5,
// 2.5, 3.5, 4.5), so two fields swapped by the reader or writer change the output. A new kind
// needs a row here, or the count at the end of the next test no longer matches.
const KindCase kEveryKind[] = {
        {R"({"extra":0,"kind":"ping"})",
         R"({"kind":"ping"})"},
        {R"({"extra":0,"kind":"workspace_info"})",
         R"({"kind":"workspace_info"})"},
        {R"({"extra":0,"kind":"active_file"})",
         R"({"kind":"active_file"})"},
        {R"({"extra":0,"kind":"workspace_memo"})",
         R"({"kind":"workspace_memo"})"},
        {R"({"extra":0,"kind":"selection_text"})",
         R"({"kind":"selection_text"})"},
        {R"({"extra":0,"kind":"selection_html"})",
         R"({"kind":"selection_html"})"},
        {R"({"extra":0,"kind":"selected_element"})",
         R"({"kind":"selected_element"})"},
        {R"({"extra":0,"kind":"region_png"})",
         R"({"kind":"region_png"})"},
        {R"({"extra":0,"kind":"region_list"})",
         R"({"kind":"region_list"})"},
        {R"({"extra":0,"kind":"suggested_prompt"})",
         R"({"kind":"suggested_prompt"})"},
        {R"({"extra":0,"kind":"snapshot"})",
         R"({"kind":"snapshot"})"},
        {R"({"replace":"replace","find":"find","path":"path","extra":0,"kind":"apply_edit"})",
         R"({"kind":"apply_edit","path":"path","find":"find","replace":"replace"})"},
        {R"({"path":"path","extra":0,"kind":"notebook_read"})",
         R"({"kind":"notebook_read","path":"path"})"},
        {R"({"page":2,"path":"path","extra":0,"kind":"notebook_page_png"})",
         R"({"kind":"notebook_page_png","path":"path","page":2})"},
        {R"({"text":"text","page":2,"path":"path","extra":0,"kind":"notebook_text_set"})",
         R"({"kind":"notebook_text_set","path":"path","page":2,"id":null,"text":"text","x":null,"y":null,"w":null,"fs":null})"},
        {R"({"id":"id","page":2,"path":"path","extra":0,"kind":"notebook_item_remove"})",
         R"({"kind":"notebook_item_remove","path":"path","page":2,"id":"id"})"},
        {R"({"strokes":{"a":1},"page":2,"path":"path","extra":0,"kind":"notebook_strokes_set"})",
         R"({"kind":"notebook_strokes_set","path":"path","page":2,"strokes":{"a":1}})"},
        {R"({"end_sec":3.5,"start_sec":2.5,"file_path":"file_path","extra":0,"kind":"audio_segment_create"})",
         R"({"kind":"audio_segment_create","file_path":"file_path","start_sec":2.5,"end_sec":3.5,"label":null,"reason":null})"},
        {R"({"title":"title","end_sec":3.5,"start_sec":2.5,"file_path":"file_path","extra":0,"kind":"video_chapter_create"})",
         R"({"kind":"video_chapter_create","file_path":"file_path","start_sec":2.5,"end_sec":3.5,"title":"title","summary":null})"},
        {R"({"t_sec":2.5,"file_path":"file_path","extra":0,"kind":"video_review_marker_add"})",
         R"({"kind":"video_review_marker_add","file_path":"file_path","t_sec":2.5,"label":null,"note":null,"marker_kind":null})"},
        {R"({"offset_sec":2.5,"file_path":"file_path","extra":0,"kind":"video_subtitle_align"})",
         R"({"kind":"video_subtitle_align","file_path":"file_path","offset_sec":2.5})"},
        {R"({"query":"query","file_path":"file_path","extra":0,"kind":"audio_quote_extract"})",
         R"({"kind":"audio_quote_extract","file_path":"file_path","query":"query","limit":20})"},
        {R"({"file_path":"file_path","extra":0,"kind":"video_scene_detect"})",
         R"({"kind":"video_scene_detect","file_path":"file_path","threshold":0.4,"limit":100})"},
        {R"({"extra":0,"kind":"workspace_tree"})",
         R"({"kind":"workspace_tree","root":null,"max_depth":4,"max_entries":400})"},
        {R"({"extra":0,"kind":"video_info"})",
         R"({"kind":"video_info"})"},
        {R"({"extra":0,"kind":"video_position"})",
         R"({"kind":"video_position"})"},
        {R"({"extra":0,"kind":"video_bookmarks"})",
         R"({"kind":"video_bookmarks","path":null})"},
        {R"({"extra":0,"kind":"video_clip_range"})",
         R"({"kind":"video_clip_range","path":null})"},
        {R"({"t":1.5,"extra":0,"kind":"video_seek"})",
         R"({"kind":"video_seek","t":1.5,"path":null})"},
        {R"({"extra":0,"kind":"video_thumbnail"})",
         R"({"kind":"video_thumbnail","at_seconds":null,"max_width":null})"},
        {R"({"content":"content","role":"role","extra":0,"kind":"chat_panel_post"})",
         R"({"kind":"chat_panel_post","role":"role","content":"content"})"},
        {R"({"extra":0,"kind":"pane_pair"})",
         R"({"kind":"pane_pair"})"},
        {R"({"extra":0,"kind":"workspace_files"})",
         R"({"kind":"workspace_files","root":null,"max_depth":4,"max_entries":2000,"kinds":[],"path_contains":null,"path_excludes":[]})"},
        {R"({"anchor":"anchor","pane":"pane","extra":0,"kind":"cite"})",
         R"({"kind":"cite","pane":"pane","anchor":"anchor"})"},
        {R"({"to":{"path":"to.md"},"from":{"path":"from.md"},"extra":0,"kind":"link"})",
         R"({"kind":"link","from":{"path":"from.md","anchor":null},"to":{"path":"to.md","anchor":null},"label":null})"},
        {R"({"extra":0,"kind":"links"})",
         R"({"kind":"links"})"},
        {R"({"extra":0,"kind":"voice_list"})",
         R"({"kind":"voice_list","file_path":null})"},
        {R"({"path":"path","extra":0,"kind":"voice_get"})",
         R"({"kind":"voice_get","path":"path"})"},
        {R"({"path":"path","extra":0,"kind":"voice_transcript_get"})",
         R"({"kind":"voice_transcript_get","path":"path"})"},
        {R"({"text":"text","path":"path","extra":0,"kind":"voice_transcript_set"})",
         R"({"kind":"voice_transcript_set","path":"path","text":"text","language":null,"provider":null,"segments":null})"},
        {R"({"path":"path","extra":0,"kind":"voice_delete"})",
         R"({"kind":"voice_delete","path":"path"})"},
        {R"({"new_label":"new_label","path":"path","extra":0,"kind":"voice_rename"})",
         R"({"kind":"voice_rename","path":"path","new_label":"new_label"})"},
        {R"({"extra":0,"kind":"voice_workspace_all"})",
         R"({"kind":"voice_workspace_all","workspace_root":null})"},
        {R"({"query":"query","extra":0,"kind":"voice_search"})",
         R"({"kind":"voice_search","query":"query","limit":null})"},
        {R"({"extra":0,"kind":"voice_record_start"})",
         R"({"kind":"voice_record_start","file_path":null,"label":null})"},
        {R"({"extra":0,"kind":"voice_record_stop"})",
         R"({"kind":"voice_record_stop"})"},
        {R"({"extra":0,"kind":"hyperframes"})",
         R"({"kind":"hyperframes","root":null})"},
        {R"({"extra":0,"kind":"workspace_tools"})",
         R"({"kind":"workspace_tools","root":null})"},
        {R"({"pane":"pane","extra":0,"kind":"outline"})",
         R"({"kind":"outline","pane":"pane"})"},
        {R"({"extra":0,"kind":"sidebar_selection"})",
         R"({"kind":"sidebar_selection"})"},
        {R"({"cmd_kind":"cmd_kind","extra":0,"kind":"cmd"})",
         R"({"kind":"cmd","cmd_kind":"cmd_kind","args":null})"},
        {R"({"request_id":"request_id","cmd_kind":"cmd_kind","extra":0,"kind":"cmd_rpc"})",
         R"({"kind":"cmd_rpc","cmd_kind":"cmd_kind","args":null,"request_id":"request_id","timeout_ms":60000})"},
        {R"({"url":"url","extra":0,"kind":"browser_open"})",
         R"({"kind":"browser_open","url":"url","width":null,"height":null})"},
        {R"({"url":"url","extra":0,"kind":"browser_navigate"})",
         R"({"kind":"browser_navigate","url":"url"})"},
        {R"({"extra":0,"kind":"browser_screenshot"})",
         R"({"kind":"browser_screenshot"})"},
        {R"({"extra":0,"kind":"browser_read"})",
         R"({"kind":"browser_read"})"},
        {R"({"extra":0,"kind":"browser_current_url"})",
         R"({"kind":"browser_current_url"})"},
        {R"({"y":2.5,"x":1.5,"extra":0,"kind":"browser_click"})",
         R"({"kind":"browser_click","x":1.5,"y":2.5})"},
        {R"({"text":"text","extra":0,"kind":"browser_click_text"})",
         R"({"kind":"browser_click_text","text":"text"})"},
        {R"({"text":"text","extra":0,"kind":"browser_type"})",
         R"({"kind":"browser_type","text":"text"})"},
        {R"({"key":"key","extra":0,"kind":"browser_key"})",
         R"({"kind":"browser_key","key":"key"})"},
        {R"({"extra":0,"kind":"browser_scroll"})",
         R"({"kind":"browser_scroll","dx":0.0,"dy":0.0})"},
        {R"({"extra":0,"kind":"browser_back"})",
         R"({"kind":"browser_back"})"},
        {R"({"extra":0,"kind":"browser_forward"})",
         R"({"kind":"browser_forward"})"},
        {R"({"extra":0,"kind":"browser_reload"})",
         R"({"kind":"browser_reload"})"},
        {R"({"extra":0,"kind":"browser_close"})",
         R"({"kind":"browser_close"})"},
        {R"({"extra":0,"kind":"browser_wait_for"})",
         R"({"kind":"browser_wait_for","selector":null,"text":null,"timeout_ms":null})"},
        {R"({"selector":"selector","extra":0,"kind":"browser_extract"})",
         R"({"kind":"browser_extract","selector":"selector"})"},
        {R"({"dir":"dir","extra":0,"kind":"browser_save_page"})",
         R"({"kind":"browser_save_page","dir":"dir","filename":null})"},
        {R"({"extra":0,"kind":"browser_new_tab"})",
         R"({"kind":"browser_new_tab","url":null})"},
        {R"({"tab_id":1,"extra":0,"kind":"browser_switch_tab"})",
         R"({"kind":"browser_switch_tab","tab_id":1})"},
        {R"({"tab_id":1,"extra":0,"kind":"browser_close_tab"})",
         R"({"kind":"browser_close_tab","tab_id":1})"},
        {R"({"extra":0,"kind":"browser_list_tabs"})",
         R"({"kind":"browser_list_tabs"})"},
        {R"({"extra":0,"kind":"browser_record_start"})",
         R"({"kind":"browser_record_start","fps":null})"},
        {R"({"extra":0,"kind":"browser_record_stop"})",
         R"({"kind":"browser_record_stop"})"},
        {R"({"js":"js","extra":0,"kind":"browser_eval"})",
         R"({"kind":"browser_eval","js":"js"})"},
        {R"({"y":2.5,"x":1.5,"extra":0,"kind":"browser_hover"})",
         R"({"kind":"browser_hover","x":1.5,"y":2.5})"},
        {R"({"y":2.5,"x":1.5,"extra":0,"kind":"browser_right_click"})",
         R"({"kind":"browser_right_click","x":1.5,"y":2.5})"},
        {R"({"y2":4.5,"x2":3.5,"y1":2.5,"x1":1.5,"extra":0,"kind":"browser_drag"})",
         R"({"kind":"browser_drag","x1":1.5,"y1":2.5,"x2":3.5,"y2":4.5})"},
        {R"({"extra":0,"kind":"browser_screenshot_full"})",
         R"({"kind":"browser_screenshot_full"})"},
        {R"({"accept":true,"extra":0,"kind":"browser_dialog"})",
         R"({"kind":"browser_dialog","accept":true})"},
};

// Takes each row both ways. The sparse line must fill in defaults and come out in written order;
// the written line must then parse to the same record and come out unchanged, so a line that has
// been through the writer once is stable.
TEST(BridgeRequestLines, EveryKindReadsDefaultsAndWritesBackIdentically) {
    std::set<RequestKind> kinds;
    for (const auto& c : kEveryKind) {
        auto sparse = parse_bridge_request(c.sparse);
        // A failed ASSERT leaves the whole test, so later rows are not tried. It has to stop here,
        // because the next line dereferences the result.
        ASSERT_TRUE(sparse) << c.sparse << ": " << sparse.error();
        EXPECT_EQ(to_json_line(*sparse), c.written);
        auto written = parse_bridge_request(c.written);
        ASSERT_TRUE(written) << c.written << ": " << written.error();
        // Compares records rather than text: an optional field spelled as null, or a default
        // spelled out, must be stored just as if the key had been left out.
        EXPECT_EQ(*written, *sparse) << c.written;
        EXPECT_EQ(to_json_line(*written), c.written);
        // The object form has to keep field order as well. An object that sorts its keys would
        // dump a cmd request as args, cmd_kind, kind and fail here.
        EXPECT_EQ(to_json(*written).dump(), c.written);
        kinds.insert(written->kind());
    }
    // The set drops repeats, so a row entered twice cannot make up for a kind that has no row.
    EXPECT_EQ(kinds.size(), request_kind_count);
}

// These lines are already in written form, so reading and writing one must give back the same
// bytes. To add a line, spell out each optional field of the request as null and put the keys in
// field order.
TEST(BridgeRequestLines, EveryValueShapeSurvivesARoundTrip) {
    // Values at the edges: page 18446744073709551615 is 2^64-1, which would not survive a trip
    // through a double, and width 4294967295 is 2^32-1. Zeros for max_depth and timeout_ms must
    // stay zero and not turn into the defaults 4 and 60000. Segment times are 32-bit floats and
    // must be printed as such: 1.1 widened to a double would read 1.100000023841858. A segment
    // without a speaker drops the key, whereas absent optional fields of the request itself are
    // written as null.
    const std::string_view lines[] = {
        R"({"kind":"notebook_text_set","path":"/w/n.htmlnote","page":18446744073709551615,"id":"t1","text":"a \"q\"\né\u0001","x":-3.25,"y":0.0,"w":1e-07,"fs":14.0})",
        R"({"kind":"voice_transcript_set","path":"m.m4a","text":"hi","language":"en","provider":null,"segments":[{"start_sec":1.1,"end_sec":2.0,"text":"a","speaker":"S1"},{"start_sec":0.0,"end_sec":0.3,"text":"b"}]})",
        R"({"kind":"workspace_files","root":"/w","max_depth":0,"max_entries":1,"kinds":["video","audio"],"path_contains":"clips","path_excludes":["node_modules"]})",
        R"({"kind":"link","from":{"path":"a.md","anchor":"#intro"},"to":{"path":"b.mp4","anchor":null},"label":"see"})",
        R"({"kind":"cmd_rpc","cmd_kind":"confirm","args":{"a":[1,2.5,null],"b":{"c":true}},"request_id":"r1","timeout_ms":0})",
        R"({"kind":"browser_open","url":"https://example.org/","width":4294967295,"height":0})",
        R"({"kind":"browser_dialog","accept":false})",
        R"({"kind":"notebook_strokes_set","path":"n","page":0,"strokes":null})",
    };
    for (auto line : lines) {
        auto request = parse_bridge_request(line);
        ASSERT_TRUE(request) << line << ": " << request.error();
        EXPECT_EQ(to_json_line(*request), line);
    }
}

TEST(BridgeRequestLines, ReadingRules) {
    // A float field takes an integer literal. The 5 is stored as a double, so it is written back
    // as 5.0 and the line does not return byte for byte.
    auto seek = parse_bridge_request(R"({"kind":"video_seek","t":5})");
    ASSERT_TRUE(seek);
    ASSERT_NE(seek->get<double>("t"), nullptr);
    EXPECT_EQ(*seek->get<double>("t"), 5.0);
    EXPECT_EQ(to_json_line(*seek), R"({"kind":"video_seek","t":5.0,"path":null})");

    // Optional fields read null and absence alike; unknown keys may repeat.
    auto search = parse_bridge_request(R"({"limit":null,"x":1,"x":2,"query":"q","kind":"voice_search"})");
    ASSERT_TRUE(search) << search.error();
    // An absent optional has two views: get gives a null pointer, while field still finds the slot
    // and shows it holding monostate. Since get also gives null for a wrong type or an unknown
    // name, field is the one that tells absence apart.
    EXPECT_EQ(search->get<std::uint64_t>("limit"), nullptr);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*search->field("limit")));

    auto cmd = parse_bridge_request(R"({"kind":"cmd","cmd_kind":"zoom","args":null})");
    ASSERT_TRUE(cmd);
    // In a free JSON field null is a value and not absence, so get returns a pointer to a JSON
    // null here, unlike for limit above.
    ASSERT_NE(cmd->get<json>("args"), nullptr);
    EXPECT_TRUE(cmd->get<json>("args")->is_null());

    // Segments follow the same reading rules as the request: keys in any order, unknown keys
    // skipped, and the integer 2 accepted for a float. The missing speaker becomes nullopt.
    auto segments = parse_bridge_request(
        R"({"kind":"voice_transcript_set","path":"p","text":"t","segments":[{"end_sec":2,"text":"x","start_sec":1.1,"extra":[]}]})");
    ASSERT_TRUE(segments) << segments.error();
    auto* list = segments->get<std::vector<VoiceSegment>>("segments");
    // Tests the pointer before the size, and stops the test before the element access below can go
    // out of range.
    ASSERT_TRUE(list && list->size() == 1);
    // The parentheses around the braced value keep the macro from splitting it at its commas.
    EXPECT_EQ((*list)[0], (VoiceSegment{1.1f, 2.0f, "x", std::nullopt}));
}

// Covers what is refused and which problem wins. Problems are reported in the order of the line: a
// bad page before a repeated path gives the type error, and the reverse order gives the duplicate.
// Of several missing fields the first in field order is named, so apply_edit with none of its
// three reports path. A key the kind does not have is not type-checked, which is why "page":"x"
// does no harm there.
TEST(BridgeRequestLines, ReaderErrors) {
    struct Case {
        std::string_view line;
        // The full message, unless it ends in a comma and a space. Such an entry is only the start
        // of the message; it serves the unknown kind, whose long list of names has a test of its
        // own.
        std::string_view error;
    };
    // An integer out of range is an "invalid value", any other mismatch an "invalid type". For
    // u32, 4294967296 is 2^32, one past the largest. For u64, 18446744073709551616 is 2^64, which
    // no longer fits an integer and is reported as a floating point number. A whole float such as
    // 2.0 is still refused for an integer field. Fields with a default, such as max_depth and
    // threshold, may be left out but not given as null, while strokes must be present although
    // null is a valid value for it.
    const Case cases[] = {
        {"{}", "missing field `kind`"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"kind":"ping","kind":"ping"})", "duplicate field `kind`"},
        {R"({"kind":"nope","kind":"ping"})", "unknown variant `nope`, expected one of `ping`, "},
        {R"([{"kind":"ping"}])", "invalid type: sequence, expected internally tagged enum BridgeRequest"},
        {R"("ping")", R"(invalid type: string "ping", expected internally tagged enum BridgeRequest)"},
        {R"({"kind":"apply_edit","path":"a","find":"b"})", "missing field `replace`"},
        {R"({"kind":"apply_edit","replace":"c","path":"a","find":"b","path":"d"})", "duplicate field `path`"},
        {R"({"kind":"apply_edit","path":5,"find":"b","replace":"c"})", "invalid type: integer `5`, expected a string"},
        {R"({"kind":"notebook_strokes_set","path":"n","page":1})", "missing field `strokes`"},
        {R"({"kind":"workspace_tree","max_depth":null})", "invalid type: null, expected u64"},
        {R"({"kind":"video_scene_detect","file_path":"v","threshold":null})", "invalid type: null, expected f64"},
        {R"({"kind":"browser_switch_tab","tab_id":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"browser_switch_tab","tab_id":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"kind":"browser_switch_tab","tab_id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"browser_switch_tab","tab_id":"1"})", R"(invalid type: string "1", expected u32)"},
        {R"({"kind":"notebook_page_png","path":"p","page":-3})", "invalid value: integer `-3`, expected u64"},
        {R"({"kind":"notebook_page_png","path":"p","page":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"kind":"notebook_page_png","path":"p","page":2.0})", "invalid type: floating point `2.0`, expected u64"},
        {R"({"kind":"browser_switch_tab","tab_id":1e15})",
         "invalid type: floating point `1000000000000000.0`, expected u32"},
        {R"({"kind":"browser_switch_tab","tab_id":-0.001234})", "invalid type: floating point `-0.001234`, expected u32"},
        {R"({"kind":"browser_switch_tab","tab_id":1e-7})", "invalid type: floating point `1e-7`, expected u32"},
        {R"({"kind":"video_seek","t":"5"})", R"(invalid type: string "5", expected f64)"},
        {R"({"kind":"video_seek","t":null})", "invalid type: null, expected f64"},
        {R"({"kind":"browser_dialog","accept":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"kind":"workspace_files","kinds":"video"})", R"(invalid type: string "video", expected a sequence)"},
        {R"({"kind":"workspace_files","path_excludes":[true]})", "invalid type: boolean `true`, expected a string"},
        {R"({"kind":"link","from":"a.md","to":{"path":"b"}})", R"(invalid type: string "a.md", expected struct LinkRef)"},
        {R"({"kind":"link","from":{"anchor":"x"},"to":{"path":"b"}})", "missing field `path`"},
        {R"({"kind":"link","from":{"path":"a","path":"b"},"to":{"path":"b"}})", "duplicate field `path`"},
        {R"({"kind":"voice_transcript_set","path":"p","text":"t","segments":[{"start_sec":0,"end_sec":1}]})",
         "missing field `text`"},
        {R"({"kind":"voice_transcript_set","path":"p","text":"t","segments":[{"start_sec":"0","end_sec":1,"text":""}]})",
         R"(invalid type: string "0", expected f32)"},
        {R"({"kind":"voice_transcript_set","path":"p","text":"t","segments":{}})", "invalid type: map, expected a sequence"},
        // The first problem in the line is the one reported.
        {R"({"kind":"notebook_page_png","page":"x","path":"a","path":"b"})", R"(invalid type: string "x", expected u64)"},
        {R"({"kind":"notebook_page_png","path":"a","path":"b","page":"x"})", "duplicate field `path`"},
        {R"({"page":"x","kind":"apply_edit"})", "missing field `path`"},
    };
    for (const auto& c : cases) {
        auto error = read_error(c.line);
        // If the message is shorter than expected, substr returns all of it and the comparison
        // fails as it should.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.line;
        // Entries that are not prefixes are compared whole, so extra text after the expected
        // message is caught too.
        if (!c.error.ends_with(", ")) {
            EXPECT_EQ(error, c.error) << c.line;
        }
    }
}

// Kind names are case-sensitive, and the message repeats the name as it was sent. Adding, renaming
// or moving a kind changes this text. The rows of kEveryKind follow the same order, though no
// check depends on theirs.
TEST(BridgeRequestLines, UnknownKindNamesItAndListsEveryKindInOrder) {
    const std::string expected =
        "unknown variant `Ping`, expected one of `ping`, `workspace_info`, `active_file`, "
        "`workspace_memo`, `selection_text`, `selection_html`, `selected_element`, `region_png`, "
        "`region_list`, `suggested_prompt`, `snapshot`, `apply_edit`, `notebook_read`, "
        "`notebook_page_png`, `notebook_text_set`, `notebook_item_remove`, "
        "`notebook_strokes_set`, `audio_segment_create`, `video_chapter_create`, "
        "`video_review_marker_add`, `video_subtitle_align`, `audio_quote_extract`, "
        "`video_scene_detect`, `workspace_tree`, `video_info`, `video_position`, "
        "`video_bookmarks`, `video_clip_range`, `video_seek`, `video_thumbnail`, "
        "`chat_panel_post`, `pane_pair`, `workspace_files`, `cite`, `link`, `links`, "
        "`voice_list`, `voice_get`, `voice_transcript_get`, `voice_transcript_set`, "
        "`voice_delete`, `voice_rename`, `voice_workspace_all`, `voice_search`, "
        "`voice_record_start`, `voice_record_stop`, `hyperframes`, `workspace_tools`, `outline`, "
        "`sidebar_selection`, `cmd`, `cmd_rpc`, `browser_open`, `browser_navigate`, "
        "`browser_screenshot`, `browser_read`, `browser_current_url`, `browser_click`, "
        "`browser_click_text`, `browser_type`, `browser_key`, `browser_scroll`, `browser_back`, "
        "`browser_forward`, `browser_reload`, `browser_close`, `browser_wait_for`, "
        "`browser_extract`, `browser_save_page`, `browser_new_tab`, `browser_switch_tab`, "
        "`browser_close_tab`, `browser_list_tabs`, `browser_record_start`, "
        "`browser_record_stop`, `browser_eval`, `browser_hover`, `browser_right_click`, "
        "`browser_drag`, `browser_screenshot_full`, `browser_dialog`";
    EXPECT_EQ(read_error(R"({"kind":"Ping"})"), expected);
    // Only the echoed name is checked here, since the line above has already compared the list.
    EXPECT_NE(read_error(R"({"kind":"PING"})").find("unknown variant `PING`"), std::string::npos);
}

// Four ways to be malformed: an object left open, text after a complete object, an empty line, and
// a bad escape. The last literal is a raw string, so the parser meets a backslash followed by x,
// which JSON does not know as an escape, and not a byte 0xff.
TEST(BridgeRequestLines, MalformedJsonIsRefused) {
    for (std::string_view line : {R"({"kind":"ping")", R"({"kind":"ping"} x)", "", R"({"kind":"p\xff"})"}) {
        auto error = read_error(line);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The column and the reason after it are left open.
        EXPECT_EQ(error.rfind("parse error at line 1, column ", 0), 0u) << line << " -> " << error;
    }
}

// JSON has no NaN or infinity, so the writer puts null in their place. What the reader makes of it
// depends on the field: a required number refuses the line, an optional one comes back as absent.
TEST(BridgeRequestRecord, NonFiniteFloatsAreWrittenAsNull) {
    BridgeRequest seek(RequestKind::VideoSeek);
    ASSERT_TRUE(seek.set("t", std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(to_json_line(seek), R"({"kind":"video_seek","t":null,"path":null})");
    // The setter and the writer both let NaN pass, so for a required field the loss first shows
    // when the line is read.
    EXPECT_EQ(read_error(to_json_line(seek)), "invalid type: null, expected f64");

    BridgeRequest thumbnail(RequestKind::VideoThumbnail);
    // The infinity goes out as null and is read as "not given", without an error, while max_width
    // in the same line keeps its 640.
    ASSERT_TRUE(thumbnail.set("at_seconds", std::numeric_limits<double>::infinity()));
    ASSERT_TRUE(thumbnail.set("max_width", std::uint64_t{640}));
    auto back = parse_bridge_request(to_json_line(thumbnail));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->get<double>("at_seconds"), nullptr);
    EXPECT_EQ(*back->get<std::uint64_t>("max_width"), 640u);

    BridgeRequest transcript(RequestKind::VoiceTranscriptSet);
    // The same rule inside a list: start_sec is required in a segment, so its null makes the whole
    // request unreadable.
    ASSERT_TRUE(transcript.set("segments", std::vector<VoiceSegment>{{NAN, 1.5f, "x", std::nullopt}}));
    // Searches for the segments alone, as path and text were never set on this request. The
    // segment has no speaker, so it ends after its text.
    EXPECT_NE(to_json_line(transcript).find(R"("segments":[{"start_sec":null,"end_sec":1.5,"text":"x"}])"),
              std::string::npos);
    EXPECT_EQ(read_error(to_json_line(transcript)), "invalid type: null, expected f32");
}

// The setters run in the order replace, path, find, yet the line lists path, find, replace: the
// kind fixes the order, not the caller.
TEST(BridgeRequestRecord, BuiltRequestsWriteTheirFieldsInOrder) {
    BridgeRequest edit(RequestKind::ApplyEdit);
    EXPECT_EQ(edit.name(), "apply_edit");
    ASSERT_TRUE(edit.set("replace", std::string("new")));
    ASSERT_TRUE(edit.set("path", std::string("/w/a.md")));
    ASSERT_TRUE(edit.set("find", std::string("old")));
    EXPECT_EQ(to_json_line(edit), R"({"kind":"apply_edit","path":"/w/a.md","find":"old","replace":"new"})");
    EXPECT_EQ(*edit.get<std::string>("find"), "old");
    // Asking for the wrong type gives null, just like asking for a name the kind lacks, so callers
    // have to check the pointer before using it.
    EXPECT_EQ(edit.get<std::uint64_t>("find"), nullptr);
    EXPECT_EQ(edit.get<std::string>("nope"), nullptr);

    // Invalid UTF-8 cannot make writing fail.
    ASSERT_TRUE(edit.set("find", std::string("a\xff")));
    // The setter took the lone byte 0xff as it was; the writer replaces it with U+FFFD, whose
    // UTF-8 bytes are EF BF BD. The new value has also taken the place of "old".
    EXPECT_NE(to_json_line(edit).find("\"find\":\"a\xef\xbf\xbd\""), std::string::npos);
}

// A setter checks the field name, the type and the range and reports a refusal through its result,
// so a caller that ignores the result does not learn that nothing was stored.
TEST(BridgeRequestRecord, SettersRefuseWhatTheKindCannotHold) {
    BridgeRequest tab(RequestKind::BrowserSwitchTab);
    // Values for u32 fields are passed as 64-bit integers and range-checked on the way in, with
    // the same message the reader gives. The shift starts from a 64-bit 1 because shifting a
    // 32-bit int by 32 is undefined.
    EXPECT_EQ(tab.set("tab_id", std::uint64_t{1} << 32).error(), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(tab.set("tab_id", std::string("1")).error(), "field `tab_id` of browser_switch_tab takes u32");
    EXPECT_EQ(tab.set("url", std::string("x")).error(), "browser_switch_tab has no field `url`");
    // A required field has no absent state to go back to, unlike filename below.
    EXPECT_EQ(tab.clear("tab_id").error(), "field `tab_id` of browser_switch_tab cannot be absent");
    // The largest u32 is accepted, and the refusals before it have left the request usable.
    ASSERT_TRUE(tab.set("tab_id", std::uint64_t{4294967295}));
    EXPECT_EQ(to_json_line(tab), R"({"kind":"browser_switch_tab","tab_id":4294967295})");

    BridgeRequest save(RequestKind::BrowserSavePage);
    ASSERT_TRUE(save.set("filename", std::string("page.html")));
    ASSERT_TRUE(save.clear("filename"));
    // Clearing filename brings back its null. The required dir was never set and still goes out,
    // as an empty string: writing does not check that required fields were filled in.
    EXPECT_EQ(to_json_line(save), R"({"kind":"browser_save_page","dir":"","filename":null})");
}

// A response leaves out data or error when it has none, where a request would write null. The key
// "ok" comes first, followed by data or error.
TEST(BridgeResponseLines, WrittenForms) {
    EXPECT_EQ(to_json_line(BridgeResponse::ok_with("pong")), R"({"ok":true,"data":"pong"})");
    EXPECT_EQ(to_json_line(BridgeResponse::err("unauthorized")), R"({"ok":false,"error":"unauthorized"})");
    // Free JSON data does not keep the sender's key order: objects are sorted by key at each
    // level, so b, a comes out as a, b and the inner z, y as y, z. Arrays keep their order.
    json data = json::parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})");
    EXPECT_EQ(to_json_line(BridgeResponse::ok_with(data)), R"({"ok":true,"data":{"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1}})");
    // A default response is a failure without a message.
    EXPECT_EQ(to_json_line(BridgeResponse{}), R"({"ok":false})");
    // The newline in the message is written as a backslash and an n, so the response stays on one
    // line.
    EXPECT_EQ(to_json_line(BridgeResponse::err("bad \"x\"\n")), R"({"ok":false,"error":"bad \"x\"\n"})");
}

TEST(BridgeResponseLines, Reading) {
    // Keys may come in any order here too, although the writer puts "ok" first.
    auto pong = parse_bridge_response(R"({"data":"pong","ok":true})");
    ASSERT_TRUE(pong) << pong.error();
    EXPECT_EQ(*pong, BridgeResponse::ok_with("pong"));

    auto bare = parse_bridge_response(R"({"ok":false,"data":null,"error":null,"other":[1]})");
    ASSERT_TRUE(bare) << bare.error();
    // Null data and null error are read as absent and the unknown key is skipped, so a reader
    // cannot tell null data from no data.
    EXPECT_EQ(*bare, BridgeResponse{});

    auto refused = parse_bridge_response(R"({"ok":false,"error":"unauthorized"})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, BridgeResponse::err("unauthorized"));

    struct Case {
        std::string_view line, error;
    };
    // Only "ok" is required. These messages are compared whole, with no prefix form as in the
    // request table.
    const Case cases[] = {
        {R"({"data":1})", "missing field `ok`"},
        {R"({"ok":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {R"({"ok":false,"error":5})", "invalid type: integer `5`, expected a string"},
        {R"({"ok":true,"ok":false})", "duplicate field `ok`"},
        {"[]", "invalid type: sequence, expected struct BridgeResponse"},
    };
    for (const auto& c : cases) {
        auto response = parse_bridge_response(c.line);
        ASSERT_FALSE(response) << c.line;
        EXPECT_EQ(response.error(), c.error) << c.line;
    }
}

// Inside a free JSON value a repeated key is no member of the request: the later value stands,
// as in any JSON reader that builds plain values; a line too deeply nested is refused.
TEST(BridgeRequestLines, FreeValuesKeepTheLaterOfTwoKeysAndDepthIsBounded) {
    // The value 3 replaces a's earlier 1 and, one level down, 2 replaces c's earlier 1. The same
    // repetition among the request's own fields would be a duplicate field error.
    auto request = parse_bridge_request(R"({"kind":"cmd","cmd_kind":"open","args":{"a":1,"b":{"c":1,"c":2},"a":3}})");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(*request->get<json>("args"), (json{{"a", 3}, {"b", {{"c", 2}}}}));

    // The 600 arrays are all closed again, so the line is well-formed JSON and its depth alone,
    // beyond the limit of 512, gets it refused.
    std::string deep = R"({"kind":"cmd","cmd_kind":"open","args":)" + std::string(600, '[') + std::string(600, ']') + "}";
    EXPECT_EQ(read_error(deep), "JSON nested deeper than 512 levels");
}

}  // namespace
}  // namespace corvane::bridge
