#pragma once
// A sound file in an Ogg container, prepared for the page's player in a form that tells its
// length. The engine's media back end reads Ogg only as a stream: it cannot find the end of the
// file to learn the length, so the player shows a wrong duration and a seek never lands. Opus
// and Vorbis are copied packet for packet into WebM, which keeps an index of where each second
// starts; FLAC, which WebM cannot hold, becomes a plain FLAC file (encoded anew, losslessly, so
// its header carries the length); Speex, which neither holds, becomes Opus in WebM.
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::commands {
class CommandTable;
}

namespace corvane::media_remux {

struct Options {
    // ffmpeg is stopped (its whole process group) when it runs longer than this. A copy without
    // decoding takes well under a second for an hour of sound; encoding the largest FLAC file
    // taken anew, some seconds.
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
    // Larger sources are refused; the page then plays the file as it is.
    std::uint64_t max_source_bytes = 256u << 20;
    // How "ffmpeg" is looked up; the PATH search by default.
    std::function<std::optional<std::filesystem::path>(std::string_view)> find_program;
};

// How an Ogg file's sound is prepared, from the start of its first packet.
enum class Plan { copy_to_webm, flac, opus_in_webm };
Plan plan_for(std::string_view first_bytes);

// The ffmpeg arguments after the program. The input is read with the Ogg demuxer and the file
// protocol only, whatever the file holds, so a playlist or a protocol name inside it never
// makes ffmpeg open another file or address; the first audio stream is copied or encoded as
// the plan says.
std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& source, const std::filesystem::path& target,
                                          Plan plan = Plan::copy_to_webm);

struct PreparedSound {
    std::string type;   // "audio/webm" or "audio/flac"
    std::string bytes;
};

// Errors: "not an absolute path: {}", "not a file: {}", "too large to prepare for playback ({}
// bytes)", "ffmpeg is not installed", "ffmpeg did not finish within {} s", and "ffmpeg could
// not prepare the sound: {its last message}".
Result<PreparedSound> prepare_ogg_sound(const std::filesystem::path& source, const Options& options = {});

// "prepare_ogg_sound" {path} → {"type", "data": the bytes as base64}.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::media_remux
