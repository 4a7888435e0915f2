#pragma once
// Fixtures shared by the sidecar tests: a real temporary folder, environment overrides, and calls
// through the module's command table so that argument binding and error texts are exercised.
#include "core/json.h"
#include "core/result.h"
#include "features/sidecars/sidecars.h"
#include "platform/commands/command_table.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace corvane::sidecars::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "sidecars-test-XXXXXX").string();
        if (!mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed";
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& relative) const { return path_ / relative; }

private:
    fs::path path_;
};

class ScopedEnv {
public:
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, std::optional<std::string> value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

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
