#include "features/stt/meeting_transcribe.h"

#include "core/fs_write.h"
#include "core/log.h"
#include "core/text.h"
#include "features/activity_scope/activity_scope.h"
#include "features/stt/minutes.h"
#include "features/voice/memo_files.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace corvane::meeting_minutes {

namespace fs = std::filesystem;
using transcribe::CancelFlag;
using transcribe::SinkPtr;

namespace {

void say(const SinkPtr& sink, std::uint64_t job_id, std::string_view line) {
    if (sink) transcribe::emit_progress(*sink, job_id, line);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The whole file as text; "read transcript: {}" carries the system's reason. Stray bytes that
// are not UTF-8 become U+FFFD rather than costing the whole transcript.
Result<std::string> read_srt_text(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("read transcript: {}", std::strerror(errno));
    std::string bytes;
    std::error_code error = read_to_end(fd, bytes);
    ::close(fd);
    if (error) return fail("read transcript: {}", error.message());
    return to_utf8_lossy(bytes);
}

// The word list beside the SRT ("{srt stem}.json"), when there is one that can be read.
std::vector<TimedWord> read_words_beside(const fs::path& srt) {
    fs::path words = srt;
    words.replace_extension("json");
    if (!is_valid_utf8(words.native())) return {};
    int fd = ::open(words.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string bytes;
    std::error_code error = read_to_end(fd, bytes);
    ::close(fd);
    if (error) return {};
    return parse_words_json(bytes);
}

std::string source_name_of(const fs::path& audio) {
    std::string name = audio.filename().native();
    if (name.empty() || !is_valid_utf8(name)) return "recording";
    return name;
}

struct Transcribed {
    fs::path srt;
    std::string provider;
};

// Speech-to-text, the cloud first for Korean when it is configured; its failures other than a
// cancel fall back to local whisper with one line saying why.
Result<Transcribed> transcribe_audio(const transcribe::VideoTranscribeRequest& req, const CancelFlag& cancel,
                                     std::uint64_t job_id, const SinkPtr& sink, const MeetingSteps& steps) {
    if (req.language && *req.language == "ko" && steps.cloud_configured()) {
        auto srt = steps.cloud(req, cancel, job_id, sink);
        if (srt) return Transcribed{*srt, "rtzr"};
        const std::string& error = srt.error();
        if (contains(error, transcribe::kCancelled)) return Failure(error);
        if (contains(error, "QUOTA_SHORT"))
            say(sink, job_id, "Included transcription minutes are used up — transcribing on this Mac.");
        else
            say(sink, job_id, fmt::format("ReturnZero unavailable ({}) — local transcription.", to_utf8_lossy(first_chars(error, 60))));
    }
    return Transcribed{TRY(steps.local(req, cancel, job_id, sink)), "whisper"};
}

// A memo's transcript lives in its sidecar, where the transcript search and the recordings
// library read it. Minutes made of a memo without one give it one; a sidecar already there (the
// person's or an agent's) is kept. A recording outside a memo folder gets none, and a sidecar
// that cannot be written costs the minutes nothing.
void give_memo_its_transcript(const MeetingRequest& request, const std::vector<TimedSegment>& segments,
                              const std::string& provider) {
    const std::string memo = request.audio.native();
    auto existing = voice::voice_transcript_get(memo);
    if (!existing || *existing) return;
    std::string text;
    std::vector<voice::VoiceSegment> pieces;
    for (const auto& segment : segments) {
        if (!text.empty()) text += '\n';
        text += segment.text;
        pieces.push_back({static_cast<float>(segment.start), static_cast<float>(segment.end), segment.text, std::nullopt});
    }
    if (auto written = voice::voice_transcript_set(memo, std::move(text), request.language, provider, std::move(pieces));
        !written)
        diag("meeting", "memo transcript not kept: {}", written.error());
}

}  // namespace

Result<std::string> run_meeting_transcribe(const MeetingRequest& request, CancelFlag cancel, std::uint64_t job_id,
                                           SinkPtr sink, const MeetingSteps& steps) {
    // A folder is not a recording: it is refused here rather than by the tool half an hour on.
    std::error_code ec;
    if (!fs::is_regular_file(request.audio, ec))
        return fail("audio not found: {}", to_utf8_lossy(request.audio.native()));

    auto activity = activity_scope::ActivityScope::begin("Transcribing meeting audio");
    say(sink, job_id, "1/3 · Transcribing audio…");

    transcribe::VideoTranscribeRequest req;
    req.input_path = request.audio.native();
    req.language = request.language;
    req.model = steps.model_for(request.quality);
    req.prompt = request.prompt;
    req.word_timestamps = false;

    auto transcribed = TRY(transcribe_audio(req, cancel, job_id, sink, steps));
    const fs::path& srt = transcribed.srt;
    auto segments = parse_srt(TRY(read_srt_text(srt)));
    if (segments.empty()) return fail("transcription produced no segments");

    std::vector<DiarTurn> turns;
    std::vector<TimedWord> words;
    if (request.diarize) {
        words = read_words_beside(srt);
        say(sink, job_id, "2/3 · Detecting speakers…");
        auto found = steps.diarize(request.audio, std::nullopt, std::nullopt, cancel, job_id, sink);
        if (found) {
            turns = merge_tiny_speakers(std::move(*found));
        } else {
            if (contains(found.error(), transcribe::kCancelled)) return Failure(found.error());
            say(sink, job_id,
                fmt::format("Speaker detection unavailable ({}) — transcript only.", to_utf8_lossy(first_chars(found.error(), 60))));
        }
    }
    // A cancel that came between the steps still ends the job before anything is written.
    if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);

    say(sink, job_id, "3/3 · Writing minutes…");
    std::string source = source_name_of(request.audio);
    std::string text;
    if (turns.empty())
        text = render_md_without_speakers(source, segments);
    else if (!words.empty())
        text = render_md(source, align_words_and_merge(words, turns));
    else
        text = render_md(source, align_and_merge(segments, turns));

    fs::path minutes = minutes_sidecar_for(request.audio);
    if (auto written = write_file_atomic(minutes, text); !written) return fail("write minutes: {}", written.error());
    give_memo_its_transcript(request, segments, transcribed.provider);
    return to_utf8_lossy(minutes.native());
}

}  // namespace corvane::meeting_minutes
