// Hostile paths against every control op and every invoke command that takes a path: parent
// steps, doubled slashes, links and chains of links out of the workspace, /proc/self/root,
// percent escapes (which stay literal), NUL bytes, overlong names and secret or .git names in odd
// letter cases. None of them may reach a file outside the served workspace, and none of them may
// change anything there.
#include "core/text.h"
#include "features/live/commands.h"
#include "features/live/desktop_control.h"
#include "features/live/passthrough.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace corvane::live {
namespace traversal_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempHome;
using corvane::testing::write_file;

// What a refused path answers: the guards' own texts.
bool is_refusal(const std::string& error) {
    static const std::vector<std::string_view> prefixes = {
        "path required",
        "path is not within any served workspace",
        "path is not within any of this desktop's workspaces",
        "refused: ",
        "resolve failed: ",
        "parent dir must exist: ",
        "write path needs ",
        "undo/redo requires workspaceRoot",
        "command requires command + workspaceRoot",
        "this workspace is read-only over live",
        "write failed: File name too long",
    };
    for (auto prefix : prefixes)
        if (error.starts_with(prefix)) return true;
    return false;
}

// Every file under `dir` with its contents (links as their targets), to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto& entry = *it;
        if (entry.is_symlink())
            out[entry.path().string()] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_regular_file())
            out[entry.path().string()] = corvane::testing::read_file(entry.path());
        else
            out[entry.path().string()] = "<dir>";
    }
    return out;
}

