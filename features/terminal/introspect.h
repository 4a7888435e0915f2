#pragma once
// What runs in the terminals: the foreground program of a session (a coding agent wins over
// anything else), the shell's current directory, and every process below a window's shells. The
// three never fail; they answer null or an empty list.
#include "core/json_record.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::terminal {

struct ActivePtyProcess {
    uint64_t session_id = 0;
    uint32_t pid = 0;
    std::string name;
    bool operator==(const ActivePtyProcess&) const = default;
};

struct ProcessNode {
    uint32_t pid = 0;
    std::string name;
};
using ProcessTree = std::map<uint32_t, std::vector<ProcessNode>>;

// A tree from "pid ppid args" lines, each process named by the first agent word of its command
// line, else by its program.
ProcessTree tree_from_args_listing(std::string_view listing);
// The agent found below `shell_pid` (nested shells skipped), else the last program seen, else
// the shell's own name.
std::string foreground_name(const ProcessTree& tree, uint32_t shell_pid, std::string_view shell_name);
// The pid of the process named in the "p" block of an lsof field listing, its "n/" line.
std::optional<std::string> cwd_from_lsof_listing(std::string_view listing, uint32_t pid);

std::optional<uint32_t> resolve_shell_pid_for(uint64_t session_id);
std::optional<std::string> terminal_foreground_process(uint64_t session_id);
std::optional<std::string> terminal_cwd_for(uint64_t session_id);
std::vector<ActivePtyProcess> terminal_active_processes_for_window(const std::string& window_label);

}  // namespace corvane::terminal

namespace corvane {
template <>
struct Record<terminal::ActivePtyProcess> {
    using T = terminal::ActivePtyProcess;
    static constexpr std::string_view name = "ActivePtyProcess";
    static constexpr auto fields = std::tuple{
        field("session_id", &T::session_id, required),
        field("pid", &T::pid, required),
        field("name", &T::name, required),
    };
};
}  // namespace corvane
