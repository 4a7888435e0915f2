/*
 * Implements the one-shot command-line modes and the shell wrapper that leads to one of them. The
 * arguments are first tested for a mode flag, looking no further than "--run". The snapshot mode
 * asks the app for its state, turns the answer into Markdown and prints it inside one line of hook
 * JSON; the run mode joins the words after "--run" and sends them to the app as a paste. Building
 * the texts is kept apart from the bridge calls and the printing, so those functions depend on
 * their arguments alone. ensure_run_wrapper works on the disk and does not contact the app.
 */
#include "features/mcp/run_modes.h"

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/fs_write.h"
#include "features/bridge/endpoints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace corvane::mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunFlag = "--run";

// Compares whole arguments, so `--snapshot=1` does not count as `--snapshot`.
bool has_flag(std::span<const std::string> args, std::string_view flag) {
    auto scanned = mode_arguments(args);
    return std::any_of(scanned.begin(), scanned.end(), [&](const std::string& a) { return a == flag; });
}

// The texts of the snapshot context, as the agents' prompts have always received them.
constexpr std::string_view kHeading = "## Corvane Pro current state\n";
constexpr std::string_view kSidebarLead =
    "- Sidebar selection (선택된 파일 — files checked in the LEFT SIDEBAR via checkboxes / Cmd+click; this is "
    "what '선택된 파일' / 'selected files' refers to, NOT the active file): \n  - ";
constexpr std::string_view kSingleRegionParagraph =
    "- **Region capture is available**: the user has a pixel region ready in the viewer. **Call the "
    "`corvane_region_current_png` tool whenever the user's message refers to anything visual** "
    "(color, font, size, alignment, layout, what's in the image, etc.) — the user almost certainly "
    "means \"in the captured region\" even if they don't say so explicitly. Don't ask which area they "
    "meant — fetch the PNG and reason about it. Then use `corvane_apply_edit` to modify the active "
    "file accordingly.\n";
// This paragraph is used as a format string: its single {} takes the region count, and any literal
// brace added to the text would have to be doubled.
constexpr std::string_view kMultiRegionParagraph =
    "- **Region capture is available** ({} regions captured): the user has multiple pixel regions "
    "ready in the viewer. Call `corvane_region_list` to fetch every region with its id, or "
    "`corvane_region_current_png` for just the most recent one. **Use this whenever the user's "
    "message refers to anything visual** (color, font, size, alignment, layout, what's in the image, "
    "etc.) — the user means \"in the captured region(s)\" even if they don't say so explicitly. Don't "
    "ask which area they meant. Then use `corvane_apply_edit` to modify the active file "
    "accordingly.\n";
constexpr std::string_view kReasoningRule =
    "**Reasoning rule**: the context above is the user's current focus in Corvane Pro. When the "
    "user's message is short or visual (e.g. \"change color to red\", \"이 글자색 빨간색으로\", \"make this "
    "bigger\") and any of the fields above is populated, ASSUME they mean that focus. Don't ask "
    "\"which element / which area\" when an element / selection / region is right there in the "
    "context. Pick the most specific scope available (selection text > selected element > captured "
    "region > active file) and act on it via `corvane_apply_edit`. If the region is captured but no "
    "element/selection is set, fetch the PNG with `corvane_region_current_png` and reason from the "
    "image.";
constexpr std::string_view kVocabulary =
    "**Vocabulary**: '선택된 파일' / '선택한 파일' / '체크된 파일' / 'selected files' = the Sidebar selection block "
    "above (NOT the active file). '열린 파일' / '뷰어에 있는 파일' / 'the open file' = the Active file block "
    "above. If the user uses '선택' wording, answer from the Sidebar selection list; if it's empty, say "
    "'선택된 파일이 없습니다' instead of falling back to the active file.";

// A last line without a line feed counts too: "a\nb" and "a\nb\n" both give 2, and an empty text
// gives 0.
std::size_t count_lines(std::string_view text) {
    std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') ++lines;
    return lines;
}

// Gives null for a non-object, a missing key or a value of another type, so callers need a single
// test. The pointer leads into `object` and must not outlive it.
const std::string* string_member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Invalid UTF-8 is replaced in the output; with nlohmann's default handler dump would throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A write may take only part of the text, so the loop drops what was written and goes on with the
// rest. An interrupted write is tried again; on any other error the remainder is given up without
// a report.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::span<const std::string> mode_arguments(std::span<const std::string> args) {
    auto run = std::find(args.begin(), args.end(), kRunFlag);
    if (run == args.end()) return args;
    // The +1 keeps "--run" itself in the span, where is_run_mode looks for it: for {"corvane",
    // "--run", "ls"} the index is 1 and the span holds two arguments.
    return args.first(static_cast<std::size_t>(run - args.begin()) + 1);
}

