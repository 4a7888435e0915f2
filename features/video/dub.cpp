/*
 * Turns transcript segments into one dubbed audio track and hands it to ffmpeg for encoding.
 * run_narrate_synced drives the steps in a fixed order: merge segments into lines, speak each line
 * to its own WAV, trim and stretch each clip towards its slot, assemble the clips, then encode or
 * mux. Lines and output paths are parallel lists, so index i means the same line in both from
 * synthesis to fitting. The WAV reader and writer let clips be measured and joined directly as
 * PCM, leaving ffmpeg for conversion, filtering and overlaps. The steps share one deadline, one
 * cancel flag and one scratch folder, and the first error ends the job.
 */
#include "features/video/dub.h"

#include "features/video/narration.h"
#include "features/video/narration_records.h"

#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "features/stt/transcribe.h"
#include "features/tools_probe/tools_probe.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

namespace corvane::video {

// The array has no bound here, so sizeof cannot give its length; the size is a symbol of its own
// and xtts_synth_script builds its view from both.
extern const char kXttsSynthScript[];
extern const std::size_t kXttsSynthScriptSize;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Result<NarrateSyncedRequest> read_narrate_synced_request(const json& value) {
    return read_record<NarrateSyncedRequest>(value);
}

std::string dump_xtts_spec(const XttsSpec& spec) { return write_record(spec).dump(); }

std::string_view xtts_synth_script() { return std::string_view(kXttsSynthScript, kXttsSynthScriptSize); }

// The length test looks at the line merged so far, not at its last segment. With one speaker,
// 0.0–0.5 s followed by 3.0–4.0 s joins despite the 2.5 s gap, because the line is only 0.5 s
// long. The result spans 0.0–4.0 s, so a third segment joins only if it starts before 4.2 s. Two
// segments without a speaker count as having the same one.
std::vector<SyncedSegment> merge_dub_lines(const std::vector<SyncedSegment>& segments) {
    std::vector<SyncedSegment> lines;
    for (const auto& segment : segments) {
        // Trimmed before the test, so text of white space alone is dropped and joined texts have
        // exactly one space between them.
        std::string text(trim_white_space(segment.text));
        if (text.empty()) continue;
        if (!lines.empty()) {
            SyncedSegment& previous = lines.back();
            const bool short_line = previous.end - previous.start < 0.8;
            const bool close = segment.start - previous.end < 0.2;
            if (previous.speaker == segment.speaker && (short_line || close)) {
                previous.text += ' ';
                previous.text += text;
                previous.end = segment.end;
                continue;
            }
        }
        lines.push_back({segment.start, segment.end, std::move(text), segment.speaker});
    }
    return lines;
}

// The first entry for the speaker settles the matter: when it names no voice, later entries for
// the same speaker are not looked at. The result can still be absent or empty, because the
// request's own value is returned unchecked.
std::optional<std::string> line_voice(const NarrateSyncedRequest& req, const SyncedSegment& line, bool clone) {
    const auto& fallback = clone ? req.reference_path : req.voice;
    if (!line.speaker) return fallback;
    for (const auto& entry : req.speaker_voices) {
        if (entry.speaker != *line.speaker) continue;
        const auto& own = clone ? entry.reference_path : entry.voice;
        if (own && !own->empty()) return own;
        return fallback;
    }
    return fallback;
}

// A 3 s clip in a 2 s slot gives 1.5. A 5 s clip in the same slot would need 2.5 and gets 2.0, so
// it still lasts 2.5 s and may run into the next line, which assemble_track handles by summing. A
// 1 s clip in a 4 s slot gets 0.5, lasts 2 s and is followed by silence.
std::optional<double> fit_tempo(double duration, double slot) {
    // Raised before the divisions below, so a zero or negative slot cannot reach them.
    slot = std::max(slot, 0.1);
    if (duration <= 0 || std::abs(duration / slot - 1) < 0.02) return std::nullopt;
    return std::clamp(duration / slot, 0.5, 2.0);
}

// ---- WAV files ----

namespace {

// The top byte is widened to unsigned before its shift; as a promoted int, a value of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// Always 44 bytes, whatever the data size, which lets assemble_track write a placeholder first and
// overwrite it later. The RIFF size leaves out its own first 8 bytes, hence 36 plus the data. Mono
// 16-bit at 22,050 Hz gives a block of 2 bytes and 44,100 bytes per second. Both sizes are cut to
// 32 bits here, so the caller must check the range.
std::string wav_header(const WavInfo& layout, std::uint64_t data_bytes) {
    std::string h = "RIFF";
    put32(h, static_cast<std::uint32_t>(36 + data_bytes));
    h += "WAVEfmt ";
    put32(h, 16);
    put16(h, 1);
    put16(h, layout.channels);
    put32(h, layout.rate);
    const std::uint16_t block = static_cast<std::uint16_t>(layout.channels * (layout.bits / 8));
    put32(h, layout.rate * block);
    put16(h, block);
    put16(h, layout.bits);
    h += "data";
    put32(h, static_cast<std::uint32_t>(data_bytes));
    return h;
}

}  // namespace

// Walks the chunks from byte 12, stepping over those it does not know, until it reaches the data
// chunk. The format chunk must come before the data, since the frame size is needed to round the
// data length.
std::optional<WavInfo> read_wav_info(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::error_code ec;
    const std::uint64_t file_size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    unsigned char head[12];
    if (!in.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return std::nullopt;
    WavInfo info;
    bool have_format = false;
    std::uint64_t offset = 12;
    // Keeps each chunk header within the file, which also means that file_size - body below cannot
    // wrap.
    while (offset + 8 <= file_size) {
        unsigned char chunk[8];
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in.read(reinterpret_cast<char*>(chunk), 8)) return std::nullopt;
        const std::uint64_t size = le32(chunk + 4);
        const std::uint64_t body = offset + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt_body[40] = {};
            const auto take = static_cast<std::streamsize>(std::min<std::uint64_t>(size, sizeof fmt_body));
            // At least 16 bytes are needed because the bit depth sits at offset 14. At most 40 are
            // read, enough for the sub-format at offset 24; the next offset comes from the
            // declared size, so a longer chunk is still skipped whole.
            if (size < 16 || !in.read(reinterpret_cast<char*>(fmt_body), take)) return std::nullopt;
            std::uint16_t tag = le16(fmt_body);
            if (tag == 0xFFFE && size >= 26) tag = le16(fmt_body + 24);  // the extensible form names its sub-format
            if (tag != 1) return std::nullopt;
            info.channels = le16(fmt_body + 2);
            info.rate = le32(fmt_body + 4);
            info.bits = le16(fmt_body + 14);
            // Rejecting zero channels and odd bit depths here guarantees a frame size of at least
            // one byte for the remainder taken below and for WavInfo::frames.
            if (!info.channels || !info.rate || (info.bits != 8 && info.bits != 16 && info.bits != 24 && info.bits != 32))
                return std::nullopt;
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) return std::nullopt;
            info.data_offset = body;
            // A writer that could not seek back leaves the size unset: the data runs to the end.
            info.data_bytes = (size == 0 || size == 0xFFFFFFFFu || body + size > file_size) ? file_size - body : size;
            const std::uint64_t frame = info.channels * (info.bits / 8u);
            // Drops a cut-off last frame: 16-bit stereo has 4-byte frames, so 1,003 data bytes
            // count as 1,000.
            info.data_bytes -= info.data_bytes % frame;
            return info;
        }
        // Chunks are padded to an even length that their size field does not include: a 5-byte
        // chunk takes up 6. The offset is 64-bit, so adding a 32-bit size cannot wrap it back.
        offset = body + size + (size & 1);
    }
    return std::nullopt;
}

