#pragma once
// The optional timing log "~/.corvane/mcp-perf.log" (CORVANE_MCP_PROFILE=1), written by both ends.
#include <chrono>
#include <string_view>

namespace corvane::bridge {

bool profiling_enabled();  // CORVANE_MCP_PROFILE is exactly "1", read anew each time
// Appends "{local time} {ms}ms {rest}"; every failure is ignored.
void append_perf_line(std::chrono::steady_clock::time_point started, std::string_view rest);

}  // namespace corvane::bridge
