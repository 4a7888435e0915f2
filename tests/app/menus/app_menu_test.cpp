#include "app/menus/app_menu.h"

#include "app/app_state.h"
#include "app/menus/labels.h"
#include "app/menus/window_menu.h"
#include "platform/shell/gtk_menu.h"
#include "platform/shell/headless_shell.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

namespace corvane::app::menus {
namespace {

using shell::MenuItem;

// One line per item: "—" for a separator, "▸ Title" for a menu (its items indented below it),
// "id | label | accelerator" for an item.
void outline(const std::vector<MenuItem>& items, int depth, std::ostringstream& out) {
    for (const auto& item : items) {
        out << std::string(depth * 2, ' ');
        if (item.separator) out << "—\n";
        else if (!item.children.empty()) {
            out << "▸ " << item.label << "\n";
            outline(item.children, depth + 1, out);
        } else {
            out << item.id << " | " << item.label << " | " << item.accelerator << "\n";
        }
    }
}

std::string outline(const std::vector<MenuItem>& items) {
    std::ostringstream out;
    outline(items, 0, out);
    return out.str();
}

TEST(MenuModel, EnglishMenuHasEveryItemKeyAndSeparator) {
    // The macOS-only Services, Hide Others and Show All are not there; the system's own items
    // are "standard:" ids the GTK bar performs itself.
    const char* expected = R"(▸ Corvane Pro
  about_corvane | About Corvane Pro | 
  —
  settings | Settings… | CmdOrCtrl+,
  —
  standard:hide | Hide Corvane Pro | 
  —
  quit_app | Quit Corvane Pro | CmdOrCtrl+Q
▸ File
  ▸ New
    new_text | File | CmdOrCtrl+N
    new_folder | Folder | CmdOrCtrl+Alt+N
    new_template | From Template… | CmdOrCtrl+Shift+T
  ▸ New Workspace
    new_workspace_wizard | Wizard… | CmdOrCtrl+Shift+N
    new_empty_workspace | Empty… | 
  ▸ Profile
    install_profile_url | Install from URL… | 
    pack_profile_template | Pack as Template… | 
  make_content | Make Content… | CmdOrCtrl+K
  new_window | New Window | CmdOrCtrl+Alt+Shift+N
  —
  open_folder | Open Folder... | CmdOrCtrl+O
  open_file | Open File... | CmdOrCtrl+Shift+O
  close_workspace | Close Workspace | 
  save | Save | CmdOrCtrl+S
  save_as | Save As… | CmdOrCtrl+Shift+S
  save_all | Save All | CmdOrCtrl+Alt+S
  rename_active | Rename… | 
  close_tab | Close Tab | CmdOrCtrl+W
  —
  ▸ Export
    export_pdf | PDF | 
    export_docx | DOCX | 
    export_md | Markdown | 
    export_html | HTML | 
  —
  print | Print... | CmdOrCtrl+P
  —
  standard:close_window | Close Window | CmdOrCtrl+Shift+W
  quit_app | Quit Corvane Pro | 
▸ Edit
  undo | Undo | CmdOrCtrl+Z
  redo | Redo | CmdOrCtrl+Shift+Z
  —
  standard:cut | Cut | CmdOrCtrl+X
  standard:copy | Copy | CmdOrCtrl+C
  standard:paste | Paste | CmdOrCtrl+V
  standard:select_all | Select All | CmdOrCtrl+A
  —
  find | Find... | CmdOrCtrl+Shift+F
  goto_line | Go to Line… | CmdOrCtrl+L
  —
  ▸ Video Edit
    video_autoclean | Auto-clean (silences) | 
    video_generate_captions | Generate captions | 
    video_narrate | Narrate (TTS) | 
    video_moviepy | MoviePy edit | 
    video_transcript_edit | Transcript edit | 
    —
    audio_meeting_minutes | Meeting minutes (speaker-labeled) | 
    audio_meeting_summary | Summarize minutes (local AI) | 
    local_ai_recommend | Local AI recommendation… | 
▸ View
  view_preview | Preview | CmdOrCtrl+1
  view_source | Source | CmdOrCtrl+2
  view_split | Split | CmdOrCtrl+3
  —
  view_gallery | Gallery | CmdOrCtrl+G
  toggle_sidebar | Toggle Sidebar | CmdOrCtrl+B
  toggle_paint | Toggle Paint | CmdOrCtrl+Alt+P
  toggle_terminal | Toggle Terminal | Cmd+J
  send_selection_to_terminal | Send Selection to Terminal | CmdOrCtrl+Alt+Shift+T
  split_terminal_pane | Split Terminal (Top/Bottom) | CmdOrCtrl+D
  split_terminal_pane_v | Split Terminal (Left/Right) | CmdOrCtrl+Shift+D
  toggle_chat | AI Assistant | CmdOrCtrl+I
  —
  next_tab | Next Tab | CmdOrCtrl+Alt+Right
  previous_tab | Previous Tab | CmdOrCtrl+Alt+Left
  —
  zoom_in | Zoom In | CmdOrCtrl+=
  zoom_out | Zoom Out | CmdOrCtrl+-
  actual_size | Actual Size | CmdOrCtrl+0
  —
  standard:fullscreen | Full Screen | F11
▸ Window
  standard:minimize | Minimize | CmdOrCtrl+M
  standard:maximize | Maximize | 
  —
  focus_terminal | Focus Terminal | CmdOrCtrl+`
  focus_editor | Focus Editor | CmdOrCtrl+Shift+`
  —
  stack_windows_here | Stack Windows Here | CmdOrCtrl+Ctrl+S
  cycle_next_window | Next Window | CmdOrCtrl+Ctrl+`
  —
▸ Help
  corvane_help | Corvane Walkthrough | 
  open_tutorials | Interactive Tutorials… | 
  open_documentation | Documentation | 
  open_campus | Corvane Campus → | 
  open_community | Community Q&A → | 
  contact_support | Contact Support… | 
)";
    BuiltMenu built = build_app_menu("en");
    EXPECT_EQ(outline(built.bar), expected);
    EXPECT_EQ(built.window_index, 4u);
    EXPECT_EQ(built.base_count, 9u);
}

TEST(MenuModel, EveryLanguageHasTheSameShapeAndNineFixedWindowItems) {
    const std::map<std::string, std::vector<std::string>> titles = {
        {"ko", {"Corvane Pro", "파일", "편집", "보기", "윈도우", "도움말"}},
        {"ja", {"Corvane Pro", "ファイル", "編集", "表示", "ウインドウ", "ヘルプ"}},
        {"zh-CN", {"Corvane Pro", "文件", "编辑", "视图", "窗口", "帮助"}},
        {"zh-Hans", {"Corvane Pro", "文件", "编辑", "视图", "窗口", "帮助"}},
        {"en", {"Corvane Pro", "File", "Edit", "View", "Window", "Help"}},
        {"zh-TW", {"Corvane Pro", "File", "Edit", "View", "Window", "Help"}},
    };
    // Same ids and keys everywhere; only labels change.
    auto shape = [](const std::vector<MenuItem>& bar) {
        std::vector<MenuItem> copy = bar;
        std::function<void(std::vector<MenuItem>&)> strip = [&](std::vector<MenuItem>& items) {
            for (auto& i : items) {
                i.label.clear();
                strip(i.children);
            }
        };
        strip(copy);
        return outline(copy);
    };
    const std::string english = shape(build_app_menu("en").bar);
    for (const auto& [code, expected] : titles) {
        BuiltMenu built = build_app_menu(code);
        std::vector<std::string> got;
        for (const auto& menu : built.bar) got.push_back(menu.label);
        EXPECT_EQ(got, expected) << code;
        EXPECT_EQ(built.base_count, 9u) << code;
        EXPECT_EQ(built.bar[built.window_index].children.size(), 9u) << code;
        EXPECT_EQ(shape(built.bar), english) << code;
    }
    // Both Quit items read the quit label; only the first has a key.
    BuiltMenu ko = build_app_menu("ko");
    EXPECT_EQ(ko.bar[0].children.back().label, "Corvane Pro 종료");
    EXPECT_EQ(ko.bar[1].children.back().label, "Corvane Pro 종료");
    EXPECT_EQ(ko.bar[1].children[3].label, "콘텐츠 만들기…");
    EXPECT_EQ(ko.bar[4].children[6].label, "윈도우 여기 쌓기");
}

TEST(MenuAccelerators, ModelKeysBecomeGtkAccelerators) {
    struct Case {
        std::string_view model, gtk;
    };
    const Case cases[] = {
        {"CmdOrCtrl+S", "<Control>s"},
        {"CmdOrCtrl+Shift+S", "<Control><Shift>s"},
        {"CmdOrCtrl+Alt+Shift+N", "<Control><Shift><Alt>n"},
        {"CmdOrCtrl+Ctrl+S", "<Control><Super>s"},  // the second Control is the Command key's neighbour
        {"CmdOrCtrl+Ctrl+`", "<Control><Super>grave"},
        {"Cmd+J", "<Control>j"},  // Command is Control here
        {"Cmd+Ctrl+J", "<Control><Super>j"},
        {"Super+J", "<Super>j"},
        {"Ctrl+K", "<Control>k"},
        {"CmdOrCtrl+,", "<Control>comma"},
        {"CmdOrCtrl+=", "<Control>equal"},
        {"CmdOrCtrl+-", "<Control>minus"},
        {"CmdOrCtrl+Shift+`", "<Control><Shift>grave"},
        {"CmdOrCtrl+Alt+Right", "<Control><Alt>Right"},
        {"CmdOrCtrl+Alt+9", "<Control><Alt>9"},
        {"CmdOrCtrl++", "<Control>plus"},
        {"F11", "F11"},
        {"", ""},
        {"CmdOrCtrl+", ""},
        {"CmdOrCtrl+Shift", ""},
        {"CmdOrCtrl+A+B", ""},
        {"CmdOrCtrl+Nope", ""},
        {"CmdOrCtrl+F99", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shell::gtk_menu::gtk_accelerator_text(c.model), c.gtk) << c.model;
}

TEST(MenuAccelerators, NoTwoItemsShareAKeyOnLinux) {
    std::map<std::string, std::string> owner;  // GTK accelerator → item id
    std::function<void(const std::vector<MenuItem>&)> visit = [&](const std::vector<MenuItem>& items) {
        for (const auto& item : items) {
            visit(item.children);
            if (item.accelerator.empty()) continue;
            std::string gtk = shell::gtk_menu::gtk_accelerator_text(item.accelerator);
            EXPECT_FALSE(gtk.empty()) << item.id << " " << item.accelerator;
            auto [it, fresh] = owner.emplace(gtk, item.id);
            EXPECT_TRUE(fresh) << item.id << " and " << it->second << " both on " << gtk;
        }
    };
    std::vector<MenuItem> all = build_app_menu("en").bar;
    for (size_t i = 0; i < kTabsWithKeys; ++i) all.push_back(tab_entry({"t" + std::to_string(i), "t", false, false}, i));
    visit(all);
    EXPECT_GT(owner.size(), 40u);
}

// A headless shell with the app's state, the menu installed as the setup step does.
struct MenuWorld : ::testing::Test {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    std::shared_ptr<AppState> app_state = std::make_shared<AppState>();