bool is_mcp_server_mode(std::span<const std::string> args) { return has_flag(args, "--mcp-server"); }
bool is_mcp_config_mode(std::span<const std::string> args) { return has_flag(args, "--mcp-config"); }
bool is_snapshot_mode(std::span<const std::string> args) { return has_flag(args, "--snapshot"); }
bool is_run_mode(std::span<const std::string> args) { return has_flag(args, kRunFlag); }

std::string truncate(std::string_view text, std::size_t max) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each code point starts with a byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Reached only when one more character starts after `max` of them, so a text of exactly
        // `max` stays whole and a multi-byte character is not split. With max 2, "abc" stops at i
        // = 2 and gives "ab" and the marker.
        if (chars == max) return std::string(text.substr(0, i)) + "…(truncated)";
        ++chars;
    }
    return std::string(text);
}

std::string snapshot_context(const ClientOutcome& outcome) {
    if (!outcome || !outcome->ok) return "";
    // Missing data becomes JSON null, in which the lookups below find nothing, so only the heading
    // is left.
    const json data = outcome->data.value_or(json(nullptr));

    std::string context(kHeading);
    if (auto root = string_member(data, "workspace_root")) context += fmt::format("- Workspace root: `{}`\n", *root);
    if (auto active = string_member(data, "active_file"))
        context += fmt::format("- Active file (열린 파일 — the file in the viewer): `{}`\n", *active);
    // In nlohmann, find on a value that is not an object returns end(), so the lookup may stand
    // before the is_object test.
    if (auto it = data.find("sidebar_selection"); data.is_object() && it != data.end() && it->is_array() && !it->empty()) {
        std::vector<std::string> names;
        for (const auto& item : *it)
            if (item.is_string()) names.push_back(item.get<std::string>());
        // kSidebarLead already ends with the first bullet, so the separator adds bullets only
        // between names.
        context += std::string(kSidebarLead) + fmt::format("{}\n", fmt::join(names, "\n  - "));
    }
    // The limits here and below count code points of the value itself; the fence and the
    // truncation marker come on top.
    if (auto text = string_member(data, "selection_text"); text && !text->empty())
        context += fmt::format("- Selection text: ```\n{}\n```\n", truncate(*text, 500));
    if (auto html = string_member(data, "selection_html"); html && !html->empty())
        context += fmt::format("- Selection HTML: ```html\n{}\n```\n", truncate(*html, 1000));
    if (auto it = data.find("selected_element"); data.is_object() && it != data.end() && !it->is_null())
        context += fmt::format("- Selected element: ```json\n{}\n```\n", truncate(compact(*it), 1500));
    if (auto it = data.find("region_available"); data.is_object() && it != data.end() && it->is_boolean() && it->get<bool>()) {
        auto count = data.find("region_count");
        // region_available alone decides whether a region is mentioned. A missing, non-integer or
        // smaller count falls back to the text for a single region.
        if (count != data.end() && count->is_number_integer() && count->get<std::int64_t>() >= 2)
            context += fmt::format(fmt::runtime(kMultiRegionParagraph), count->get<std::int64_t>());
        else
            context += kSingleRegionParagraph;
    }

    // The heading is one line, so fewer than two lines means that no field added anything. Without
    // this test the prompt would get rules about a context that is not there.
    if (count_lines(context) < 2) return "";
    return context + "\n" + std::string(kReasoningRule) + "\n\n" + std::string(kVocabulary) + "\n";
}

std::string hook_event_name(std::span<const std::string> args) {
    auto it = std::find(args.begin(), args.end(), "--hook-event");
    // A flag that is the last argument has no name after it and is treated as absent.
    if (it == args.end() || std::next(it) == args.end()) return "UserPromptSubmit";
    return *std::next(it);
}

