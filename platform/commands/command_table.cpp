#include "platform/commands/command_table.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace corvane::commands {

namespace {

constexpr std::array<std::string_view, 20> kPathWords = {
    "path", "paths", "dir",  "dirs",     "directory", "folder", "folders", "root",        "roots",     "cwd",
    "file", "files", "filename", "inbox", "src",     "source", "dest",    "destination", "workspace", "bin"};

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// The last word of a camelCase or snake_case name, lower-cased ASCII.
std::string last_word(std::string_view key) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < key.size(); ++i) {
        if (key[i] == '_' || key[i] == '-') start = i + 1;
        else if (is_upper(key[i]) && !is_upper(key[i - 1])) start = i;
    }
    std::string word(key.substr(std::min(start, key.size())));
    for (char& c : word)
        if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
    return word;
}

// A path member's value: one text, or a list of them.
std::optional<std::string> nul_in_path_value(std::string_view name, const json& value) {
    if (value.is_string()) return nul_byte_fault(name, value.get_ref<const std::string&>());
    if (!value.is_array()) return std::nullopt;
    for (const json& element : value)
        if (element.is_string())
            if (auto fault = nul_byte_fault(name, element.get_ref<const std::string&>())) return fault;
    return std::nullopt;
}

// The first path member at any depth of `value` that holds a NUL byte; request records travel as
// objects inside the arguments, and their path members are paths all the same.
std::optional<std::string> nul_in_paths(const json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (names_path(it.key()))
                if (auto fault = nul_in_path_value(it.key(), it.value())) return fault;
            if (auto fault = nul_in_paths(it.value())) return fault;
        }
    } else if (value.is_array()) {
        for (const json& element : value)
            if (auto fault = nul_in_paths(element)) return fault;
    }
    return std::nullopt;
}

}  // namespace

bool names_path(std::string_view key) {
    auto word = last_word(key);
    return std::find(kPathWords.begin(), kPathWords.end(), word) != kPathWords.end();
}

Args::Args(std::string command, json arguments) : command_(std::move(command)), arguments_(std::move(arguments)) {
    if (!arguments_.is_object()) return;
    for (auto it = arguments_.begin(); it != arguments_.end() && !refusal_; ++it) {
        std::optional<std::string> fault;
        if (names_path(it.key())) fault = nul_in_path_value(it.key(), it.value());
        if (!fault) fault = nul_in_paths(it.value());
        if (fault) refusal_ = invalid(it.key(), *fault).value();
    }
}

Result<std::string> Args::folder(std::string_view key) const {
    auto text = TRY(get<std::string>(key));
    if (text.empty() || !std::filesystem::path(text).is_absolute())
        return invalid(key, fmt::format("{} must be an absolute folder path", key));
    return text;
}

const json* Args::find(std::string_view key) const {
    if (!arguments_.is_object()) return nullptr;
    auto it = arguments_.find(key);
    return it == arguments_.end() ? nullptr : &*it;
}

Failure Args::missing(std::string_view key) const {
    return fail("command {} missing required key {}", command_, key);
}

Failure Args::invalid(std::string_view key, const std::string& reason) const {
    return fail("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

void CommandTable::add(std::string name, Command command) {
    // Two handlers for one name would make the answer depend on registration order.
    if (commands_.count(name)) {
        std::fprintf(stderr, "command registered twice: %s\n", name.c_str());
        std::abort();
    }
    commands_.emplace(std::move(name), std::move(command));
}

void CommandTable::sync(std::string name, SyncHandler handler) {
    add(std::move(name), Command{Mode::sync, std::move(handler), nullptr});
}

void CommandTable::async(std::string name, AsyncHandler handler) {
    add(std::move(name), Command{Mode::async, nullptr, std::move(handler)});
}

void CommandTable::blocking(std::string name, SyncHandler handler) {
    add(std::move(name), Command{Mode::async, std::move(handler), nullptr});
}

const Command* CommandTable::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::map<std::string, Mode> CommandTable::modes() const {
    std::map<std::string, Mode> out;
    for (const auto& [name, command] : commands_) out.emplace(name, command.mode);
    return out;
}

const char* mode_name(Mode mode) { return mode == Mode::sync ? "sync" : "async"; }

}  // namespace corvane::commands