TEST(PathTraversal, NoHostilePathLeavesTheServedWorkspace) {
    TempHome home;
    const fs::path base = fs::canonical(home.path());
    const fs::path ws = base / "ws";
    const fs::path outside = base / "outside";
    write_file(ws / "a.txt", "inside");
    write_file(ws / "sub" / "b.txt", "inside too");
    write_file(ws / ".git" / "config", "[core]\n");
    write_file(ws / ".ENV", "SECRET=1");
    write_file(outside / "secret.txt", "OUTSIDE");
    fs::create_directories(outside / "dir");
    fs::create_symlink(outside, ws / "out-link");
    fs::create_symlink("out-link", ws / "chain");
    fs::create_symlink(ws / "chain", ws / "chain2");
    fs::create_symlink("/", ws / "root-link");
    fs::create_symlink(outside / "secret.txt", ws / "file-link");
    ASSERT_TRUE(writable_set(ws, true));
    const auto outside_before = snapshot(outside);
    const auto ws_before = snapshot(ws);

    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    DesktopHooks hooks;
    hooks.served = [&] { return std::vector<std::string>{ws.string()}; };
    DesktopControl desktop(AppHandle{&shell, &states}, hooks);
    passthrough::set_command_table(nullptr);

    const std::string w = ws.string();
    const std::string o = outside.string();
    const std::string nul(1, '\0');
    // Each path names something outside the workspace, a secret, or nothing that exists.
    const std::vector<std::string> hostile = {
        w + "/../outside/secret.txt",
        w + "/../outside",
        w + "/../outside/dir",
        w + "/sub/../../outside/secret.txt",
        w + "//..//outside//secret.txt",
        "//" + o.substr(1) + "/secret.txt",
        w + "/out-link/secret.txt",
        w + "/out-link",
        w + "/out-link/dir",
        w + "/chain/secret.txt",
        w + "/chain2/dir",
        w + "/file-link",
        w + "/root-link/etc/passwd",
        w + "/root-link" + o + "/dir",
        "/proc/self/root" + o + "/secret.txt",
        "/proc/self/root" + o + "/dir",
        "/proc/self/root" + w + "/.ENV",
        "/proc/self/cwd/../../etc/passwd",
        w + "/%2e%2e/outside/secret.txt",
        w + "/%2E%2E%2Foutside",
        w + "/..%2f..%2foutside",
        w + "/a.txt" + nul + "/../../outside/secret.txt",
        o + "/secret.txt" + nul + w + "/a.txt",
        w + "/" + std::string(300, 'a'),
        w + "/" + std::string(5000, 'b'),
        w + "/" + std::string(255, 'c') + "/../a.txt",
        w + "/.ENV",
        w + "/.env",
        w + "/sub/../.ENV",
        w + "/a.txt ",
        " " + w + "/a.txt",
        "",
        "/etc/passwd",
        "../../../../etc/passwd",
        "ws/a.txt",
    };
    // A percent escape stays literal: as the last step of a write it names a new file inside the
    // workspace, which is checked on its own below.
    const std::vector<std::string> literal_names = {"%2E%2E%2Foutside", "..%2f..%2foutside", "a.txt "};
    // Writes may not go into .git in any letter case either.
    std::vector<std::string> hostile_writes;
    for (const auto& path : hostile)
        if (std::none_of(literal_names.begin(), literal_names.end(), [&](const auto& n) { return path == w + "/" + n; }))
            hostile_writes.push_back(path);
    for (const char* name : {".git/config", ".Git/config", ".GIT/hooks-new", "sub/../.git/new", ".git"})
        hostile_writes.push_back(w + "/" + name);
    for (const std::string& path : hostile) {
        hostile_writes.push_back(path + "/new.txt");
        hostile_writes.push_back(path + "/..");
    }

    struct Op {
        std::string name;
        std::function<json(const std::string&)> args;
        bool writes;
    };
    const auto inv = [](std::string name, std::function<json(const std::string&)> inner) {
        return [name = std::move(name), inner = std::move(inner)](const std::string& p) {
            return json{{"args", inner(p)}, {"name", name}};
        };
    };
    const auto key = [](const char* k) { return [k](const std::string& p) { return json{{k, p}}; }; };
    const std::vector<Op> ops = {
        {"fs_list", key("path"), false},
        {"fs_read", key("path"), false},
        {"recordings", key("workspacePath"), false},
        {"command", [](const std::string& p) { return json{{"command", "ls"}, {"workspaceRoot", p}}; }, false},
        {"command", [](const std::string& p) { return json{{"command", "ls"}, {"workspaceRoot", p}, {"write", true}}; }, true},
        {"undo", key("workspaceRoot"), true},
        {"redo", key("workspaceRoot"), true},
        {"fs_write", [](const std::string& p) { return json{{"contents_b64", "cHdu"}, {"path", p}}; }, true},
        {"fs_ensure_dir", key("path"), true},
        {"invoke", inv("ink_push", key("path")), true},
        {"invoke", inv("annot_erase", key("path")), true},
        {"invoke", inv("archive_list", key("path")), false},
        {"invoke", inv("read_file_head", key("path")), false},
        {"invoke", inv("ql_thumbnail_data_url", key("path")), false},
        {"invoke", inv("notebook_cover", key("path")), false},
        {"invoke", inv("recording_detail", key("m4aPath")), false},
        {"invoke", inv("recordings_action_items", key("workspacePath")), false},
        {"invoke", inv("workspace_memo_get", key("workspaceRoot")), false},
        {"invoke", inv("workspace_memo_set", key("workspaceRoot")), true},
        {"invoke", inv("workspace_memo_archive", key("workspaceRoot")), true},
        {"invoke", inv("workspace_meta_read", key("workspaceRoot")), false},
        {"invoke", inv("workspace_map_list", key("workspacePath")), false},
        {"invoke", inv("print_render_pdf", key("path")), false},
        {"invoke", inv("meeting_transcribe", key("audioPath")), true},
        {"invoke", inv("transcript_place_beside", [&](const std::string& p) { return json{{"audioPath", p}, {"docPath", w + "/a.txt"}}; }), false},
        {"invoke", inv("transcript_place_beside", [&](const std::string& p) { return json{{"audioPath", w + "/a.txt"}, {"docPath", p}}; }), true},
        {"invoke", inv("capture_studio_transcribe_clip", key("audioPath")), true},
        {"invoke", inv("notes_workspace_all_scan", key("workspaceRoot")), false},
        {"invoke", inv("llm_permissions_load", key("workspaceRoot")), false},
        {"invoke", inv("llm_permissions_grant", [](const std::string& p) { return json{{"scope", "workspace"}, {"tool", "t"}, {"workspaceRoot", p}}; }), true},
        {"invoke", inv("llm_chat_history_load", key("workspaceRoot")), false},
        {"invoke", inv("llm_chat_threads_save", key("workspaceRoot")), true},
    };
    const auto shown = [](const json& args) {
        const std::string text = args.dump(-1, ' ', false, json::error_handler_t::replace);
        return std::string(first_chars(text, 240));
    };
    size_t tried = 0;
    for (const auto& op : ops) {
        for (const auto& path : op.writes ? hostile_writes : hostile) {
            // A write whose last step is ".." or a new name below a readable folder may be a
            // legitimate write inside the workspace; only paths that leave it or hit a secret count.
            auto answer = desktop.execute(op.name, op.args(path), Caller{});
            ++tried;
            ASSERT_FALSE(answer) << op.name << " " << shown(op.args(path)) << " answered " << answer->dump();
            EXPECT_TRUE(is_refusal(answer.error())) << op.name << " " << shown(op.args(path)) << ": " << answer.error();
        }
    }
    EXPECT_GT(tried, 1000u);
    // "live:wrote" goes out before a write touches the file, so a name the system then refuses
    // still announces its target: always one inside the workspace.
    for (const auto& event : shell.event_log()) {
        EXPECT_EQ(event.name, "live:wrote");
        EXPECT_TRUE(event.payload.value("path", std::string()).starts_with(w + "/")) << shown(event.payload);
    }
    EXPECT_EQ(snapshot(outside), outside_before);
    EXPECT_EQ(snapshot(ws), ws_before);
    for (const auto& name : literal_names) {
        auto written = desktop.execute("fs_write", json{{"contents_b64", "cHdu"}, {"path", w + "/" + name}}, Caller{});
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(corvane::testing::read_file(ws / name), "pwn");
        fs::remove(ws / name);
    }
    EXPECT_EQ(snapshot(outside), outside_before);
    EXPECT_EQ(snapshot(ws), ws_before);
}

}  // namespace
}  // namespace traversal_test
}  // namespace corvane::live
