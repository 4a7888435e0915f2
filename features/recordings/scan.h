#pragma once
// The read side of the small notes kept beside documents: voice memos in ".corvane-voice" and
// typed notes in ".corvane-notes". Lists one folder's memos, walks a whole workspace for both,
// and searches the memos' transcripts. None of these write anything.
//
// A workspace may sit on a volume that stops answering (a network share gone away), so the
// voice scan probes its root first, network mount points are never entered, and the commands
// run the scans under a guard that lets one scan of a kind run at a time and answers their
// caller within a bounded wait.
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "features/files/mounts.h"
#include "features/recordings/names.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace corvane::recordings {

inline constexpr std::string_view kVoiceDirName = ".corvane-voice";
inline constexpr std::string_view kNotesDirName = ".corvane-notes";
inline constexpr unsigned kDefaultScanDepth = 8;
inline constexpr std::uint64_t kDefaultSearchLimit = 50;
inline constexpr std::chrono::milliseconds kProbeWait{700};
inline constexpr std::chrono::seconds kScanWait{20};
// How long a folder that did not answer is taken at its word before it is probed again.
inline constexpr std::chrono::seconds kNotAnsweringKept{30};

struct VoiceMemoInfo {
    std::string path;
    std::string filename;
    std::uint64_t created_at_ms = 0;
    std::uint64_t size_bytes = 0;
};
using NoteInfo = VoiceMemoInfo;

struct VoiceMemoInfoWithTranscript {
    std::string path;
    std::string filename;
    std::uint64_t created_at_ms = 0;
    std::uint64_t size_bytes = 0;
    bool has_transcript = false;
    std::optional<std::string> transcript_preview;
};

struct VoiceWorkspaceEntry {
    std::string source_file_stem;
    std::string voice_dir;
    std::vector<VoiceMemoInfoWithTranscript> memos;  // newest first
};

struct NotesWorkspaceEntry {
    std::string source_file_stem;
    std::string notes_dir;
    std::vector<NoteInfo> notes;  // newest first
};

struct VoiceSearchHit {
    std::string path;
    std::string filename;
    std::string snippet;
    std::string source_file_stem;
};

// What a scan asks of the machine, so tests can stand in for a stuck volume or a mounted share.
struct ScanEnvironment {
    std::function<files::MountPointSet()> mount_points = [] { return files::network_mount_points(); };
    // Whether a folder answers within `limit`: by default its status read, bounded.
    std::function<bool(const std::filesystem::path&, std::chrono::milliseconds limit)> probe;
    // Lists one folder of the walk (the entries in listing order, or why it could not be
    // opened): by default the folder's own listing. A test stands in a volume that hangs here.
    std::function<Result<std::vector<std::filesystem::directory_entry>>(const std::filesystem::path&)> list_folder;
    // The clock that ages "not answering" verdicts; the steady clock unless a test steps it.
    std::function<std::chrono::steady_clock::time_point()> now;
};
const ScanEnvironment& default_scan_environment();

// The memos of "<dir>/.corvane-voice" by label, each group newest first. No memo folder gives
// the empty map; one that cannot be listed "read voice dir: {reason}".
Result<std::map<std::string, std::vector<VoiceMemoInfo>>> voice_list_for_dir(std::string_view dir_path);

// Every memo folder of the workspace, one entry per label per folder. Errors: "not answering: "
// and "not a directory: " with the root as given.
Result<std::vector<VoiceWorkspaceEntry>> voice_workspace_all(
    std::string_view workspace_root, std::optional<unsigned> max_depth = std::nullopt,
    const ScanEnvironment& env = default_scan_environment());
// The same for note folders ("{label}-{ms}.txt"); there is no probe, only "not a directory: ".
Result<std::vector<NotesWorkspaceEntry>> notes_workspace_all(
    std::string_view workspace_root, std::optional<unsigned> max_depth = std::nullopt,
    const ScanEnvironment& env = default_scan_environment());

// Memos whose transcript holds `query` (case folded), one hit per memo, in scan order, at most
// `limit` hits (a limit of 0 still gives the first). A blank query answers [] without reading.
Result<std::vector<VoiceSearchHit>> voice_search(std::string_view workspace_root, std::string_view query,
                                                 std::optional<std::uint64_t> limit = std::nullopt,
                                                 const ScanEnvironment& env = default_scan_environment());

