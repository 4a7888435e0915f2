#include "core/process.h"
#include "features/agent_config/codex_toml.h"
#include "features/agent_config/config_writer.h"
#include "features/agent_config/toml_edit.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::agent_config {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;

// Comments, strings and arrays holding "[", an inline table, the user's own server and profile,
// an old entry of ours with a sub-table, and hook groups: one of the user, one mixing ours with
// a hook of the user (dropped whole, as ours).
const char* const kFixture = R"(# Codex settings of the user
model = "o3"   # trailing comment
notes = """
[mcp_servers.fake]
not a header ''' "
"""
list = [
  "[not.a.header]",  # comment ]
  'x',
]

[profiles.x]
model = "gpt"
inline = { a = "[b]", c = [1, 2] }

[mcp_servers.user]
command = "npx"
args = ["-y", "x"]

[mcp_servers.corvane]
command = "/old"
args = []
[mcp_servers.corvane.env]
K = "v"

[[hooks.UserPromptSubmit]]
matcher = "x"
[[hooks.UserPromptSubmit.hooks]]
type = "command"
command = "user-hook"

[[hooks.UserPromptSubmit]]
matcher = ".*"
hooks = [{ type = "command", command = "old", timeout = 5, _corvane = "com.velmora.corvane.snapshot" }, { type = "command", command = "mixed" }]

# the terminal
[tui]
x = 1
)";

// Lines that belong to the entry and the groups we own in the fixture.
const std::set<std::string> kOwnedLines = {
    "[mcp_servers.corvane]", "command = \"/old\"", "args = []", "[mcp_servers.corvane.env]", "K = \"v\"",
    "matcher = \".*\"",
    "hooks = [{ type = \"command\", command = \"old\", timeout = 5, _corvane = \"com.velmora.corvane.snapshot\" }, { type = \"command\", command = \"mixed\" }]",
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// Every line of `before` that we do not own is in `after`, in the same order.
void expect_user_lines_kept(const std::string& before, const std::string& after) {
    auto want = split_lines(before);
    auto got = split_lines(after);
    size_t at = 0;
    int array_headers_seen = 0;
    for (const auto& line : want) {
        if (line.empty() || kOwnedLines.count(line)) continue;  // blank lines around removed blocks may go
        if (line == "[[hooks.UserPromptSubmit]]" && ++array_headers_seen == 2) continue;  // our old group
        while (at < got.size() && got[at] != line) ++at;
        ASSERT_LT(at, got.size()) << "lost or moved: " << line << "\n---\n" << after;
        ++at;
    }
}

void expect_oracle_agrees(const fs::path& original, const fs::path& ours, std::vector<std::string> op) {
    ProcessOptions python;
    python.argv = {"/usr/bin/python3", (corvane::testing::source_dir() / "tests/features/agent_config/toml_oracle.py").string(),
                   original.string(), ours.string()};
    python.argv.insert(python.argv.end(), op.begin(), op.end());
    auto ran = run_process(python);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->success()) << op[0] << "\n" << ran->out << ran->err;
}

struct Layout {
    const char* name;
    std::string prefix, eol;
    bool final_newline;
};