// ---- the track ----

namespace {

// WAV stores 8-bit samples unsigned and wider ones signed little-endian, so 16 gives pcm_s16le.
std::string pcm_codec(std::uint16_t bits) { return bits == 8 ? "pcm_u8" : fmt::format("pcm_s{}le", bits); }

// A clip on the track's frame grid. The positions make sense only once the file has the track's
// layout, because start is counted at the track's rate and frames() at the file's own. The end is
// exclusive.
struct TrackClip {
    fs::path file;
    WavInfo wav;
    std::uint64_t start = 0;  // in frames
    std::uint64_t end() const { return start + wav.frames(); }
};

// Copies `frames` frames of `clip` into `out`, padding with silence when it holds fewer.
Result<void> copy_frames(std::ofstream& out, const fs::path& file, const WavInfo& wav, std::uint64_t frames,
                         const WavInfo& layout) {
    const std::uint64_t frame = layout.channels * (layout.bits / 8u);
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("read {}: {}", path_text(file), std::strerror(errno));
    in.seekg(static_cast<std::streamoff>(wav.data_offset));
    // Stops at the clip's own last frame when it holds fewer than asked for; the caller writes the
    // silence that is then still due. The frame size comes from the track's layout, so the file
    // must already share it.
    std::uint64_t left = std::min(frames, wav.frames()) * frame;
    std::array<char, 64 * 1024> buffer;
    while (left > 0) {
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size()));
        if (!in.read(buffer.data(), n)) return fail("read {}: unexpected end", path_text(file));
        // Not tested here: a failed write leaves the stream in a failed state, which
        // assemble_track checks once after closing it.
        out.write(buffer.data(), n);
        left -= static_cast<std::uint64_t>(n);
    }
    return ok();
}

