#pragma once
// Outside files brought into a workspace, and a recording moved to another workspace: an audio
// file becomes a memo of the workspace's own memo folder (transcoded by ffmpeg, with progress),
// an image becomes a scan, and a memo moves with all its files.
#include "core/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::recordings {

inline constexpr std::string_view kImportProgressEvent = "recordings-import:progress";

// Receives each progress fraction (0 to 1, or -1 without a known duration).
using ImportProgress = std::function<void(double frac)>;

// The fraction an ffmpeg progress line reports, or none for any other line: "out_time_us=" and
// microseconds, against `duration_sec` (clamped to 0..1; -1 when the duration is 0 or less).
std::optional<double> progress_fraction(std::string_view line, double duration_sec);

// Transcodes `source` into "<workspace>/.corvane-voice/{stamp}_{label}.m4a" (AAC, 96 kbit/s,
// 44.1 kHz, mono) and answers its path. The name is reserved before ffmpeg writes, so two imports
// never share one. Errors: "Source file not found", "Not a supported audio file (.{})",
// "create .corvane-voice: {}", "ffmpeg not found — install it from Settings → Tools", "ffmpeg
// spawn failed: {}", "ffmpeg wait failed: {}", "Transcode failed: {}".
Result<std::string> recordings_import_sync(std::string_view workspace, std::string_view source,
                                           const ImportProgress& progress);

// Copies an image byte for byte into "<workspace>/.corvane-vision/{stamp}_{label}.{ext}".
// Errors: "Source file not found", "Not a supported image file (.{})", "create .corvane-vision:
// {}", "copy image: {}".
Result<std::string> scan_import_sync(std::string_view workspace, std::string_view source);

// Moves the memo and the files made from it (transcript, marks, subtitles, minutes, summary,
// digest) into "<target>/.corvane-voice", under "{stem}_2" … when the stem is taken there, and
// answers the memo's new path (the given path when it already lies there). Errors:
// "recording_move: path must be a .m4a inside a .corvane-voice/ folder", "create target dir: {}",
// "copy {}: {}", "recording_move: nothing moved".
Result<std::string> recording_move_blocking(std::string_view m4a_path, std::string_view target_workspace);

}  // namespace corvane::recordings
