/*
 * Pins down the exact text and answers of the command-line modes: which mode the arguments select,
 * what a state snapshot looks like as model context, how a pasted command is reported, and how the
 * shell wrapper is written. Bridge outcomes are built by hand, so the snapshot and report cases
 * need no running app. Most cases sit in tables of inputs and expected values, and a failure
 * prints the input. The wrapper cases touch the disk, inside a temporary folder or a temporary
 * home.
 */
#include "features/mcp/run_modes.h"

#include "tests/features/mcp/fake_app.h"

#include "core/process.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace corvane::mcp {
namespace {

namespace fs = std::filesystem;
using bridge::BridgeResponse;
using bridge::ClientError;
using bridge::ClientErrorKind;

using fakes::kNotReachable;

ClientOutcome answered(json data) { return BridgeResponse::ok_with(std::move(data)); }
// The message is left empty because the user-facing text for this kind comes from kNotReachable,
// as the run report cases show.
ClientOutcome unreachable() { return tl::unexpected(ClientError{ClientErrorKind::NotReachable, ""}); }

// n counts units, not bytes: repeat("가", 500) gives 500 characters in 1500 bytes.
std::string repeat(std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// What follows the state lines when there are any: an empty line and two paragraphs.
std::string closing_rules(const std::string& context) {
    // The first newline of the match ends the last state line, so the result starts one byte
    // later, at the newline that makes the empty line. Without the heading the result is an empty
    // string.
    auto at = context.find("\n\n**Reasoning rule**");
    return at == std::string::npos ? "" : context.substr(at + 1);
}

TEST(McpRunModes, ModeFlagsCountOnlyUpToTheRunCommand) {
    struct Case {
        std::vector<std::string> args;
        bool server, config, snapshot, run;
    };
    // Flags must match a whole word in the same case, so "--mcp-server=1" and "--Run" select
    // nothing. Words after --run belong to the user's command and are ignored, yet a flag before
    // it still counts: "--mcp-config list --run" is both config and run.
    const Case cases[] = {
        {{"corvane"}, false, false, false, false},
        {{"corvane", "--mcp-server"}, true, false, false, false},
        {{"--snapshot"}, false, false, true, false},  // the program path is an argument too
        {{"corvane", "--snapshot", "--hook-event", "BeforeAgent"}, false, false, true, false},
        {{"corvane", "--run", "grep", "-r", "--", "--mcp-server"}, false, false, false, true},
        {{"corvane", "--run", "--snapshot"}, false, false, false, true},
        {{"corvane", "--mcp-config", "list", "--run"}, false, true, false, true},
        {{"corvane", "--mcp-server=1", "--Run"}, false, false, false, false},
    };
    for (const auto& c : cases) {
        auto label = ::testing::PrintToString(c.args);
        EXPECT_EQ(is_mcp_server_mode(c.args), c.server) << label;
        EXPECT_EQ(is_mcp_config_mode(c.args), c.config) << label;
        EXPECT_EQ(is_snapshot_mode(c.args), c.snapshot) << label;
        EXPECT_EQ(is_run_mode(c.args), c.run) << label;
    }
}

// The limit is a number of code points, and the marker is added on top of it. Text exactly at the
// limit stays as it is, while a limit of 0 leaves the marker alone.
TEST(McpRunModes, TruncateCountsCharactersNotBytes) {
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    };
    // A byte count would cut this 1500-byte string at a third of its length, or in the middle of a
    // character.
    const std::string korean500 = repeat("가", 500);
    const Case cases[] = {
        {"", 0, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc…(truncated)"},
        {"a", 0, "…(truncated)"},
        {repeat("x", 500), 500, repeat("x", 500)},
        {repeat("x", 501), 500, repeat("x", 500) + "…(truncated)"},
        {korean500, 500, korean500},
        {korean500 + "나", 500, korean500 + "…(truncated)"},
        {"é🙂z", 2, "é🙂…(truncated)"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate(c.text, c.max), c.expected) << c.text.size() << " bytes, max " << c.max;
}

// Failures, a success without data, and data that isn't an object all give no context. So do
// fields that are empty, null, false or of the wrong type, such as a workspace_root of 7. With no
// state line, the closing rules are left out too.
TEST(McpRunModes, NoUsableSnapshotGivesAnEmptyContext) {
    const ClientOutcome cases[] = {
        unreachable(),
        BridgeResponse::err("unauthorized"),
        BridgeResponse{true, std::nullopt, std::nullopt},
        answered(json::object()),
        answered(json{{"selection_text", ""}, {"selection_html", ""}, {"selected_element", nullptr}}),
        answered(json{{"sidebar_selection", json::array()}, {"region_available", false}, {"workspace_root", 7}}),
        answered(json::array({"workspace_root"})),
    };
    for (const auto& outcome : cases) EXPECT_EQ(snapshot_context(outcome), "");
}

TEST(McpRunModes, SnapshotRendersEachStateLineInOrder) {
    // The keys are listed in reverse of the expected output, so the order of the lines has to come
    // from the renderer. The 5 in the sidebar list is not text and is dropped.
    json data = {
        {"region_available", true},
        {"region_count", 3},
        {"selected_element", {{"tag", "h1"}, {"id", "t"}}},
        {"selection_html", "<b>hi</b>"},
        {"selection_text", "hello\nworld"},
        {"sidebar_selection", {"/w/a.md", 5, "/w/b.md"}},
        {"active_file", "/w/a.md"},
        {"workspace_root", "/w"},
    };
    std::string context = snapshot_context(answered(data));
    std::string expected_state =
        "## Corvane Pro current state\n"
        "- Workspace root: `/w`\n"
        "- Active file (열린 파일 — the file in the viewer): `/w/a.md`\n"
        "- Sidebar selection (선택된 파일 — files checked in the LEFT SIDEBAR via checkboxes / Cmd+click; this is "
        "what '선택된 파일' / 'selected files' refers to, NOT the active file): \n  - /w/a.md\n  - /w/b.md\n"
        "- Selection text: ```\nhello\nworld\n```\n"
        "- Selection HTML: ```html\n<b>hi</b>\n```\n"
        "- Selected element: ```json\n{\"id\":\"t\",\"tag\":\"h1\"}\n```\n"
        "- **Region capture is available** (3 regions captured): the user has multiple pixel regions ready";
    // Only the start is compared here, up to the middle of the region line; the closing rules are
    // measured separately below.
    EXPECT_EQ(context.substr(0, expected_state.size()), expected_state);
    // The size is in bytes, counts the leading newline, and pins the long fixed text without
    // repeating it. An edit to that text has to update this number.
    EXPECT_EQ(closing_rules(context).size(), 1089u);
    EXPECT_TRUE(closing_rules(context).ends_with(
        "if it's empty, say '선택된 파일이 없습니다' instead of falling back to the active file.\n"));
}

// An empty selection_text is treated as absent, but an empty workspace_root still gives a line
// with an empty pair of backquotes.
TEST(McpRunModes, EmptyWorkspaceRootStillCountsAsState) {
    std::string context = snapshot_context(answered(json{{"workspace_root", ""}}));
    std::string head = "## Corvane Pro current state\n- Workspace root: ``\n";
    ASSERT_TRUE(context.starts_with(head)) << context;
    // Nothing may stand between the single state line and the rules. The next check is needed
    // because two empty strings would also compare equal.
    EXPECT_EQ(context.substr(head.size()), closing_rules(context));
    EXPECT_FALSE(closing_rules(context).empty());
}

TEST(McpRunModes, SnapshotCutsLongSelectionsByCharacters) {
    struct Case {
        json data;
        std::string expected_block;
    };
    // Text is cut after 500 characters, HTML after 1000 and the element after 1500. The element is
    // cut after it is written as JSON: 1600 letters become 1602 characters with their quotes, so
    // the opening quote and 1499 letters remain and the closing quote is lost.
    const Case cases[] = {
        {{{"selection_text", repeat("a", 501)}}, "```\n" + repeat("a", 500) + "…(truncated)\n```\n"},
        {{{"selection_text", repeat("가", 500)}}, "```\n" + repeat("가", 500) + "\n```\n"},
        {{{"selection_html", repeat("<", 1001)}}, "```html\n" + repeat("<", 1000) + "…(truncated)\n```\n"},
        {{{"selected_element", repeat("e", 1600)}}, "```json\n\"" + repeat("e", 1499) + "…(truncated)\n```\n"},
    };
    for (const auto& c : cases) {
        std::string context = snapshot_context(answered(c.data));
        EXPECT_NE(context.find(c.expected_block), std::string::npos) << c.data.dump().substr(0, 40);
    }
}

TEST(McpRunModes, RegionParagraphFollowsTheCount) {
    struct Case {
        json count;  // null: absent
        bool multi;
    };
    // The wording for several regions needs a whole number of at least 2. Other values, such as
    // 2.5, -4 or the string "3", fall back to the single-region wording instead of hiding the
    // paragraph.
    const Case cases[] = {{3, true}, {2, true}, {1, false}, {0, false}, {nullptr, false}, {2.5, false}, {-4, false},
                          {"3", false}};
    for (const auto& c : cases) {
        json data = {{"region_available", true}};
        if (!c.count.is_null()) data["region_count"] = c.count;
        std::string context = snapshot_context(answered(data));
        // dump() writes the count as it would appear in the text. For a missing count this looks
        // for "(null regions captured)", which must not be there.
        std::string multi = "- **Region capture is available** (" + c.count.dump() + " regions captured)";
        std::string single = "- **Region capture is available**: the user has a pixel region ready in the viewer.";
        EXPECT_EQ(context.find(multi) != std::string::npos, c.multi) << c.count;
        EXPECT_EQ(context.find(single) != std::string::npos, !c.multi) << c.count;
    }
    // The one-region paragraph is one line of 490 bytes.
    std::string context = snapshot_context(answered(json{{"region_available", true}}));
    auto start = context.find("- **Region");
    auto end = context.find('\n', start);
    // The added 1 takes in the newline at the end of the paragraph.
    EXPECT_EQ(end + 1 - start, 490u);
}

TEST(McpRunModes, SidebarOfOnlyNonTextEntriesStillWritesItsBlock) {
    std::string context = snapshot_context(answered(json{{"sidebar_selection", {1, 2}}}));
    // No path survives the filter, but the array itself isn't empty, so the heading and one bare
    // bullet are written.
    EXPECT_NE(context.find("NOT the active file): \n  - \n"), std::string::npos) << context;
}

TEST(McpRunModes, HookOutputIsOneCompactLine) {
    // An empty context still gives a full object, so the reader of the hook gets valid JSON in
    // either case. The newline at the end is part of the result.
    EXPECT_EQ(hook_output_line("", "UserPromptSubmit"),
              "{\"hookSpecificOutput\":{\"additionalContext\":\"\",\"hookEventName\":\"UserPromptSubmit\"}}\n");
    // Quotes, line breaks and backslashes are escaped, which keeps the output on one line, while
    // Korean text stays as plain UTF-8.
    EXPECT_EQ(hook_output_line("열린 \"파일\"\n\\", "BeforeAgent"),
              "{\"hookSpecificOutput\":{\"additionalContext\":\"열린 \\\"파일\\\"\\n\\\\\",\"hookEventName\":"
              "\"BeforeAgent\"}}\n");
}

TEST(McpRunModes, HookEventIsTheWordAfterTheFirstHookEventFlag) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // The word after the flag is taken as it is, even when it looks like a flag itself. When
    // nothing follows, the default event is used.
    const Case cases[] = {
        {{"corvane", "--snapshot"}, "UserPromptSubmit"},
        {{"corvane", "--snapshot", "--hook-event", "BeforeAgent"}, "BeforeAgent"},
        {{"corvane", "--snapshot", "--hook-event"}, "UserPromptSubmit"},
        {{"corvane", "--hook-event", "--snapshot"}, "--snapshot"},
        {{"corvane", "--snapshot", "--hook-event", "A", "--hook-event", "B"}, "A"},
    };
    for (const auto& c : cases) EXPECT_EQ(hook_event_name(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(McpRunModes, RunCommandIsTheWordsAfterRunJoinedByBlanks) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> expected;
    };
    // No words after --run gives nullopt, whereas one empty word gives an empty command. Words are
    // joined without adding quotes, and a second --run is part of the command.
    const Case cases[] = {
        {{"corvane", "--run"}, std::nullopt},
        {{"corvane"}, std::nullopt},
        {{"corvane", "--run", "ls", "-la"}, "ls -la"},
        {{"corvane", "--run", "echo 'a b'", "--snapshot"}, "echo 'a b' --snapshot"},
        {{"corvane", "--run", "a", "--run", "b"}, "a --run b"},
        {{"corvane", "--run", ""}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(run_command_line(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(McpRunModes, RunReportsWhatTheAppSaid) {
    struct Case {
        ClientOutcome outcome;
        int status;
        std::string out, err;
    };
    // Success depends on the response flag alone, so a reply without data still exits with 0. Each
    // outcome writes to one stream only: success to out, failure to err with status 1.
    const Case cases[] = {
        {answered(json{{"sent", true}}), 0, "corvane: pasted into active terminal — press Enter to run.\n", ""},
        {BridgeResponse{true, std::nullopt, std::nullopt}, 0, "corvane: pasted into active terminal — press Enter to run.\n", ""},
        {BridgeResponse::err("read-only mode"), 1, "", "corvane --run: bridge error: read-only mode\n"},
        {BridgeResponse{false, std::nullopt, std::nullopt}, 1, "", "corvane --run: bridge error: (no message)\n"},
        {unreachable(), 1, "", "corvane --run: " + kNotReachable + "\n"},
        {tl::unexpected(ClientError{ClientErrorKind::BadResponse, "empty response"}), 1, "",
         "corvane --run: bad bridge response: empty response\n"},
    };
    for (const auto& c : cases) {
        RunReport report = run_report(c.outcome);
        EXPECT_EQ(report.status, c.status) << c.err;
        EXPECT_EQ(report.out, c.out);
        EXPECT_EQ(report.err, c.err);
    }
}

TEST(McpRunModes, WrapperQuotesTheExecutablePathForTheShell) {
    testing::TempDir dir("corvane-wrapper");
    // A folder name that would run commands if it were pasted into a script unquoted.
    fs::path odd = dir / "it's \"$(touch pwned)\" `touch pwned2` $HOME";
    fs::create_directories(odd);
    fs::path exe = odd / "fake corvane";
    testing::write_file(exe, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    fs::permissions(exe, fs::perms(0755));
    fs::path wrapper = dir / "corvane-run";
    testing::write_file(wrapper, run_wrapper_content(exe));
    fs::permissions(wrapper, fs::perms(0755));

    ProcessOptions options;
    options.argv = {wrapper.string(), "ls -la", "$(id)", "--snapshot"};
    // The touch commands in the folder name use relative paths, so running here makes the files
    // land where the last two checks look.
    options.cwd = dir.path();
    options.timeout = std::chrono::seconds(10);
    auto done = run_process(options);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->exit_code, 0) << done->err;
    // "ls -la" stays one argument because the wrapper passes on "$@" in quotes, and $(id) arrives
    // unexpanded.
    EXPECT_EQ(done->out, "[--run][ls -la][$(id)][--snapshot]");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists(dir / "pwned2"));
}

TEST(McpRunModes, WrapperContentIsSixLines) {
    EXPECT_EQ(run_wrapper_content("/opt/corvane/bin/corvane"),
              "#!/bin/sh\n"
              "# Auto-generated by Corvane Pro. Forwards args to the running\n"
              "# Corvane Pro's bridge so any shell can paste a command into\n"
              "# Corvane's active terminal pane. F4 policy: you still press\n"
              "# Enter — this only pastes.\n"
              "exec '/opt/corvane/bin/corvane' --run \"$@\"\n");
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type bits, so a regular file's 0100755 compares equal to 0755.
    return st.st_mode & 07777;
}

TEST(McpRunModes, EnsureRunWrapperWritesOnceAndKeepsItsMode) {
    testing::TempHome home;
    fs::path expected = home / ".corvane" / "bin" / "corvane-run";

    auto first = ensure_run_wrapper(fs::path("/opt/corvane/bin/corvane"));
    ASSERT_EQ(first, expected);
    EXPECT_EQ(testing::read_file(expected), run_wrapper_content("/opt/corvane/bin/corvane"));
    EXPECT_EQ(mode_of(expected), 0755u);
    EXPECT_EQ(mode_of(home / ".corvane"), 0700u);

    // Unchanged content is not rewritten, but the mode is put back.
    auto old_time = fs::last_write_time(expected) - std::chrono::hours(1);
    // Set an hour back so that a rewrite would show as a newer time. Changing the permissions
    // afterwards leaves the write time alone.
    fs::last_write_time(expected, old_time);
    fs::permissions(expected, fs::perms(0600));
    EXPECT_EQ(ensure_run_wrapper(fs::path("/opt/corvane/bin/corvane")), expected);
    EXPECT_EQ(fs::last_write_time(expected), old_time);
    EXPECT_EQ(mode_of(expected), 0755u);

    // A moved executable rewrites it.
    EXPECT_EQ(ensure_run_wrapper(fs::path("/usr/bin/corvane")), expected);
    EXPECT_EQ(testing::read_file(expected), run_wrapper_content("/usr/bin/corvane"));

    // Without an explicit path it points at the running executable.
    EXPECT_EQ(ensure_run_wrapper(), expected);
    // On Linux this link names the test program itself, since that is the process calling
    // ensure_run_wrapper.
    EXPECT_EQ(testing::read_file(expected), run_wrapper_content(fs::read_symlink("/proc/self/exe")));
}

TEST(McpRunModes, EnsureRunWrapperFailuresAreReportedNotThrown) {
    {
        // The inner block ends the life of these settings before the temporary home below is set
        // up.
        testing::ScopedEnv env;
        env.set("HOME", std::nullopt);
        env.set("USERPROFILE", std::nullopt);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ensure_run_wrapper(fs::path("/x")), std::nullopt);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no home: silently nothing
    }
    testing::TempHome home;
    // A regular file under the name "bin" makes creating the folder fail, whatever rights the user
    // running the tests has.
    testing::write_file(home / ".corvane" / "bin", "a file where the folder should be");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ensure_run_wrapper(fs::path("/x")), std::nullopt);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Only the prefix is fixed, because the rest is the system's own error text.
    EXPECT_TRUE(err.starts_with("[corvane-run] mkdir failed: ")) << err;
}

}  // namespace
}  // namespace corvane::mcp
