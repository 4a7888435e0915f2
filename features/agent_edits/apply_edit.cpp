/*
 * Replaces one exact piece of text in a workspace file when a bridge request asks for it.
 * apply_edit unpacks the request and calls apply_edit_impl, which confines the path and leaves the
 * locked read, match count, backup and swap to replace_once. Once that has succeeded, the windows
 * get their events and, if there is a workspace root and a recorder, the audit log gets a line.
 * The recorder slot is shared state guarded by g_audit_mutex.
 */
#include "core/text.h"
#include "core/time.h"
#include "features/agent_edits/agent_edits.h"
#include "features/bridge/dispatch.h"
#include "features/bridge/state.h"
#include "features/confine/confine.h"

#include <cstdio>
#include <mutex>

namespace corvane::agent_edits {
namespace {

namespace fs = std::filesystem;
using bridge::BridgeRequest;
using bridge::BridgeResponse;
using bridge::BridgeState;

std::mutex g_audit_mutex;
// The recorder is a function static, built on first use. It is handed out by reference, so callers
// hold g_audit_mutex while they touch it.
AuditRecorder& audit_slot() {
    static AuditRecorder recorder;
    return recorder;
}

// Counts matches that do not overlap: "aa" in "aaaa" gives 2, since the search resumes behind each
// match. `find` must not be empty, or the position would not advance and the loop would not end.
std::size_t count_occurrences(std::string_view text, std::string_view find) {
    std::size_t count = 0;
    for (std::size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, at + find.size())) ++count;
    return count;
}

// "{name}.bak-{secs}" in the file's own ".corvane/file-backup"; beside the file as
// "{stem}.{ext}.bak-{secs}" when that folder cannot be made.
Result<fs::path> back_up(const fs::path& file, std::string_view old_content, std::optional<mode_t> mode) {
    std::int64_t secs = std::max<std::int64_t>(0, unix_seconds_now());
    std::string name = file.filename().native();
    if (name.empty() || !is_valid_utf8(name)) name = "unknown";
    fs::path dir;
    std::string base;
    std::error_code ec;
    // create_directories returns false for a folder that already exists, so the error code decides
    // here, not the return value.
    if (file.has_parent_path() && (fs::create_directories(confine::backup_dir_for(file), ec), !ec)) {
        dir = confine::backup_dir_for(file);
        base = name;
    } else {
        dir = file.parent_path();
        base = file.filename().stem().string() + "." + confine::extension_of(file);
    }
    auto made = confine::create_backup(dir, base, secs, old_content, mode);
    if (!made) return fail("backup {}: {}", confine::path_text(dir / fmt::format("{}.bak-{}", base, secs)), made.error());
    return made;
}

// The edit itself, under the file's writer lock; the windows hear of it once the lock is gone.
Result<json> replace_once(const fs::path& file, const std::string& display, std::string_view find,
                          std::string_view replace) {
    // Bridge requests editing this file wait for each other; other programs are caught by the
    // modification time below.
    confine::WriterLock writer(file);
    // Taken before the read, so that a change by another program during or after the read shows up
    // as a different time at the swap. A time taken afterwards could belong to content this
    // function did not see.
    auto before = confine::modified_time(file);
    auto mode = confine::permission_bits(file);
    auto read = confine::read_bytes(file);
    if (!read) return fail("read {}: {}", display, read.error());
    std::string content = std::move(*read);
    if (!is_valid_utf8(content)) return fail("read {}: stream did not contain valid UTF-8", display);

    std::size_t matches = count_occurrences(content, find);
    if (matches == 0)
        return fail("find string not found in {}. Widen the context and retry (include surrounding lines to disambiguate).",
                    display);
    if (matches > 1)
        return fail(
            "find string matched {} places in {}; expected exactly 1. Widen the context and retry so the match is "
            "unambiguous.",
            matches, display);

    std::size_t at = content.find(find);
    std::string updated;
    // Exactly one match is certain here, so the subtraction cannot wrap: 100 bytes with a 10-byte
    // find and a 25-byte replacement give 115.
    updated.reserve(content.size() - find.size() + replace.size());
    updated.append(content, 0, at).append(replace).append(content, at + find.size());

    // A failed backup ends the edit while the file is still untouched.
    fs::path backup = TRY(back_up(file, content, mode));

    fs::path temp = confine::temp_sibling(file, confine::extension_of(file));
    if (auto written = confine::write_temp_file(temp, updated, mode); !written) {
        ::remove(temp.c_str());
        return fail("write tmp: {}", written.error());
    }
    // A failed rename leaves the complete temporary file for the person to recover.
    auto replaced = confine::replace_if_unchanged(temp, file, before, true);
    if (replaced.outcome == confine::ReplaceOutcome::changed)
        return fail("{} was modified between read and write (human save or another agent); re-read and retry.", display);
    if (replaced.outcome == confine::ReplaceOutcome::rename_failed) return fail("rename tmp: {}", replaced.error);

    return json{{"applied", true},
                {"backup_path", confine::path_text(backup)},
                {"bytes_after", updated.size()},
                {"bytes_before", content.size()},
                {"path", display}};
}

}  // namespace

void set_audit_recorder(AuditRecorder recorder) {
    std::lock_guard lock(g_audit_mutex);
    audit_slot() = std::move(recorder);
}

// An empty `find` is refused first because count_occurrences would not end on it. Messages, event
// and answer use the confined path, not the path as it was asked for.
Result<json> apply_edit_impl(BridgeState& state, std::string_view path, std::string_view find, std::string_view replace) {
    if (find.empty()) return fail("find cannot be empty");
    fs::path file = TRY(confine::confine_path(state, path));
    std::string display = confine::path_text(file);

    json result = TRY(replace_once(file, display, find, replace));
    if (auto app = state.app(); app && app->shell) app->emit("corvane:ai-file-edit", json{{"path", display}});
    return result;
}

namespace {

BridgeResponse apply_edit(const BridgeRequest& request, BridgeState& state, const std::optional<std::string>&) {
    const std::string& path = *request.get<std::string>("path");
    const std::string& find = *request.get<std::string>("find");
    const std::string& replace = *request.get<std::string>("replace");
    auto result = apply_edit_impl(state, path, find, replace);
    if (!result) return BridgeResponse::err(std::move(result.error()));

    if (auto app = state.app(); app && app->shell) {
        const json& edited = (*result)["path"];
        app->emit("corvane:apply-edit-reload", edited.is_string() ? edited : json(path));
    }
    // Without a workspace root there is no audit line. The line holds the path as requested and
    // the lengths of the two texts, not the texts themselves.
    if (auto root = bridge::effective_workspace_root(state)) {
        // The recorder is copied under the mutex and called after the mutex is released, so a slow
        // log does not hold up set_audit_recorder.
        AuditRecorder recorder;
        {
            std::lock_guard lock(g_audit_mutex);
            recorder = audit_slot();
        }
        // The edit is made; a log that cannot be written does not undo it.
        if (recorder)
            (void)recorder(*root, "apply_edit",
                           json{{"find_len", find.size()}, {"path", path}, {"replace_len", replace.size()}});
    }
    return BridgeResponse::ok_with(std::move(*result));
}

}  // namespace

void register_notebook_kinds();

void register_kind_handlers() {
    bridge::set_kind_handler(bridge::RequestKind::ApplyEdit, apply_edit);
    register_notebook_kinds();
}

}  // namespace corvane::agent_edits