void write_silence(std::ofstream& out, std::uint64_t frames, const WavInfo& layout) {
    const std::uint64_t frame = layout.channels * (layout.bits / 8u);
    std::array<char, 64 * 1024> zeros;
    // Unsigned 8-bit samples have their zero level at 0x80, signed ones at 0. Every byte is the
    // same, so a buffer that ends in the middle of a frame does no harm.
    zeros.fill(layout.bits == 8 ? char(0x80) : char(0));
    for (std::uint64_t left = frames * frame; left > 0;) {
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, zeros.size()));
        out.write(zeros.data(), n);
        left -= static_cast<std::uint64_t>(n);
    }
}

// Sums overlapping clips (starts relative to the first) with ffmpeg, kMixInputs at a time.
Result<TrackClip> mix_group(const std::vector<TrackClip>& group, const WavInfo& layout, const fs::path& scratch,
                            std::size_t index, const std::string& ffmpeg, const CancelFlag& cancel,
                            Clock::time_point deadline) {
    // The group must be non-empty and sorted by start: the first clip then has the smallest start
    // and none of the delays below can wrap.
    const std::uint64_t origin = group.front().start;
    std::optional<TrackClip> partial;
    std::size_t next = 0;
    // From the second round on, the mix so far takes one of the input places. With 120 clips the
    // rounds take 50, then 49, then the last 21.
    for (int round = 0; next < group.size(); ++round) {
        std::vector<std::pair<fs::path, std::uint64_t>> inputs;  // file, delay in frames
        if (partial) inputs.emplace_back(partial->file, 0);
        while (next < group.size() && inputs.size() < kMixInputs) {
            inputs.emplace_back(group[next].file, group[next].start - origin);
            ++next;
        }
        std::vector<std::string> args{"-y"};
        std::string graph;
        std::string labels;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            args.insert(args.end(), {"-i", tool_arg(inputs[k].first)});
            // The S suffix gives the delay in samples, which keeps positions exact to the frame,
            // and all=1 delays every channel. Clips starting at frames 1000 and 1500 get delays of
            // 0 and 500.
            graph += fmt::format("[{}]adelay={}S:all=1[a{}];", k, inputs[k].second, k);
            labels += fmt::format("[a{}]", k);
        }
        // Without normalize=0, amix would scale its inputs down, and overlapping lines would sound
        // quieter than single ones.
        graph += labels + fmt::format("amix=inputs={}:normalize=0[a]", inputs.size());
        // The round is part of the name because ffmpeg reads the previous mix while it writes this
        // one.
        const fs::path out = scratch / fmt::format("mix{}_{}.wav", index, round);
        args.insert(args.end(), {"-filter_complex", graph, "-map", "[a]", "-c:a", pcm_codec(layout.bits), "-ar",
                                 std::to_string(layout.rate), "-ac", std::to_string(layout.channels), tool_arg(out)});
        TRY(transcribe::run_ffmpeg_step(ffmpeg, args, cancel, deadline));
        auto wav = read_wav_info(out);
        if (!wav) return fail("mixed track unreadable: {}", path_text(out));
        if (partial) {
            std::error_code ignored;
            fs::remove(partial->file, ignored);
        }
        // The mix starts at the group's origin, so it goes into the next round with no delay.
        partial = TrackClip{out, *wav, origin};
    }
    return *partial;
}

}  // namespace

