#include "features/voice/recorder.h"
#include "features/voice/memo_files.h"

#include "core/fs_write.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "features/voice/capture.h"
#include "platform/audio/audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace corvane::voice {

namespace fs = std::filesystem;

namespace {

std::mutex hooks_mutex;
RecorderHooks installed_hooks;

void call_hook(std::function<void()> RecorderHooks::*member) {
    std::function<void()> hook;
    {
        std::lock_guard lock(hooks_mutex);
        hook = installed_hooks.*member;
    }
    if (hook) hook();
}

constexpr unsigned kNameAttempts = 10'000;

std::string recorder_system_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::uint64_t clock_ms() {
    const int64_t now = unix_millis_now();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

VoiceRecordingInfo info_of(const ActiveRecording& recording) {
    return {to_utf8_lossy(recording.path.string()), recording.started_at_ms};
}

// The marks so far, or none when the file is missing or holds anything but an array of
// unsigned integers.
std::vector<std::uint64_t> read_marks(const fs::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return {};
    json parsed = json::parse(*bytes, nullptr, false);
    if (!parsed.is_array()) return {};
    std::vector<std::uint64_t> marks;
    for (const auto& value : parsed) {
        if (!value.is_number_unsigned()) return {};
        marks.push_back(value.get<std::uint64_t>());
    }
    return marks;
}

// The reason of a failed atomic write ("{step} {path}: {reason}").
std::string recorder_write_reason(const std::string& error, const fs::path& path) {
    const std::string marker = path.string() + ": ";
    auto at = error.find(marker);
    return at == std::string::npos ? error : error.substr(at + marker.size());
}

}  // namespace

void install_recorder_hooks(RecorderHooks hooks) {
    std::lock_guard lock(hooks_mutex);
    installed_hooks = std::move(hooks);
}

std::string memo_stem(const std::tm& local_time, std::string_view cleaned_label) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M", &local_time);
    if (cleaned_label.empty()) return stamp;
    return std::string(stamp) + "_" + std::string(cleaned_label);
}

std::string memo_file_name(std::string_view stem, unsigned attempt) {
    if (attempt <= 1) return std::string(stem) + ".m4a";
    return std::string(stem) + "_" + std::to_string(attempt) + ".m4a";
}

fs::path marks_path_for(const fs::path& memo) {
    fs::path marks = memo;
    return marks.replace_extension("marks.json");
}

ActiveRecording::ActiveRecording() = default;
ActiveRecording::ActiveRecording(ActiveRecording&&) noexcept = default;
ActiveRecording& ActiveRecording::operator=(ActiveRecording&&) noexcept = default;
ActiveRecording::~ActiveRecording() = default;

Result<VoiceRecordingInfo> start_recording(VoiceState& state, const fs::path& target_dir, std::string_view label) {
    // The tray shows the recording from the first moment; a start that fails takes it back,
    // unless another recording owns the indicator.
    call_hook(&RecorderHooks::set_recording_and_spin);
    std::lock_guard lock(state.mutex);
    if (state.active) return fail("already recording");
    auto failed = [](Failure failure) {
        call_hook(&RecorderHooks::clear_recording);
        return failure;
    };

    std::error_code ec;
    fs::create_directories(target_dir, ec);
    if (ec) return failed(fail("mkdir {}: {}", target_dir.string(), ec.message()));

    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    const std::string stem = memo_stem(local, clean_memo_label(label));
    const std::uint64_t started = clock_ms();

    auto activity = activity_scope::ActivityScope::begin("Recording voice memo");

    // Created exclusively and never through a link: an existing memo (same minute, same label)
    // keeps its name and the new one takes the next free suffix.
    fs::path path;
    int fd = -1;
    for (unsigned attempt = 1; attempt <= kNameAttempts && fd < 0; ++attempt) {
        path = target_dir / memo_file_name(stem, attempt);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return failed(fail("AVAudioRecorder init: {}: {}", path.string(), recorder_system_text(errno)));
    }
    if (fd < 0) return failed(fail("AVAudioRecorder init: {}: {}", path.string(), recorder_system_text(EEXIST)));

    auto capture = Capture::open(fd);
    if (!capture) {
        // The file is ours (just created) and holds no recording.
        ::unlink(path.c_str());
        switch (capture.error().step) {
            case CaptureStep::connect:
            case CaptureStep::encoder: return failed(fail("AVAudioRecorder init: {}", capture.error().text));
            case CaptureStep::header: return failed(fail("prepareToRecord returned false"));
            case CaptureStep::stream:
                return failed(fail("record() returned false — microphone permission may be denied"));
        }
    }

    ActiveRecording recording;
    recording.path = path;
    recording.recorder = std::move(*capture);
    recording.started_at_ms = started;
    recording.activity = std::move(activity);
    state.active.emplace(std::move(recording));
    call_hook(&RecorderHooks::show_puck);
    return info_of(*state.active);
}

Result<VoiceRecordingInfo> stop_recording(VoiceState& state) {
    call_hook(&RecorderHooks::clear_recording);
    call_hook(&RecorderHooks::hide_puck);
    std::lock_guard lock(state.mutex);
    if (!state.active) return fail("not recording");
    std::optional<ActiveRecording> recording;
    recording.swap(state.active);
    if (auto finished = recording->recorder->finish(); !finished)
        std::fprintf(stderr, "[voice] %s: %s\n", recording->path.c_str(), finished.error().c_str());
    VoiceRecordingInfo info = info_of(*recording);
    recording.reset();
    return info;
}

Result<void> pause_recording(VoiceState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.active) return fail("not recording");
    if (state.active->paused) return ok();
    TRY(state.active->recorder->pause());
    state.active->paused = true;
    return ok();
}

Result<void> resume_recording(VoiceState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.active) return fail("not recording");
    if (!state.active->paused) return ok();
    if (!state.active->recorder->resume()) return fail("record() returned false on resume");
    state.active->paused = false;
    return ok();
}

bool is_recording(VoiceState& state) {
    std::lock_guard lock(state.mutex);
    return state.active.has_value();
}

std::optional<std::uint64_t> started_at_ms(VoiceState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.active) return std::nullopt;
    return state.active->started_at_ms;
}

Result<float> meter_peak(VoiceState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.active) return fail("not recording");
    return state.active->recorder->peak_db();
}

Result<std::uint64_t> mark_moment(VoiceState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.active) return fail("not recording");
    const int64_t now = unix_millis_now();
    if (now < 0) return fail("clock: {}", "time is before 1970");
    const auto now_ms = static_cast<std::uint64_t>(now);
    const std::uint64_t offset = now_ms > state.active->started_at_ms ? now_ms - state.active->started_at_ms : 0;

    const fs::path path = marks_path_for(state.active->path);
    auto marks = read_marks(path);
    marks.push_back(offset);
    const std::string text = json(marks).dump();
    // A new file each time, renamed into place: a planted link is replaced, never written through.
    if (auto written = write_file_atomic(path, text); !written)
        return fail("write {}: {}", path.string(), recorder_write_reason(written.error(), path));
    return offset;
}

Result<DefaultInputInfo> default_input_info() {
    DefaultInputInfo info;
    // No server means no default input to name.
    auto client = audio::client();
    if (!client) return info;
    auto source = (*client)->default_source();
    if (!source || !*source) return info;
    info.name = (*source)->description;
    info.transport = audio::transport_for((*source)->bus, (*source)->form_factor);
    return info;
}

void register_neighbour_state(ManagedState& states) { states.manage(std::make_shared<VoiceState>()); }

}  // namespace corvane::voice
