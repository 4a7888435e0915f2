/*
 * Checks the listing of microphones and the guardian that moves the default input away from a
 * built-in one under a closed lid. The work is tested in layers: inputs_from and decide as pure
 * functions on hand-made values, mic_guardian_evaluate on a fake world that counts its calls, then
 * the same call against a running sound daemon, and at last the commands through their table. With
 * the daemon, pactl reads the default independently of the code under test. The steps of such a
 * test share that default, so they rely on what earlier steps left behind.
 */
#include "features/audio_devices/audio_devices.h"

#include "core/fs_write.h"
#include "core/process.h"
#include "platform/commands/command_table.h"
#include "platform/lid/lid.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/requires.h"
#include "tests/support/sound_daemon.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace corvane::audio_devices {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Transport codes are four ASCII characters packed with the first in the highest byte: 0x75, 0x73,
// 0x62, 0x20 give u, s, b and a blank. The JSON further down shows the same number in decimal,
// 1970496032.
constexpr uint32_t kUsb = 0x75736220u;      // 'usb '
constexpr uint32_t kVirtual = 0x76697274u;  // 'virt'

// The built-in and Continuity flags are derived from the transport, so a device made here cannot
// contradict itself. Default and running are free, because the guardian's decision turns on them.
InputDevice device(uint32_t id, std::string name, uint32_t transport, bool is_default = false, bool running = false) {
    InputDevice d;
    d.id = id;
    d.uid = "src" + std::to_string(id);
    d.name = std::move(name);
    d.transport = transport;
    d.is_builtin = transport == kBuiltinTransport;
    d.is_continuity = transport == kContinuityWiredTransport || transport == kContinuityWirelessTransport;
    d.is_default = is_default;
    d.is_running = running;
    return d;
}

audio::SourceInfo source(uint32_t index, std::string name, std::string description, std::optional<std::string> bus,
                         bool monitor, audio::SourceState state) {
    audio::SourceInfo s;
    s.index = index;
    s.name = std::move(name);
    s.description = std::move(description);
    s.bus = std::move(bus);
    s.is_monitor = monitor;
    s.state = state;
    return s;
}

TEST(InputDevices, TheServersInputsWithTheirFlags) {
    audio::SourceList list;
    list.default_name = "alsa_input.usb";
    list.sources = {
        source(0, "alsa_output.pci.monitor", "Monitor of Speakers", "pci", true, audio::SourceState::idle),
        source(1, "alsa_input.pci", "Built-in Audio", "pci", false, audio::SourceState::suspended),
        source(7, "alsa_input.usb", "Headset", "usb", false, audio::SourceState::running),
        source(9, "remapped", "Remap", std::nullopt, false, audio::SourceState::idle),
    };
    // The monitor is dropped, and ids are the server's source indexes (1, 7, 9), not positions in
    // the list. The bus picks the transport: pci gives built-in, usb gives usb, none gives
    // virtual. Idle and suspended sources both count as not running.
    auto devices = inputs_from(list);
    std::vector<std::string> dumps;
    for (const auto& d : devices) dumps.push_back(to_json(d).dump());
    EXPECT_EQ(dumps, (std::vector<std::string>{
                         R"({"id":1,"uid":"alsa_input.pci","name":"Built-in Audio","transport":1651274862,"is_builtin":true,"is_continuity":false,"is_default":false,"is_running":false})",
                         R"({"id":7,"uid":"alsa_input.usb","name":"Headset","transport":1970496032,"is_builtin":false,"is_continuity":false,"is_default":true,"is_running":true})",
                         R"({"id":9,"uid":"remapped","name":"Remap","transport":1986622068,"is_builtin":false,"is_continuity":false,"is_default":false,"is_running":false})",
                     }));
    EXPECT_EQ(to_json(default_state_of(devices)).dump(), R"({"running":true,"is_builtin":false,"name":"Headset"})");

    // No default named, or the one named is a monitor: nothing is marked.
    for (std::string named : {"", "alsa_output.pci.monitor", "gone"}) {
        list.default_name = named;
        for (const auto& d : inputs_from(list)) EXPECT_FALSE(d.is_default) << named;
        EXPECT_EQ(to_json(default_state_of(inputs_from(list))).dump(), R"({"running":false,"is_builtin":false,"name":""})");
    }
}

