/*
 * Lists the microphones known to the audio server, changes the default one, and moves the default
 * off the built-in microphone while the lid is closed. inputs_from() turns a server snapshot into
 * devices, and both the default-state query and the guardian work on that list. The guardian is
 * split in two: decide() only computes a decision from its arguments, and mic_guardian_evaluate()
 * gathers the facts and carries the decision out. It reaches the system through a GuardianWorld,
 * which system_world() fills with the real functions. Diagnostics are written to a log file when
 * an environment variable is set.
 */
#include "features/audio_devices/audio_devices.h"

#include "core/log.h"
#include "core/text.h"
#include "platform/lid/lid.h"

#include <fmt/format.h>

#include <cstdlib>

namespace corvane::audio_devices {

ordered_json to_json(const InputDevice& device) {
    ordered_json out;
    out["id"] = device.id;
    out["uid"] = device.uid;
    out["name"] = device.name;
    out["transport"] = device.transport;
    out["is_builtin"] = device.is_builtin;
    out["is_continuity"] = device.is_continuity;
    out["is_default"] = device.is_default;
    out["is_running"] = device.is_running;
    return out;
}

ordered_json to_json(const DefaultInputState& state) {
    ordered_json out;
    out["running"] = state.running;
    out["is_builtin"] = state.is_builtin;
    out["name"] = state.name;
    return out;
}

namespace {

// The server describes a source by bus and form factor. Both the device list and the log go
// through this one conversion, so they agree on what is built in.
uint32_t code_of(const audio::SourceInfo& source) {
    return audio::transport_code(audio::transport_for(source.bus, source.form_factor));
}

bool continuity(uint32_t transport) {
    return transport == kContinuityWiredTransport || transport == kContinuityWirelessTransport;
}

// An empty value prints as None and the number 5 as Some(5). Strings are quoted, so an empty name
// can be told from a missing one.
template <class T>
std::string optional_debug(const std::optional<T>& value) {
    if (!value) return "None";
    if constexpr (std::is_same_v<T, std::string>)
        return fmt::format("Some({})", quoted_literal(*value));
    else
        return fmt::format("Some({})", *value);
}

}  // namespace

std::vector<InputDevice> inputs_from(const audio::SourceList& list) {
    std::vector<InputDevice> devices;
    for (const auto& source : list.sources) {
        // A monitor carries what is played, not what a microphone hears.
        if (source.is_monitor) continue;
        InputDevice device;
        device.id = source.index;
        device.uid = source.name;
        device.name = source.description;
        device.transport = code_of(source);
        device.is_builtin = device.transport == kBuiltinTransport;
        device.is_continuity = continuity(device.transport);
        // The server may report no default, which leaves the name empty. Without the first test a
        // source with an empty name would then be marked as the default.
        device.is_default = !list.default_name.empty() && source.name == list.default_name;
        device.is_running = source.state == audio::SourceState::running;
        devices.push_back(std::move(device));
    }
    return devices;
}

// A missing server or a failed query gives an empty list, not an error. For the guardian that
// means no default device, so it leaves things as they are.
std::vector<InputDevice> list_inputs() {
    auto client = audio::client();
    if (!client) return {};
    auto list = (*client)->sources();
    if (!list) return {};
    if (micdiag_enabled()) {
        // The id stays 0 when no source matches the default name, so a logged 0 can also mean that
        // there is none.
        uint32_t default_id = 0;
        for (const auto& source : list->sources)
            if (source.name == list->default_name) default_id = source.index;
        // This counts the raw sources, monitors included. Two microphones and one monitor are
        // logged as 3 devices, while the returned list has 2.
        micdiag(fmt::format("enumerate: {} device(s); default_input_id={}", list->sources.size(), default_id));
        for (const auto& source : list->sources) {
            uint32_t transport = code_of(source);
            micdiag(fmt::format("  dev={} name={} transport={} has_input={} builtin={} continuity={}", source.index,
                                quoted_literal(source.description), transport_text(transport), !source.is_monitor,
                                transport == kBuiltinTransport, continuity(transport)));
        }
    }
    return inputs_from(*list);
}

// With no default in the list, the caller gets a default-constructed state.
DefaultInputState default_state_of(const std::vector<InputDevice>& devices) {
    for (const auto& device : devices)
        if (device.is_default) return {device.is_running, device.is_builtin, device.name};
    return {};
}

DefaultInputState audio_default_input_active() { return default_state_of(list_inputs()); }

std::string set_default_error(int status) { return fmt::format("set default input: OSStatus {}", status); }

int set_default_input_status(uint32_t id) {
    auto client = audio::client();
    if (!client) return audio::kNoServerError;
    // A sink's monitor is a source too, but no input device: the server would take it as the
    // default and the list would then show no default at all. It counts as a device not there.
    auto list = (*client)->sources();
    // If the list cannot be read, the check is skipped and the request still goes to the server,
    // whose own status then decides.
    if (list)
        for (const auto& source : list->sources)
            if (source.index == id && source.is_monitor) return kNoSuchDevice;
    return (*client)->set_default_source(id);
}

// Status 0 is success; any other value becomes an error with the same text the guardian puts in
// its decision.
Result<void> audio_set_default_input(uint32_t id) {
    int status = set_default_input_status(id);
    if (status != 0) return fail("{}", set_default_error(status));
    return ok();
}

// ---- diagnostics ----

bool micdiag_enabled() { return std::getenv("CORVANE_MICDIAG") != nullptr; }

std::filesystem::path micdiag_file() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::filesystem::path folder = tmpdir && *tmpdir ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
    return folder / "corvane-debug.log";
}

