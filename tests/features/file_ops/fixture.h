#pragma once
// Shared pieces of the file operation tests: the common temporary folders, file helpers and
// scoped environment changes, fake programs, and calling a command through the registered
// table, so argument binding and error texts are the ones the front-end sees.
#include "features/file_ops/file_ops.h"
#include "platform/commands/command_table.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace corvane::file_ops::testing {

namespace fs = std::filesystem;

using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

// A file with `content` and the permission bits `mode`, in folders made as needed.
inline void write_file(const fs::path& path, const std::string& content, unsigned mode = 0644) {
    corvane::testing::write_file(path, content);
    ::chmod(path.c_str(), mode);
}

inline bool exists_itself(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// An executable shell script at `path`.
inline void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body, 0755);
}

// Waits for a file that a program started without waiting writes.
inline bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (exists_itself(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The NUL-separated arguments a fake program recorded, split apart.
inline std::vector<std::string> recorded_args(const fs::path& record) {
    std::string text = read_file(record);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// A fake program `name` in `bin` that writes its arguments, NUL-separated, to `record`
// (through a temporary name, so a reader never sees half of them).
inline void write_recording_program(const fs::path& bin, const std::string& name, const fs::path& record) {
    write_script(bin / name, "printf '%s\\0' \"$@\" > '" + record.string() + ".part'\nmv '" + record.string() +
                                 ".part' '" + record.string() + "'\n");
}

class Commands {
public:
    Commands() { register_commands(table_); }

    Result<json> call(const std::string& name, json args) const {
        const commands::Command* command = table_.find(name);
        if (!command || !command->sync) return fail("no handler for {}", name);
        commands::Args bound(name, std::move(args));
        return command->sync(bound, commands::CallContext{"main", AppHandle{}});
    }

    const commands::CommandTable& table() const { return table_; }

private:
    commands::CommandTable table_;
};

// The error text of a call that must fail, or a note that it did not.
inline std::string error_of(const Result<json>& result) {
    return result ? "(succeeded: " + result->dump() + ")" : result.error();
}

}  // namespace corvane::file_ops::testing
