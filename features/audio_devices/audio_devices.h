#pragma once
// The microphones of the machine as the settings and the recorders see them: the sound server's
// sources that take input (monitors of what is played are left out), which one is the default and
// whether it is in use, making another one the default, and the microphone guardian, which
// decides before a recording whether the built-in microphone is a bad choice because the lid is
// closed.
//
// A device's id is the server's index of the source, its uid the source's name, its name the
// description a person reads, its transport the four-character code of how it reaches the
// machine. Continuity microphones (a phone lent as a microphone) do not exist here, so
// is_continuity is always false on this system; the guardian still prefers one if it is ever told
// of one.
#include "core/json.h"
#include "core/result.h"
#include "platform/audio/audio.h"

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

namespace corvane::audio_devices {

struct InputDevice {
    uint32_t id = 0;
    std::string uid;
    std::string name;
    uint32_t transport = 0;
    bool is_builtin = false;
    bool is_continuity = false;
    bool is_default = false;
    bool is_running = false;
};
// Keys id, uid, name, transport, is_builtin, is_continuity, is_default, is_running.
ordered_json to_json(const InputDevice& device);

// The four-character transport codes the flags look at.
inline constexpr uint32_t kBuiltinTransport = 0x626c746eu;           // 'bltn'
inline constexpr uint32_t kContinuityWiredTransport = 0x63637764u;   // 'ccwd'
inline constexpr uint32_t kContinuityWirelessTransport = 0x6363776cu;  // 'ccwl'

struct DefaultInputState {
    bool running = false;
    bool is_builtin = false;
    std::string name;
};
// Keys running, is_builtin, name.
ordered_json to_json(const DefaultInputState& state);

// The inputs among the server's sources, in its order, each with its flags.
std::vector<InputDevice> inputs_from(const audio::SourceList& list);
// The same from the server now; empty when it cannot be asked. With the diagnostics on, one line
// for the listing and one for every source, inputs or not.
std::vector<InputDevice> list_inputs();

// The first default device's state, or the empty state without one.
DefaultInputState default_state_of(const std::vector<InputDevice>& devices);
DefaultInputState audio_default_input_active();

// The sound server's number for "no such entity", given for an id that is no input device.
inline constexpr int kNoSuchDevice = 5;

// "set default input: OSStatus {status}".
std::string set_default_error(int status);
// Makes the device the default input: 0, or the sound server's error number (an id that is no
// input device — no source at all, or a sink's monitor — is refused and changes nothing).
int set_default_input_status(uint32_t id);
Result<void> audio_set_default_input(uint32_t id);

// ---- diagnostics ----

// On while CORVANE_MICDIAG is set, to anything.
bool micdiag_enabled();
// "corvane-debug.log" in the user's temporary folder ($TMPDIR, else the system's).
std::filesystem::path micdiag_file();
// Append "[MICDIAG] {line}" and "[MICDIAG] guardian {line}" to that file, opened safely; every
// failure is ignored. Callers check micdiag_enabled() first.
void micdiag(std::string_view line);
void gdiag(std::string_view line);
// A code as its four characters in single quotes and in hexadecimal: "'bltn' (0x626c746e)".
std::string transport_text(uint32_t code);

// ---- the guardian ----

struct GuardianDecision {
    std::string action = "ok";  // "ok", "switched", "switch_failed" or "no_alternative"
    bool clamshell = false;
    std::optional<uint32_t> from_id;
    std::optional<std::string> from_name;
    std::optional<uint32_t> to_id;
    std::optional<std::string> to_name;
    bool to_continuity = false;
    std::optional<std::string> error;
};
// Keys action, clamshell, from_id, from_name, to_id, to_name, to_continuity, error.
ordered_json to_json(const GuardianDecision& decision);

// The device to switch to from a built-in default: not built-in, a Continuity microphone before
// any other, and among equals the one that comes last.
const InputDevice* pick_alternative(const std::vector<InputDevice>& devices);

// The decision alone, changing nothing: "ok" (lid open, no default, the default not built-in or
// not running when it must be), "no_alternative" or "switched".
GuardianDecision decide(bool clamshell, const std::vector<InputDevice>& devices, bool require_running);

// What the guardian looks at and changes, so tests can give it a lid of their own.
struct GuardianWorld {
    std::function<bool()> clamshell;
    std::function<std::vector<InputDevice>()> list_inputs;
    std::function<int(uint32_t)> set_default;  // 0 or an error number
};
// The machine's lid and the sound server.
GuardianWorld system_world();

// The guardian: decide, and with `act` make the alternative the default ("switch_failed" with
// the error when that is refused). Never fails. Devices are listed only when the lid is closed.
GuardianDecision mic_guardian_evaluate(const GuardianWorld& world, bool require_running, bool act);

// audio_input_devices, audio_default_input_active, audio_set_default_input,
// mic_guardian_evaluate.
void register_commands(commands::CommandTable& table);

}  // namespace corvane::audio_devices
