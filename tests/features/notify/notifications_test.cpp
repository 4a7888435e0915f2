/*
 * Checks desktop notices from the quiet window up to the commands. A `notify` or `os_notify` call
 * has its arguments checked first; an accepted notice goes to the windows as a `corvane:notify`
 * event, and the saved preferences decide whether the shell also posts it on the desktop. The
 * preferences are a JSON file in a configuration folder found through environment variables, so
 * the tests point those at a folder of their own before touching the file. Reading falls back to
 * defaults on trouble, while saving reports the step that failed.
 */
#include "features/notify/notifications.h"

#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace corvane::notifications {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;

// A home and configuration folder of the test's own, a headless shell that records notices
// and events, and the notice commands registered the way the dispatcher sees them.
struct NoticeWorld {
    TempHome home;
    ScopedEnv env;
    fs::path config;
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    // Points at this object's own shell and states, so a world must stay where it was built: a
    // copy would still point into the first one.
    AppHandle app{&shell, &states};
    commands::CommandTable table;

    NoticeWorld() {
        // Only the path is set here. Saving has to create the folder, and one test puts a plain
        // file in its place.
        config = home.path() / "xdg-config";
        env.set("XDG_CONFIG_HOME", config.string());
        env.set("USERPROFILE", std::nullopt);
        register_commands(table);
    }

    fs::path prefs_file() const { return config / "com.velmora.corvane-pro" / "notification-prefs.json"; }
    void write_prefs(const std::string& text) const { write_file(prefs_file(), text); }

    Result<json> call(const std::string& name, json args) {
        const commands::Command* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        auto answer = command->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", app});
        if (!answer) return Failure(answer.error());
        // Going through text gives an ordinary `json` with sorted keys, whatever order the answer
        // had.
        return json::parse(answer->dump());
    }

    std::vector<json> notify_events() const {
        std::vector<json> out;
        for (const auto& e : shell.event_log())
            if (e.name == "corvane:notify") out.push_back(e.payload);
        return out;
    }
};

std::string titles(const std::vector<shell::Notification>& posted) {
    std::string out;
    for (const auto& n : posted) out += (out.empty() ? "" : ",") + n.title;
    return out;
}