std::string hook_output_line(std::string_view context, std::string_view event) {
    ordered_json inner;
    inner["additionalContext"] = context;
    inner["hookEventName"] = event;
    ordered_json out;
    out["hookSpecificOutput"] = std::move(inner);
    // Without indentation the object stays on one line: line feeds in the context come out as
    // escapes, and the only raw one is the one added at the end.
    return out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

int run_snapshot(std::span<const std::string> args) {
    std::string context = snapshot_context(bridge::request(bridge::BridgeRequest(bridge::RequestKind::Snapshot)));
    write_all(STDOUT_FILENO, hook_output_line(context, hook_event_name(args)));
    return 0;
}

// The first "--run" counts, so a later one belongs to the command: `--run echo --run` gives `echo
// --run`. The words are joined as they are, without quoting them again.
std::optional<std::string> run_command_line(std::span<const std::string> args) {
    auto run = std::find(args.begin(), args.end(), kRunFlag);
    if (run == args.end() || std::next(run) == args.end()) return std::nullopt;
    return fmt::format("{}", fmt::join(std::next(run), args.end(), " "));
}

RunReport run_report(const ClientOutcome& outcome) {
    if (!outcome) return {1, "", fmt::format("corvane --run: {}\n", outcome.error().message())};
    if (!outcome->ok)
        return {1, "", fmt::format("corvane --run: bridge error: {}\n", outcome->error.value_or("(no message)"))};
    return {0, "corvane: pasted into active terminal — press Enter to run.\n", ""};
}

int run_run_cli(std::span<const std::string> args) {
    auto line = run_command_line(args);
    // With no word after "--run" the usage goes to standard error and nothing is sent to the app.
    if (!line) {
        write_all(STDERR_FILENO, run_usage);
        return 1;
    }
    // The whole line travels as one text. No line feed is added, so the paste does not itself
    // press Enter.
    bridge::BridgeRequest paste(bridge::RequestKind::Cmd);
    (void)paste.set<std::string>("cmd_kind", "terminal_paste_active");
    (void)paste.set<json>("args", json{{"text", *line}});
    RunReport report = run_report(bridge::request(paste));
    write_all(STDOUT_FILENO, report.out);
    write_all(STDERR_FILENO, report.err);
    return report.status;
}

// Nothing can be escaped inside single quotes, so each ' closes the quotes, adds an escaped quote
// and opens them again: it's becomes 'it'\''s', and an empty text becomes ''.
std::string shell_single_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// `exec` puts the program in the shell's place, so the caller gets its exit status, and "$@"
// passes each argument on unsplit, blanks included.
std::string run_wrapper_content(const fs::path& executable) {
    return "#!/bin/sh\n"
           "# Auto-generated by Corvane Pro. Forwards args to the running\n"
           "# Corvane Pro's bridge so any shell can paste a command into\n"
           "# Corvane's active terminal pane. F4 policy: you still press\n"
           "# Enter — this only pastes.\n"
           "exec " + shell_single_quote(executable.native()) + " --run \"$@\"\n";
}

std::optional<fs::path> ensure_run_wrapper(std::optional<fs::path> executable) {
    auto dir = bridge::bridge_dir();
    if (!dir) return std::nullopt;

    // The per-user folder holds the bridge token too, so it is made private when we create it.
    if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
        diag("corvane-run", "mkdir failed: {}", std::strerror(errno));
        return std::nullopt;
    }
    // The mkdir above has to come first: create_directories would make the missing parent too, but
    // not with mode 0700.
    fs::path bin = *dir / "bin";
    std::error_code ec;
    fs::create_directories(bin, ec);
    if (ec) {
        diag("corvane-run", "mkdir failed: {}", ec.message());
        return std::nullopt;
    }
    fs::path wrapper = bin / "corvane-run";

    if (!executable) {
        // On Linux this link leads to the executable of the running process, whatever name or
        // relative path it was started with.
        executable = fs::read_symlink("/proc/self/exe", ec);
        if (ec) {
            diag("corvane-run", "current_exe failed: {}", ec.message());
            return std::nullopt;
        }
    }
    std::string content = run_wrapper_content(*executable);

    // An absent or unreadable script counts as different and is written; one that already matches
    // is left alone. A changed executable path changes the content, so the script then follows it.
    auto existing = read_file_bytes(wrapper);
    if (!existing || *existing != content) {
        if (auto written = write_file_atomic(wrapper, content, 0755); !written) {
            diag("corvane-run", "write failed: {}", written.error());
            return std::nullopt;
        }
    }
    // Runs even when the content matched, so that a lost execute bit is restored.
    fs::permissions(wrapper, fs::perms(0755), fs::perm_options::replace, ec);  // best effort
    return wrapper;
}

}  // namespace corvane::mcp
