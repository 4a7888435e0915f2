#include "features/voice/recorder.h"
#include "platform/commands/command_table.h"

#include <charconv>
#include <cstdlib>

namespace corvane::voice {

using commands::Args;
using commands::CallContext;

namespace {

ordered_json to_json(const VoiceRecordingInfo& info) {
    ordered_json out;
    out["path"] = info.path;
    out["started_at_ms"] = info.started_at_ms;
    return out;
}

// A single-precision level in its shortest form (-23.5, not -23.499998092651367).
double shortest(float value) {
    char text[32];
    auto end = std::to_chars(text, text + sizeof text - 1, value).ptr;
    *end = '\0';
    return std::strtod(text, nullptr);
}

// Every window hears of a pause and a resume, whichever window asked: the page that runs the
// memo stops its clock, the tray card and the puck show it paused.
constexpr const char* kPausedEvent = "corvane:voice-paused";

}  // namespace

void register_commands(commands::CommandTable& table) {
    table.sync("voice_start_recording", [](const Args& args, const CallContext& call) -> Result<ordered_json> {
        auto target_dir = TRY(args.get<std::string>("targetDir"));
        auto label = TRY(args.get<std::string>("label"));
        return to_json(TRY(start_recording(call.state<VoiceState>(), target_dir, label)));
    });
    table.sync("voice_stop_recording", [](const Args&, const CallContext& call) -> Result<ordered_json> {
        return to_json(TRY(stop_recording(call.state<VoiceState>())));
    });
    table.sync("voice_pause_recording", [](const Args&, const CallContext& call) -> Result<ordered_json> {
        TRY(pause_recording(call.state<VoiceState>()));
        call.app.emit(kPausedEvent, json{{"paused", true}});
        return ordered_json(nullptr);
    });
    table.sync("voice_resume_recording", [](const Args&, const CallContext& call) -> Result<ordered_json> {
        TRY(resume_recording(call.state<VoiceState>()));
        call.app.emit(kPausedEvent, json{{"paused", false}});
        return ordered_json(nullptr);
    });
    table.sync("voice_is_recording", [](const Args&, const CallContext& call) -> Result<ordered_json> {
        return ordered_json(is_recording(call.state<VoiceState>()));
    });
    table.sync("voice_started_at_ms", [](const Args&, const CallContext& call) -> Result<ordered_json> {
        auto started = started_at_ms(call.state<VoiceState>());
        if (!started) return ordered_json(nullptr);
        return ordered_json(*started);
    });
    table.sync("voice_meter_peak", [](const Args&, const CallContext& call) -> Result<ordered_json> {
        return ordered_json(shortest(TRY(meter_peak(call.state<VoiceState>()))));
    });
    table.sync("voice_mark_moment", [](const Args&, const CallContext& call) -> Result<ordered_json> {
        return ordered_json(TRY(mark_moment(call.state<VoiceState>())));
    });
    table.sync("voice_default_input_info", [](const Args&, const CallContext&) -> Result<ordered_json> {
        auto info = TRY(default_input_info());
        ordered_json out;
        out["name"] = info.name;
        out["transport"] = info.transport;
        return out;
    });
}

}  // namespace corvane::voice