TEST(QuietWindow, StartIsInsideEndIsNot) {
    struct Case {
        DndWindow window;
        uint16_t minute;
        bool inside;
    };
    // Minutes count from midnight, so 1320 is 22:00 and 420 is 07:00. When the start is larger
    // than the end the window wraps: a minute is inside if it is at or past the start, or before
    // the end, so 1380 and 0 are inside and 600 is not. Otherwise both must hold, so 540 is inside
    // 540 to 1020 and 1020 is not. Equal ends mean no quiet time, not a whole day.
    const Case cases[] = {
        // 22:00 to 07:00, across midnight.
        {{1320, 420}, 1380, true},
        {{1320, 420}, 419, true},
        {{1320, 420}, 0, true},
        {{1320, 420}, 1320, true},
        {{1320, 420}, 420, false},
        {{1320, 420}, 600, false},
        {{1320, 420}, 1319, false},
        // 09:00 to 17:00.
        {{540, 1020}, 540, true},
        {{540, 1020}, 1019, true},
        {{540, 1020}, 1020, false},
        {{540, 1020}, 539, false},
        // A window that starts where it ends is empty.
        {{600, 600}, 600, false},
        {{600, 600}, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.window.contains(c.minute), c.inside)
            << c.window.start_min << "-" << c.window.end_min << " at " << c.minute;
}

TEST(ShouldPost, SwitchesThenQuietWindowWhichUrgentKindsIgnore) {
    // The other three sets are copies of this one, so the night window is active in them too and
    // each differs by one switch.
    NotificationPrefs quiet_nights;
    quiet_nights.dnd = DndWindow{1320, 420};
    NotificationPrefs off = quiet_nights;
    off.enabled = false;
    NotificationPrefs no_errors = quiet_nights;
    no_errors.kinds.error = false;
    NotificationPrefs no_needs_input = quiet_nights;
    no_needs_input.kinds.needs_input = false;

    struct Case {
        const char* what;
        // A reference, so the sets above must outlive the table.
        const NotificationPrefs& prefs;
        NotifyKind kind;
        std::optional<uint16_t> minute;
        bool posted;
    };
    // The master switch and the kind's own switch come first and hold at any hour. Only then does
    // the window count, and `needs_input` and `error` pass it: an error at 1380 is posted with its
    // switch on and held back with it off. Without a minute the window is not consulted, though
    // the switches still are.
    const Case cases[] = {
        {"daytime info", quiet_nights, NotifyKind::info, 600, true},
        {"info at night", quiet_nights, NotifyKind::info, 1380, false},
        {"success at night", quiet_nights, NotifyKind::success, 30, false},
        {"warning at night", quiet_nights, NotifyKind::warning, 30, false},
        {"needs-input at night", quiet_nights, NotifyKind::needs_input, 1380, true},
        {"error at night", quiet_nights, NotifyKind::error, 1380, true},
        {"no minute ignores the window", quiet_nights, NotifyKind::info, std::nullopt, true},
        {"master switch off", off, NotifyKind::error, 600, false},
        {"master switch off, no minute", off, NotifyKind::needs_input, std::nullopt, false},
        {"error switch off at night", no_errors, NotifyKind::error, 1380, false},
        {"error switch off by day", no_errors, NotifyKind::error, 600, false},
        {"other kinds keep their switch", no_errors, NotifyKind::warning, 600, true},
        {"needs-input switch off", no_needs_input, NotifyKind::needs_input, 600, false},
    };
    for (const auto& c : cases) EXPECT_EQ(should_post(c.prefs, c.kind, c.minute), c.posted) << c.what;
}

TEST(NotificationPrefsFile, ReadsWholeFilesOrFallsBackToDefaults) {
    // The defaults are all switches on and no quiet window.
    NotificationPrefs defaults;
    NotificationPrefs disabled;
    disabled.enabled = false;
    NotificationPrefs partial_kinds;
    partial_kinds.kinds.warning = false;
    partial_kinds.kinds.needs_input = false;
    NotificationPrefs with_window;
    with_window.dnd = DndWindow{1320, 420};

    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: no file at all
        NotificationPrefs expected;
    };
    // One bad value discards the whole file: where `enabled` is false beside a broken window, the
    // result is the defaults, with notices on. Keys left out take their defaults and unknown keys
    // are ignored. Null is accepted for `dnd`, as no window, but is an error for a switch or for
    // `kinds`. Minutes must fit 16 bits, so 65536 is the first value too large.
    const Case cases[] = {
        {"no file", std::nullopt, defaults},
        {"empty object", "{}", defaults},
        {"only enabled", R"({"enabled": false})", disabled},
        {"switches left out are on", R"({"kinds": {"warning": false, "needsInput": false}})", partial_kinds},
        {"a window", R"({"dnd": {"startMin": 1320, "endMin": 420}})", with_window},
        {"null window", R"({"enabled": false, "dnd": null})", disabled},
        {"unknown keys at every level", R"({"x": 1, "enabled": false, "kinds": {"loud": false}})", disabled},
        {"window without its end: all defaults", R"({"enabled": false, "dnd": {"startMin": 60}})", defaults},
        {"minute beyond 16 bits", R"({"enabled": false, "dnd": {"startMin": 65536, "endMin": 1}})", defaults},
        {"negative minute", R"({"enabled": false, "dnd": {"startMin": -1, "endMin": 1}})", defaults},
        {"text for a switch", R"({"enabled": "no"})", defaults},
        {"null switch", R"({"enabled": null})", defaults},
        {"null kinds", R"({"enabled": false, "kinds": null})", defaults},
        {"not JSON", "{\"enabled\": false", defaults},
        {"an empty file", "", defaults},
        {"an array", "[]", defaults},
    };
    for (const auto& c : cases) {
        NoticeWorld world;
        if (c.file) world.write_prefs(*c.file);
        EXPECT_EQ(load_prefs(), c.expected) << c.what;
        auto answered = world.call("notification_prefs_get", json::object());
        ASSERT_TRUE(answered) << c.what;
        EXPECT_EQ(*answered, json::parse(to_json(c.expected).dump())) << c.what;
    }
}

