// The permission tables and the plugin command table agree: whatever a window is granted, the
// shell serves, and whatever the pages call, their window is granted.
#include "app/acl.h"
#include "app/plugin_commands.h"

#include "tests/support/source_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <cctype>
#include <optional>
#include <set>

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

TEST(PluginCoverage, EveryGrantedCommandIsServed) {
    auto table = plugins::build_plugin_table();
    std::vector<std::string> missing;
    size_t granted = 0;
    for (const auto& [key, entries] : acl::authority().table.allowed) {
        if (entries.empty()) continue;
        ++granted;
        if (!table->find(key)) missing.push_back(key);
    }
    EXPECT_GT(granted, 50u);
    EXPECT_EQ(missing, std::vector<std::string>{}) << "granted to some window but not registered";
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The module a relative import names, as the bundler resolves it; empty for a package.
fs::path resolve_import(const fs::path& from, const std::string& spec) {
    if (spec.rfind("./", 0) != 0 && spec.rfind("../", 0) != 0) return {};
    fs::path base = (from.parent_path() / spec).lexically_normal();
    if (base.extension() == ".js") base.replace_extension(".ts");
    for (const fs::path& candidate : {base, fs::path(base.string() + ".ts"), base / "index.ts"})
        if (fs::is_regular_file(candidate)) return candidate;
    return {};
}

// The quoted text that follows `at` (after spaces), if it is quoted.
std::optional<std::string> quoted_after(const std::string& text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '(')) ++at;
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
    size_t end = text.find(text[at], at + 1);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(at + 1, end - at - 1);
}

// The modules one module imports: `from "x"`, `import "x"` and the lazy `import("x")`.
std::vector<std::string> imports_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::string_view word : {"from", "import"}) {
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
            bool starts_word = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
            if (starts_word)
                if (auto spec = quoted_after(text, at + word.size())) out.push_back(*spec);
        }
    }
    return out;
}

// Every source module a page's entry reaches through static and lazy imports.
std::map<fs::path, std::string> reachable_modules(const fs::path& entry) {
    std::map<fs::path, std::string> seen;
    std::vector<fs::path> todo = {entry};
    while (!todo.empty()) {
        fs::path module = todo.back();
        todo.pop_back();
        if (seen.count(module)) continue;
        const std::string& text = seen[module] = read_text(module);
        for (const auto& spec : imports_of(text))
            if (auto next = resolve_import(module, spec); !next.empty()) todo.push_back(next);
    }
    return seen;
}

struct PluginCall {
    std::string command;
    // The exported function or command-object member whose body makes the call, when there is
    // one: the page calls the plugin only where it calls that. Empty: the module calls it itself.
    std::string wrapper;
};

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string leading_word(std::string_view line) {
    size_t n = 0;
    while (n < line.size() && is_word_char(line[n])) ++n;
    return std::string(line.substr(0, n));
}

// The wrapper around the call on line `index`: the nearest definition above it.
std::string wrapper_of(const std::vector<std::string>& lines, size_t index) {
    for (size_t i = index + 1; i-- > 0;) {
        std::string_view line = lines[i];
        for (std::string_view prefix : {"export async function ", "export function "})
            if (line.rfind(prefix, 0) == 0) return leading_word(line.substr(prefix.size()));
        if (line.rfind("  ", 0) == 0 && line.size() > 2 && is_word_char(line[2]) && line[2] != ' ') {
            std::string name = leading_word(line.substr(2));
            if (!name.empty() && line.substr(2 + name.size(), 2) == ": ") return name;
        }
        if (!line.empty() && line[0] != ' ' && line[0] != '}' && line[0] != '/' && line[0] != ')' && i != index) return {};
    }
    return {};
}

std::vector<PluginCall> plugin_calls(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<PluginCall> calls;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        for (size_t at = line.find("plugin:"); at != std::string::npos; at = line.find("plugin:", at + 1)) {
            if (at == 0 || (line[at - 1] != '"' && line[at - 1] != '\'' && line[at - 1] != '`')) continue;
            size_t end = at;
            while (end < line.size() && (is_word_char(line[end]) || line[end] == ':' || line[end] == '|')) ++end;
            if (end >= line.size() || line[end] != line[at - 1]) continue;
            std::string command = line.substr(at, end - at);
            if (command.find('|') == std::string::npos) continue;  // the prefix alone, as a test
            calls.push_back({std::move(command), wrapper_of(lines, i)});
        }
    }
    return calls;
}

// A call of `name` in the text, its own definition aside.
bool calls_function(const std::string& text, const std::string& name) {
    constexpr std::string_view definition = "function ";
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        if (at > 0 && is_word_char(text[at - 1])) continue;
        if (at >= definition.size() && text.compare(at - definition.size(), definition.size(), definition) == 0) continue;
        size_t after = at + name.size();
        if (after < text.size() && text[after] == '(') return true;
    }
    return false;
}

TEST(PluginCoverage, EveryPluginCommandThePagesCallIsGrantedToTheirWindow) {
    const fs::path src = corvane::testing::source_dir() / "frontend/src";
    // Each page's entry module and the window that shows it.
    const std::pair<std::string_view, std::string_view> pages[] = {
        {"main.ts", "main"},       {"aside.ts", "aside"},        {"browser.ts", "browser-gate"},
        {"recPuck.ts", "rec-puck"}, {"trayPopover.ts", "tray-popover"},
    };
    auto table = plugins::build_plugin_table();

    std::map<std::string, std::set<std::string>> called;  // command -> windows that call it
    for (auto [entry, window] : pages) {
        ASSERT_TRUE(fs::is_regular_file(src / entry)) << entry;
        const auto modules = reachable_modules(src / entry);
        for (const auto& [module, text] : modules) {
            for (const auto& call : plugin_calls(text)) {
                bool used = call.wrapper.empty();
                for (auto it = modules.begin(); !used && it != modules.end(); ++it)
                    used = calls_function(it->second, call.wrapper);
                if (used) called[call.command].insert(std::string(window));
            }
        }
    }
    // The scan sees the calls it must: a dialog and the exit from the main page, the puck's own
    // resizing; and not the exit from the aside page, which only shares the module that has it.
    ASSERT_TRUE(called["plugin:dialog|open"].count("main"));
    ASSERT_TRUE(called["plugin:process|exit"].count("main"));
    ASSERT_FALSE(called["plugin:process|exit"].count("aside"));
    ASSERT_TRUE(called["plugin:window|set_size"].count("rec-puck"));

    for (const auto& [command, windows] : called) {
        for (const auto& window : windows) {
            auto decision = acl::decide(acl::authority(), command, window, window, acl::CallOrigin{true});
            EXPECT_TRUE(decision) << window << " calls " << command << ", which its window is not granted";
        }
        EXPECT_TRUE(table->find(command)) << command << " is called but not served";
    }
}

}  // namespace
}  // namespace corvane::app
