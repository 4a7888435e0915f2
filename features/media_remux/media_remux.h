#pragma once
// A sound file in an Ogg container, copied packet for packet into WebM for the page's player.
// The engine's media back end reads Ogg only as a stream: it cannot find the end of the file
// to learn the length, so the player shows a wrong duration and a seek never lands. WebM keeps
// an index of where each second starts, and Opus and Vorbis travel in it unchanged.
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
    // decoding takes well under a second for an hour of sound.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Larger sources are refused; the page then plays the file as it is.
    std::uint64_t max_source_bytes = 256u << 20;
    // How "ffmpeg" is looked up; the PATH search by default.
    std::function<std::optional<std::filesystem::path>(std::string_view)> find_program;
};

// The ffmpeg arguments after the program. The input is read with the Ogg demuxer and the file
// protocol only, whatever the file holds, so a playlist or a protocol name inside it never
// makes ffmpeg open another file or address; the first audio stream is copied, not decoded.
std::vector<std::string> ffmpeg_arguments(const std::filesystem::path& source, const std::filesystem::path& target);

// The WebM bytes. Errors: "not an absolute path: {}", "not a file: {}", "too large to prepare
// for playback ({} bytes)", "ffmpeg is not installed", "ffmpeg did not finish within {} s", and
// "ffmpeg could not copy the sound: {its last message}".
Result<std::string> remux_to_webm(const std::filesystem::path& source, const Options& options = {});

// "remux_audio_webm" {path} → the WebM bytes as base64.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::media_remux