TEST(InputDevices, TransportText) {
    EXPECT_EQ(transport_text(kBuiltinTransport), "'bltn' (0x626c746e)");
    EXPECT_EQ(transport_text(kUsb), "'usb ' (0x75736220)");
    // Bytes that are not printable appear as dots, so the quoted part stays four characters wide.
    EXPECT_EQ(transport_text(0), "'....' (0x00000000)");
}

// ---------------------------------------------------------------- the guardian's decision

TEST(Guardian, DecidesFromTheLidTheDefaultAndTheAlternatives) {
    const InputDevice builtin = device(1, "Built-in Microphone", kBuiltinTransport, true, true);
    const InputDevice builtin_idle = device(1, "Built-in Microphone", kBuiltinTransport, true, false);
    const InputDevice usb = device(4, "USB Mic", kUsb);
    const InputDevice usb_default = device(4, "USB Mic", kUsb, true, true);
    const InputDevice virt = device(6, "Remap", kVirtual);
    const InputDevice phone = device(8, "Phone", kContinuityWirelessTransport);
    const InputDevice phone_wired = device(9, "Phone cable", kContinuityWiredTransport);
    const InputDevice other_builtin = device(2, "Built-in Line", kBuiltinTransport);
    struct Case {
        const char* what;
        bool clamshell;
        std::vector<InputDevice> devices;
        bool require_running;
        const char* decision;
    };
    // A Continuity microphone beats the others, and among equals the last listed wins. With ids 1,
    // 4, 6 the pick is 6; with 9, 1, 8, 4 the two Continuity ones are 9 and 8, so 8 is taken
    // although 4 comes after it. An open lid answers ok without even filling in from_id.
    const Case cases[] = {
        {"lid open: ok, nothing else", false, {builtin, usb}, false,
         R"({"action":"ok","clamshell":false,"from_id":null,"from_name":null,"to_id":null,"to_name":null,"to_continuity":false,"error":null})"},
        {"only the built-in microphone", true, {builtin}, false,
         R"({"action":"no_alternative","clamshell":true,"from_id":1,"from_name":"Built-in Microphone","to_id":null,"to_name":null,"to_continuity":false,"error":null})"},
        {"built-in devices are no alternative", true, {builtin, other_builtin}, false,
         R"({"action":"no_alternative","clamshell":true,"from_id":1,"from_name":"Built-in Microphone","to_id":null,"to_name":null,"to_continuity":false,"error":null})"},
        {"Continuity before USB", true, {builtin, phone, usb}, false,
         R"({"action":"switched","clamshell":true,"from_id":1,"from_name":"Built-in Microphone","to_id":8,"to_name":"Phone","to_continuity":true,"error":null})"},
        {"Continuity before USB, other order", true, {usb, phone, builtin}, false,
         R"({"action":"switched","clamshell":true,"from_id":1,"from_name":"Built-in Microphone","to_id":8,"to_name":"Phone","to_continuity":true,"error":null})"},
        {"among equals the last", true, {builtin, usb, virt}, false,
         R"({"action":"switched","clamshell":true,"from_id":1,"from_name":"Built-in Microphone","to_id":6,"to_name":"Remap","to_continuity":false,"error":null})"},
        {"among Continuity microphones the last", true, {phone_wired, builtin, phone, usb}, false,
         R"({"action":"switched","clamshell":true,"from_id":1,"from_name":"Built-in Microphone","to_id":8,"to_name":"Phone","to_continuity":true,"error":null})"},
        {"built-in not running, running required", true, {builtin_idle, usb}, true,
         R"({"action":"ok","clamshell":true,"from_id":1,"from_name":"Built-in Microphone","to_id":null,"to_name":null,"to_continuity":false,"error":null})"},
        {"built-in not running, running not required", true, {builtin_idle, usb}, false,
         R"({"action":"switched","clamshell":true,"from_id":1,"from_name":"Built-in Microphone","to_id":4,"to_name":"USB Mic","to_continuity":false,"error":null})"},
        {"built-in running, running required", true, {builtin, usb}, true,
         R"({"action":"switched","clamshell":true,"from_id":1,"from_name":"Built-in Microphone","to_id":4,"to_name":"USB Mic","to_continuity":false,"error":null})"},
        {"an external microphone is the default", true, {device(1, "Built-in Microphone", kBuiltinTransport), usb_default}, false,
         R"({"action":"ok","clamshell":true,"from_id":4,"from_name":"USB Mic","to_id":null,"to_name":null,"to_continuity":false,"error":null})"},
        {"no default device", true, {device(1, "Built-in Microphone", kBuiltinTransport), usb}, false,
         R"({"action":"ok","clamshell":true,"from_id":null,"from_name":null,"to_id":null,"to_name":null,"to_continuity":false,"error":null})"},
        {"no device at all, running required", true, {}, true,
         R"({"action":"ok","clamshell":true,"from_id":null,"from_name":null,"to_id":null,"to_name":null,"to_continuity":false,"error":null})"},
    };
    // Unset ids and names must come out as null, and that is compared too. A closed lid with no
    // default is ok, not no_alternative: there is nothing to move away from.
    for (const auto& c : cases) EXPECT_EQ(to_json(decide(c.clamshell, c.devices, c.require_running)).dump(), c.decision) << c.what;
}

