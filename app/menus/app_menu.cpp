#include "app/menus/app_menu.h"

#include "app/menus/labels.h"
#include "app/menus/window_menu.h"

#include <memory>
#include <utility>

namespace corvane::app::menus {

namespace {

using shell::MenuItem;

// Items of one language; a label comes from the label key when there is one, else from the id.
struct Builder {
    std::string_view lang;

    MenuItem item(std::string id, std::string accelerator = {}, std::string_view label_key = {}) const {
        MenuItem m;
        m.label = menu_label(lang, label_key.empty() ? std::string_view(id) : label_key);
        m.id = std::move(id);
        m.accelerator = std::move(accelerator);
        return m;
    }

    static MenuItem separator() {
        MenuItem m;
        m.separator = true;
        return m;
    }

    MenuItem submenu(std::string_view title_key, std::vector<MenuItem> items) const {
        MenuItem m;
        m.label = menu_label(lang, title_key);
        m.children = std::move(items);
        return m;
    }

    // Key equivalents as Linux desktops give these actions.
    MenuItem standard(Standard which, std::string accelerator = {}) const {
        MenuItem m;
        m.id = standard_id(which);
        m.label = standard_label(lang, which);
        m.accelerator = std::move(accelerator);
        return m;
    }
};

// The macOS application menu also has Services, Hide Others and Show All; Linux desktops have
// no such thing, so they are left out with the separator that framed Services. Hide minimizes
// every main window, which is what hiding the application means here.
MenuItem app_menu(const Builder& b) {
    return b.submenu("title_app", {
                                      b.item("about_corvane"),
                                      Builder::separator(),
                                      b.item("settings", "CmdOrCtrl+,"),
                                      Builder::separator(),
                                      b.standard(Standard::hide),
                                      Builder::separator(),
                                      b.item("quit_app", "CmdOrCtrl+Q", "quit_corvane"),
                                  });
}

MenuItem file_menu(const Builder& b) {
    return b.submenu(
        "title_file",
        {
            b.submenu("title_new", {b.item("new_text", "CmdOrCtrl+N"), b.item("new_folder", "CmdOrCtrl+Alt+N"),
                                    b.item("new_template", "CmdOrCtrl+Shift+T")}),
            b.submenu("title_new_workspace",
                      {b.item("new_workspace_wizard", "CmdOrCtrl+Shift+N"), b.item("new_empty_workspace")}),
            b.submenu("title_profile", {b.item("install_profile_url"), b.item("pack_profile_template")}),
            // Bound here rather than named in the label: GTK shows the key beside the item as it does
            // for every other one, in this desktop's own words (Ctrl+K).
            b.item("make_content", "CmdOrCtrl+K"),
            b.item("new_window", "CmdOrCtrl+Alt+Shift+N"),
            Builder::separator(),
            b.item("open_folder", "CmdOrCtrl+O"),
            b.item("open_file", "CmdOrCtrl+Shift+O"),
            b.item("close_workspace"),
            b.item("save", "CmdOrCtrl+S"),
            b.item("save_as", "CmdOrCtrl+Shift+S"),
            b.item("save_all", "CmdOrCtrl+Alt+S"),
            b.item("rename_active"),
            b.item("close_tab", "CmdOrCtrl+W"),
            Builder::separator(),
            b.submenu("title_export", {b.item("export_pdf"), b.item("export_docx"), b.item("export_md"),
                                       b.item("export_html")}),
            Builder::separator(),
            b.item("print", "CmdOrCtrl+P"),
            Builder::separator(),
            // Ctrl+W belongs to Close Tab above.
            b.standard(Standard::close_window, "CmdOrCtrl+Shift+W"),
            b.item("quit_app", {}, "quit_corvane"),
        });
}

MenuItem edit_menu(const Builder& b) {
    return b.submenu("title_edit",
                     {
                         // Undo and Redo are the front-end's, not the system's.
                         b.item("undo", "CmdOrCtrl+Z"),
                         b.item("redo", "CmdOrCtrl+Shift+Z"),
                         Builder::separator(),
                         b.standard(Standard::cut, "CmdOrCtrl+X"),
                         b.standard(Standard::copy, "CmdOrCtrl+C"),
                         b.standard(Standard::paste, "CmdOrCtrl+V"),
                         b.standard(Standard::select_all, "CmdOrCtrl+A"),
                         Builder::separator(),
                         b.item("find", "CmdOrCtrl+Shift+F"),
                         b.item("goto_line", "CmdOrCtrl+L"),
                         Builder::separator(),
                         b.submenu("title_video_edit",
                                   {b.item("video_autoclean"), b.item("video_generate_captions"),
                                    b.item("video_narrate"), b.item("video_moviepy"), b.item("video_transcript_edit"),
                                    Builder::separator(), b.item("audio_meeting_minutes"),
                                    b.item("audio_meeting_summary"), b.item("local_ai_recommend")}),
                     });
}

MenuItem view_menu(const Builder& b) {
    return b.submenu("title_view", {
                                       b.item("view_preview", "CmdOrCtrl+1"),
                                       b.item("view_source", "CmdOrCtrl+2"),
                                       b.item("view_split", "CmdOrCtrl+3"),
                                       Builder::separator(),
                                       b.item("view_gallery", "CmdOrCtrl+G"),
                                       b.item("toggle_sidebar", "CmdOrCtrl+B"),
                                       b.item("toggle_paint", "CmdOrCtrl+Alt+P"),
                                       b.item("toggle_terminal", "Cmd+J"),
                                       b.item("send_selection_to_terminal", "CmdOrCtrl+Alt+Shift+T"),
                                       b.item("split_terminal_pane", "CmdOrCtrl+D"),
                                       b.item("split_terminal_pane_v", "CmdOrCtrl+Shift+D"),
                                       b.item("toggle_chat", "CmdOrCtrl+I"),
                                       Builder::separator(),
                                       b.item("next_tab", "CmdOrCtrl+Alt+Right"),
                                       b.item("previous_tab", "CmdOrCtrl+Alt+Left"),
                                       Builder::separator(),
                                       b.item("zoom_in", "CmdOrCtrl+="),
                                       b.item("zoom_out", "CmdOrCtrl+-"),
                                       b.item("actual_size", "CmdOrCtrl+0"),
                                       Builder::separator(),
                                       b.standard(Standard::fullscreen, "F11"),
                                   });
}

MenuItem window_menu(const Builder& b) {
    return b.submenu("title_window", {
                                         b.standard(Standard::minimize, "CmdOrCtrl+M"),
                                         b.standard(Standard::maximize),
                                         Builder::separator(),
                                         b.item("focus_terminal", "CmdOrCtrl+`"),
                                         b.item("focus_editor", "CmdOrCtrl+Shift+`"),
                                         Builder::separator(),
                                         b.item("stack_windows_here", "CmdOrCtrl+Ctrl+S"),
                                         b.item("cycle_next_window", "CmdOrCtrl+Ctrl+`"),
                                         Builder::separator(),
                                     });
}

MenuItem help_menu(const Builder& b) {
    return b.submenu("title_help", {b.item("corvane_help"), b.item("open_tutorials"), b.item("open_documentation"),
                                    b.item("open_campus"), b.item("open_community"), b.item("contact_support")});
}

}  // namespace

BuiltMenu build_app_menu(std::string_view lang) {
    Builder b{lang};
    BuiltMenu built;
    built.bar.push_back(app_menu(b));
    built.bar.push_back(file_menu(b));
    built.bar.push_back(edit_menu(b));
    built.bar.push_back(view_menu(b));
    built.window_index = built.bar.size();
    built.bar.push_back(window_menu(b));
    built.base_count = built.bar[built.window_index].children.size();
    built.bar.push_back(help_menu(b));
    return built;
}

bool AppliedMenuLang::is(std::string_view code) const {
    std::lock_guard lock(mutex_);
    return code_ == code;
}

void AppliedMenuLang::store(std::string code) {
    std::lock_guard lock(mutex_);
    code_ = std::move(code);
}

AppliedMenuLang& applied_menu_lang() {
    static AppliedMenuLang instance(initial_menu_lang());
    return instance;
}

void install_app_menu(const AppHandle& app) {
    BuiltMenu built = build_app_menu(initial_menu_lang());
    auto fresh = std::make_shared<WindowMenuState>();
    fresh->window_menu = {built.bar, built.window_index};
    fresh->base_count = built.base_count;
    if (!app.states->manage(fresh)) {
        // Registered by an earlier setup: that state stays the one handlers hold.
        auto state = app.states->find<WindowMenuState>();
        {
            std::lock_guard lock(state->window_menu_mutex);
            state->window_menu = {built.bar, built.window_index};
        }
        std::lock_guard lock(state->base_count_mutex);
        state->base_count = built.base_count;
    }
    app.shell->set_app_menu(std::move(built.bar));
}

void set_menu_language(const AppHandle& app, const std::string& lang, AppliedMenuLang& applied) {
    if (applied.is(lang)) return;
    BuiltMenu built = build_app_menu(lang);
    auto state = app.states->find<WindowMenuState>();
    if (state) {
        // Installed under the Window menu's lock, so that a rebuild of the tail running now
        // cannot put the old language's bar back after this one.
        std::lock_guard lock(state->window_menu_mutex);
        app.shell->set_app_menu(built.bar);
        state->window_menu = {std::move(built.bar), built.window_index};
    } else {
        app.shell->set_app_menu(std::move(built.bar));
    }
    applied.store(lang);
    if (state) {
        std::lock_guard lock(state->base_count_mutex);
        state->base_count = built.base_count;
    }
    // The new Window menu has only its fixed items until this has run.
    app.shell->post_to_main([app] { refresh_window_menu_items_main_thread(app); });
}

void register_commands(commands::CommandTable& table) {
    table.sync("set_menu_language",
               [](const commands::Args& args, const commands::CallContext& ctx) -> Result<ordered_json> {
                   auto lang = TRY(args.get<std::string>("lang"));
                   set_menu_language(ctx.app, lang, applied_menu_lang());
                   return ordered_json(nullptr);
               });
}

}  // namespace corvane::app::menus