TEST(NotificationPrefsFile, SavesTheDeclaredLayoutAndReadsItBack) {
    NoticeWorld world;
    // The front-end saves only the switches; the window is then written as null.
    auto saved = world.call("notification_prefs_set",
                            {{"prefs", {{"enabled", false}, {"kinds", {{"info", false}, {"needsInput", false}}}}}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, json(nullptr));
    // The file keeps the declared key order, `info` before `error`, where an ordinary `json` would
    // sort. Switches not sent are written out as true, and there is no line break at the end.
    EXPECT_EQ(read_file(world.prefs_file()),
              "{\n"
              "  \"enabled\": false,\n"
              "  \"kinds\": {\n"
              "    \"info\": false,\n"
              "    \"success\": true,\n"
              "    \"warning\": true,\n"
              "    \"needsInput\": false,\n"
              "    \"error\": true\n"
              "  },\n"
              "  \"dnd\": null\n"
              "}");

    // Nothing is merged with the save before: this one sends no switches, so `enabled` and `info`
    // are back to true in the answer below. The keys arrive as `endMin`, `startMin` and are
    // written in declared order.
    ASSERT_TRUE(world.call("notification_prefs_set", {{"prefs", {{"dnd", {{"endMin", 420}, {"startMin", 1320}}}}}}));
    EXPECT_EQ(read_file(world.prefs_file()).substr(read_file(world.prefs_file()).find("\"dnd\"")),
              "\"dnd\": {\n    \"startMin\": 1320,\n    \"endMin\": 420\n  }\n}");
    auto got = world.call("notification_prefs_get", json::object());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), R"({"dnd":{"endMin":420,"startMin":1320},"enabled":true,)"
                           R"("kinds":{"error":true,"info":true,"needsInput":true,"success":true,"warning":true}})");
    // Only the file: nothing left over from writing it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(world.prefs_file().parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"notification-prefs.json"});
}

TEST(NotificationPrefsFile, SaveErrorsNameTheStepThatFailed) {
    {
        NoticeWorld world;
        // Either variable is enough to find the folder, so both have to go.
        world.env.set("XDG_CONFIG_HOME", std::nullopt);
        world.env.set("HOME", std::nullopt);
        EXPECT_EQ(world.call("notification_prefs_set", {{"prefs", json::object()}}).error(),
                  "app config dir: home directory not found");
        EXPECT_EQ(load_prefs(), NotificationPrefs{}) << "no folder to read: defaults";
    }
    {
        NoticeWorld world;
        write_file(world.config, "a file where the folder should be");
        EXPECT_EQ(world.call("notification_prefs_set", {{"prefs", json::object()}}).error(),
                  "create config dir: Not a directory");
    }
    {
        NoticeWorld world;
        // New content is written elsewhere and renamed into place, and a file cannot be renamed
        // over a folder. The message therefore names the rename.
        fs::create_directories(world.prefs_file());  // a folder where the file should be
        auto failed = world.call("notification_prefs_set", {{"prefs", json::object()}});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "write prefs: rename " + world.prefs_file().string() + ": Is a directory");
    }
    {
        NoticeWorld world;
        // The same wrong type that a file read quietly turns into defaults is refused here, with
        // the problem spelled out to the caller.
        EXPECT_EQ(world.call("notification_prefs_set", {{"prefs", {{"enabled", "yes"}}}}).error(),
                  "invalid args `prefs` for command `notification_prefs_set`: "
                  "invalid type: string \"yes\", expected a boolean");
        EXPECT_EQ(world.call("notification_prefs_set", {{"prefs", {{"dnd", {{"startMin", 1}}}}}}).error(),
                  "invalid args `prefs` for command `notification_prefs_set`: missing field `endMin`");
        EXPECT_EQ(world.call("notification_prefs_set", json::object()).error(),
                  "command notification_prefs_set missing required key prefs");
        EXPECT_FALSE(fs::exists(world.prefs_file())) << "a refused save writes nothing";
    }
}

