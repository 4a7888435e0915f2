#pragma once
// A headless shell with the app's managed state and the window commands registered, for tests
// that call the commands the way the dispatcher does (binding texts included).
#include "app/app_state.h"
#include "app/windows/commands.h"
#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace corvane::app::windows {

struct WindowsWorld {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    commands::CommandTable table;

    WindowsWorld() {
        states.manage(state);
        register_commands(table);
    }

    Result<json> call(const std::string& name, json args = json::object(), const std::string& window = "main") {
        const commands::Command* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        auto answer = command->sync(commands::Args(name, std::move(args)), commands::CallContext{window, app});
        shell.drain_main_queue();  // builds and window events posted by the command
        if (!answer) return Failure(answer.error());
        return json::parse(answer->dump());
    }

    // A window as a test arranges it: inner size and outer position in physical pixels at
    // scale 1.
    void add_window(const std::string& label, int x, int y, int width, int height, bool decorations = true,
                    bool focus = true) {
        shell::WindowSpec spec;
        spec.label = label;
        spec.title = "Corvane Pro";
        spec.x = x;
        spec.y = y;
        spec.width = width;
        spec.height = height;
        spec.decorations = decorations;
        spec.focus = focus;
        ASSERT_TRUE(shell.create_window(spec)) << label;
        shell.drain_main_queue();
    }

    shell::WindowInfo info(const std::string& label) {
        auto w = shell.window(label);
        EXPECT_TRUE(w) << label;
        return w.value_or(shell::WindowInfo{});
    }

    size_t events_named(const std::string& name) const {
        size_t n = 0;
        for (const auto& e : shell.event_log()) n += e.name == name;
        return n;
    }

    std::vector<std::string> labels() const {
        std::vector<std::string> out;
        for (const auto& w : shell.windows()) out.push_back(w.label);
        return out;
    }
};

// A world as a test fixture; a test that needs a fresh world per case makes more of them.
template <class World>
struct WithTest : ::testing::Test, World {};

using WindowsFixture = WithTest<WindowsWorld>;

// Outer frame as one comparable value: x, y, w, h.
inline std::array<int, 4> outer_frame(const shell::WindowInfo& w) { return {w.outer_x, w.outer_y, w.outer_w, w.outer_h}; }

}  // namespace corvane::app::windows
