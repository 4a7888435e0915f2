#include "platform/commands/command_table.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::commands {

Args::Args(std::string command, json arguments) : command_(std::move(command)), arguments_(std::move(arguments)) {}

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
