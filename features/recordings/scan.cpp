#include "features/recordings/scan.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/text.h"
#include "features/files/stat_timeout.h"
#include "features/voice/transcript.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <set>

namespace corvane::recordings {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kSkippedFolders = {
    ".git", "dist", "build", "target", "System", ".Trash", "Library", "node_modules", "CloudStorage"};

std::uint64_t entry_size(const fs::directory_entry& entry) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// The entries of a folder in listing order; an entry that cannot be read ends nothing but
// itself, and a folder that cannot be opened answers its error.
Result<std::vector<fs::directory_entry>> list_folder(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(ec.message());
    std::vector<fs::directory_entry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(*it);
    }
    return out;
}

template <class Row>
void sort_newest_first(std::vector<Row>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.created_at_ms > b.created_at_ms; });
}

// One memo's row, or none when its name is not a UTF-8 recording name.
std::optional<std::pair<std::string, VoiceMemoInfo>> memo_row(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name) || !voice::is_recording_audio(entry.path())) return std::nullopt;
    auto split = split_memo_stem(entry.path().stem().string());
    VoiceMemoInfo info{path_text(entry.path()), name, split.created_at_ms, entry_size(entry)};
    return std::pair{std::move(split.label), std::move(info)};
}

// A key for a folder path that ignores doubled and trailing separators.
std::string path_key(std::string_view path) {
    fs::path key;
    for (const auto& part : fs::path(path))
        if (!part.empty()) key /= part;
    return key.string();
}

Result<std::vector<fs::directory_entry>> listed(const ScanEnvironment& env, const fs::path& folder);

// The depth-first walk both workspace scans share: every folder up to `max_depth` below the
// root is listed; a folder holding `marker` has it read through `read_marker`.
void walk(const fs::path& root, unsigned max_depth, std::string_view marker, const ScanEnvironment& env,
          const std::function<void(const fs::path& folder)>& read_marker) {
    const files::MountPointSet mounts = env.mount_points ? env.mount_points() : files::MountPointSet();
    const auto list = [&env](const fs::path& folder) { return listed(env, folder); };
    std::vector<std::pair<fs::path, unsigned>> stack{{root, 0}};
    while (!stack.empty()) {
        auto [folder, depth] = std::move(stack.back());
        stack.pop_back();
        if (depth > max_depth) continue;
        if (!mounts.empty() && mounts.contains(folder.string())) continue;
        auto entries = list(folder);
        if (!entries) continue;
        bool has_marker = false;
        std::vector<fs::path> children;
        for (const auto& entry : *entries) {
            std::error_code ec;
            const auto status = entry.symlink_status(ec);
            if (ec || status.type() != fs::file_type::directory) continue;
            const std::string name = entry.path().filename().string();
            if (!is_valid_utf8(name)) {
                children.push_back(entry.path());
            } else if (name == marker) {
                has_marker = true;
            } else if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end()) {
                continue;
            } else if (name.front() == '.' && name.compare(0, 8, ".corvane") != 0) {
                continue;
            } else {
                children.push_back(entry.path());
            }
        }
        if (has_marker) read_marker(folder / marker);
        for (auto& child : children) stack.emplace_back(std::move(child), depth + 1);
    }
}

bool is_folder(std::string_view path) {
    std::error_code ec;
    return fs::is_directory(fs::path(path), ec);
}

std::optional<voice::VoiceTranscript> read_transcript(const fs::path& memo) {
    auto bytes = read_sidecar(voice::transcript_path_for_m4a(memo));
    if (!bytes) return std::nullopt;
    auto transcript = voice::parse_transcript(*bytes);
    if (!transcript) return std::nullopt;
    return std::move(*transcript);
}

std::mutex& verdicts_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<std::string>& answered_folders() {
    static std::set<std::string> folders;
    return folders;
}
// Folders that did not answer, with the moment their verdict runs out.
std::map<std::string, std::chrono::steady_clock::time_point>& silent_folders() {
    static std::map<std::string, std::chrono::steady_clock::time_point> folders;
    return folders;
}

Result<std::vector<fs::directory_entry>> listed(const ScanEnvironment& env, const fs::path& folder) {
    return env.list_folder ? env.list_folder(folder) : list_folder(folder);
}

}  // namespace

