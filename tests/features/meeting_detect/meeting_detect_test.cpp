/*
 * Checks how a meeting is recognised from the programs that record sound, and how a monitor turns
 * repeated polls into start and end events. The name tables are tested first, then the monitor
 * with scripted answers, then the commands and the poll interval, and at last the whole chain
 * against a running sound server. PROMPT_ENABLED and MEETING_ON are shared by the whole process,
 * so the tests that change them put them back to prompt on and no meeting.
 */
#include "features/meeting_detect/meeting_detect.h"

#include "core/process.h"
#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/requires.h"
#include "tests/support/sound_daemon.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace corvane::meeting_detect {
namespace {

TEST(MeetingApps, KnownProgramsByExactName) {
    struct Case {
        const char* program;
        std::optional<std::string> app;
    };
    const Case cases[] = {
        {"zoom", "us.zoom.xos"},
        {"ZoomLauncher", "us.zoom.xos"},
        {"teams", "com.microsoft.teams"},
        {"CiscoCollabHost", "Cisco-Systems.Spark"},
        {"Zoom", std::nullopt},  // case counts
        {"zoom ", std::nullopt},
        {"chromium", std::nullopt},  // meetings in a browser are not seen
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(meeting_app_for(c.program), c.app) << c.program;
}

// Builds a recording stream with just the fields that the matching looks at. An absent client
// stands for a stream that no program owns.
audio::SourceOutput output(std::optional<uint32_t> client, std::optional<std::string> binary,
                           std::optional<std::string> name) {
    audio::SourceOutput out;
    out.client = client;
    out.process_binary = std::move(binary);
    out.application_name = std::move(name);
    return out;
}

TEST(MeetingApps, TheFirstRecorderThatIsAMeetingApplication) {
    struct Case {
        const char* what;
        std::vector<audio::SourceOutput> outputs;
        std::optional<std::string> app;
    };
    // The binary is tried first, and the application name decides when the binary is missing or
    // unknown. A stream without a client is passed over even when both of its names match. Among
    // several matches the first in list order wins, so teams before zoom gives the teams id.
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"by binary", {output(3, "zoom", "parecord")}, "us.zoom.xos"},
        {"by name when the binary is unknown", {output(3, "python3", "Microsoft Teams")}, "com.microsoft.teams"},
        {"by name without a binary", {output(3, std::nullopt, "ZOOM VoiceEngine")}, "us.zoom.xos"},
        {"a module's stream belongs to nobody", {output(std::nullopt, "zoom", "zoom")}, std::nullopt},
        {"other recorders first", {output(1, "parecord", "parecord"), output(2, "teams", std::nullopt)},
         "com.microsoft.teams"},
        {"the first meeting application", {output(1, "teams", std::nullopt), output(2, "zoom", std::nullopt)},
         "com.microsoft.teams"},
    };
    for (const auto& c : cases) EXPECT_EQ(meeting_app_among(c.outputs), c.app) << c.what;
}

// ---------------------------------------------------------------- the monitor's steps

// One poll as the probes answer it: idle polls ask for a meeting application, meeting polls
// only whether the input runs.
struct Poll {
    std::optional<std::string> app;  // asked while idle
    bool running;                    // asked during a meeting
};

// Collects what the monitor did. The two asked counters show which probe it consulted, which the
// events alone would not reveal.
struct Recorded {
    std::vector<std::string> events;
    int cards = 0;
    int asked_app = 0;
    int asked_running = 0;
};

// Plays a list of polls through a new monitor, one entry per step, and returns what it did. With
// meeting_on given, the shared flag is noted after each poll, so that list lines up with the polls
// one to one.
Recorded run_polls(const std::vector<Poll>& polls, bool prompt, std::vector<bool>* meeting_on = nullptr) {
    Recorded seen;
    size_t at = 0;
    MonitorProbes probes;
    // The probes capture the index by reference and look up their answer when called, so each poll
    // sees the entry of its own step.
    probes.meeting_active = [&] {
        ++seen.asked_app;
        return polls[at].app;
    };
    probes.input_running = [&] {
        ++seen.asked_running;
        return polls[at].running;
    };
    MonitorEffects effects;
    effects.show_card = [&] { ++seen.cards; };
    effects.emit = [&](const ordered_json& payload) { seen.events.push_back(payload.dump()); };
    // Both flags are set before the monitor exists, so that the result does not depend on what an
    // earlier test left in them.
    PROMPT_ENABLED = prompt;
    MEETING_ON = false;
    Monitor monitor(probes, effects);
    // The index is the variable declared above, which the probes captured. A new one declared in
    // the loop would leave them answering from the first entry for good.
    for (at = 0; at < polls.size(); ++at) {
        monitor.poll();
        if (meeting_on) meeting_on->push_back(MEETING_ON.load());
    }
    // Later tests in the same process read these flags, so they are put back even for a run with
    // the prompt off.
    PROMPT_ENABLED = true;
    MEETING_ON = false;
    return seen;
}

