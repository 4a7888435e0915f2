#pragma once
// Fixtures shared by the sidecar tests: the common temporary folder, environment overrides and
// file helpers, a listing of a folder tree, and calls through the module's command table so that
// argument binding and error texts are exercised.
#include "core/json.h"
#include "core/result.h"
#include "features/sidecars/sidecars.h"
#include "platform/commands/command_table.h"
#include "tests/support/test_support.h"

#include <filesystem>
#include <set>
#include <string>

namespace corvane::sidecars::testing {

namespace fs = std::filesystem;

using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;

// Every entry below `root`, as relative paths; folders end in "/".
inline std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = fs::relative(it->path(), root).string();
        if (it->is_directory() && !it->is_symlink()) relative += "/";
        out.insert(relative);
    }
    return out;
}

class Commands {
public:
    Commands() { register_commands(table_); }

    // Calls a command the way the dispatcher does; blocking commands run their body here.
    Result<json> call(const std::string& name, json args) const {
        const commands::Command* command = table_.find(name);
        if (!command || !command->sync) return fail("no command {}", name);
        return command->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", {}});
    }
    const commands::CommandTable& table() const { return table_; }

private:
    commands::CommandTable table_;
};

}  // namespace corvane::sidecars::testing