// The snippet around the match [p, e) of `text`: 60 bytes either side, widened to character
// boundaries, line feeds as spaces, "…" where the text was cut.
std::string search_snippet(std::string_view text, size_t p, size_t e);

// The first 200 characters of a transcript, with "…" when it is longer.
std::string transcript_preview(std::string_view text);

// Whether the folder answers: the probe's verdict, bounded by kProbeWait, remembered per path
// (compared component by component). A folder that answered is remembered for good; one that
// did not is answered "no" without a probe for kNotAnsweringKept and then probed again, so a
// stuck volume costs one wait per half minute, and a drive that comes back, or a root created
// later, is scanned again without a restart.
bool dir_answers(std::string_view path, const ScanEnvironment& env = default_scan_environment());
// Forgets every remembered verdict (tests).
void forget_dir_verdicts();

// Runs `work` on the blocking pool under `flag` and answers `done` with its result, or with
// "still reading the last one — a folder is not answering" at once when a scan with the same
// flag is still running, or with "a folder is not answering — skipped" when `wait` runs out
// (the work goes on and keeps the flag until it ends). Work that throws answers "scan task: "
// with its text and clears the flag like any other end.
void scan_once(std::atomic<bool>& flag, std::function<Result<ordered_json>()> work,
               std::function<void(Result<ordered_json>)> done, std::chrono::milliseconds wait = kScanWait);

inline constexpr std::string_view kScanBusy = "still reading the last one — a folder is not answering";
inline constexpr std::string_view kScanSkipped = "a folder is not answering — skipped";

}  // namespace corvane::recordings

template <>
struct corvane::Record<corvane::recordings::VoiceMemoInfo> {
    static constexpr std::string_view name = "VoiceMemoInfo";
    static constexpr auto fields = std::tuple{
        field("path", &recordings::VoiceMemoInfo::path),
        field("filename", &recordings::VoiceMemoInfo::filename),
        field("created_at_ms", &recordings::VoiceMemoInfo::created_at_ms),
        field("size_bytes", &recordings::VoiceMemoInfo::size_bytes),
    };
};

template <>
struct corvane::Record<corvane::recordings::VoiceMemoInfoWithTranscript> {
    static constexpr std::string_view name = "VoiceMemoInfoWithTranscript";
    static constexpr auto fields = std::tuple{
        field("path", &recordings::VoiceMemoInfoWithTranscript::path),
        field("filename", &recordings::VoiceMemoInfoWithTranscript::filename),
        field("created_at_ms", &recordings::VoiceMemoInfoWithTranscript::created_at_ms),
        field("size_bytes", &recordings::VoiceMemoInfoWithTranscript::size_bytes),
        field("has_transcript", &recordings::VoiceMemoInfoWithTranscript::has_transcript),
        field("transcript_preview", &recordings::VoiceMemoInfoWithTranscript::transcript_preview),
    };
};

template <>
struct corvane::Record<corvane::recordings::VoiceWorkspaceEntry> {
    static constexpr std::string_view name = "VoiceWorkspaceEntry";
    static constexpr auto fields = std::tuple{
        field("source_file_stem", &recordings::VoiceWorkspaceEntry::source_file_stem),
        field("voice_dir", &recordings::VoiceWorkspaceEntry::voice_dir),
        field("memos", &recordings::VoiceWorkspaceEntry::memos),
    };
};

template <>
struct corvane::Record<corvane::recordings::NotesWorkspaceEntry> {
    static constexpr std::string_view name = "NotesWorkspaceEntry";
    static constexpr auto fields = std::tuple{
        field("source_file_stem", &recordings::NotesWorkspaceEntry::source_file_stem),
        field("notes_dir", &recordings::NotesWorkspaceEntry::notes_dir),
        field("notes", &recordings::NotesWorkspaceEntry::notes),
    };
};

template <>
struct corvane::Record<corvane::recordings::VoiceSearchHit> {
    static constexpr std::string_view name = "VoiceSearchHit";
    static constexpr auto fields = std::tuple{
        field("path", &recordings::VoiceSearchHit::path),
        field("filename", &recordings::VoiceSearchHit::filename),
        field("snippet", &recordings::VoiceSearchHit::snippet),
        field("source_file_stem", &recordings::VoiceSearchHit::source_file_stem),
    };
};