// A world whose devices and switch the test gives, counting what the guardian asks.
struct FakeWorld {
    bool clamshell = true;
    std::vector<InputDevice> devices;
    // The number set_default answers with; 0 means the switch worked, and a refusal's number ends
    // up in the error text.
    int status = 0;
    int listings = 0;
    std::vector<uint32_t> switched_to;

    GuardianWorld world() {
        // The callbacks point back at this object, so it has to outlive the GuardianWorld. They
        // read the fields at call time, not when the world is built.
        GuardianWorld w;
        w.clamshell = [this] { return clamshell; };
        w.list_inputs = [this] {
            ++listings;
            return devices;
        };
        w.set_default = [this](uint32_t id) {
            // The id is recorded before the status is returned, so refused switches are counted as
            // well.
            switched_to.push_back(id);
            return status;
        };
        return w;
    }
};

TEST(Guardian, ActsOnlyWhenAskedAndReportsARefusal) {
    const std::vector<InputDevice> devices = {device(1, "Built-in Microphone", kBuiltinTransport, true, true),
                                              device(4, "USB Mic", kUsb)};
    struct Case {
        const char* what;
        bool clamshell;
        bool act;
        int status;
        const char* action;
        std::optional<std::string> error;
        int listings;
        std::vector<uint32_t> switched_to;
    };
    // An open lid is decided without listing devices, hence 0 listings. With act false the action
    // already reads switched although no switch was asked for, so the word alone does not tell
    // that the default moved. A refusal turns it into switch_failed with the number in the text.
    const Case cases[] = {
        {"lid open lists nothing", false, true, 0, "ok", std::nullopt, 0, {}},
        {"act false changes nothing", true, false, 0, "switched", std::nullopt, 1, {}},
        {"act true switches", true, true, 0, "switched", std::nullopt, 1, {4}},
        {"a refused switch", true, true, 5, "switch_failed", "set default input: OSStatus 5", 1, {4}},
        {"no server", true, true, audio::kNoServerError, "switch_failed", "set default input: OSStatus 6", 1, {4}},
    };
    for (const auto& c : cases) {
        FakeWorld fake;
        fake.clamshell = c.clamshell;
        fake.devices = devices;
        fake.status = c.status;
        auto decision = mic_guardian_evaluate(fake.world(), false, c.act);
        EXPECT_EQ(decision.action, c.action) << c.what;
        EXPECT_EQ(decision.error, c.error) << c.what;
        EXPECT_EQ(fake.listings, c.listings) << c.what;
        EXPECT_EQ(fake.switched_to, c.switched_to) << c.what;
        if (c.clamshell) {
            EXPECT_EQ(decision.to_id, 4u) << c.what << ": the decision still names the alternative";
            EXPECT_EQ(decision.from_id, 1u) << c.what;
        }
    }
}

// ---------------------------------------------------------------- against a sound server

