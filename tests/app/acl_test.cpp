#include "app/acl.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace corvane::app::acl {
namespace {

namespace fs = std::filesystem;

const CallOrigin local{true};
const CallOrigin remote{false};

// The decision for a call from a window whose webview bears the window's label.
AclDecision call(std::string_view window, std::string_view command, CallOrigin origin = local) {
    return decide(authority(), command, window, window, origin);
}

std::vector<std::string> patterns(const std::vector<CompiledScopeValue>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(v.value.pattern);
    return out;
}

// ---------------------------------------------------------------------------------------------

TEST(AclGlob, LabelsMatchWhole) {
    struct Case {
        std::string_view pattern, label;
        bool match;
    };
    const Case cases[] = {
        {"main*", "main", true},
        {"main*", "main-1", true},
        {"main*", "mainframe", true},
        {"main*", "main-1700000000000-0042", true},
        {"main*", "xmain", false},
        {"main*", "Main", false},
        {"aside", "aside", true},
        {"aside", "aside-2", false},
        {"aside", "asid", false},
        {"print-window", "print-window", true},
        {"tray-popover", "tray", false},
        {"rec-?uck", "rec-puck", true},
        {"rec-[pq]uck", "rec-quck", true},
        {"rec-[!pq]uck", "rec-puck", false},
    };
    for (const auto& c : cases) {
        auto glob = Glob::compile(c.pattern, plain_glob);
        ASSERT_TRUE(glob) << glob.error();
        EXPECT_EQ(glob->matches(c.label), c.match) << c.pattern << " vs " << c.label;
    }
}

TEST(AclGlob, PathComponentsAndTheLeadingDotRule) {
    struct Case {
        std::string_view pattern, path;
        bool match;
    };
    const Case cases[] = {
        {"**", "/home/u/a.txt", true},
        {"**", "/home/u/.a", false},
        {"/**", "/", true},
        {"/**", "/etc/passwd", true},
        {"/**", "/home/.u/x", false},
        {"/**/.*", "/home/u/.cache", true},
        {"/**/.*", "/home/u/.cache/x", false},
        {"/**/.*/**", "/home/u/.config/app/settings.json", true},
        {"/**/.*/**", "/home/u/.a/.b/f.txt", false},
        {"**/.*/**", "/.a/b", true},
        {"/a/*", "/a/b", true},
        {"/a/*", "/a/b/c", false},   // "*" stays within one component
        {"/a/*", "/a/.b", false},    // and never takes a leading dot
        {"/a/.*", "/a/.b", true},
        {"/a/.*", "/a/b", false},
        {"/a/*.txt", "/a/x.txt", true},
        {"/a/*.txt", "/a/x.txt.bak", false},
        {"/a/b*c", "/a/bxxc", true},
        {"/a/b*c", "/a/bxxcx", false},
        {"/a/?.txt", "/a/\xc3\xa9.txt", true},  // "?" takes one character, not one byte
        {"/a/[bc]", "/a/c", true},
        {"/a/[!bc]", "/a/c", false},
        {"/a/[a-c]x", "/a/bx", true},
        {"/a/**/z", "/a/z", true},
        {"/a/**/z", "/a/b/c/z", true},
        {"/a/**/z", "/a/b/.c/z", false},
        {"a", "/a", false},  // a relative pattern never matches the root's part
    };
    for (const auto& c : cases) {
        auto glob = Glob::compile(c.pattern, path_glob);
        ASSERT_TRUE(glob) << glob.error();
        EXPECT_EQ(glob->matches(c.path), c.match) << c.pattern << " vs " << c.path;
    }
}

TEST(AclGlob, UrlPatternsRunAcrossSlashes) {
    auto https = Glob::compile("https://*", plain_glob);
    ASSERT_TRUE(https);
    EXPECT_TRUE(https->matches("https://example.com/a/b?c=d"));
    EXPECT_FALSE(https->matches("http://example.com"));
    EXPECT_FALSE(https->matches("xhttps://example.com"));
}

TEST(AclGlob, MalformedPatternsDoNotCompile) {
    for (std::string_view bad : {"a**", "***", "/a/**b", "main**", "[abc", "/a/[b", "[z-a]"}) {
        for (auto options : {path_glob, plain_glob}) {
            auto glob = Glob::compile(bad, options);
            ASSERT_FALSE(glob) << bad;
            EXPECT_NE(glob.error().find(std::string("invalid glob pattern ") + std::string(bad)), std::string::npos)
                << glob.error();
        }
    }
}

// ---------------------------------------------------------------------------------------------

TEST(AclTable, ManifestsFollowTheGenerationRule) {
    const auto& manifests = authority().manifests;
    std::vector<std::string> keys;
    for (const auto& [key, m] : manifests) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                              "core:path", "core:resources", "core:tray", "core:webview",
                                              "core:window", "dialog", "drag", "fs", "notification", "opener",
                                              "process", "updater"}));

    // Permissions per plugin: two per command, plus the departures. A name listed twice would
    // collapse into one permission and show here.
    const std::pair<std::string_view, size_t> counts[] = {
        {"core", 0},          {"core:app", 30},      {"core:event", 8},      {"core:image", 10},
        {"core:menu", 44},    {"core:path", 16},     {"core:resources", 2},  {"core:tray", 24},
        {"core:webview", 36}, {"core:window", 156},  {"dialog", 10},         {"drag", 2},
        {"notification", 32}, {"opener", 7},         {"process", 4},         {"updater", 8},
    };
    for (auto [key, count] : counts) EXPECT_EQ(manifests.find(key)->second.permissions.size(), count) << key;

    // Every "allow-x" grants exactly the command x and every "deny-x" denies it, apart from the
    // permissions that deliberately cover more than one command or another command's name.
    const std::set<std::string> departures = {
        "dialog:allow-ask", "dialog:allow-confirm", "dialog:deny-ask", "dialog:deny-confirm",
        "fs:allow-read-text-file-lines", "fs:allow-write-file", "opener:allow-default-urls"};
    for (const auto& [key, m] : manifests) {
        for (const auto& [id, p] : m.permissions) {
            if (departures.count(key + ":" + id)) continue;
            auto command = [&](std::string_view prefix) {
                std::string s = id.substr(prefix.size());
                for (auto& ch : s)
                    if (ch == '-') ch = '_';
                return s;
            };
            if (id.rfind("allow-", 0) == 0) {
                EXPECT_EQ(p.commands, std::vector<std::string>{command("allow-")}) << key << ":" << id;
                EXPECT_TRUE(p.denied.empty()) << key << ":" << id;
                EXPECT_FALSE(p.scope) << key << ":" << id;
            } else if (id.rfind("deny-", 0) == 0 && id.rfind("deny-webview-data", 0) != 0) {
                EXPECT_EQ(p.denied, std::vector<std::string>{command("deny-")}) << key << ":" << id;
                EXPECT_TRUE(p.commands.empty()) << key << ":" << id;
            }
        }
    }
    const auto& fsm = manifests.find("fs")->second;
    EXPECT_EQ(fsm.permissions.at("allow-write-file").commands, (std::vector<std::string>{"write_file", "open", "write"}));
    EXPECT_EQ(fsm.permissions.at("allow-read-text-file-lines").commands,
              (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
    EXPECT_EQ(manifests.find("dialog")->second.permissions.at("allow-confirm").commands,
              std::vector<std::string>{"message"});
    EXPECT_TRUE(authority().table.denied.empty());
    EXPECT_FALSE(authority().table.app_manifest);
}

// Exactly what a window of the capability "default" alone may call.
const std::map<std::string_view, std::vector<std::string_view>> default_grants = {
    {"app", {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
             "supports_multiple_windows"}},
    {"event", {"listen", "unlisten", "emit", "emit_to"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
              "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
              "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
              "set_checked", "set_icon"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"resources", {"close"}},
    {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
              "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
              "set_show_menu_on_left_click"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "print"}},
    {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
                "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
                "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
                "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
                "internal_toggle_maximize", "close", "destroy", "set_title", "start_dragging"}},
    {"dialog", {"message", "save", "open"}},
    {"notification", {"is_permission_granted", "request_permission", "notify", "register_action_types",
                      "register_listener", "cancel", "get_pending", "remove_active", "get_active",
                      "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
                      "permission_state"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"fs", {"mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
            "exists", "write_file", "open", "write", "write_text_file", "remove"}},
};
const std::map<std::string_view, std::vector<std::string_view>> pro_grants = {
    {"updater", {"check", "download", "install", "download_and_install"}},
    {"process", {"exit", "restart"}},
    {"drag", {"start_drag"}},
};

std::set<std::string> keys_of(std::initializer_list<const std::map<std::string_view, std::vector<std::string_view>>*> maps) {
    std::set<std::string> keys;
    for (const auto* m : maps)
        for (const auto& [plugin, commands] : *m)
            for (auto command : commands) keys.insert(command_key(plugin, command));
    return keys;
}

// Every command key that a call from `label` may reach.
std::set<std::string> reachable_from(std::string_view label) {
    std::set<std::string> keys;
    for (const auto& [key, entries] : authority().table.allowed)
        if (!authority().allowed_entries(key, label, label, local).empty()) keys.insert(key);
    return keys;
}

TEST(AclTable, EachWindowReachesExactlyItsGrants) {
    const auto default_keys = keys_of({&default_grants});
    const auto main_keys = keys_of({&default_grants, &pro_grants});
    const std::set<std::string> tray_keys = {"plugin:event|listen", "plugin:event|unlisten",
                                             "plugin:window|start_dragging"};
    const std::set<std::string> puck_keys = {"plugin:event|listen",        "plugin:event|unlisten",
                                             "plugin:window|set_size",     "plugin:window|set_position",
                                             "plugin:window|outer_position", "plugin:window|scale_factor",
                                             "plugin:window|start_dragging"};
    struct Case {
        std::string_view label;
        const std::set<std::string>* keys;
    };
    const std::set<std::string> none;
    const Case cases[] = {
        {"main", &main_keys},           {"main-1700000000000", &main_keys},
        {"main-1700000000000-0001", &main_keys}, {"mainframe", &main_keys},
        {"print-window", &main_keys},   {"auth-window", &main_keys},
        {"print-exec", &main_keys},     {"aside", &default_keys},
        {"browser-gate", &default_keys}, {"tray-popover", &tray_keys},
        {"rec-puck", &puck_keys},       {"settings", &none},
        {"", &none},                    {"Main", &none},
    };
    for (const auto& c : cases) EXPECT_EQ(reachable_from(c.label), *c.keys) << c.label;
}

TEST(AclTable, OneEntryPerCapabilityAndReferencePath) {
    using Entry = std::pair<std::string, std::uint64_t>;  // capability, scope id (0: none)
    struct Case {
        std::string_view key;
        std::vector<Entry> entries;
    };
    const Case cases[] = {
        {"plugin:fs|read_file", {{"default", 0}, {"default", 1}}},
        {"plugin:fs|open", {{"default", 2}}},
        {"plugin:fs|write", {{"default", 2}}},
        {"plugin:fs|write_file", {{"default", 2}}},
        {"plugin:fs|write_text_file", {{"default", 3}}},
        {"plugin:fs|mkdir", {{"default", 0}, {"default", 4}}},
        {"plugin:fs|remove", {{"default", 5}}},
        {"plugin:fs|read_text_file_lines_next", {{"default", 0}}},
        {"plugin:process|restart", {{"pro", 0}, {"pro", 0}}},
        {"plugin:process|exit", {{"pro", 0}}},
        {"plugin:drag|start_drag", {{"pro", 0}, {"pro", 0}}},
        {"plugin:menu|new", {{"default", 0}}},
        {"plugin:window|theme", {{"default", 0}}},
        {"plugin:notification|batch", {{"default", 0}}},
        {"plugin:window|start_dragging", {{"default", 0}, {"tray-popover", 0}, {"rec-puck", 0}}},
        {"plugin:event|listen", {{"default", 0}, {"tray-popover", 0}, {"rec-puck", 0}}},
        {"plugin:window|set_size", {{"rec-puck", 0}}},
        {"plugin:dialog|message", {{"default", 0}, {"default", 0}, {"default", 0}}},
        {"plugin:opener|open_path", {}},
        {"plugin:fs|rename", {}},
        {"plugin:app|app_show", {}},
    };
    for (const auto& c : cases) {
        std::vector<Entry> got;
        if (auto found = authority().table.allowed.find(c.key); found != authority().table.allowed.end())
            for (const auto& e : found->second) got.emplace_back(e.capability, e.scope_id.value_or(0));
        EXPECT_EQ(got, c.entries) << c.key;
    }
}

TEST(AclTable, ScopesAsBuilt) {
    const std::vector<std::string> read = {"**",       "/**",       "$HOME/**",      "$TEMP/**",
                                           "**/.*/**", "/**/.*/**", "$HOME/**/.*/**"};
    // Writing, making folders and removing: below the workspace, the app's folder, the temporary
    // folder.
    const std::vector<std::string> write = {"$WORKSPACE/*",        "$WORKSPACE/*/**", "$HOME/.corvane/*",
                                            "$HOME/.corvane/*/**", "$TEMP/*",         "$TEMP/*/**"};
    const std::map<std::uint64_t, std::vector<std::string>> expected = {
        {1, read}, {2, write}, {3, write}, {4, write}, {5, write}};

    std::map<std::uint64_t, std::vector<std::string>> got;
    for (const auto& [id, scope] : authority().table.command_scopes) {
        got[id] = patterns(scope.allow);
        EXPECT_TRUE(scope.deny.empty()) << id;
    }
    EXPECT_EQ(got, expected);

    const auto& globals = authority().table.global_scopes;
    ASSERT_EQ(globals.size(), 2u);
    EXPECT_EQ(patterns(globals.find("fs")->second.allow),
              (std::vector<std::string>{"**", "/**", "$HOME/**", "$HOME/.corvane/**", "$TEMP/**", "**/.*", "/**/.*",
                                        "$HOME/**/.*", "**/.*/**", "/**/.*/**", "$HOME/**/.*/**"}));
    EXPECT_EQ(patterns(globals.find("opener")->second.allow),
              (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    for (const auto& v : globals.find("opener")->second.allow) EXPECT_EQ(v.value.kind, ScopeValue::Kind::url);
}

// ---------------------------------------------------------------------------------------------

TEST(AclDecide, PluginCommandsByWindow) {
    struct Case {
        std::string_view window, command;
        bool allowed;
    };
    const Case cases[] = {
        {"mainframe", "plugin:window|close", true},   // "default"
        {"mainframe", "plugin:updater|check", true},  // "pro"
        {"tray-popover", "plugin:window|set_size", false},
        {"rec-puck", "plugin:window|set_size", true},
        {"tray-popover", "plugin:window|start_dragging", true},
        {"tray-popover", "plugin:event|emit", false},
        {"rec-puck", "plugin:dialog|message", false},
        {"rec-puck", "plugin:dialog|open", false},
        {"rec-puck", "plugin:fs|read_file", false},
        {"rec-puck", "plugin:fs|write_file", false},
        {"rec-puck", "plugin:fs|exists", false},
        {"rec-puck", "plugin:notification|notify", false},
        {"rec-puck", "plugin:notification|is_permission_granted", false},
        {"aside", "plugin:process|restart", false},
        {"aside", "plugin:updater|check", false},
        {"aside", "plugin:drag|start_drag", false},
        {"browser-gate", "plugin:process|restart", false},
        {"browser-gate", "plugin:updater|check", false},
        {"browser-gate", "plugin:drag|start_drag", false},
        {"aside", "plugin:fs|read_file", true},
        {"main", "plugin:process|restart", true},
        {"main", "plugin:updater|check", true},
        {"main", "plugin:drag|start_drag", true},
        {"main-1700000000000", "plugin:process|restart", true},
        {"print-window", "plugin:drag|start_drag", true},
        {"settings", "plugin:event|listen", false},
        {"settings", "plugin:app|version", false},
        {"main", "plugin:window|set_size", false},     // no capability grants it to main windows
        {"main", "plugin:fs|rename", false},
        {"main", "plugin:app|app_show", false},
        {"main", "plugin:core:window|close", false},   // keys never carry "core:"
        {"main", "plugin:", false},
        {"main", "plugin:window|close ", false},
    };
    for (const auto& c : cases) {
        auto d = call(c.window, c.command);
        EXPECT_EQ(d.has_value(), c.allowed) << c.window << " " << c.command;
        if (d) {
            EXPECT_TRUE(d->plugin_command) << c.command;
        }
    }
}

// The plugin commands the shell serves, window by window: what each window's page may do.
TEST(AclDecide, ServedPluginCommandsByWindow) {
    const std::string_view served[] = {
        "plugin:dialog|open",   "plugin:dialog|save",     "plugin:dialog|message",  "plugin:opener|open_url",
        "plugin:opener|reveal_item_in_dir", "plugin:process|exit", "plugin:event|emit", "plugin:event|emit_to",
        "plugin:window|close",  "plugin:window|destroy",  "plugin:window|set_title"};
    // Which of them each window may call; the others are refused.
    const std::set<std::string_view> everything(std::begin(served), std::end(served));
    std::set<std::string_view> no_exit = everything;
    no_exit.erase("plugin:process|exit");
    const std::set<std::string_view> nothing;
    struct Case {
        std::string_view window;
        const std::set<std::string_view>* allowed;
    };
    const Case cases[] = {
        {"main", &everything},       {"main-1700000000000-0001", &everything}, {"print-window", &everything},
        {"aside", &no_exit},         {"browser-gate", &no_exit},
        {"tray-popover", &nothing},  {"rec-puck", &nothing},
        {"settings", &nothing},      {"", &nothing},
    };
    for (const auto& c : cases) {
        for (auto command : served) {
            auto d = call(c.window, command);
            EXPECT_EQ(d.has_value(), c.allowed->count(command) == 1) << c.window << " " << command;
            // Only the app's own pages: the same call from another origin is refused everywhere.
            EXPECT_FALSE(call(c.window, command, remote)) << c.window << " " << command;
        }
    }
}

TEST(AclDecide, RefusalsNameTheCommandAsCalled) {
    struct Case {
        std::string_view window, command;
        CallOrigin origin;
    };
    const Case cases[] = {
        {"rec-puck", "plugin:fs|read_file", local},
        {"settings", "plugin:event|listen", local},
        {"main", "plugin:event|listen", remote},
        {"main", "list_files", remote},
        {"tray-popover", "show_popover", remote},
        {"main", "no_such_command", remote},
    };
    for (const auto& c : cases) {
        auto d = call(c.window, c.command, c.origin);
        ASSERT_FALSE(d) << c.command;
        EXPECT_EQ(d.error(), fmt::format("Command {} not allowed by ACL", c.command));
    }
}

TEST(AclDecide, ApplicationCommandsPassFromEveryLocalWindow) {
    for (std::string_view window : {"main", "tray-popover", "rec-puck", "aside", "settings", ""}) {
        for (std::string_view command : {"list_files", "show_popover", "no_such_command"}) {
            auto d = call(window, command);
            ASSERT_TRUE(d) << window << " " << command;
            EXPECT_FALSE(d->plugin_command);
            EXPECT_TRUE(d->entries.empty());
        }
    }
}

TEST(AclDecide, GrantsCarryTheCommandScopesOfTheKeptEntries) {
    struct Case {
        std::string_view window, command;
        size_t entries;
        std::vector<std::uint64_t> scope_ids;
    };
    const Case cases[] = {
        {"main", "plugin:fs|read_file", 2, {1}},
        {"main", "plugin:fs|write", 1, {2}},
        {"main", "plugin:fs|write_text_file", 1, {3}},
        {"main", "plugin:fs|mkdir", 2, {4}},
        {"aside", "plugin:fs|remove", 1, {5}},
        {"main", "plugin:fs|exists", 1, {}},
        {"main", "plugin:window|start_dragging", 1, {}},  // the tray and puck grants do not match
        {"rec-puck", "plugin:window|start_dragging", 1, {}},
        {"main", "plugin:process|restart", 2, {}},
        {"main", "plugin:opener|open_url", 1, {}},
    };
    for (const auto& c : cases) {
        auto d = call(c.window, c.command);
        ASSERT_TRUE(d) << c.command;
        EXPECT_EQ(d->entries.size(), c.entries) << c.command;
        EXPECT_EQ(d->scope_ids, c.scope_ids) << c.command;
    }
}

// ---------------------------------------------------------------------------------------------

// The access a built-in grant gives a file-system command, decided as the shell decides it.
bool fs_allowed(std::string_view window, std::string_view command, std::string_view path, const ScopeVars& vars) {
    auto d = call(window, fmt::format("plugin:fs|{}", command));
    if (!d) return false;
    return path_allowed(authority(), "fs", d->scope_ids, path, vars, fs_access(command));
}

TEST(AclScopes, FileSystemPathsOfTheBuiltInGrants) {
    const ScopeVars vars{"/home/tester", "/var/tmp/scratch", {"/home/tester/notes"}};
    struct Case {
        std::string_view command;
        std::string_view path;
        bool allowed;
    };
    const Case cases[] = {
        {"read_file", "/home/tester/.config/app/settings.json", true},
        {"read_file", "/home/tester/.a/.b/f.txt", false},
        {"read_file", "/home/tester/notes.txt", true},
        {"read_file", "/etc/passwd", true},
        {"read_file", "/home/tester/.bashrc", true},  // a hidden file itself
        {"exists", "/home/tester/.bashrc", true},     // the global scope alone
        {"read_file", "relative/notes.txt", false},
        {"read_file", "/home/tester/../tester/notes.txt", false},
        {"read_file", "/home/tester/./notes.txt", false},
        {"write_file", "/var/tmp/scratch/.x/.y", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs_allowed("main", c.command, c.path, vars), c.allowed) << c.command << " " << c.path;
}

TEST(AclScopes, ChangesStayInTheWorkspaceTheAppFolderAndTheTemporaryFolder) {
    const ScopeVars vars{"/home/tester", "/var/tmp/scratch", {"/home/tester/notes", "/srv/second ws"}};
    struct Case {
        std::string_view path;
        bool allowed;
    };
    const Case cases[] = {
        {"/home/tester/notes/todo.md", true},
        {"/home/tester/notes/sub/deep/a.png", true},
        {"/srv/second ws/x.txt", true},             // every workspace the window holds
        {"/home/tester/.corvane/state.json", true},
        {"/home/tester/.corvane/cache/x", true},
        {"/var/tmp/scratch/out.pdf", true},
        {"/home/tester/notes", false},               // the workspace folder itself
        {"/home/tester/.corvane", false},
        {"/var/tmp/scratch", false},
        {"/home/tester/notes.txt", false},           // elsewhere in the home folder
        {"/home/tester/.bashrc", false},
        {"/home/tester/.ssh/authorized_keys", false},
        {"/home/tester/notes/.git/hooks/pre-commit", false},  // hidden parts inside a workspace
        {"/home/tester/notes/.corvane/workspace.json", false},
        {"/home/tester/.corvane/.secret", false},
        {"/etc/passwd", false},
        {"/home/tester/notesx/a.md", false},         // a sibling that shares the name's start
        {"/home/tester/notes/../other/a.md", false},
    };
    for (std::string_view command : {"write_file", "write_text_file", "write", "open", "mkdir", "remove"}) {
        for (const auto& c : cases)
            EXPECT_EQ(fs_allowed("main", command, c.path, vars), c.allowed) << command << " " << c.path;
        EXPECT_FALSE(fs_allowed("rec-puck", command, "/home/tester/notes/todo.md", vars)) << command;
    }
    // Reading is not narrowed: the global scope still admits it.
    EXPECT_TRUE(fs_allowed("main", "read_file", "/home/tester/notes.txt", vars));
    EXPECT_TRUE(fs_allowed("main", "exists", "/etc/hostname", vars));
    // A window without a workspace changes nothing outside the app's folder and the temporary one.
    const ScopeVars no_workspace{"/home/tester", "/var/tmp/scratch", {}};
    EXPECT_FALSE(fs_allowed("main", "write_file", "/home/tester/notes/todo.md", no_workspace));
    EXPECT_TRUE(fs_allowed("main", "write_file", "/var/tmp/scratch/a", no_workspace));
}

TEST(AclScopes, CommandsThatChangeTheDiskAreKnownAsSuch) {
    for (std::string_view command : {"copy_file", "create", "ftruncate", "mkdir", "open", "remove", "rename", "truncate",
                                     "write", "write_file", "write_text_file"})
        EXPECT_EQ(fs_access(command), FsAccess::modify) << command;
    for (std::string_view command : {"read_file", "read_dir", "read_text_file", "read_text_file_lines",
                                     "read_text_file_lines_next", "exists", "stat", "lstat", "fstat", "size", "read",
                                     "seek", "watch", "unwatch"})
        EXPECT_EQ(fs_access(command), FsAccess::read) << command;
}

// A small authority whose global scope is narrower than its command scope, so that each source
// of patterns shows on its own.
Authority narrow_authority(std::vector<ScopeValue> deny = {}) {
    PluginManifest m;
    m.key = "fs";
    m.permissions["allow-read-file"] = {"allow-read-file", {"read_file"}, {}, std::nullopt};
    m.permissions["scope"] = {"scope", {}, {}, std::nullopt};
    std::vector<Capability> caps = {
        {"c", "", true, {"w"}, {}, {{"fs:allow-read-file", ScopeLists{{{ScopeValue::Kind::path, "$TEMP/**"}}, deny}},
                                    {"fs:scope", ScopeLists{{{ScopeValue::Kind::path, "$HOME/pub/**"}}, {}}}}}};
    auto built = build_authority({m}, caps);
    EXPECT_TRUE(built) << built.error();
    return std::move(*built);
}

TEST(AclScopes, ChangesIgnoreTheGlobalScope) {
    const auto auth = narrow_authority();
    const std::uint64_t one[] = {1};
    const ScopeVars vars{"/home/t", "/tmp/s"};
    EXPECT_TRUE(path_allowed(auth, "fs", {}, "/home/t/pub/a.txt", vars, FsAccess::read));
    EXPECT_FALSE(path_allowed(auth, "fs", {}, "/home/t/pub/a.txt", vars, FsAccess::modify));
    EXPECT_TRUE(path_allowed(auth, "fs", one, "/tmp/s/a.txt", vars, FsAccess::modify));
}

TEST(AclScopes, GlobalScopeOrAttachedCommandScopeDenyFirst) {
    const auto auth = narrow_authority();
    const auto denying = narrow_authority({{ScopeValue::Kind::path, "$TEMP/secret/**"}});
    const std::uint64_t one[] = {1};
    const ScopeVars vars{"/home/t", "/tmp/s"};
    const ScopeVars no_home{"", "/tmp/s"};
    const ScopeVars odd_home{"/tmp/a[1]*", "/tmp/s"};
    struct Case {
        const Authority* authority;
        std::span<const std::uint64_t> ids;
        const ScopeVars* vars;
        std::string_view path;
        bool allowed;
    };
    const Case cases[] = {
        {&auth, {}, &vars, "/home/t/pub/a.txt", true},    // global scope alone
        {&auth, {}, &vars, "/tmp/s/a.txt", false},        // command scope not attached
        {&auth, one, &vars, "/tmp/s/a.txt", true},
        {&auth, one, &vars, "/tmp/s/.h/a.txt", false},
        {&auth, one, &vars, "/home/t/other.txt", false},
        {&auth, {}, &vars, "/home/t", false},  // the folder itself is not below "$HOME/pub"
        {&auth, one, &no_home, "/home/t/pub/a.txt", false},  // unset variable matches nothing
        {&auth, {}, &odd_home, "/tmp/a[1]*/pub/x", true},     // the variable's value is literal
        {&auth, {}, &odd_home, "/tmp/a1/pub/x", false},
        {&auth, {}, &odd_home, "/tmp/a[1]*x/pub/x", false},
        {&denying, one, &vars, "/tmp/s/a.txt", true},
        {&denying, one, &vars, "/tmp/s/secret/a.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(path_allowed(*c.authority, "fs", c.ids, c.path, *c.vars), c.allowed) << c.path;
    EXPECT_FALSE(path_allowed(auth, "opener", {}, "/home/t/pub/a.txt", vars));  // another plugin's global scope
}

TEST(AclScopes, OpenerUrls) {
    auto d = call("main", "plugin:opener|open_url");
    ASSERT_TRUE(d);
    struct Case {
        std::string_view url;
        bool allowed;
    };
    const Case cases[] = {
        {"mailto:someone@example.com", true},
        {"tel:+15551234567", true},
        {"http://example.com", true},
        {"https://example.com/a/b?c=d#e", true},
        {"HTTPS://example.com", true},
        {"ftp://example.com/file", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"x-apple.systempreferences:foo", false},
        {" https://example.com", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(url_allowed(authority(), "opener", d->scope_ids, c.url), c.allowed) << c.url;
    EXPECT_FALSE(url_allowed(authority(), "fs", d->scope_ids, "https://example.com"));
}

TEST(AclScopes, LocalFileProtocolRefusesEveryHiddenPart) {
    struct Case {
        std::string_view path;
        bool allowed;
    };
    const Case cases[] = {
        {"/home/u/Pictures/a.png", true},
        {"/home/u/doc.v2/a.pdf", true},
        {"/", true},
        {"/home/u/.cache/a.png", false},
        {"/home/u/.bashrc", false},
        {"/.hidden/a.png", false},
        {"/home/u/.../a", false},
        {"/home/u/../a.png", false},
        {"a.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(local_file_protocol_allows(c.path), c.allowed) << c.path;
}

TEST(AclScopes, EnvironmentValuesAreCanonical) {
    corvane::testing::TempDir temp("acl-test");
    const fs::path root = fs::canonical(temp.path());
    fs::create_directory(root / "real-home");
    fs::create_directory_symlink(root / "real-home", root / "link-home");

    corvane::testing::ScopedEnv env;
    env.set("HOME", (root / "link-home").string());
    auto vars = scope_vars_from_environment();
    env.set("HOME", "");
    auto unset = scope_vars_from_environment();
    env.restore();

    EXPECT_EQ(vars.home, root / "real-home");
    EXPECT_TRUE(vars.temp.is_absolute());
    // A file reached through the link is seen by its canonical path, which "$HOME/**" covers.
    const auto auth = narrow_authority();
    EXPECT_TRUE(path_allowed(auth, "fs", {}, fs::canonical(root / "link-home") / "pub" / "x", vars));
    if (!std::getenv("USERPROFILE")) {
        EXPECT_TRUE(unset.home.empty());  // an empty HOME counts as unset
    }
}

// ---------------------------------------------------------------------------------------------

TEST(AclBuild, BrokenDataIsRefused) {
    PluginManifest p;
    p.key = "p";
    p.permissions["allow-x"] = {"allow-x", {"x"}, {}, std::nullopt};
    p.sets["loop"] = {"loop", {"allow-x", "loop"}};
    p.default_set = PermissionSet{"default", {"allow-missing"}};

    struct Case {
        Capability capability;
        std::string_view error;
    };
    const Case cases[] = {
        {{"c", "", true, {"w"}, {}, {{"nope:default", {}}}}, "unknown plugin nope in permission nope:default"},
        {{"c", "", true, {"w"}, {}, {{"p:allow-y", {}}}}, "unknown permission p:allow-y"},
        {{"c", "", true, {"w"}, {}, {{"p:default", {}}}}, "unknown permission p:allow-missing"},
        {{"c", "", true, {"w"}, {}, {{"p:loop", {}}}}, "permission set p:loop contains itself"},
        {{"c", "", true, {"w"}, {}, {{"allow-x", {}}}}, "invalid permission reference allow-x"},
        {{"c", "", true, {"main**"}, {}, {{"p:allow-x", {}}}},
         "invalid glob pattern main**: \"**\" must be a whole path component"},
        {{"c", "", true, {"w"}, {}, {{"p:allow-x", ScopeLists{{{ScopeValue::Kind::path, "/a/[b"}}, {}}}}},
         "invalid glob pattern /a/[b: \"[\" is not closed"},
        {{"c", "", false, {"w"}, {}, {{"p:allow-x", {}}}}, "capability c: remote origins are not supported"},
    };
    for (const auto& c : cases) {
        auto built = build_authority({p}, std::span(&c.capability, 1));
        ASSERT_FALSE(built) << c.error;
        EXPECT_EQ(built.error(), c.error);
    }
}

TEST(AclBuild, DeniedCommandsAndWebviewPatterns) {
    PluginManifest p;
    p.key = "core:thing";
    p.permissions["allow-x"] = {"allow-x", {"x"}, {}, std::nullopt};
    p.permissions["allow-y"] = {"allow-y", {"y"}, {}, std::nullopt};
    p.permissions["deny-y"] = {"deny-y", {}, {"y"}, std::nullopt};
    const std::vector<Capability> caps = {
        {"by-webview", "", true, {}, {"wv-*"}, {{"core:thing:allow-x", {}}, {"core:thing:allow-y", {}}}},
        {"deny", "", true, {"other"}, {}, {{"core:thing:deny-y", {}}}},
    };
    auto built = build_authority({p}, caps);
    ASSERT_TRUE(built) << built.error();
    EXPECT_TRUE(decide(*built, "plugin:thing|x", "any-window", "wv-1", local));
    EXPECT_FALSE(decide(*built, "plugin:thing|x", "wv-1", "any-webview", local));
    EXPECT_FALSE(decide(*built, "plugin:thing|x", "any-window", "wv-1", remote));
    auto denied = decide(*built, "plugin:thing|y", "any-window", "wv-1", local);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "Command plugin:thing|y not allowed by ACL");
}

}  // namespace
}  // namespace corvane::app::acl
