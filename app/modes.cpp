#include "app/modes.h"

#include "features/map/mcp_tools.h"
#include "features/mcp/prepared_results.h"
#include "features/mcp/run_modes.h"
#include "features/mcp/server.h"
#include "features/recordings/mcp_tool.h"
#include "features/remote/agent_protocol.h"
#include "features/terminal/cleanup.h"

#include <algorithm>
#include <cstdio>

namespace corvane::app {

namespace {

// An agent CLI's MCP server: serves until the agent closes standard input.
int run_mcp_server(std::span<const std::string> args) {
    map::install_mcp_tool_bodies();
    recordings::install_mcp_tool_body();
    if (auto served = mcp::run_stdio(args, mcp::prepared_results); !served) {
        std::fprintf(stderr, "corvane --mcp-server exited with error: %s\n", served.error().c_str());
        return 1;
    }
    return 0;
}

// The remote agent's server over standard input and output, for the app's own local workspace
// channel: serves until the client closes its side.
int run_agent_stdio(std::span<const std::string>) {
    if (auto served = remote::run_agent_stdio(); !served) {
        std::fprintf(stderr, "corvane --agent-stdio exited with error: %s\n", served.error().c_str());
        return 1;
    }
    return 0;
}

constexpr std::string_view kMcpServer = "--mcp-server";
constexpr std::string_view kAgentStdio = "--agent-stdio";
constexpr std::string_view kMcpConfig = "--mcp-config";
constexpr std::string_view kSnapshot = "--snapshot";
constexpr std::string_view kRun = "--run";
constexpr std::string_view kTmuxCleanup = "--tmux-cleanup";

constexpr std::string_view kModeFlags[] = {kMcpServer, kAgentStdio, kMcpConfig, kSnapshot, kRun, kTmuxCleanup};

constexpr ModeEntry kExecutableModes[] = {
    {kMcpServer, run_mcp_server},
    {kAgentStdio, run_agent_stdio},
    {kSnapshot, mcp::run_snapshot},
    {kRun, mcp::run_run_cli},
    {kTmuxCleanup, terminal::run_tmux_cleanup_mode},
};

}  // namespace

std::span<const std::string_view> mode_flags() { return kModeFlags; }

std::span<const ModeEntry> executable_modes() { return kExecutableModes; }

const ModeEntry* executable_mode(std::string_view flag) {
    for (const auto& mode : kExecutableModes)
        if (mode.flag == flag) return &mode;
    return nullptr;
}

bool has_whole_argument(std::span<const std::string> args, std::string_view flag) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == flag; });
}

std::optional<std::string_view> selected_mode_flag(std::span<const std::string> args) {
    // The words after "--run" are the command being pasted, not modes of this process.
    auto scanned = mcp::mode_arguments(args);
    for (std::string_view flag : kModeFlags)
        if (has_whole_argument(scanned, flag)) return flag;
    return std::nullopt;
}

}  // namespace corvane::app