std::string pactl(std::vector<std::string> args) {
    // Runs the command-line client and returns its output without trailing line ends, ready to
    // compare with a source name. A failed start or a non-zero exit throws, so a broken setup step
    // ends the test instead of letting later checks run on a wrong state.
    ProcessOptions options;
    options.argv = {"pactl"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.timeout = std::chrono::seconds(60);
    auto done = run_process(options);
    if (!done || !done->success()) throw std::runtime_error("pactl failed: " + (done ? done->err : done.error()));
    std::string out = done->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A lid tree: the lid in `lid_state`, the panel dark and an external display lit.
void make_lid_tree(const fs::path& root, const char* lid_state) {
    write_file(root / "proc/acpi/button/lid/LID0/state", std::string("state:      ") + lid_state + "\n");
    // The displays are the same in both trees, panel dark and external one lit, so the lid state
    // is the only difference between an open and a closed one.
    write_file(root / "sys/class/drm/card0-eDP-1/status", "connected\n");
    write_file(root / "sys/class/drm/card0-eDP-1/enabled", "disabled\n");
    write_file(root / "sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    write_file(root / "sys/class/drm/card0-HDMI-A-1/enabled", "enabled\n");
}

// Returns a pointer into the given vector, valid only while that vector lives unchanged, or null
// when no device has the uid. Pass a list kept in a variable, not a temporary.
const InputDevice* find(const std::vector<InputDevice>& devices, const std::string& uid) {
    for (const auto& d : devices)
        if (d.uid == uid) return &d;
    return nullptr;
}

TEST(GuardianOnTheServer, SwitchesAwayFromABuiltInMicrophoneUnderAClosedLid) {
    CORVANE_NEEDS("pulseaudio", "pactl");
    // The second microphone gives the guardian two external candidates, mic and mic2, so the rule
    // that the last one wins shows.
    testing::SoundDaemon sound(testing::SoundDaemon::SecondMic::yes);
    // A microphone that says it is wired into the machine, made the default.
    pactl({"load-module", "module-remap-source", "source_name=internal", "master=micsink.monitor",
           "source_properties='device.form_factor=internal device.description=Internal'"});
    pactl({"set-default-source", "internal"});

    auto devices = list_inputs();
    std::vector<std::string> uids;
    for (const auto& d : devices) uids.push_back(d.uid);
    EXPECT_EQ(uids, (std::vector<std::string>{"mic", "mic2", "internal"})) << "monitors are no inputs";
    ASSERT_TRUE(find(devices, "internal") && find(devices, "mic2"));
    EXPECT_TRUE(find(devices, "internal")->is_builtin);
    EXPECT_TRUE(find(devices, "internal")->is_default);
    EXPECT_EQ(find(devices, "mic2")->name, "Mic 2");
    // The server numbers its sources at run time, so ids are read from the list instead of being
    // written down.
    const uint32_t internal_id = find(devices, "internal")->id, mic2_id = find(devices, "mic2")->id;

    TempDir open_lid, closed_lid;
    make_lid_tree(open_lid.path(), "open");
    make_lid_tree(closed_lid.path(), "closed");
    auto with_lid = [](const fs::path& root) {
        // Listing and switching stay real; only the lid answer is replaced. The inner lambda
        // copies root because it is called after with_lid has returned.
        GuardianWorld world = system_world();
        world.clamshell = [root] { return lid::is_clamshell_at(root); };
        return world;
    };

    auto open = mic_guardian_evaluate(with_lid(open_lid.path()), false, true);
    EXPECT_EQ(open.action, "ok");
    EXPECT_FALSE(open.clamshell);
    EXPECT_EQ(pactl({"get-default-source"}), "internal");

    // Asked without acting: the answer names the switch, the server's default stays.
    auto dry = mic_guardian_evaluate(with_lid(closed_lid.path()), false, false);
    EXPECT_EQ(dry.action, "switched");
    EXPECT_EQ(dry.from_id, internal_id);
    EXPECT_EQ(dry.from_name, "Internal");
    EXPECT_EQ(dry.to_id, mic2_id) << "the last of the other microphones";
    EXPECT_EQ(dry.to_name, "Mic 2");
    EXPECT_EQ(pactl({"get-default-source"}), "internal");

    // The default is idle: with running required there is nothing to do.
    auto idle = mic_guardian_evaluate(with_lid(closed_lid.path()), true, true);
    // Nothing records from the default, so it is idle. The answer is ok even though acting is
    // allowed and the lid is closed, yet from_name is still filled in.
    EXPECT_EQ(idle.action, "ok");
    EXPECT_TRUE(idle.clamshell);
    EXPECT_EQ(idle.from_name, "Internal");
    EXPECT_EQ(pactl({"get-default-source"}), "internal");

    auto acted = mic_guardian_evaluate(with_lid(closed_lid.path()), false, true);
    EXPECT_EQ(acted.action, "switched");
    EXPECT_EQ(pactl({"get-default-source"}), "mic2");

    // Now an external microphone is the default: nothing more to do.
    auto again = mic_guardian_evaluate(with_lid(closed_lid.path()), false, true);
    EXPECT_EQ(again.action, "ok");
    // The switch is stable: once mic2 is the default, a repeat leaves it alone instead of moving
    // on to mic.
    EXPECT_EQ(again.from_name, "Mic 2");

    // Undo through the same call the front-end makes, and a device that is not there.
    EXPECT_TRUE(audio_set_default_input(internal_id));
    EXPECT_EQ(pactl({"get-default-source"}), "internal");
    // Devices that are not there, and a monitor of what is played, which is no input device.
    auto sources = audio::client().value()->sources().value().sources;
    auto monitor = std::find_if(sources.begin(), sources.end(), [](const auto& s) { return s.name == "spk.monitor"; });
    ASSERT_NE(monitor, sources.end());
    const uint32_t monitor_id = monitor->index;
    // mic2_id + 1000 names no source. The monitor does exist on the server, so it shows that
    // existing is not enough: a source must also be an input, and both refusals carry code 5.
    for (uint32_t id : {mic2_id + 1000, monitor_id}) {
        auto bad = audio_set_default_input(id);
        ASSERT_FALSE(bad) << id;
        EXPECT_EQ(bad.error(), "set default input: OSStatus 5") << id;
        EXPECT_EQ(pactl({"get-default-source"}), "internal") << id;
    }
}

// A file that cannot be read gives an empty list, so a log that was not written fails the size
// checks below.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    auto bytes = read_file_bytes(file);
    if (!bytes) return lines;
    std::istringstream in(*bytes);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(MicDiagnostics, LinesInTheTemporaryFolderOnlyWhenAsked) {
    CORVANE_NEEDS("pulseaudio", "pactl");
    testing::SoundDaemon sound;
    TempDir tmp;
    // TMPDIR leads the log file into a folder of this test's own, away from any log already in the
    // usual one.
    ScopedEnv env("TMPDIR", tmp.path().string());
    const fs::path file = tmp.path() / "corvane-debug.log";
    FakeWorld fake;
    // The name holds quotes so that their escaping in the log shows, and being the only device it
    // leaves the guardian no alternative.
    fake.devices = {device(1, "Built-in \"Mic\"", kBuiltinTransport, true, true)};

    env.set("CORVANE_MICDIAG", std::nullopt);
    (void)list_inputs();
    (void)mic_guardian_evaluate(fake.world(), false, false);
    EXPECT_FALSE(fs::exists(file)) << "nothing without CORVANE_MICDIAG";

    env.set("CORVANE_MICDIAG", "");
    auto devices = list_inputs();
    ASSERT_FALSE(devices.empty());
    (void)mic_guardian_evaluate(fake.world(), true, false);
    fake.clamshell = false;
    (void)mic_guardian_evaluate(fake.world(), false, true);
    // The log grows in call order: the listing first, then the two guardian calls. The start and
    // the end are therefore compared at fixed places, while the line for mic is searched for, as
    // its place among the devices is not relied on.
    auto lines = lines_of(file);
    const uint32_t mic = find(devices, "mic")->id;
    // The header counts three devices although list_inputs does not return monitors; the log
    // covers those as well and marks them has_input=false.
    const std::vector<std::string> expected_start = {
        fmt::format("[MICDIAG] enumerate: 3 device(s); default_input_id={}", mic),
        R"([MICDIAG]   dev=0 name="Monitor of Null Output" transport='virt' (0x76697274) has_input=false builtin=false continuity=false)",
    };
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), expected_start);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        fmt::format("[MICDIAG]   dev={} name=\"Mic\" transport='virt' (0x76697274) has_input=true "
                                    "builtin=false continuity=false",
                                    mic)),
              lines.end());
    // The closed lid call writes three lines. The open lid call writes one, as it stops before
    // looking at devices.
    const std::vector<std::string> guardian = {
        "[MICDIAG] guardian evaluate: clamshell=true require_running=true act=false",
        R"([MICDIAG] guardian   n_devices=1 default=Some("Built-in \"Mic\"") default_is_builtin=true running_ok=true)",
        "[MICDIAG] guardian   pick_alternative=None",
        "[MICDIAG] guardian evaluate: clamshell=false require_running=false act=true",
    };
    ASSERT_GE(lines.size(), guardian.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - guardian.size(), lines.end()), guardian);

    // A file someone planted under that name is not written through.
    fs::remove(file);
    const fs::path elsewhere = tmp.path() / "elsewhere";
    write_file(elsewhere, "");
    fs::create_symlink(elsewhere, file);
    (void)list_inputs();
    EXPECT_EQ(read_file_bytes(elsewhere).value(), "");
}