TEST(MeetingMonitor, StartsOnAnApplicationAndEndsAfterTwoIdlePolls) {
    const std::string start = R"({"app":"us.zoom.xos","phase":"start"})";
    const std::string end = R"({"phase":"end"})";
    const Poll zoom{"us.zoom.xos", true}, on{std::nullopt, true}, off{std::nullopt, false};
    struct Case {
        const char* what;
        std::vector<Poll> polls;
        std::vector<std::string> events;
        std::vector<bool> meeting_on;
    };
    // Two idle polls in a row are needed, and a running one starts the count again. For zoom, off,
    // on, off, off, the idle count goes 1, 0, 1, 2, so the flag falls at the fifth poll. An input
    // that runs without a known application does not start a meeting, yet it is enough to keep one
    // going.
    const Case cases[] = {
        {"no meeting application", {off, on, off}, {}, {false, false, false}},
        {"start, two idle polls, end", {zoom, off, off}, {start, end}, {true, true, false}},
        {"the first poll of a meeting counts as running", {zoom, off, on, off, off}, {start, end},
         {true, true, true, true, false}},
        {"one idle poll between running ones does not end it", {zoom, on, off, on, off, on}, {start},
         {true, true, true, true, true, true}},
        {"the application is not looked at again", {zoom, on, on, off, off, zoom}, {start, end, start},
         {true, true, true, true, false, true}},
    };
    for (const auto& c : cases) {
        std::vector<bool> meeting_on;
        auto seen = run_polls(c.polls, true, &meeting_on);
        EXPECT_EQ(seen.events, c.events) << c.what;
        EXPECT_EQ(meeting_on, c.meeting_on) << c.what;
        // One card is expected for each start event, so the case that starts two meetings expects
        // two cards.
        size_t starts = std::count(c.events.begin(), c.events.end(), start);
        EXPECT_EQ(seen.cards, int(starts)) << c.what;
    }
}

TEST(MeetingMonitor, WithThePromptOffEventsComeButNoCard) {
    const Poll zoom{"us.zoom.xos", true}, off{std::nullopt, false};
    std::vector<bool> meeting_on;
    // The first poll starts the meeting and the next two end it, so the application is asked for
    // once and the input twice.
    auto seen = run_polls({zoom, off, off}, false, &meeting_on);
    EXPECT_EQ(seen.events, (std::vector<std::string>{R"({"app":"us.zoom.xos","phase":"start"})", R"({"phase":"end"})"}));
    EXPECT_EQ(meeting_on, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(seen.cards, 0);
    // Idle polls ask for the application only, meeting polls for the input only.
    EXPECT_EQ(seen.asked_app, 1);
    EXPECT_EQ(seen.asked_running, 2);
}

TEST(MeetingCommands, PromptAndState) {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    commands::CommandTable table;
    register_commands(table);
    // Calls a command through the table and parses its printed answer again. That turns the
    // ordered JSON into the plain kind, which the expectations below are written in.
    auto call = [&](const std::string& name, json args) -> Result<json> {
        auto answer = table.find(name)->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", app});
        if (!answer) return Failure(answer.error());
        return json::parse(answer->dump());
    };
    EXPECT_EQ(call("meeting_prompt_set_enabled", {{"on", false}}).value(), json(nullptr));
    EXPECT_FALSE(PROMPT_ENABLED.load());
    EXPECT_EQ(call("meeting_prompt_set_enabled", {{"on", true}}).value(), json(nullptr));
    EXPECT_TRUE(PROMPT_ENABLED.load());
    auto missing = call("meeting_prompt_set_enabled", json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "command meeting_prompt_set_enabled missing required key on");
    auto wrong = call("meeting_prompt_set_enabled", {{"on", "yes"}});
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().starts_with("invalid args `on` for command `meeting_prompt_set_enabled`")) << wrong.error();
    // The refused calls must leave the flag at the value set by the last valid one.
    EXPECT_TRUE(PROMPT_ENABLED.load());

    // The loop ends on false, so the shared flag is left in its idle state.
    for (bool on : {true, false}) {
        MEETING_ON = on;
        EXPECT_EQ(call("meeting_is_active", json::object()).value(), json(on));
    }
}

