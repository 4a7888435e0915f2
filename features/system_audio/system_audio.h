#pragma once
// What the machine plays (every application's output, as the speakers get it) captured to a
// raw sample file while the browser panel is recorded, so that the video gets its sound. The
// file is headerless 32-bit float, little-endian, interleaved stereo at 48,000 Hz: what
// ffmpeg reads with "-f f32le -ar 48000 -ac 2".
//
// Here the capture is a record stream on the default sink's monitor. Its steps are logged in
// "[SYSAUDIO]" lines on standard error whose words come from the system the capture was first
// built on (a process tap, an aggregate device, an I/O callback): connecting the stream is the
// tap, the stream's unique name the aggregate device, uncorking it the I/O start.
#include "core/result.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::audio {
class RecordStream;
}

namespace corvane::system_audio {

// One buffer of samples as the sound system hands it over: `samples` floats holding frames of
// `channels` samples each (a planar buffer holds one channel: 1). `data` may be null for a
// buffer that carries nothing.
struct SampleBuffer {
    const float* data = nullptr;
    size_t samples = 0;
    uint32_t channels = 0;
};

// Left, right, left, right … from what arrived: two or more buffers (the first two present) are
// one channel each, left and right, as long as the shorter; a single buffer of N channels gives
// a mono sample twice, or the first two channels of each frame; further buffers or channels are
// dropped. Nothing from no buffers.
std::vector<float> interleave_stereo(std::span<const SampleBuffer> buffers);

// A file behind a mutex with an 8 KiB buffer in front of it. The capture's callback appends
// under the lock, stop flushes under it; write errors are dropped (a capture never fails midway).
class SampleWriter {
public:
    explicit SampleWriter(int fd);
    ~SampleWriter();  // flushes, then closes
    SampleWriter(const SampleWriter&) = delete;
    SampleWriter& operator=(const SampleWriter&) = delete;

    void append(const void* bytes, size_t size);
    void flush();

private:
    void flush_locked();
    void write_out(const char* bytes, size_t size);

    static constexpr size_t capacity = 8 * 1024;
    std::mutex mutex_;
    int fd_;
    std::vector<char> buffer_;
};

// A running capture; hand it to stop() when done.
struct AudioCapture {
    std::string path;
    std::shared_ptr<SampleWriter> writer;
    std::unique_ptr<audio::RecordStream> stream;
    uint32_t tap_id = 0;  // the stream's number on the server
    std::string agg_uid;  // unique within the process: "…tap-agg.{pid}.{start number}"

    AudioCapture();
    AudioCapture(AudioCapture&&) noexcept;
    AudioCapture& operator=(AudioCapture&&) noexcept;
    ~AudioCapture();
};

// Creates (or truncates) `path` and starts capturing into it; `chrome_pid` only goes into the
// first log line. Fails with "create audio file: {}", "create process tap: OSStatus {}",
// "read tap uid: OSStatus {}" or "start IO: OSStatus {}" (the sound server's text in place of
// the status), after undoing what it had made; the file may then be there, empty.
Result<AudioCapture> start(const std::string& path, std::optional<pid_t> chrome_pid);

// Ends the capture. Never fails: once it returns, every sample delivered is in the file, also
// when the sound server went away meanwhile.
void stop(AudioCapture capture);

}  // namespace corvane::system_audio