// ---------------------------------------------------------------- the commands

struct CommandWorld {
    // app holds pointers to shell and states, so both are declared before it and destroyed after
    // it.
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    commands::CommandTable table;

    CommandWorld() { register_commands(table); }

    // Runs a synchronous command and gives back its JSON or its error; an unknown name is an error
    // too. The answer passes through text once, which sorts the keys: running comes last here but
    // first in to_json's own output.
    Result<json> call(const std::string& name, json args = json::object()) {
        const commands::Command* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        auto answer = command->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", app});
        if (!answer) return Failure(answer.error());
        return json::parse(answer->dump());
    }
};

TEST(InputDeviceCommands, ArgumentsAreChecked) {
    CommandWorld world;
    struct Case {
        const char* command;
        json args;
        const char* error;
    };
    // Nothing is converted on the way: the text "3" is no number, 1 is no bool, and -1 is refused
    // for an unsigned id. A missing key has its own message, different from that for a wrong
    // value.
    const Case cases[] = {
        {"audio_set_default_input", json::object(), "command audio_set_default_input missing required key deviceId"},
        {"audio_set_default_input", {{"deviceId", "3"}}, "invalid args `deviceId` for command `audio_set_default_input`"},
        {"audio_set_default_input", {{"deviceId", -1}}, "invalid args `deviceId` for command `audio_set_default_input`"},
        {"mic_guardian_evaluate", {{"act", true}}, "command mic_guardian_evaluate missing required key requireRunning"},
        {"mic_guardian_evaluate", {{"requireRunning", false}}, "command mic_guardian_evaluate missing required key act"},
        {"mic_guardian_evaluate", {{"requireRunning", 1}, {"act", true}}, "invalid args `requireRunning` for command `mic_guardian_evaluate`"},
    };
    for (const auto& c : cases) {
        // No sound daemon is started in this test; bad arguments are turned down before a server
        // is needed.
        auto answer = world.call(c.command, c.args);
        ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
        EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    }
}

TEST(InputDeviceCommands, AnswerTheServersDevices) {
    CORVANE_NEEDS("pulseaudio", "pactl");
    testing::SoundDaemon sound(testing::SoundDaemon::SecondMic::yes);
    CommandWorld world;
    auto list = world.call("audio_input_devices");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["uid"], "mic");
    EXPECT_EQ((*list)[0]["is_default"], true);
    EXPECT_EQ((*list)[1]["uid"], "mic2");
    EXPECT_EQ((*list)[1]["is_default"], false);
    EXPECT_EQ(world.call("audio_default_input_active").value().dump(), R"({"is_builtin":false,"name":"Mic","running":false})");

    EXPECT_EQ(world.call("audio_set_default_input", {{"deviceId", (*list)[1]["id"]}}).value(), json(nullptr));
    EXPECT_EQ(pactl({"get-default-source"}), "mic2");
    // 4000000 is a valid unsigned number and passes the argument check, so this refusal comes from
    // the switch itself and leaves the default set just above in place.
    auto bad = world.call("audio_set_default_input", {{"deviceId", 4000000}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "set default input: OSStatus 5");
    EXPECT_EQ(pactl({"get-default-source"}), "mic2");
}

}  // namespace
}  // namespace corvane::audio_devices
