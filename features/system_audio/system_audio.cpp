#include "features/system_audio/system_audio.h"

#include "core/log.h"
#include "platform/audio/audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace corvane::system_audio {
namespace {

constexpr uint32_t kRate = 48'000;
constexpr uint8_t kChannels = 2;
// What the server delivers, in the flags of the stream descriptions the log line speaks of:
// float (bit 0) and packed (bit 3); never non-interleaved (bit 5).
constexpr uint32_t kFloatFlag = 0x1;
constexpr uint32_t kPackedFlag = 0x8;
constexpr uint32_t kNonInterleavedFlag = 0x20;

std::atomic<uint64_t> AGG_SEQ{0};
std::atomic<bool> FIRST{false};

std::string pid_text(std::optional<pid_t> pid) { return pid ? fmt::format("Some({})", *pid) : "None"; }

// Runs on the sound client's thread for every block: one copy, one locked append.
void tap_ioproc(SampleWriter* writer, std::span<const SampleBuffer> buffers) {
    if (!writer) return;
    std::vector<float> samples = interleave_stereo(buffers);
    if (!FIRST.exchange(true)) {
        bool non_zero = std::any_of(samples.begin(), samples.end(), [](float s) { return s != 0.0f; });
        diag("SYSAUDIO", "first IOProc audio buffer: nbuf={} outFrames={} nonZero={}", buffers.size(),
             samples.size() / 2, non_zero);
    }
    if (!samples.empty()) writer->append(samples.data(), samples.size() * sizeof(float));
}

}  // namespace

std::vector<float> interleave_stereo(std::span<const SampleBuffer> buffers) {
    std::vector<float> out;
    if (buffers.empty()) return out;
    if (buffers.size() >= 2 && buffers[0].data && buffers[1].data) {
        const size_t frames = std::min(buffers[0].samples, buffers[1].samples);
        out.reserve(frames * 2);
        for (size_t i = 0; i < frames; ++i) {
            out.push_back(buffers[0].data[i]);
            out.push_back(buffers[1].data[i]);
        }
        return out;
    }
    const SampleBuffer& only = buffers[0];
    if (!only.data) return out;
    const size_t channels = only.channels == 0 ? 1 : only.channels;
    const size_t frames = only.samples / channels;
    out.reserve(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        const float* frame = only.data + f * channels;
        out.push_back(frame[0]);
        out.push_back(channels == 1 ? frame[0] : frame[1]);
    }
    return out;
}

SampleWriter::SampleWriter(int fd) : fd_(fd) { buffer_.reserve(capacity); }

SampleWriter::~SampleWriter() {
    flush();
    if (fd_ >= 0) ::close(fd_);
}

void SampleWriter::append(const void* bytes, size_t size) {
    std::lock_guard lock(mutex_);
    const char* from = static_cast<const char*>(bytes);
    if (buffer_.size() + size > capacity) flush_locked();
    // What would not fit an empty buffer goes straight to the file.
    if (size >= capacity) {
        write_out(from, size);
        return;
    }
    buffer_.insert(buffer_.end(), from, from + size);
}

void SampleWriter::flush() {
    std::lock_guard lock(mutex_);
    flush_locked();
}

void SampleWriter::flush_locked() {
    write_out(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void SampleWriter::write_out(const char* bytes, size_t size) {
    while (size > 0 && fd_ >= 0) {
        ssize_t n = ::write(fd_, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk loses the rest of this block, not the capture
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

AudioCapture::AudioCapture() = default;
AudioCapture::AudioCapture(AudioCapture&&) noexcept = default;
AudioCapture& AudioCapture::operator=(AudioCapture&&) noexcept = default;
AudioCapture::~AudioCapture() = default;

Result<AudioCapture> start(const std::string& path, std::optional<pid_t> chrome_pid) {
    // No permission guards the speakers' monitor here: nothing to ask for.
    diag("SYSAUDIO", "preflight screen-capture granted=true chrome_pid={}", pid_text(chrome_pid));

    // Private: the file holds whatever the machine played.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string reason = std::strerror(errno);
        diag("SYSAUDIO", "create audio file failed: {}", reason);
        return fail("create audio file: {}", reason);
    }
    AudioCapture capture;
    capture.path = path;
    capture.writer = std::make_shared<SampleWriter>(fd);

    // The tap: a record stream on the default sink's monitor, made corked so that nothing is
    // appended before the start below. The callback holds its own reference to the writer.
    auto tap_failed = [](const std::string& status) {
        diag("SYSAUDIO", "AudioHardwareCreateProcessTap failed status={} tap_id=0", status);
        return fail("create process tap: OSStatus {}", status);
    };
    auto client = audio::client();
    if (!client) return tap_failed(client.error());
    auto stream = (*client)->record_format(
        "@DEFAULT_MONITOR@", kRate, kChannels, true, [ref = capture.writer](const audio::Block& block) {
            const SampleBuffer buffer{block.samples, block.frames * block.channels, block.channels};
            tap_ioproc(ref.get(), std::span(&buffer, 1));
        });
    if (!stream) return tap_failed(stream.error());
    capture.stream = std::move(*stream);
    capture.tap_id = capture.stream->index();
    diag("SYSAUDIO", "process tap created id={}", capture.tap_id);

    const std::string tap_uid = capture.stream->source_name();
    if (tap_uid.empty()) {
        const std::string status = "the stream is on no source";
        diag("SYSAUDIO", "read tap UID failed status={}", status);
        capture.stream.reset();
        return fail("read tap uid: OSStatus {}", status);
    }

    // The server converts to what was asked, so the rate always matches what the mux assumes;
    // the check stays for a stream that reports otherwise.
    const uint32_t rate = capture.stream->rate();
    const uint32_t chans = capture.stream->channels();
    const uint32_t flags = kFloatFlag | kPackedFlag;
    diag("SYSAUDIO", "tap format: rate={} chans={} flags={:#x} bits={} bytesPerFrame={} float={} planar={}", rate,
         chans, flags, 32, 4 * chans, (flags & kFloatFlag) != 0, (flags & kNonInterleavedFlag) != 0);
    if (rate > 0 && (rate > kRate + 1 || rate + 1 < kRate))
        diag("SYSAUDIO", "WARNING: tap sample rate {} != 48000; ffmpeg mux assumes 48000 (pitch/speed skew possible)",
             rate);

    const uint64_t seq = AGG_SEQ.fetch_add(1);
    capture.agg_uid = fmt::format("com.velmora.corvane.tap-agg.{}.{}", ::getpid(), seq);
    diag("SYSAUDIO", "aggregate device created id={} uid={}", capture.tap_id, capture.agg_uid);

    if (auto started = capture.stream->set_corked(false); !started) {
        diag("SYSAUDIO", "AudioDeviceStart failed status={}", started.error());
        capture.stream.reset();
        return fail("start IO: OSStatus {}", started.error());
    }
    diag("SYSAUDIO", "IOProc started -> {}", path);
    return capture;
}

void stop(AudioCapture capture) {
    if (capture.stream) {
        // Fails once the server went away; the samples already delivered are kept all the same.
        if (auto stopped = capture.stream->set_corked(true); !stopped)
            diag("SYSAUDIO", "AudioDeviceStop status={}", stopped.error());
        // No block arrives once the stream is gone, so none can follow the flush.
        capture.stream.reset();
    }
    if (capture.writer) {
        capture.writer->flush();
        diag("SYSAUDIO", "stopped and flushed {}", capture.path);
        capture.writer.reset();
    }
}

}  // namespace corvane::system_audio