// Works in three passes: bring the clips to one layout and onto a frame grid, sort them into runs
// that overlap, then write the runs in order with silence between them. Files are streamed through
// small buffers, so memory does not grow with the length of the track.
Result<void> assemble_track(const std::vector<PlacedClip>& clips, const fs::path& output, const fs::path& scratch,
                            const std::string& ffmpeg, const CancelFlag& cancel, Clock::time_point deadline) {
    if (clips.empty()) return fail("no synthesized clips");
    // Every clip in one sample layout: the first readable one's, the others converted to it.
    std::vector<std::optional<WavInfo>> infos;
    infos.reserve(clips.size());
    std::optional<WavInfo> layout;
    for (const auto& clip : clips) {
        infos.push_back(read_wav_info(clip.file));
        if (!layout && infos.back()) layout = infos.back();
    }
    // No clip could be read as PCM WAV, so every one of them goes through the conversion below.
    if (!layout) layout = WavInfo{1, 22050, 16, 0, 0};
    std::vector<TrackClip> track;
    track.reserve(clips.size());
    for (std::size_t k = 0; k < clips.size(); ++k) {
        fs::path file = clips[k].file;
        std::optional<WavInfo> wav = infos[k];
        if (!wav || !wav->same_layout(*layout)) {
            const fs::path converted = scratch / fmt::format("clip{}.pcm.wav", k);
            TRY(transcribe::run_ffmpeg_step(ffmpeg,
                                            {"-y", "-i", tool_arg(file), "-c:a", pcm_codec(layout->bits), "-ar",
                                             std::to_string(layout->rate), "-ac", std::to_string(layout->channels),
                                             tool_arg(converted)},
                                            cancel, deadline));
            wav = read_wav_info(converted);
            if (!wav) return fail("clip unreadable: {}", path_text(file));
            file = converted;
        }
        // Whole milliseconds from the start, never before it.
        const double ms_double = std::max(0.0, std::trunc(clips[k].start * 1000));
        const auto ms = static_cast<std::uint64_t>(ms_double);
        // Integer arithmetic, rounding down: 1.2345 s becomes 1,234 ms, and at 22,050 Hz that is
        // frame 27,209.
        track.push_back({file, *wav, ms * layout->rate / 1000});
    }
    // Grouping needs ascending starts. The stable sort keeps clips with equal starts in the order
    // given.
    std::stable_sort(track.begin(), track.end(), [](const TrackClip& a, const TrackClip& b) { return a.start < b.start; });

    // Runs of clips that overlap, each summed on its own; between runs there is only silence.
    std::vector<std::vector<TrackClip>> groups;
    std::uint64_t group_end = 0;
    for (auto& clip : track) {
        // A clip starting exactly where the run ends does not overlap it, so it opens a new run
        // and needs no mixing.
        if (groups.empty() || clip.start >= group_end) {
            groups.emplace_back();
            group_end = 0;
        }
        // The maximum matters when a long clip contains a shorter one: after frames 0–100 and
        // 10–20 the run still ends at 100, so a clip at 50 belongs to it.
        group_end = std::max(group_end, clip.end());
        groups.back().push_back(std::move(clip));
    }

    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out) return fail("write {}: {}", path_text(output), std::strerror(errno));
    // Holds the place of the header until the data size is known.
    out << wav_header(*layout, 0);
    std::uint64_t cursor = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto& group = groups[g];
        std::uint64_t end = 0;
        for (const auto& clip : group) end = std::max(end, clip.end());
        TrackClip source = group.front();
        if (group.size() > 1) source = TRY(mix_group(group, *layout, scratch, g, ffmpeg, cancel, deadline));
        // Cannot wrap: runs are sorted and disjoint, so each one starts at or after the end of the
        // one before.
        write_silence(out, source.start - cursor, *layout);
        // The length comes from the clips' positions, not from the mixed file. A longer mix is cut
        // and a shorter one is padded on the next line, so the cursor matches what was written and
        // later runs stay in place.
        TRY(copy_frames(out, source.file, source.wav, end - source.start, *layout));
        if (source.wav.frames() < end - source.start) write_silence(out, end - source.start - source.wav.frames(), *layout);
        cursor = end;
        // Only a mix made here is deleted; a lone clip's file is left alone.
        if (group.size() > 1) {
            std::error_code ignored;
            fs::remove(source.file, ignored);
        }
    }
    const std::uint64_t data_bytes = cursor * layout->channels * (layout->bits / 8u);
    // The RIFF size field holds 36 plus the data in 32 bits. For mono 16-bit sound at 22,050 Hz
    // the limit is reached after about 27 hours.
    if (data_bytes > 0xFFFFFFFFull - 36) return fail("dub track too long for a WAV file");
    out.seekp(0);
    out << wav_header(*layout, data_bytes);
    out.close();
    // Tested after close so that the final flush counts too; this one test covers every write
    // above.
    if (!out) return fail("write {}: {}", path_text(output), std::strerror(errno ? errno : EIO));
    return ok();
}

