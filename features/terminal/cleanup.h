#pragma once
// Clean-up outside a terminal's normal life: shells of our terminals left behind by an earlier
// run that ended abnormally, and the "--tmux-cleanup" mode that kills every corvane tmux session.
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <span>
#include <string>

namespace corvane::terminal {

struct ReapOptions {
    // Besides process 1, the parents that adopt orphans: the user's service manager (found by
    // itself) and whatever the caller adds (a test that made itself a sub-reaper).
    std::set<pid_t> extra_reapers;
    std::chrono::milliseconds time_limit{5000};
};

// Ends shells that carry the terminal marker "CORVANE_PRO_PTY=1" in their environment, belong
// to this user and were adopted by process 1 or a sub-reaper. tmux processes and anything whose
// parent still lives (a shell inside tmux, a running copy of the app) are never touched. Answers
// how many were ended and writes one line to stderr when that is above 0.
size_t reap_orphan_ptys(const ReapOptions& options = {});

// The "--tmux-cleanup" mode: 0 or 1, messages on `out` and `err`.
int run_tmux_cleanup_cli(std::FILE* out, std::FILE* err);
int run_tmux_cleanup_mode(std::span<const std::string> args);

}  // namespace corvane::terminal
