/*
 * Registers four synchronous commands that turn JSON arguments into typed values, call the device
 * and guardian functions, and turn what comes back into JSON. The handlers keep no state between
 * calls, so each one works on what the sound server and the lid report at that moment.
 */
#include "features/audio_devices/audio_devices.h"
#include "platform/commands/command_table.h"

namespace corvane::audio_devices {

using commands::Args;
using commands::CallContext;

void register_commands(commands::CommandTable& table) {
    table.sync("audio_input_devices", [](const Args&, const CallContext&) -> Result<ordered_json> {
        ordered_json out = ordered_json::array();
        for (const auto& device : list_inputs()) out.push_back(to_json(device));
        return out;
    });
    table.sync("audio_default_input_active", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return to_json(audio_default_input_active());
    });
    table.sync("audio_set_default_input", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto id = TRY(args.get<uint32_t>("deviceId"));
        TRY(audio_set_default_input(id));
        // Success has no value to return, so the caller gets null; a refused device has already
        // left through TRY.
        return ordered_json(nullptr);
    });
    table.sync("mic_guardian_evaluate", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        bool require_running = TRY(args.get<bool>("requireRunning"));
        // Both flags are read before the guardian runs, so a bad argument cannot leave the default
        // input changed.
        bool act = TRY(args.get<bool>("act"));
        return to_json(mic_guardian_evaluate(system_world(), require_running, act));
    });
}

}  // namespace corvane::audio_devices
