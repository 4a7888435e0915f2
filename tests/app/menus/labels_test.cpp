#include "app/menus/labels.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::app::menus {
namespace {

size_t count_of(std::string_view text, std::string_view mark) {
    size_t n = 0;
    for (size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + mark.size())) ++n;
    return n;
}

TEST(MenuLabels, TableHoldsEveryKeyOnceInOrder) {
    const std::vector<std::string_view> keys = {
        "title_new", "title_file", "title_new_workspace", "title_profile", "title_export", "title_edit", "title_view",
        "title_window", "title_help", "title_app", "new_text", "new_folder", "new_template", "new_workspace_wizard",
        "new_empty_workspace", "make_content", "install_profile_url", "pack_profile_template", "new_window",
        "open_folder", "open_file", "close_workspace", "save", "save_as", "save_all", "rename_active", "close_tab",
        "export_pdf", "export_docx", "export_md", "export_html", "print", "undo", "redo", "find", "goto_line",
        "title_video_edit", "video_autoclean", "video_generate_captions", "video_narrate", "video_moviepy",
        "video_transcript_edit", "audio_meeting_minutes", "audio_meeting_summary", "local_ai_recommend",
        "view_preview", "view_source", "view_split", "view_gallery", "toggle_sidebar", "toggle_paint",
        "toggle_terminal", "send_selection_to_terminal", "split_terminal_pane", "split_terminal_pane_v",
        "toggle_chat", "next_tab", "previous_tab", "zoom_in", "zoom_out", "actual_size", "focus_terminal",
        "focus_editor", "stack_windows_here", "cycle_next_window", "corvane_help", "open_tutorials",
        "open_documentation", "open_campus", "open_community", "contact_support", "settings", "settings_win",
        "about_corvane", "about_corvane_win", "quit_corvane", "tray_rec_start", "tray_rec_stop", "tray_show",
        "tray_tooltip"};
    auto table = menu_label_table();
    ASSERT_EQ(table.size(), 80u);
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(table[i].key, keys[i]) << "row " << i;
}