// A notice read while the preferences are being saved sees the old or the new file, never a
// half-written one (which would turn notices back on for a user who switched them off).
TEST(NotificationPrefsFile, ReadersNeverSeeAHalfWrittenFile) {
    NoticeWorld world;
    // Both values differ from the defaults, so a read that fell back to them is noticed.
    NotificationPrefs off;
    off.enabled = false;
    off.kinds.info = false;
    ASSERT_TRUE(save_prefs(off));

    std::atomic<bool> stop{false};
    // The writer saves the same content over and over, so a read that gives anything else met a
    // partly written or absent file. Nothing between here and `join` may return early: destroying
    // a thread that is still joinable ends the program.
    std::thread writer([&] {
        while (!stop) ASSERT_TRUE(save_prefs(off));
    });
    int wrong = 0;
    for (int i = 0; i < 3000; ++i) wrong += load_prefs() != off;
    // Must come before `join`, or the writer would loop for ever.
    stop = true;
    writer.join();
    EXPECT_EQ(wrong, 0);
}

TEST(Notify, EveryNoticeIsAnEventAndThePreferencesDecideTheDesktop) {
    NoticeWorld world;
    world.write_prefs(R"({"kinds": {"warning": false}, "dnd": {"startMin": 1320, "endMin": 420}})");
    struct Case {
        const char* kind;
        const char* title;
        std::optional<json> minute;  // none: the key is left out
    };
    // Five of the seven reach the desktop. `night info` falls in the window, since 1380 is past
    // 1320, and `switched off` is stopped by its switch though 600 lies outside the window. A null
    // minute means the same as none.
    const Case sent[] = {
        {"info", "day info", 600},
        {"info", "night info", 1380},
        {"success", "null minute", json(nullptr)},
        {"warning", "switched off", 600},
        {"needs-input", "urgent at night", 1380},
        {"error", "failure at night", 0},
        {"success", "minute left out", std::nullopt},
    };
    for (const auto& c : sent) {
        json args = {{"kind", c.kind}, {"title", c.title}, {"body", std::string("body of ") + c.title}};
        if (c.minute) args["nowMin"] = *c.minute;
        auto answered = world.call("notify", args);
        ASSERT_TRUE(answered) << c.title << ": " << answered.error();
        // The answer is null for a held-back notice as well, so the caller cannot tell the
        // difference.
        EXPECT_EQ(*answered, json(nullptr));
    }

    auto events = world.notify_events();
    ASSERT_EQ(events.size(), std::size(sent));
    // The payload holds kind, title and body; the minute is not passed on.
    for (size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(events[i], (json{{"kind", sent[i].kind}, {"title", sent[i].title},
                                   {"body", std::string("body of ") + sent[i].title}}));

    auto posted = world.shell.notifications();
    EXPECT_EQ(titles(posted), "day info,null minute,urgent at night,failure at night,minute left out");
    std::vector<std::string> sounds;
    for (const auto& n : posted) sounds.push_back(n.sound);
    // Info has no sound, success plays Glass, needs-input Ping and error Basso.
    EXPECT_EQ(sounds, (std::vector<std::string>{"", "Glass", "Ping", "Basso", "Glass"}));
    EXPECT_EQ(posted[0].body, "body of day info");
}

TEST(Notify, SwitchedOffStillTellsTheWindows) {
    NoticeWorld world;
    world.write_prefs(R"({"enabled": false})");
    ASSERT_TRUE(world.call("notify", {{"kind", "error"}, {"title", "t"}, {"body", "b"}, {"nowMin", 5}}));
    ASSERT_TRUE(world.call("os_notify", {{"title", "t2"}, {"body", "b2"}}));
    EXPECT_EQ(world.notify_events().size(), 2u);
    EXPECT_TRUE(world.shell.notifications().empty());
}

TEST(Notify, OsNotifyIsAnInfoNoticeWithoutAMinute) {
    NoticeWorld world;
    // An always-quiet day: only notices without a minute get through.
    world.write_prefs(R"({"dnd": {"startMin": 1, "endMin": 0}})");
    ASSERT_TRUE(world.call("os_notify", {{"title", "Build"}, {"body", "done\nsecond line"}}));
    // Start 1 and end 0 wrap past midnight and cover minutes 1 to 1439, so 720 is inside and this
    // notice stays off the desktop.
    ASSERT_TRUE(world.call("notify", {{"kind", "info"}, {"title", "quiet"}, {"body", ""}, {"nowMin", 720}}));
    EXPECT_EQ(world.notify_events(),
              (std::vector<json>{{{"kind", "info"}, {"title", "Build"}, {"body", "done\nsecond line"}},
                                 {{"kind", "info"}, {"title", "quiet"}, {"body", ""}}}));
    auto posted = world.shell.notifications();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ((std::vector<std::string>{posted[0].title, posted[0].body, posted[0].sound}),
              (std::vector<std::string>{"Build", "done\nsecond line", ""}));
}

TEST(Notify, ArgumentsAreCheckedBeforeAnythingIsSent) {
    NoticeWorld world;
    struct Case {
        const char* command;
        json args;
        const char* error;
    };
    // The kind is spelled `needs-input` here, while the preferences file says `needsInput`; the
    // spelling with an underscore is refused. 70000 does not fit 16 bits, and a number out of
    // range gets a different message from a wrong type.
    const Case cases[] = {
        {"notify", {{"kind", "loud"}, {"title", "t"}, {"body", "b"}},
         "invalid args `kind` for command `notify`: unknown variant `loud`, expected one of `info`, `success`, "
         "`warning`, `needs-input`, `error`"},
        {"notify", {{"kind", "needs_input"}, {"title", "t"}, {"body", "b"}},
         "invalid args `kind` for command `notify`: unknown variant `needs_input`, expected one of `info`, "
         "`success`, `warning`, `needs-input`, `error`"},
        {"notify", {{"kind", 3}, {"title", "t"}, {"body", "b"}},
         "invalid args `kind` for command `notify`: invalid type: integer `3`, expected a string"},
        {"notify", {{"kind", "info"}, {"body", "b"}}, "command notify missing required key title"},
        {"notify", {{"kind", "info"}, {"title", "t"}, {"body", "b"}, {"nowMin", 70000}},
         "invalid args `nowMin` for command `notify`: invalid value: integer `70000`, expected u16"},
        {"notify", {{"kind", "info"}, {"title", "t"}, {"body", "b"}, {"nowMin", "noon"}},
         "invalid args `nowMin` for command `notify`: invalid type: string \"noon\", expected u16"},
        {"os_notify", {{"title", "t"}}, "command os_notify missing required key body"},
    };
    for (const auto& c : cases) {
        auto answered = world.call(c.command, c.args);
        ASSERT_FALSE(answered) << c.args.dump();
        EXPECT_EQ(answered.error(), c.error);
    }
    // Both lists must be empty after all the refused calls: had an event gone out before the
    // check, the windows would show a notice whose caller got an error.
    EXPECT_TRUE(world.notify_events().empty());
    EXPECT_TRUE(world.shell.notifications().empty());
}

TEST(Notify, ConfigFolderFollowsXdgConfigHomeElseHome) {
    TempHome home;
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", std::nullopt);
    // With the variable unset, `.config` inside the home folder is used.
    EXPECT_EQ(prefs_path().value(), home.path() / ".config/com.velmora.corvane-pro/notification-prefs.json");
    env.set("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    EXPECT_EQ(prefs_path().value(), home.path() / ".config/com.velmora.corvane-pro/notification-prefs.json");
    env.set("XDG_CONFIG_HOME", "/elsewhere/cfg");
    EXPECT_EQ(prefs_path().value(), fs::path("/elsewhere/cfg/com.velmora.corvane-pro/notification-prefs.json"));
}

}  // namespace
}  // namespace corvane::notifications
