// Files agents and players leave beside the user's media, read back by the media kinds: a
// sidecar's JSON array of segments, chapters or markers, a subtitle file whose cue times are
// shifted, and a recording's transcript searched for quotes. Any of them may have been edited by
// hand or by another program.
//
// The first byte picks the reader (0: sidecar array, 1: subtitles, 2: transcript), the second a
// number for it (a cue shift in tenths of seconds around zero, a quote limit); the rest is the
// file, with the quote searched for on its first line in the transcript case.
#include "core/fs_write.h"
#include "core/text.h"
#include "features/confine/confine.h"
#include "features/media_sidecars/media_sidecars.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

using namespace corvane;
namespace fs = std::filesystem;
namespace ms = media_sidecars;

namespace {

const fs::path& scratch() {
    static const fs::path folder = fuzz::scratch_folder("media");
    return folder;
}

void put(const fs::path& path, std::string_view bytes) { FUZZ_CHECK(write_file_atomic(path, bytes).has_value()); }

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

void sidecar_array(std::string_view bytes) {
    const fs::path file = scratch() / "a.json";
    put(file, bytes);
    auto items = ms::read_json_array(file);
    if (!items) return;
    // A list read is written and reads back as the same list (an empty one removes the file).
    const fs::path copy = scratch() / "b.json";
    std::error_code ec;
    fs::remove(copy, ec);
    FUZZ_CHECK(ms::write_json_array(copy, *items, std::nullopt).has_value());
    auto again = ms::read_json_array(copy);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *items);
}

void subtitles(std::uint8_t shift, std::string_view bytes) {
    const double offset = (static_cast<int>(shift) - 128) / 10.0;
    const fs::path file = scratch() / (shift % 2 ? "cues.srt" : "cues.vtt");
    std::error_code ec;
    fs::remove_all(scratch() / ".corvane", ec);  // the backups each shift keeps
    put(file, bytes);
    auto shifted = ms::video_subtitle_align(file, offset);
    if (!is_valid_utf8(bytes)) {
        FUZZ_CHECK(!shifted.has_value());
        return;
    }
    FUZZ_CHECK(shifted.has_value());
    FUZZ_CHECK((*shifted)["shifted"].get<std::uint64_t>() <= count_of(bytes, "-->"));
    auto now = read_file_bytes(file);
    FUZZ_CHECK(now.has_value() && is_valid_utf8(*now));
}

void transcript(std::uint8_t limit, std::string_view bytes) {
    auto newline = bytes.find('\n');
    std::string query(bytes.substr(0, newline));
    std::string_view body = newline == std::string_view::npos ? std::string_view() : bytes.substr(newline + 1);
    const fs::path media = scratch() / "talk.wav";
    put(fs::path(media.native() + ".transcript.json"), body);
    auto found = ms::audio_quote_extract(media, query, limit);
    if (!found) return;
    const json& hits = (*found)["hits"];
    FUZZ_CHECK(hits.size() <= std::max<std::size_t>(limit, 1));
    // Every quote is cut at character boundaries, so the answer can be written as JSON.
    for (const auto& hit : hits)
        if (auto text = hit.find("text"); text != hit.end() && text->is_string())
            FUZZ_CHECK(is_valid_utf8(text->get_ref<const std::string&>()));
}

}  // namespace

CORVANE_FUZZ_TARGET(media_sidecars) {
    if (size < 2) return 0;
    std::string_view bytes = fuzz::as_text(data + 2, size - 2);
    switch (data[0] % 3) {
    case 0: sidecar_array(bytes); break;
    case 1: subtitles(data[1], bytes); break;
    case 2: transcript(data[1], bytes); break;
    }

    // Cue times as a subtitle line gives them: a time read prints as the same millisecond.
    if (auto seconds = ms::parse_timestamp(bytes); seconds && std::isfinite(*seconds) && *seconds >= 0 && *seconds < 1e9) {
        auto back = ms::parse_timestamp(ms::format_timestamp(*seconds, data[1] % 2));
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(std::fabs(*back - std::round(*seconds * 1000) / 1000) < 1e-6);
    }
    return 0;
}