    MenuWorld() {
        states.manage(app_state);
        shell::WindowSpec spec;
        spec.label = "main";
        spec.title = "Corvane Pro";
        EXPECT_TRUE(shell.create_window(spec));
        shell.drain_main_queue();
    }

    std::vector<std::string> labels_of(size_t menu) {
        std::vector<std::string> out;
        auto bar = shell.app_menu();
        if (menu >= bar.size()) return out;
        for (const auto& item : bar[menu].children) out.push_back(item.separator ? "—" : item.label);
        return out;
    }
};

using MenuSetLanguage = MenuWorld;

TEST_F(MenuSetLanguage, RebuildsTheMenuInTheNewLanguageWithTheSameWindowTail) {
    install_app_menu(app);
    refresh_window_menu_items_main_thread(app);
    {
        std::lock_guard lock(app_state->open_tabs_mutex);
        app_state->open_tabs["main"] = {{"t1", "notes.md", true, true}};
    }
    refresh_window_menu_items_main_thread(app);
    auto english = labels_of(4);
    ASSERT_EQ(english.size(), 9u + 4u);  // fixed, separator, one tab, separator, one window

    AppliedMenuLang applied("en");
    set_menu_language(app, "ja", applied);
    EXPECT_EQ(shell.app_menu()[4].label, "ウインドウ");
    EXPECT_EQ(labels_of(4).size(), 9u) << "the tail comes with the posted refresh";
    shell.drain_main_queue();
    auto japanese = labels_of(4);
    ASSERT_EQ(japanese.size(), english.size());
    EXPECT_EQ(std::vector(japanese.begin() + 9, japanese.end()), std::vector(english.begin() + 9, english.end()));
    EXPECT_EQ(japanese[6], "ウインドウをここに重ねる");

    // The state follows the installed menu: a later refresh fills the Japanese menu.
    refresh_window_menu_items_main_thread(app);
    EXPECT_EQ(shell.app_menu()[4].label, "ウインドウ");
    EXPECT_EQ(labels_of(4).size(), english.size());
}

TEST_F(MenuSetLanguage, SameCodeTwiceRebuildsNothing) {
    install_app_menu(app);
    AppliedMenuLang applied("en");
    struct Step {
        std::string code;
        bool rebuilds;
        std::string window_title;
    };
    const Step steps[] = {
        {"en", false, ""},          // what the environment already gave
        {"zh-Hans", true, "窗口"},
        {"zh-Hans", false, ""},
        {"zh-CN", true, "窗口"},    // another code for the same column still rebuilds
        {"ko-KR", true, "Window"},
        {"fr", true, "Window"},
        {"en", true, "Window"},     // the stored code is the one asked for, not its column
        {"en", false, ""},
        {"KO", true, "Window"},
        {"ko", true, "윈도우"},
    };
    for (const auto& step : steps) {
        shell.set_app_menu({});  // a rebuild puts a whole menu back
        set_menu_language(app, step.code, applied);
        auto bar = shell.app_menu();
        if (!step.rebuilds) {
            EXPECT_TRUE(bar.empty()) << step.code;
            continue;
        }
        ASSERT_EQ(bar.size(), 6u) << step.code;
        EXPECT_EQ(bar[4].label, step.window_title) << step.code;
        shell.drain_main_queue();
    }
}

TEST_F(MenuSetLanguage, WorksBeforeTheSetupStepRegisteredItsState) {
    AppliedMenuLang applied("en");
    set_menu_language(app, "ko", applied);
    shell.drain_main_queue();  // the posted refresh has no state to fill and leaves the menu alone
    auto bar = shell.app_menu();
    ASSERT_EQ(bar.size(), 6u);
    EXPECT_EQ(bar[4].children.size(), 9u);
    EXPECT_EQ(bar[1].label, "파일");
}

TEST_F(MenuSetLanguage, CommandBindsItsArgument) {
    commands::CommandTable table;
    register_commands(table);
    const commands::Command* command = table.find("set_menu_language");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->mode, commands::Mode::sync);
    auto call = [&](json args) { return command->sync(commands::Args("set_menu_language", std::move(args)), {"main", app}); };

    auto missing = call(json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "command set_menu_language missing required key lang");
    auto wrong = call({{"lang", 7}});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with("invalid args `lang` for command `set_menu_language`: ")) << wrong.error();

    install_app_menu(app);
    // The process-wide language starts from the environment, which is never this code.
    auto answer = call({{"lang", "zh-Hans"}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(shell.app_menu()[4].label, "窗口");
}

}  // namespace
}  // namespace corvane::app::menus
