#pragma once
// The bridge's voice memo kinds. Starting and stopping a recording only asks the front-end's
// recorder (an event to every window). The other eight shape what the voice memo operations
// answer; those operations belong to the voice recorder, which plugs them in here at start-up.
// Until it does, those kinds answer "{kind}: not available in this build".
//
// Paths an agent names pass the path guard before any operation sees them.
#include "core/json.h"
#include "core/result.h"
#include "features/bridge/request.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::voice_arms {

// One memo file as the listing reports it.
struct MemoInfo {
    std::string path;
    std::string filename;
    std::int64_t created_at_ms = 0;  // the recording time in the name, 0 when it has none
    std::uint64_t size_bytes = 0;
};

// The voice recorder's file operations; an empty member is an operation this build lacks. Their
// error texts are answered unchanged.
struct VoiceOperations {
    // Memos of "<dir>/.corvane-voice" by label, each list newest first; empty when none.
    std::function<Result<std::map<std::string, std::vector<MemoInfo>>>(const std::string& dir)> list_for_dir;
    std::function<Result<std::string>(const std::string& path)> read_bytes;
    // The transcript sidecar as stored, or none when the memo has none.
    std::function<Result<std::optional<json>>(const std::string& path)> transcript_get;
    std::function<Result<void>(const std::string& path, const std::string& text, std::optional<std::string> language,
                               std::optional<std::string> provider,
                               std::optional<std::vector<bridge::VoiceSegment>> segments)>
        transcript_set;
    std::function<Result<void>(const std::string& path)> delete_memo;
    // The memo's path under its new name.
    std::function<Result<std::string>(const std::string& path, const std::string& new_label)> rename;
    // Workspace entries {"source_file_stem", "voice_dir", "memos": [...]}.
    std::function<Result<std::vector<json>>(const std::string& root)> workspace_all;
    // Search hits {"path", "filename", "snippet", "source_file_stem"}.
    std::function<Result<std::vector<json>>(const std::string& root, const std::string& query,
                                            std::optional<std::uint64_t> limit)>
        search;
};

// Set once at start-up by the voice recorder, before the listener serves.
void set_voice_operations(VoiceOperations operations);

// The MIME type of a memo by its extension (m4a "audio/mp4", mp3 "audio/mpeg", wav "audio/wav").
std::string memo_mime_type(std::string_view path);

// The ten voice kinds.
void register_kind_handlers();

}  // namespace corvane::voice_arms
