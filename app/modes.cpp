#include "app/modes.h"

#include <algorithm>
#include <cstdio>

namespace corvane::app {

namespace {

// A mode whose feature is not part of this build says so and fails: an agent that started it
// must not mistake silence for a working server.
template <const std::string_view& Flag>
int not_available(std::span<const std::string>) {
    std::fprintf(stderr, "corvane: %.*s is not available in this build\n", static_cast<int>(Flag.size()), Flag.data());
    return 2;
}

constexpr std::string_view kMcpServer = "--mcp-server";
constexpr std::string_view kAgentStdio = "--agent-stdio";
constexpr std::string_view kMcpConfig = "--mcp-config";
constexpr std::string_view kSnapshot = "--snapshot";
constexpr std::string_view kRun = "--run";
constexpr std::string_view kTmuxCleanup = "--tmux-cleanup";

constexpr ModeEntry kModes[] = {
    {kMcpServer, not_available<kMcpServer>},
    {kAgentStdio, not_available<kAgentStdio>},
    {kMcpConfig, not_available<kMcpConfig>},
    {kSnapshot, not_available<kSnapshot>},
    {kRun, not_available<kRun>},
    {kTmuxCleanup, not_available<kTmuxCleanup>},
};

}  // namespace

std::span<const ModeEntry> mode_table() { return kModes; }

bool has_whole_argument(std::span<const std::string> args, std::string_view flag) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == flag; });
}

const ModeEntry* select_mode(std::span<const std::string> args) {
    for (const auto& mode : kModes)
        if (has_whole_argument(args, mode.flag)) return &mode;
    return nullptr;
}

}  // namespace corvane::app