const ScanEnvironment& default_scan_environment() {
    static const ScanEnvironment env{
        [] { return files::network_mount_points(); },
        [](const fs::path& path, std::chrono::milliseconds limit) {
            auto st = files::stat_with_timeout(path, limit);
            return st && S_ISDIR(st->st_mode);
        },
        [](const fs::path& folder) { return list_folder(folder); },
        [] { return std::chrono::steady_clock::now(); },
    };
    return env;
}

Result<std::map<std::string, std::vector<VoiceMemoInfo>>> voice_list_for_dir(std::string_view dir_path) {
    const fs::path voice_dir = fs::path(dir_path) / kVoiceDirName;
    std::map<std::string, std::vector<VoiceMemoInfo>> groups;
    if (!is_folder(voice_dir.string())) return groups;
    auto entries = list_folder(voice_dir);
    if (!entries) return fail("read voice dir: {}", entries.error());
    for (const auto& entry : *entries)
        if (auto row = memo_row(entry)) groups[row->first].push_back(std::move(row->second));
    for (auto& [label, rows] : groups) sort_newest_first(rows);
    return groups;
}

std::string transcript_preview(std::string_view text) {
    const auto head = first_chars(text, 200);
    std::string preview(head);
    if (head.size() < text.size()) preview += "…";
    return preview;
}

Result<std::vector<VoiceWorkspaceEntry>> voice_workspace_all(std::string_view workspace_root,
                                                             std::optional<unsigned> max_depth,
                                                             const ScanEnvironment& env) {
    if (!dir_answers(workspace_root, env)) return fail("not answering: {}", workspace_root);
    if (!is_folder(workspace_root)) return fail("not a directory: {}", workspace_root);
    std::vector<VoiceWorkspaceEntry> out;
    walk(fs::path(workspace_root), max_depth.value_or(kDefaultScanDepth), kVoiceDirName, env,
         [&](const fs::path& voice_dir) {
             auto entries = listed(env, voice_dir);
             if (!entries) return;
             std::vector<std::pair<std::string, std::vector<VoiceMemoInfoWithTranscript>>> groups;
             for (const auto& entry : *entries) {
                 auto row = memo_row(entry);
                 if (!row) continue;
                 VoiceMemoInfoWithTranscript memo{row->second.path, row->second.filename, row->second.created_at_ms,
                                                  row->second.size_bytes, false, std::nullopt};
                 std::error_code ec;
                 memo.has_transcript = fs::exists(voice::transcript_path_for_m4a(entry.path()), ec);
                 if (memo.has_transcript)
                     if (auto transcript = read_transcript(entry.path()))
                         memo.transcript_preview = transcript_preview(transcript->text);
                 auto group = std::find_if(groups.begin(), groups.end(),
                                           [&](const auto& g) { return g.first == row->first; });
                 if (group == groups.end()) group = groups.insert(groups.end(), {row->first, {}});
                 group->second.push_back(std::move(memo));
             }
             for (auto& [label, memos] : groups) {
                 sort_newest_first(memos);
                 out.push_back({label, path_text(voice_dir), std::move(memos)});
             }
         });
    return out;
}

Result<std::vector<NotesWorkspaceEntry>> notes_workspace_all(std::string_view workspace_root,
                                                             std::optional<unsigned> max_depth,
                                                             const ScanEnvironment& env) {
    if (!is_folder(workspace_root)) return fail("not a directory: {}", workspace_root);
    std::vector<NotesWorkspaceEntry> out;
    walk(fs::path(workspace_root), max_depth.value_or(kDefaultScanDepth), kNotesDirName, env,
         [&](const fs::path& notes_dir) {
             auto entries = listed(env, notes_dir);
             if (!entries) return;
             std::vector<std::pair<std::string, std::vector<NoteInfo>>> groups;
             for (const auto& entry : *entries) {
                 const std::string name = entry.path().filename().string();
                 if (!is_valid_utf8(name) || name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0)
                     continue;
                 auto split = split_note_stem(std::string_view(name).substr(0, name.size() - 4));
                 NoteInfo note{path_text(entry.path()), name, split.created_at_ms, entry_size(entry)};
                 auto group = std::find_if(groups.begin(), groups.end(),
                                           [&](const auto& g) { return g.first == split.label; });
                 if (group == groups.end()) group = groups.insert(groups.end(), {split.label, {}});
                 group->second.push_back(std::move(note));
             }
             for (auto& [label, notes] : groups) {
                 sort_newest_first(notes);
                 out.push_back({label, path_text(notes_dir), std::move(notes)});
             }
         });
    return out;
}