// ---- the lines ----

namespace {

// A deadline already passed gives 1 ms, so a timeout taken from it is never zero or negative.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(1));
}

Result<void> write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test, because a full disk may show only when the buffer is flushed.
    out.close();
    if (!out) return fail("{}", std::strerror(errno ? errno : EIO));
    return ok();
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

Result<void> synthesize_clone(const NarrateSyncedRequest& req, const std::vector<SyncedSegment>& lines,
                              const fs::path& folder, const std::vector<fs::path>& outputs, const std::string& ffmpeg,
                              const CancelFlag& cancel, Clock::time_point deadline, std::uint64_t job_id,
                              const SinkPtr& sink) {
    // The request's own reference is required even when each speaker has one: it is the batch's
    // default and the fallback for lines without a match.
    if (!req.reference_path || req.reference_path->empty()) return fail("no voice reference");
    if (!coqui_tts_bin()) return fail("Coqui TTS not installed.");
    auto python = tools_probe::venv_python("coqui-tts");
    if (!python) return fail("venv python missing");

    // Each distinct recording converted once, the default first.
    std::vector<std::string> references{*req.reference_path};
    // Runs parallel to the lines and holds original paths, which are looked up in the converted
    // map when the spec is built. If the default is A and the lines use B, A and B, only ref0.wav
    // and ref1.wav are made.
    std::vector<std::string> line_refs;
    for (const auto& line : lines) {
        std::string ref = line_voice(req, line, true).value_or(*req.reference_path);
        if (std::find(references.begin(), references.end(), ref) == references.end()) references.push_back(ref);
        line_refs.push_back(std::move(ref));
    }
    std::map<std::string, std::string> converted;
    for (std::size_t k = 0; k < references.size(); ++k) {
        if (!is_file(references[k])) return fail("voice reference not found: {}", references[k]);
        const fs::path wav = folder / fmt::format("ref{}.wav", k);
        TRY(transcribe::run_ffmpeg_step(ffmpeg, {"-y", "-i", tool_arg(references[k]), "-ac", "1", "-ar", "22050", tool_arg(wav)},
                                        cancel, deadline));
        converted.emplace(references[k], tool_arg(wav));
    }

    XttsSpec spec;
    spec.language = req.language && !req.language->empty() ? *req.language : "en";
    spec.speaker_wav = converted.at(references.front());
    for (std::size_t i = 0; i < lines.size(); ++i)
        spec.segments.push_back({lines[i].text, tool_arg(outputs[i]), converted.at(line_refs[i])});
    const fs::path spec_path = folder / "spec.json";
    if (auto written = write_bytes(spec_path, dump_xtts_spec(spec)); !written) return fail("spec: {}", written.error());
    const fs::path script = folder / "xtts_synth.py";
    if (auto written = write_bytes(script, xtts_synth_script()); !written) return fail("script: {}", written.error());

    // One process speaks all the lines, with the spec path as the script's only argument. The spec
    // and the script must therefore be fully written before this point.
    ProcessOptions options;
    options.argv = {path_text(*python), tool_arg(script), tool_arg(spec_path)};
    options.env = transcribe::media_child_env(false);
    return run_speech_program(options, "xtts batch", "dub timed out", cancel, deadline, job_id, sink);
}

