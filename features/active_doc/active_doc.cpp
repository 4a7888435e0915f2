/*
 * Keeps the reported document, the busy task and the handoff source in module globals, each behind
 * its own mutex, and joins copies of them into one answer. A reported path is checked against the
 * recent workspaces before the document lock is taken, and is stored only if it lies inside one.
 * Scroll reports and annotation touches count only once a document report exists, and progress
 * counts only while a task is running.
 */
#include "features/active_doc/active_doc.h"

#include "core/time.h"
#include "features/recent_workspaces/recent_workspaces.h"

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

namespace corvane::active_doc {
namespace {

struct BusyRecord {
    std::string cli;
    std::chrono::steady_clock::time_point started;
    uint64_t bytes = 0;
    std::string tail;
};

std::mutex g_active_mutex;
std::optional<ActiveDoc> g_active;  // absent until the first active_doc_set, then never again

std::mutex g_busy_mutex;
std::optional<BusyRecord> g_busy;

// The pad handoff's sequence number comes from the phone features above this module; until
// they install their source there is no current handoff.
std::mutex g_handoff_mutex;
std::function<uint64_t()> g_handoff_source;

uint64_t handoff_seq() {
    std::function<uint64_t()> source;
    {
        // Copying the source lets it run after the lock is released, so a slow source does not
        // hold up set_handoff_seq_source and may even call it.
        std::lock_guard lock(g_handoff_mutex);
        source = g_handoff_source;
    }
    return source ? source() : 0;
}

std::optional<std::string> canonical(const std::string& path) {
    // Both an empty path and one that realpath cannot resolve, such as a deleted file, give
    // nullopt, which callers treat as lying in no workspace.
    if (path.empty()) return std::nullopt;
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// `inner` lies at or below `outer`, both canonical, by whole components.
bool contains(const std::string& outer, const std::string& inner) {
    // The root needs its own case: for "/etc" the character after "/" is 'e', so the boundary test
    // below would reject it.
    if (outer == "/") return true;
    if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
    // The boundary test keeps "/home/ab" out of "/home/a": the prefix matches, but the character
    // at index 7 is 'b', not '/'.
    return inner.size() == outer.size() || inner[outer.size()] == '/';
}

}  // namespace

bool within_a_workspace(const std::string& path) {
    auto document = canonical(path);
    if (!document) return false;
    for (const auto& entry : recent_workspaces::recent_workspaces_read()) {
        auto root = canonical(entry.path);
        if (root && contains(*root, *document)) return true;
    }
    return false;
}

void active_doc_set(const std::optional<std::string>& path) {
    ActiveDoc fresh;
    if (path && !path->empty()) {
        // Resolving the path and reading the recent list happen before the lock is taken.
        if (within_a_workspace(*path)) fresh.path = *path;
        else fresh.outside = true;
    }
    fresh.at = static_cast<uint64_t>(std::max<int64_t>(0, unix_millis_now()));
    std::lock_guard lock(g_active_mutex);
    // Only the two counters carry over. The scroll position stays null in the new record, so the
    // old document's position is not reported for the new one.
    if (g_active) {
        fresh.scroll_seq = g_active->scroll_seq;
        fresh.annot_seq = g_active->annot_seq;
    }
    g_active = std::move(fresh);
}

void active_doc_scroll(double ratio) {
    ratio = std::clamp(ratio, 0.0, 1.0);
    std::lock_guard lock(g_active_mutex);
    if (!g_active) return;
    g_active->scroll = ratio;
    g_active->scroll_seq += 1;
}

void active_doc_annot_touch() {
    std::lock_guard lock(g_active_mutex);
    if (g_active) g_active->annot_seq += 1;
}

void set_handoff_seq_source(std::function<uint64_t()> source) {
    std::lock_guard lock(g_handoff_mutex);
    g_handoff_source = std::move(source);
}

ActiveDoc active_doc_get() {
    ActiveDoc out;
    {
        std::lock_guard lock(g_active_mutex);
        if (g_active) out = *g_active;
    }
    out.handoff_seq = handoff_seq();
    std::lock_guard lock(g_busy_mutex);
    if (g_busy)
        out.busy = BusyTask{g_busy->cli, whole_millis(std::chrono::steady_clock::now() - g_busy->started), g_busy->bytes,
                            g_busy->tail};
    else
        out.busy.reset();
    return out;
}

void busy_start(const std::string& cli) {
    BusyRecord record{cli, std::chrono::steady_clock::now(), 0, ""};
    std::lock_guard lock(g_busy_mutex);
    g_busy = std::move(record);
}

void busy_progress(uint64_t bytes, const std::string& tail) {
    std::lock_guard lock(g_busy_mutex);
    if (!g_busy) return;
    g_busy->bytes = bytes;
    g_busy->tail = tail;
}

void busy_end() {
    std::lock_guard lock(g_busy_mutex);
    g_busy.reset();
}

uint64_t whole_millis(std::chrono::steady_clock::duration elapsed) {
    // Without this check a negative duration would turn into a huge unsigned number. Otherwise
    // 1,999,999 ns gives 1.
    if (elapsed.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void reset() {
    {
        std::lock_guard lock(g_active_mutex);
        g_active.reset();
    }
    busy_end();
}

}  // namespace corvane::active_doc
