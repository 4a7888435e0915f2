#pragma once
// An app for the bridge's request kinds: a headless shell with two windows, the bridge state with
// the application handle set, the state setters callable per window, and requests answered
// through the real dispatcher, from a JSON request as an agent would send it.
#include "features/bridge/dispatch.h"
#include "features/bridge/state.h"
#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::testing {

struct BridgeApp {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    commands::CommandTable table;
    std::shared_ptr<bridge::BridgeState> state = std::make_shared<bridge::BridgeState>();

    explicit BridgeApp(bool with_handle = true) {
        bridge::register_commands(table);
        states.manage(state);
        EXPECT_TRUE(shell.create_window({.label = "main", .focus = true}));
        EXPECT_TRUE(shell.create_window({.label = "main-2", .focus = false}));
        if (with_handle) state->set_app(handle());
    }
    AppHandle handle() { return AppHandle{&shell, &states}; }

    Result<ordered_json> call(const std::string& window, const std::string& name, json args) {
        const auto* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        return command->sync(commands::Args(name, std::move(args)), commands::CallContext{window, handle()});
    }
    // The answer line of one request, parsed back.
    json ask(const std::string& kind, json fields = json::object(), bridge::DispatchOptions options = {}) {
        fields["kind"] = kind;
        auto request = bridge::parse_bridge_request(fields.dump());
        EXPECT_TRUE(request) << request.error();
        if (!request) return nullptr;
        return json::parse(bridge::to_json_line(bridge::dispatch(*request, *state, options)));
    }
    std::vector<shell::HeadlessShell::EmittedEvent> events(const std::string& name) const {
        std::vector<shell::HeadlessShell::EmittedEvent> out;
        for (auto& e : shell.event_log())
            if (e.name == name) out.push_back(e);
        return out;
    }
};

inline json answer_ok(json data) { return json{{"ok", true}, {"data", std::move(data)}}; }
inline json answer_err(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

}  // namespace corvane::testing
