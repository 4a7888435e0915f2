#pragma once
// Small workspaces of memos, notes and sidecars for the recordings tests.
#include "core/fs_write.h"
#include "features/voice/transcript.h"
#include "tests/support/test_support.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::recordings::testing_fixture {

namespace fs = std::filesystem;

// Writes `bytes` to `path`, making its folders.
inline void put(const fs::path& path, std::string_view bytes = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// A memo with, when `text` is given, a transcript sidecar holding it.
inline void memo(const fs::path& path, std::optional<std::string> text = std::nullopt) {
    put(path, "audio");
    if (text) {
        voice::VoiceTranscript transcript;
        transcript.text = *text;
        put(voice::transcript_path_for_m4a(path), *voice::encode_transcript(transcript));
    }
}

// Local times are read in a zone with daylight-saving changes, whatever the machine's own is.
class BerlinTime {
public:
    BerlinTime() {
        env_.set("TZ", "Europe/Berlin");
        ::tzset();
    }
    ~BerlinTime() {
        env_.restore();
        ::tzset();
    }

private:
    corvane::testing::ScopedEnv env_;
};

}  // namespace corvane::recordings::testing_fixture