TEST(PollInterval, FourSecondsUnlessATestShortensIt) {
    struct Case {
        std::optional<std::string> env;
        long ms;
    };
    // Whole numbers from 50 are accepted. Values outside the range fall back to 4000 and are not
    // moved to the nearest limit: 49 gives 4000, not 50. Trailing letters and an empty value fall
    // back as well.
    const Case cases[] = {
        {std::nullopt, 4000}, {"200", 200}, {"50", 50}, {"49", 4000}, {"60001", 4000}, {"2s", 4000}, {"", 4000},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv env("CORVANE_MEETING_POLL_MS", c.env);
        EXPECT_EQ(poll_interval().count(), c.ms) << c.env.value_or("(unset)");
    }
}

// ---------------------------------------------------------------- against a sound server

template <class Pred>
bool eventually(Pred pred) {
    // Tries 1200 times with 50 ms between tries, so it gives up after about a minute plus the time
    // spent in the predicate. It returns as soon as the predicate holds.
    for (int i = 0; i < 1200; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(MeetingActive, AMeetingApplicationRecordingTheDefaultInput) {
    CORVANE_NEEDS("pulseaudio", "pactl", "parecord");
    testing::SoundDaemon sound(testing::SoundDaemon::SecondMic::yes);
    // A baseline without recorders, so that a match further down must come from the process
    // started there.
    EXPECT_EQ(meeting_active(), std::nullopt) << "nobody records";

    // Starts parecord on the given source and throws the sound away. The binary property lets it
    // pass as another program, so no meeting application has to be installed. The process runs
    // until the caller stops it.
    auto record = [](const std::string& source, std::optional<std::string> binary) {
        ProcessOptions options;
        options.argv = {"parecord", "--raw", "-d", source};
        if (binary) options.argv.push_back("--property=application.process.binary=" + *binary);
        options.argv.push_back("/dev/null");
        auto child = ChildProcess::spawn(options, false, false, false);
        // A fatal gtest assertion works only in functions returning void, so a failed start is
        // reported by an exception here.
        if (!child) throw std::runtime_error(child.error());
        return std::move(*child);
    };
    auto input_running = [] { return system_probes().input_running(); };

    struct Case {
        const char* what;
        std::string source;
        std::optional<std::string> binary;
        bool default_runs;
        std::optional<std::string> app;
    };
    // The second row keeps the source and the program apart: zoom records, but on mic2, so neither
    // the default input nor a meeting may be reported.
    const Case cases[] = {
        {"a recorder that is no meeting application", "mic", std::nullopt, true, std::nullopt},
        {"zoom on another microphone", "mic2", "zoom", false, std::nullopt},
        {"zoom on the default microphone", "mic", "zoom", true, "us.zoom.xos"},
    };
    for (const auto& c : cases) {
        auto recorder = record(c.source, c.binary);
        // The recorder shows on the server once its source runs.
        ASSERT_TRUE(eventually([&] {
            // A new connection is made for each try, and a failure to connect or to list counts as
            // not ready yet.
            auto client = audio::client();
            if (!client) return false;
            auto list = (*client)->sources();
            if (!list) return false;
            for (const auto& s : list->sources)
                if (s.name == c.source) return s.state == audio::SourceState::running;
            return false;
        })) << c.what;
        EXPECT_EQ(input_running(), c.default_runs) << c.what;
        EXPECT_EQ(meeting_active(), c.app) << c.what;
        // The recorder has no end of its own, so it must be told to stop before the wait, which
        // would otherwise block.
        recorder.kill_group(SIGINT);
        recorder.wait();
        // The server may still show the input as running for a moment after the recorder is gone.
        // Waiting for it to go idle keeps this case from leaking into the next one.
        EXPECT_TRUE(eventually([&] { return !input_running(); })) << c.what;
    }
    EXPECT_EQ(meeting_active(), std::nullopt);
}

}  // namespace
}  // namespace corvane::meeting_detect