// The line is written whether or not diagnostics are on. Callers ask micdiag_enabled() first,
// which also saves them the formatting.
void micdiag(std::string_view line) { log_line_to(micdiag_file(), fmt::format("[MICDIAG] {}", line)); }

void gdiag(std::string_view line) { log_line_to(micdiag_file(), fmt::format("[MICDIAG] guardian {}", line)); }

// The code is read as four characters from the highest byte down, followed by the number in hex.
// For example, 0x41420043 gives 'AB.C' (0x41420043), the zero byte showing as a dot.
std::string transport_text(uint32_t code) {
    std::string chars;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((code >> shift) & 0xff);
        // A byte that is no printable character would garble the line: it shows as a dot.
        chars += (c >= 0x20 && c < 0x7f) ? c : '.';
    }
    return fmt::format("'{}' (0x{:08x})", chars, code);
}

// ---- the guardian ----

ordered_json to_json(const GuardianDecision& decision) {
    // Missing values are written as null, so the reader finds the same keys in each decision.
    auto or_null = [](const auto& value) { return value ? ordered_json(*value) : ordered_json(nullptr); };
    ordered_json out;
    out["action"] = decision.action;
    out["clamshell"] = decision.clamshell;
    out["from_id"] = or_null(decision.from_id);
    out["from_name"] = or_null(decision.from_name);
    out["to_id"] = or_null(decision.to_id);
    out["to_name"] = or_null(decision.to_name);
    out["to_continuity"] = decision.to_continuity;
    out["error"] = or_null(decision.error);
    return out;
}

// Any continuity device beats the other external ones, and the last of the best kind is taken.
// From built-in, USB A, phone, USB B the phone wins; without the phone it is USB B. The result is
// null if only built-in devices exist, and otherwise points into the given vector, which must
// outlive it unchanged.
const InputDevice* pick_alternative(const std::vector<InputDevice>& devices) {
    const InputDevice* best = nullptr;
    for (const auto& device : devices) {
        if (device.is_builtin) continue;
        // ">=": among equals the later one wins.
        if (!best || int(device.is_continuity) >= int(best->is_continuity)) best = &device;
    }
    return best;
}

namespace {

const InputDevice* default_of(const std::vector<InputDevice>& devices) {
    for (const auto& device : devices)
        if (device.is_default) return &device;
    return nullptr;
}

}  // namespace

// A switch is called for only when the lid is closed, the default is the built-in microphone and,
// if require_running is set, that microphone is in use. In the other cases the action keeps its
// initial value. Nothing is changed on the system here.
GuardianDecision decide(bool clamshell, const std::vector<InputDevice>& devices, bool require_running) {
    GuardianDecision decision;
    if (!clamshell) return decision;
    decision.clamshell = true;
    const InputDevice* current = default_of(devices);
    // The current default is noted before the tests below, so a decision to do nothing still tells
    // which device was found.
    if (current) {
        decision.from_id = current->id;
        decision.from_name = current->name;
    }
    bool builtin = current && current->is_builtin;
    bool running_ok = !require_running || (current && current->is_running);
    if (!current || !builtin || !running_ok) return decision;
    const InputDevice* alternative = pick_alternative(devices);
    // This case has its own action, so callers can tell a needed switch without a target from no
    // need to switch.
    if (!alternative) {
        decision.action = "no_alternative";
        return decision;
    }
    // At this point the word is only a plan. mic_guardian_evaluate() makes the call and corrects
    // the action if it fails; with act false it stays and tells what would be done.
    decision.action = "switched";
    decision.to_id = alternative->id;
    decision.to_name = alternative->name;
    decision.to_continuity = alternative->is_continuity;
    return decision;
}

// These three functions are how mic_guardian_evaluate() reads and changes devices, so a world with
// other functions can drive it without real hardware.
GuardianWorld system_world() {
    GuardianWorld world;
    world.clamshell = [] { return lid::is_clamshell(); };
    world.list_inputs = [] { return list_inputs(); };
    world.set_default = [](uint32_t id) { return set_default_input_status(id); };
    return world;
}

GuardianDecision mic_guardian_evaluate(const GuardianWorld& world, bool require_running, bool act) {
    const bool diag = micdiag_enabled();
    const bool clamshell = world.clamshell();
    if (diag) gdiag(fmt::format("evaluate: clamshell={} require_running={} act={}", clamshell, require_running, act));
    // With the lid open the devices are not listed at all, which spares a server query. The empty
    // list does no harm because decide() returns before looking at it.
    if (!clamshell) return decide(false, {}, require_running);

    auto devices = world.list_inputs();
    GuardianDecision decision = decide(true, devices, require_running);
    if (diag) {
        // The default and the alternative are worked out again just for the log. The same list
        // goes in, so the lines match what decide() saw.
        const InputDevice* current = default_of(devices);
        std::optional<std::string> current_name;
        if (current) current_name = current->name;
        const InputDevice* alternative = pick_alternative(devices);
        std::optional<std::string> alternative_name;
        if (alternative) alternative_name = alternative->name;
        gdiag(fmt::format("  n_devices={} default={} default_is_builtin={} running_ok={}", devices.size(),
                          optional_debug(current_name), current && current->is_builtin,
                          !require_running || (current && current->is_running)));
        gdiag(fmt::format("  pick_alternative={}", optional_debug(alternative_name)));
    }
    if (decision.action == "switched" && act) {
        // Reading to_id without a check is fine here, because decide() fills it whenever it sets
        // the action to "switched".
        int status = world.set_default(*decision.to_id);
        if (status != 0) {
            // The target fields are kept on failure, so the decision still names the device that
            // was tried, along with the error.
            decision.action = "switch_failed";
            decision.error = set_default_error(status);
        }
    }
    return decision;
}

}  // namespace corvane::audio_devices