TEST(MenuLabels, RowsGivenInAllFourLanguagesAreExact) {
    struct Case {
        std::string_view key, ko, ja, zh, en;
    };
    const Case cases[] = {
        {"title_window", "윈도우", "ウインドウ", "窗口", "Window"},
        {"make_content", "콘텐츠 만들기…", "コンテンツを作成…", "创建内容…", "Make Content…"},
        {"audio_meeting_minutes", "회의록 만들기 (화자 구분)", "議事録を作成 (話者分離)", "生成会议记录 (说话人分离)",
         "Meeting minutes (speaker-labeled)"},
        {"stack_windows_here", "윈도우 여기 쌓기", "ウインドウをここに重ねる", "在此堆叠窗口", "Stack Windows Here"},
        {"corvane_help", "Corvane 둘러보기", "Corvane ウォークスルー", "Corvane 导览", "Corvane Walkthrough"},
        {"quit_corvane", "Corvane Pro 종료", "Corvane Pro を終了", "退出 Corvane Pro", "Quit Corvane Pro"},
        {"title_app", "Corvane Pro", "Corvane Pro", "Corvane Pro", "Corvane Pro"},
        {"export_pdf", "PDF", "PDF", "PDF", "PDF"},
        {"export_docx", "DOCX", "DOCX", "DOCX", "DOCX"},
        {"export_md", "Markdown", "Markdown", "Markdown", "Markdown"},
        {"export_html", "HTML", "HTML", "HTML", "HTML"},
        // English labels of keys that no menu item shows.
        {"settings_win", "설정...", "設定...", "设置...", "Settings..."},
        {"tray_tooltip", "Corvane — 녹음 제어", "Corvane — 録音コントロール", "Corvane — 录音控制",
         "Corvane — recording control"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(menu_label("ko", c.key), c.ko) << c.key;
        EXPECT_EQ(menu_label("ja", c.key), c.ja) << c.key;
        EXPECT_EQ(menu_label("zh-CN", c.key), c.zh) << c.key;
        EXPECT_EQ(menu_label("en", c.key), c.en) << c.key;
    }
}

TEST(MenuLabels, CodeSelectsTheColumnExactly) {
    struct Case {
        std::string_view code, expected;
    };
    const Case cases[] = {
        {"ko", "윈도우"}, {"ja", "ウインドウ"}, {"zh", "窗口"}, {"zh-CN", "窗口"}, {"zh-Hans", "窗口"},
        {"en", "Window"}, {"zh-TW", "Window"}, {"ko-KR", "Window"}, {"KO", "Window"}, {"JA", "Window"},
        {"zh-cn", "Window"}, {"fr", "Window"}, {"", "Window"},
    };
    for (const auto& c : cases) EXPECT_EQ(menu_label(c.code, "title_window"), c.expected) << "code " << c.code;
}

TEST(MenuLabels, UnknownKeyIsItsOwnLabel) {
    for (std::string_view code : {"ko", "ja", "zh-CN", "en"}) {
        EXPECT_EQ(menu_label(code, "quit_app"), "quit_app");
        EXPECT_EQ(menu_label(code, "no_such_key"), "no_such_key");
        EXPECT_EQ(menu_label(code, "Title_Window"), "Title_Window");  // keys compare byte for byte
    }
}

TEST(MenuLabels, TranslationsKeepMarksAndTheProductName) {
    for (const auto& row : menu_label_table()) {
        for (std::string_view text : {row.korean, row.japanese, row.chinese}) {
            EXPECT_FALSE(text.empty()) << row.key;
            for (std::string_view mark : {"…", "...", "→"})
                EXPECT_EQ(count_of(text, mark), count_of(row.english, mark)) << row.key << ": " << text;
            if (row.english.find("Corvane") != std::string_view::npos) {
                EXPECT_NE(text.find("Corvane"), std::string_view::npos) << row.key << ": " << text;
            }
        }
    }
    for (Standard item : {Standard::cut, Standard::copy, Standard::paste, Standard::select_all, Standard::minimize,
                          Standard::maximize, Standard::fullscreen, Standard::close_window, Standard::hide}) {
        for (std::string_view code : {"ko", "ja", "zh-CN", "en"}) EXPECT_FALSE(standard_label(code, item).empty());
        EXPECT_TRUE(standard_id(item).starts_with(kStandardPrefix));
    }
    EXPECT_EQ(standard_label("ja", Standard::hide), "Corvane Pro を隠す");
}

// Keys are Linux keys here: a label never names a macOS key, the accelerator shows the key.
TEST(MenuLabels, NoLabelNamesAMacKey) {
    for (const auto& row : menu_label_table())
        for (std::string_view text : {row.korean, row.japanese, row.chinese, row.english})
            for (std::string_view mark : {"⌘", "⌥", "⇧", "⌃"}) EXPECT_EQ(count_of(text, mark), 0u) << row.key << ": " << text;
}

TEST(MenuLabels, StartLanguageFollowsTheLocaleVariables) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::string_view expected;
    };
    const Case cases[] = {
        {{{"LANG", "ja_JP.UTF-8"}}, "ja"},
        {{{"LANG", "KO_KR.UTF-8"}}, "ko"},  // lower-cased first
        {{{"LANG", "zh_TW.UTF-8"}}, "zh-CN"},
        {{{"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
        {{{"LANG", "en_GB.UTF-8"}}, "en"},
        {{{"LANG", "C"}}, "en"},
        {{{"LANG", "POSIX"}}, "en"},
        {{{"LANG", "k"}}, "en"},
        {{}, "en"},
        {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "ko_KR.UTF-8"}}, "ja"},
        {{{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "ko_KR.UTF-8"}}, "zh-CN"},
        {{{"LC_ALL", "C"}, {"LANG", "ko_KR.UTF-8"}}, "en"},  // a set variable decides, even for English
        // As the C library reads the locale, an empty variable counts as unset…
        {{{"LC_ALL", ""}, {"LANG", "ko_KR.UTF-8"}}, "ko"},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}}, "en"},
        // …and a value that is not UTF-8 is passed over.
        {{{"LC_ALL", "\xff\xfe"}, {"LANG", "ja_JP.UTF-8"}}, "ja"},
    };
    for (const auto& c : cases) {
        auto lookup = [&](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        std::string shown;
        for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
        EXPECT_EQ(initial_menu_lang(lookup), c.expected) << shown;
    }
}

}  // namespace
}  // namespace corvane::app::menus