TEST(CodexToml, EntryAndHookKeepEveryUntouchedLineAndMatchTomlkit) {
    const Layout layouts[] = {{"plain", "", "\n", true}, {"crlf+bom, no final newline", "\xEF\xBB\xBF", "\r\n", false}};
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        TempHome home;
        std::string text = layout.prefix;
        for (const auto& line : split_lines(kFixture)) text += line + layout.eol;
        if (!layout.final_newline) text.resize(text.size() - layout.eol.size());
        auto path = home / ".codex" / "config.toml";
        write_file(path, text);
        write_file(home / "original.toml", text);

        McpServerEntry entry = entry_for("/opt/it's \"here\"/corvane", mcp::McpScope::Viewer);
        ASSERT_TRUE(codex_set_server("corvane", codex_entry_block(entry), CodexForms::install()));
        std::string after_entry = read_file(path);
        expect_user_lines_kept(text, after_entry);
        expect_oracle_agrees(home / "original.toml", path,
                             {"set-server", "corvane", R"({"command":"/opt/it's \"here\"/corvane","args":["--mcp-server","--mcp-scope","viewer"]})"});

        write_file(home / "step1.toml", after_entry);
        ASSERT_TRUE(codex_install_hook("'/c' --snapshot"));
        std::string after_hook = read_file(path);
        expect_user_lines_kept(text, after_hook);
        expect_oracle_agrees(home / "step1.toml", path, {"set-hook", "'/c' --snapshot"});

        EXPECT_EQ(after_hook.rfind(layout.prefix, 0), 0u);
        EXPECT_EQ(after_hook.back() == '\n', layout.final_newline);
        if (layout.eol == "\r\n") {
            for (size_t i = 0; i < after_hook.size(); ++i)
                if (after_hook[i] == '\n') { ASSERT_EQ(after_hook[i - 1], '\r') << "bare LF at " << i; }
        }

        // Installing again changes nothing but the bytes it owns.
        ASSERT_TRUE(codex_set_server("corvane", codex_entry_block(entry), CodexForms::install()));
        ASSERT_TRUE(codex_install_hook("'/c' --snapshot"));
        EXPECT_EQ(read_file(path), after_hook);

        write_file(home / "step2.toml", after_hook);
        ASSERT_TRUE(codex_remove_server("corvane", CodexForms::plain()));
        expect_oracle_agrees(home / "step2.toml", path, {"remove-server", "corvane"});
        write_file(home / "step3.toml", read_file(path));
        ASSERT_TRUE(codex_remove_hook());
        expect_oracle_agrees(home / "step3.toml", path, {"remove-hook"});
        std::string removed = read_file(path);
        EXPECT_EQ(removed.find("corvane"), std::string::npos) << removed;
        EXPECT_NE(removed.find("user-hook"), std::string::npos);
        EXPECT_NE(removed.find("[mcp_servers.user]"), std::string::npos);
    }
}

TEST(CodexToml, RefusedShapesLeaveTheFileByteIdenticalWithoutBackup) {
    struct Case {
        std::string text, error;
        bool hook;
    };
    const Case cases[] = {
        {"mcp_servers = \"x\"\n", "mcp_servers is not a table", false},
        {"mcp_servers = { a = { command = \"x\" } }\n", "mcp_servers is not a table", false},
        {"hooks = 3\n", "hooks is not a table", true},
        {"[hooks]\nUserPromptSubmit = \"echo\"\n", "hooks.UserPromptSubmit is not an array of tables", true},
        {"[hooks]\nUserPromptSubmit = [1, 2]\n", "hooks.UserPromptSubmit is not an array of tables", true},
    };
    for (const auto& c : cases) {
        TempHome home;
        auto path = home / ".codex" / "config.toml";
        write_file(path, c.text);
        auto done = c.hook ? codex_install_hook("c") : codex_set_server("corvane", "[mcp_servers.corvane]\ncommand = \"c\"\n", CodexForms::install());
        ASSERT_FALSE(done) << c.text;
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(read_file(path), c.text);
        EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1) << c.text;
    }
    TempHome home;
    auto path = home / ".codex" / "config.toml";
    write_file(path, "a = [\n");
    auto bad = codex_set_server("corvane", "[mcp_servers.corvane]\ncommand = \"c\"\n", CodexForms::install());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("parse " + path.string() + ": ", 0), 0u) << bad.error();
}

TEST(CodexToml, AnInlineArrayOfHookGroupsIsRewrittenInItsOwnPlace) {
    TempHome home;
    auto path = home / ".codex" / "config.toml";
    std::string text =
        "[hooks]\nUserPromptSubmit = [{ matcher = \"u\", hooks = [{ type = \"command\", command = \"mine\" }] }]  # note\nStop = []\n\n[z]\na = 1\n";
    write_file(path, text);
    write_file(home / "orig.toml", text);
    ASSERT_TRUE(codex_install_hook("'/c' --snapshot"));
    std::string after = read_file(path);
    expect_oracle_agrees(home / "orig.toml", path, {"set-hook", "'/c' --snapshot"});
    EXPECT_EQ(after.rfind("[hooks]\nUserPromptSubmit = ", 0), 0u) << after;
    EXPECT_NE(after.find("]  # note\nStop = []\n\n[z]\na = 1\n"), std::string::npos) << after;

    write_file(home / "step.toml", after);
    ASSERT_TRUE(codex_remove_hook());
    expect_oracle_agrees(home / "step.toml", path, {"remove-hook"});
}

TEST(TomlEditor, HeadersInsideValuesAreNotHeaders) {
    auto editor = TomlEditor::open("a = \"\"\"\n[x]\n\"\"\"\nb = [\n '[y]',\n]\n[x]\nk = 1\n");
    ASSERT_TRUE(editor);
    editor->remove_under({"x"});
    EXPECT_EQ(editor->render(), "a = \"\"\"\n[x]\n\"\"\"\nb = [\n '[y]',\n]\n");
}

}  // namespace
}  // namespace corvane::agent_config
