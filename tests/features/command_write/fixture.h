#pragma once
// Real git repositories in temporary folders, a fixed git identity and home, an in-memory
// window shell that records events, and calls through the registered command table.
#include "features/command_write/command_write.h"

#include "core/process.h"
#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::command_write::testing {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

inline bool exists_itself(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs git in `dir`; a failure fails the test and answers the empty text.
inline std::string run_git(const fs::path& dir, std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {"git", "-C", dir.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.timeout = std::chrono::seconds(60);
    auto run = run_process(options);
    EXPECT_TRUE(run && run->success()) << "git " << args.front() << ": " << (run ? run->err : run.error());
    return run ? run->out : std::string();
}

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class GitFixture : public ::testing::Test {
protected:
    GitFixture() {
        env_.set("HOME", home_.path().string());
        env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
        env_.set("GIT_CONFIG_NOSYSTEM", "1");
        env_.set("GIT_AUTHOR_NAME", "Test User");
        env_.set("GIT_AUTHOR_EMAIL", "user@example.com");
        env_.set("GIT_COMMITTER_NAME", "Test User");
        env_.set("GIT_COMMITTER_EMAIL", "user@example.com");
    }

    // A repository at `dir` with `files` committed on its branch.
    void make_repo(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
        fs::create_directories(dir);
        run_git(dir, {"init", "-q", "-b", "main"});
        for (const auto& [name, content] : files) write_file(dir / name, content);
        run_git(dir, {"add", "-A"});
        run_git(dir, {"commit", "-q", "-m", "first"});
    }

    AppHandle app() { return AppHandle{&shell_, &states_}; }

    // The paths of every "corvane:apply-edit-reload" event so far, then forgets them.
    std::vector<std::string> reloads() {
        std::vector<std::string> out;
        auto log = shell_.event_log();
        for (size_t i = seen_events_; i < log.size(); ++i)
            if (log[i].name == "corvane:apply-edit-reload") out.push_back(log[i].payload.get<std::string>());
        seen_events_ = log.size();
        return out;
    }

    Result<json> call(const std::string& name, json args) {
        if (table_.size() == 0) register_commands(table_);
        const commands::Command* command = table_.find(name);
        if (!command || !command->sync) return fail("no handler for {}", name);
        commands::Args bound(name, std::move(args));
        auto answer = command->sync(bound, commands::CallContext{"main", app()});
        if (!answer) return fail(answer.error());
        return json::parse(answer->dump());
    }

    // The answer's JSON text, keeping the record's member order.
    Result<std::string> call_text(const std::string& name, json args) {
        if (table_.size() == 0) register_commands(table_);
        const commands::Command* command = table_.find(name);
        if (!command || !command->sync) return fail("no handler for {}", name);
        commands::Args bound(name, std::move(args));
        auto answer = TRY(command->sync(bound, commands::CallContext{"main", app()}));
        return answer.dump();
    }

    TempDir home_{"cw-home"};
    TempDir root_{"cw-test"};
    ScopedEnv env_;
    shell::HeadlessShell shell_{{.stdio_driver = false}};
    ManagedState states_;
    commands::CommandTable table_;
    size_t seen_events_ = 0;
};

inline std::string error_of(const Result<json>& result) {
    return result ? "(succeeded: " + result->dump() + ")" : result.error();
}

}  // namespace corvane::command_write::testing