Result<void> synthesize_system_voice(const NarrateSyncedRequest& req, const std::vector<SyncedSegment>& lines,
                                     const fs::path& folder, const std::vector<fs::path>& outputs,
                                     const std::string& ffmpeg, const CancelFlag& cancel, Clock::time_point deadline,
                                     std::uint64_t job_id, const SinkPtr& sink, const Tools& tools) {
    auto voice_program = tools.which(kVoiceProgram);
    if (!voice_program) return fail(std::string(kVoiceMissing));
    const WavInfo wanted{1, 22050, 16, 0, 0};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The voice run below is not handed the cancel flag, so a cancel raised during it takes
        // effect afterwards, here or in a cancellable ffmpeg step.
        if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);
        const fs::path text = folder / fmt::format("seg{}.txt", i);
        const fs::path spoken = folder / fmt::format("seg{}.voice.wav", i);
        if (auto written = write_bytes(text, lines[i].text); !written) return fail("txt: {}", written.error());
        ProcessOptions options;
        options.argv = {*voice_program};
        for (auto& arg : voice_arguments(text, spoken, line_voice(req, lines[i], false), std::nullopt))
            options.argv.push_back(std::move(arg));
        options.env = transcribe::media_child_env(false);
        // Worked out anew for each line, so all the lines together share the one deadline instead
        // of getting a full limit each.
        options.timeout = left_until(deadline);
        options.max_output = 1 << 20;
        auto run = run_process(options);
        if (!run || !run->success()) return fail("say failed");
        // espeak-ng's own voices already write mono 22,050 Hz 16-bit WAV, the form every line
        // takes; only another layout (an MBROLA voice) needs converting.
        auto wav = read_wav_info(spoken);
        std::error_code ec;
        if (wav && wav->same_layout(wanted)) fs::rename(spoken, outputs[i], ec);
        // Conversion covers three cases: a file that could not be read as PCM WAV, one in another
        // layout, and a rename that failed. In each of them the spoken file is still in place to
        // serve as input.
        if (!wav || !wav->same_layout(wanted) || ec)
            TRY(transcribe::run_ffmpeg_step(ffmpeg, {"-y", "-i", tool_arg(spoken), "-ac", "1", "-ar", "22050", tool_arg(outputs[i])},
                                            cancel, deadline));
        remove_quietly(spoken);
        remove_quietly(text);
        progress(sink, job_id, fmt::format("SYNTH {}/{}", i + 1, lines.size()));
    }
    return ok();
}

}  // namespace

// The outputs list must have an entry for every line, as both engines index it by line. Only the
// exact text "clone" selects the batch.
Result<void> synthesize_dub_lines(const NarrateSyncedRequest& req, const std::vector<SyncedSegment>& lines,
                                  const fs::path& folder, const std::vector<fs::path>& outputs, const std::string& ffmpeg,
                                  const CancelFlag& cancel, Clock::time_point deadline, std::uint64_t job_id,
                                  const SinkPtr& sink, const Tools& tools) {
    if (req.engine == "clone") return synthesize_clone(req, lines, folder, outputs, ffmpeg, cancel, deadline, job_id, sink);
    return synthesize_system_voice(req, lines, folder, outputs, ffmpeg, cancel, deadline, job_id, sink, tools);
}