std::string search_snippet(std::string_view text, size_t p, size_t e) {
    auto is_boundary = [&](size_t i) {
        return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    };
    size_t start = p > 60 ? p - 60 : 0;
    if (start > text.size()) start = text.size();
    while (start > 0 && !is_boundary(start)) --start;
    size_t end = std::min(e + 60, text.size());
    while (end < text.size() && !is_boundary(end)) ++end;
    std::string snippet;
    if (start > 0) snippet += "…";
    for (char c : text.substr(start, end - start)) snippet += c == '\n' ? ' ' : c;
    if (end < text.size()) snippet += "…";
    return snippet;
}

Result<std::vector<VoiceSearchHit>> voice_search(std::string_view workspace_root, std::string_view query,
                                                 std::optional<std::uint64_t> limit, const ScanEnvironment& env) {
    std::vector<VoiceSearchHit> hits;
    if (trim_white_space(query).empty()) return hits;
    const std::string needle = to_lower_unicode(query);
    const std::uint64_t max_hits = limit.value_or(kDefaultSearchLimit);
    auto entries = TRY(voice_workspace_all(workspace_root, std::nullopt, env));
    for (const auto& entry : entries) {
        for (const auto& memo : entry.memos) {
            if (!memo.has_transcript) continue;
            auto transcript = read_transcript(fs::path(memo.path));
            if (!transcript) continue;
            const std::string lowered = to_lower_unicode(transcript->text);
            const auto p = lowered.find(needle);
            if (p == std::string::npos) continue;
            hits.push_back({memo.path, memo.filename, search_snippet(transcript->text, p, p + needle.size()),
                            entry.source_file_stem});
            if (hits.size() >= max_hits) return hits;
        }
    }
    return hits;
}

bool dir_answers(std::string_view path, const ScanEnvironment& env) {
    const std::string key = path_key(path);
    const auto& now = env.now ? env.now : default_scan_environment().now;
    {
        std::lock_guard lock(verdicts_mutex());
        if (answered_folders().count(key)) return true;
        auto silent = silent_folders().find(key);
        if (silent != silent_folders().end()) {
            if (now() < silent->second) return false;
            silent_folders().erase(silent);
        }
    }
    const auto& probe = env.probe ? env.probe : default_scan_environment().probe;
    const bool answers = probe(fs::path(path), kProbeWait);
    std::lock_guard lock(verdicts_mutex());
    if (answers) {
        answered_folders().insert(key);
        silent_folders().erase(key);
    } else {
        silent_folders()[key] = now() + kNotAnsweringKept;
    }
    return answers;
}

void forget_dir_verdicts() {
    std::lock_guard lock(verdicts_mutex());
    answered_folders().clear();
    silent_folders().clear();
}

void scan_once(std::atomic<bool>& flag, std::function<Result<ordered_json>()> work,
               std::function<void(Result<ordered_json>)> done, std::chrono::milliseconds wait) {
    if (flag.exchange(true)) {
        done(fail(std::string(kScanBusy)));
        return;
    }
    struct Call {
        std::atomic<bool> answered{false};
        std::function<void(Result<ordered_json>)> done;
        void answer(Result<ordered_json> result) {
            if (!answered.exchange(true)) done(std::move(result));
        }
    };
    auto call = std::make_shared<Call>();
    call->done = std::move(done);
    runtime().spawn_blocking([call, &flag, work = std::move(work)] {
        Result<ordered_json> result = fail("scan task: no result");
        try {
            result = work();
        } catch (const std::exception& e) {
            result = fail("scan task: {}", e.what());
        } catch (...) {
            result = fail("scan task: unknown failure");
        }
        flag.store(false, std::memory_order_release);
        call->answer(std::move(result));
    });
    runtime().spawn_after(wait, [call] { call->answer(fail(std::string(kScanSkipped))); });
}

}  // namespace corvane::recordings