Result<std::string> run_narrate_synced(const NarrateSyncedRequest& req, const CancelFlag& cancel, std::uint64_t job_id,
                                       const SinkPtr& sink, const Tools& tools, std::chrono::seconds limit) {
    auto ffmpeg = tools.which("ffmpeg");
    if (!ffmpeg) return fail("ffmpeg not found.");
    const auto lines = merge_dub_lines(req.segments);
    if (lines.empty()) return fail("no transcript segments to dub");
    // Taken once, before any work, and passed down as a point in time, so slow synthesis leaves
    // less for fitting and encoding.
    const auto deadline = Clock::now() + limit;

    // A private folder (mode 0700, unpredictable name): the batch script run from it and the
    // user's voice recordings in it are nobody else's to touch. It goes on every way out.
    auto made = make_private_scratch_dir();
    if (!made) return fail("workdir: {}", made.error());
    RemovedFolder folder(*made);
    std::vector<fs::path> outputs;
    for (std::size_t i = 0; i < lines.size(); ++i) outputs.push_back(folder.path() / fmt::format("seg{}.wav", i));

    progress(sink, job_id, fmt::format("Synthesizing {} lines…", lines.size()));
    TRY(synthesize_dub_lines(req, lines, folder.path(), outputs, *ffmpeg, cancel, deadline, job_id, sink, tools));
    progress(sink, job_id, "Fitting to the timeline…");

    std::vector<PlacedClip> clips;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A line without a sound file is left out and its slot stays silent. The others keep their
        // places because each clip carries its own start.
        if (!is_file(outputs[i])) continue;
        const fs::path trim = folder.path() / fmt::format("seg{}.trim.wav", i);
        TRY(transcribe::run_ffmpeg_step(*ffmpeg, {"-y", "-i", tool_arg(outputs[i]), "-af", std::string(kTrimFilter), tool_arg(trim)},
                                        cancel, deadline));
        const double slot = std::max(lines[i].end - lines[i].start, 0.1);
        std::optional<double> duration;
        if (auto wav = read_wav_info(trim))
            duration = wav->seconds();
        else
            duration = media_duration(trim, tools);
        fs::path clip = trim;
        // An unknown duration is replaced by the slot itself, which gives a ratio of 1 and leaves
        // the clip at its own speed.
        if (auto tempo = fit_tempo(duration.value_or(slot), slot)) {
            const fs::path fit = folder.path() / fmt::format("seg{}.fit.wav", i);
            TRY(transcribe::run_ffmpeg_step(
                *ffmpeg, {"-y", "-i", tool_arg(trim), "-af", fmt::format("atempo={:.4f}", *tempo), tool_arg(fit)}, cancel,
                deadline));
            remove_quietly(trim);
            clip = fit;
        }
        // Intermediate files go as soon as the next one exists, so a long dub does not keep
        // several copies of each line on disk.
        remove_quietly(outputs[i]);
        clips.push_back({clip, lines[i].start});
    }
    if (clips.empty()) return fail("no synthesized clips");

    const fs::path assembled = folder.path() / "assembled.wav";
    TRY(assemble_track(clips, assembled, folder.path(), *ffmpeg, cancel, deadline));

    fs::path output;
    std::vector<std::string> args;
    if (req.mux_into && !req.mux_into->empty()) {
        // Both output names lie outside the scratch folder, which is deleted when this function
        // returns.
        output = dedup_output_suffixed(*req.mux_into, "dubbed");
        // The picture comes from the first input and is copied without re-encoding; sound is
        // mapped from the assembled track alone, so the video's own audio is left out.
        args = {"-y",   "-i",    tool_arg(*req.mux_into), "-i",  tool_arg(assembled), "-map", "0:v:0", "-map", "1:a:0",
                "-c:v", "copy", "-c:a",                  "aac", "-b:a",              "160k", tool_arg(output)};
    } else {
        output = dedup_sibling(req.source_path, "dub");
        args = {"-y", "-i", tool_arg(assembled), "-c:a", "aac", "-b:a", "160k", tool_arg(output)};
    }
    // The name was free when chosen, so a partial file a failed run left there is ours.
    if (auto step = transcribe::run_ffmpeg_step(*ffmpeg, args, cancel, deadline); !step) {
        remove_quietly(output);
        return Failure(std::move(step).error());
    }
    // A successful ffmpeg exit is not taken as proof of a result: an empty or absent file counts
    // as a failure, and what is there is removed.
    if (!non_empty_file(output)) {
        remove_quietly(output);
        return fail("dub produced no output file");
    }
    return answer_path(output);
}

}  // namespace corvane::video
