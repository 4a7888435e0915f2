/*
 * Drives the command table that build_plugin_table() returns the way a window would: by command
 * name, JSON arguments and the label of the calling window. PluginWorld joins a headless shell,
 * managed state and the table, and its call() turns synchronous and callback commands alike into
 * one Result. A test then checks the answer or the exact error text, and after it the effect: what
 * the shell recorded (dialogs, events, windows, notices, drags, menus, tray) or what is on disk.
 * File tests also need HOME and TMPDIR set and a workspace claimed in AppState, which FsWorld does
 * in one step. Where a table of cases shares one world, the order of its rows can matter, because
 * a row may use what an earlier one left behind.
 */
#include "app/plugin_commands.h"

#include "app/app_state.h"

#include "features/png_diff/png_diff.h"

#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace corvane::app::plugins {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

// A complete application as the commands see it. The order of the members matters: app keeps the
// addresses of shell and states, so both are declared before it, and they are destroyed after it.
// For the same reason a copied or moved world would have an app that still points into the old
// one; build it in place.
struct PluginWorld {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    // Held by pointer and not const, so a test can put in a table built with other options before
    // its first call, as the restart tests do.
    std::shared_ptr<commands::CommandTable> table = build_plugin_table();

    PluginWorld() {
        // The labels decide what a window may do: tray-popover may not close or title itself,
        // aside may not start a file drag, and main-2 is the second window that must not reach
        // what belongs to main. The order counts too, because get_all_windows is expected to list
        // them as created here.
        for (const char* label : {"main", "main-2", "aside", "tray-popover"}) {
            shell::WindowSpec spec;
            spec.label = label;
            spec.title = "Corvane Pro";
            // EXPECT and not ASSERT, since the fatal assertions of gtest cannot be used in a
            // constructor. A window that fails to open is reported and the loop goes on to the
            // next label.
            EXPECT_TRUE(shell.create_window(spec));
        }
    }

    // Runs the command as `window` calls it and answers once it has answered.
    Result<json> call(const std::string& window, const std::string& name, json args = json::object()) {
        // An unknown name becomes an ordinary failure here, so a misspelled command in a test
        // shows up as "Command ... not found" in the compared text and not as a crash.
        const commands::Command* command = table->find(name);
        if (!command) return fail("Command {} not found", name);
        commands::Args bound(name, std::move(args));
        commands::CallContext ctx{window, app};
        // Two layers are needed: the optional tells whether the command has answered at all, the
        // Result inside it whether that answer is a value or an error.
        std::optional<Result<ordered_json>> answer;
        if (command->sync) {
            answer = command->sync(bound, ctx);
        } else {
            // The callback writes into a local of this function, so the answer has to arrive
            // during this call or while the main queue is drained on the next line.
            command->async(bound, ctx, [&answer](Result<ordered_json> r) { answer = std::move(r); });
            shell.drain_main_queue();  // dialogs answer from the main loop
        }
        // Reached when a callback command has still not answered after the drain. It gives a
        // failure with its own text, so a forgotten callback fails the test at once and does not
        // hang it.
        if (!answer) return fail("no answer");
        if (!*answer) return Failure(answer->error());
        // Goes from ordered_json to json by way of text. Comparisons then ignore the order of
        // object keys, and tests see the value as it looks after being serialized. It also means
        // that the answer must be serializable, so text in it has to be valid UTF-8.
        return json::parse((*answer)->dump());
    }

    // The answer must have a form that the shell can parse, because the parsed result is
    // dereferenced directly. The forms used below are {"paths": [...]}, {"button": "..."} and
    // {"cancel": true}.
    void queue(json answer) { shell.queue_dialog_answer(*shell::queued_dialog_answer_from_json(answer)); }

    // The most recent dialog as JSON, or null when none was asked. A dialog that nobody answered
    // is recorded as well, which is what lets the refusal tests take an empty list as proof that
    // no dialog was opened.
    json last_dialog() {
        auto records = shell.dialogs();
        return records.empty() ? json(nullptr) : shell::to_json(records.back());
    }

    // Name and target of each logged event, in the order sent. A broadcast has the target "*".
    // Payloads are left out, and tests that need them read shell.event_log() themselves.
    std::vector<std::pair<std::string, std::string>> events() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : shell.event_log()) out.emplace_back(e.name, e.target);
        return out;
    }
};

// The shape of the answer depends on the options. With "multiple" it is an array, even for one
// path (["/w"]); without it, a plain string; a cancelled dialog gives null in both forms. The
// queued answer holds two paths even for single choices, so these rows also show that the first
// one, "/w/a.md", is taken.
TEST(DialogPlugin, OpenAndSaveAnswerAsTheirClientsExpect) {
    struct Case {
        std::string_view command;
        json options;
        json queued;
        json expected;
    };
    const json two = {{"paths", {"/w/a.md", "/w/b.md"}}};
    const json cancel = {{"cancel", true}};
    const Case cases[] = {
        {"plugin:dialog|open", json::object(), two, "/w/a.md"},
        {"plugin:dialog|open", {{"multiple", true}}, two, {"/w/a.md", "/w/b.md"}},
        {"plugin:dialog|open", {{"multiple", true}, {"directory", true}}, {{"paths", {"/w"}}}, {"/w"}},
        {"plugin:dialog|open", {{"directory", true}}, cancel, nullptr},
        {"plugin:dialog|open", {{"multiple", true}}, cancel, nullptr},
        {"plugin:dialog|open", {{"multiple", nullptr}}, two, "/w/a.md"},  // null counts as absent
        {"plugin:dialog|save", {{"defaultPath", "/w/untitled.md"}}, two, "/w/a.md"},
        {"plugin:dialog|save", json::object(), cancel, nullptr},
    };
    for (const auto& c : cases) {
        // A new world for each row, so an answer that one command left in the queue cannot be
        // consumed by the next.
        PluginWorld world;
        world.queue(c.queued);
        auto got = world.call("main", std::string(c.command), {{"options", c.options}});
        ASSERT_TRUE(got) << c.command << " " << c.options << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.command << " " << c.options;
    }

    // Nothing queued: a headless dialog has no one to answer it.
    PluginWorld world;
    EXPECT_EQ(world.call("main", "plugin:dialog|open", {{"options", json::object()}}).value(), nullptr);
    EXPECT_EQ(world.call("main", "plugin:dialog|open").value(), nullptr) << "options may be left out";
}

// Looks at the question and not at the answer. The call comes from main-2, so the recorded window
// must be the caller and not simply the first window.
TEST(DialogPlugin, TheDialogIsAskedAsTheOptionsSay) {
    PluginWorld world;
    world.queue({{"paths", {"/w/a.md"}}});
    json options = {{"title", "Open notes"},
                    {"defaultPath", "/w"},
                    {"multiple", true},
                    {"filters", {{{"name", "Markdown"}, {"extensions", {"md", ".markdown"}}}, {{"name", "All"}, {"extensions", {"*"}}}}},
                    {"recursive", true}};  // what the dialog cannot use is ignored
    ASSERT_TRUE(world.call("main-2", "plugin:dialog|open", {{"options", options}}));
    // The whole record is compared, so a field too many fails as well as one too few. It shows
    // three conversions: defaultPath becomes default_path, the extension ".markdown" loses its dot
    // while "md" and "*" stay as they are, and the missing "directory" becomes false. "recursive"
    // does not appear at all.
    EXPECT_EQ(world.last_dialog(), json::parse(R"({
        "window": "main-2", "kind": "open", "title": "Open notes", "default_path": "/w",
        "filters": [{"name": "Markdown", "extensions": ["md", "markdown"]}, {"name": "All", "extensions": ["*"]}],
        "directory": false, "multiple": true, "answered_by": "queue",
        "answer": {"cancelled": false, "paths": ["/w/a.md"]}})"));
}

// Rows cover the named button sets, the custom ones given as an object, and the okButtonLabel and
// cancelButtonLabel pair. When the box is closed, cancelled or answered with a label it does not
// have, the last button is the answer: a cancelled YesNo gives "No", and "Maybe" on YesNoCancel
// gives "Cancel". With the single button "Ok" that rule yields "Ok".
TEST(DialogPlugin, MessageBoxesAnswerTheButtonChosen) {
    struct Case {
        json args;
        json queued;  // null: nothing queued, the box is closed unanswered
        std::string expected;
        std::vector<std::string> buttons;
    };
    const Case cases[] = {
        {{{"message", "Saved"}}, nullptr, "Ok", {"Ok"}},
        {{{"message", "Saved"}, {"buttons", "Ok"}}, {{"button", "Ok"}}, "Ok", {"Ok"}},
        {{{"message", "Delete?"}, {"buttons", "YesNo"}}, {{"button", "Yes"}}, "Yes", {"Yes", "No"}},
        {{{"message", "Delete?"}, {"buttons", "YesNo"}}, {{"cancel", true}}, "No", {"Yes", "No"}},
        {{{"message", "Save?"}, {"buttons", "YesNoCancel"}}, {{"button", "No"}}, "No", {"Yes", "No", "Cancel"}},
        {{{"message", "Save?"}, {"buttons", "YesNoCancel"}}, {{"button", "Maybe"}}, "Cancel", {"Yes", "No", "Cancel"}},
        {{{"message", "Go?"}, {"buttons", "OkCancel"}}, nullptr, "Cancel", {"Ok", "Cancel"}},
        {{{"message", "m"}, {"buttons", {{"OkCustom", "Got it"}}}}, {{"button", "Got it"}}, "Got it", {"Got it"}},
        {{{"message", "m"}, {"buttons", {{"OkCancelCustom", {"Move", "Keep"}}}}}, {{"button", "Move"}}, "Move", {"Move", "Keep"}},
        {{{"message", "m"}, {"buttons", {{"YesNoCancelCustom", {"Save", "Discard", "Back"}}}}}, nullptr, "Back",
         {"Save", "Discard", "Back"}},
        {{{"message", "m"}, {"okButtonLabel", "Sure"}}, {{"button", "Sure"}}, "Sure", {"Sure"}},
        {{{"message", "m"}, {"okButtonLabel", "Sure"}, {"cancelButtonLabel", "Nope"}}, nullptr, "Nope", {"Sure", "Nope"}},
    };
    for (const auto& c : cases) {
        PluginWorld world;
        // Null leaves the queue empty, which is a different case from queuing {"cancel": true}:
        // the first is a box that nobody answers, the second one that the user dismisses.
        if (!c.queued.is_null()) world.queue(c.queued);
        auto got = world.call("main", "plugin:dialog|message", c.args);
        ASSERT_TRUE(got) << c.args << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.args;
        // Compared as a list, so the buttons must also stand in this order, on which the fallback
        // to the last one depends.
        EXPECT_EQ(world.last_dialog()["buttons"], json(c.buttons)) << c.args;
    }

    PluginWorld world;
    world.queue({{"cancel", true}});
    // The argument is called "kind", but the shell records it as "level". The result of the call
    // is only checked for success, since the button is covered by the rows above.
    ASSERT_TRUE(world.call("main", "plugin:dialog|message", {{"message", "Disk full"}, {"title", "Backup"}, {"kind", "error"}}));
    auto box = world.last_dialog();
    EXPECT_EQ((std::vector<json>{box["message"], box["title"], box["level"]}),
              (std::vector<json>{"Disk full", "Backup", "error"}));
}

// Arguments are validated in full before the shell is asked for anything. Values are not
// converted: "yes" is no boolean and 1 is no file extension. An error inside "options" names the
// inner key, such as `multiple` or `filters`, and not `options`; that name appears only when the
// whole value is no map.
TEST(DialogPlugin, BadArgumentsAreRefusedBeforeAnyDialog) {
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"plugin:dialog|open", {{"options", "all"}}, "invalid args `options` for command `plugin:dialog|open`: expected a map"},
        {"plugin:dialog|open", {{"options", {{"multiple", "yes"}}}},
         "invalid args `multiple` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean"},
        {"plugin:dialog|save", {{"options", {{"filters", {{{"extensions", {"md"}}}}}}}},
         "invalid args `filters` for command `plugin:dialog|save`: expected a sequence of {name, extensions}"},
        {"plugin:dialog|open", {{"options", {{"filters", {{{"name", "Text"}, {"extensions", {1}}}}}}}},
         "invalid args `filters` for command `plugin:dialog|open`: expected a sequence of {name, extensions}"},
        {"plugin:dialog|message", json::object(), "command plugin:dialog|message missing required key message"},
        {"plugin:dialog|message", {{"message", "m"}, {"kind", "fatal"}},
         "invalid args `kind` for command `plugin:dialog|message`: expected info, warning or error"},
        {"plugin:dialog|message", {{"message", "m"}, {"buttons", "Maybe"}},
         "invalid args `buttons` for command `plugin:dialog|message`: expected Ok, OkCancel, YesNo, YesNoCancel, "
         "{OkCustom}, {OkCancelCustom} or {YesNoCancelCustom}"},
        {"plugin:dialog|message", {{"message", "m"}, {"buttons", {{"OkCancelCustom", {"only one"}}}}},
         "invalid args `buttons` for command `plugin:dialog|message`: expected Ok, OkCancel, YesNo, YesNoCancel, "
         "{OkCustom}, {OkCancelCustom} or {YesNoCancelCustom}"},
    };
    for (const auto& c : cases) {
        PluginWorld world;
        auto got = world.call("main", c.command, c.args);
        ASSERT_FALSE(got) << c.args;
        EXPECT_EQ(got.error(), c.error);
        // An unanswered dialog would still leave a record, so an empty list means that none was
        // shown, not merely that none was answered.
        EXPECT_TRUE(world.shell.dialogs().empty()) << c.args;
    }
}

// Covers the forms a target can take: a bare label, {kind: AnyLabel, label} and {kind: Any}. The
// last needs no label and is logged with "*", just like a plain emit.
TEST(EventPlugin, EmitReachesEveryWindowAndEmitToOne) {
    PluginWorld world;
    ASSERT_TRUE(world.call("main", "plugin:event|emit", {{"event", "notes:saved"}, {"payload", {{"path", "/w/a.md"}}}}));
    ASSERT_TRUE(world.call("main", "plugin:event|emit_to", {{"target", "main-2"}, {"event", "ping"}}));
    ASSERT_TRUE(world.call("main", "plugin:event|emit_to",
                           {{"target", {{"kind", "AnyLabel"}, {"label", "aside"}}}, {"event", "a/b_c-d:e"}, {"payload", 1}}));
    ASSERT_TRUE(world.call("main", "plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "all"}}));
    using E = std::pair<std::string, std::string>;
    // The exact sequence is compared, so an event delivered twice or out of order fails here. The
    // third name also shows that slash, underscore, hyphen and colon are accepted.
    EXPECT_EQ(world.events(), (std::vector<E>{{"notes:saved", "*"}, {"ping", "main-2"}, {"a/b_c-d:e", "aside"}, {"all", "*"}}));
    auto log = world.shell.event_log();
    EXPECT_EQ(log[0].payload, (json{{"path", "/w/a.md"}}));
    // The emit_to call for "ping" gave no payload, and it is sent as null rather than refused.
    EXPECT_EQ(log[1].payload, nullptr);
    EXPECT_EQ(log[2].payload, 1);
}

// A refused emit must leave the event log empty as well as return an error. The name is checked
// against a fixed set of characters, so spaces, quotes, brackets and the empty name fail alike.
// App and Window targets without a label are refused, unlike Any above.
TEST(EventPlugin, BadNamesAndTargetsSendNothing) {
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"plugin:event|emit", {{"event", "two words"}}, "invalid event name `two words`: use letters, digits and - / : _ only"},
        {"plugin:event|emit", {{"event", ""}}, "invalid event name ``: use letters, digits and - / : _ only"},
        {"plugin:event|emit", {{"event", "x');alert(1);('"}},
         "invalid event name `x');alert(1);('`: use letters, digits and - / : _ only"},
        {"plugin:event|emit", json::object(), "command plugin:event|emit missing required key event"},
        {"plugin:event|emit_to", {{"event", "ping"}}, "command plugin:event|emit_to missing required key target"},
        {"plugin:event|emit_to", {{"target", {{"kind", "App"}}}, {"event", "ping"}},
         "invalid args `target` for command `plugin:event|emit_to`: expected a label or {kind, label}"},
        {"plugin:event|emit_to", {{"target", {{"kind", "Window"}}}, {"event", "ping"}},
         "invalid args `target` for command `plugin:event|emit_to`: expected a label or {kind, label}"},
    };
    for (const auto& c : cases) {
        PluginWorld world;
        auto got = world.call("main", c.command, c.args);
        ASSERT_FALSE(got) << c.args;
        EXPECT_EQ(got.error(), c.error);
        EXPECT_TRUE(world.events().empty());
    }
}

// Without a "label" the command acts on the calling window; with one, it acts on the window named,
// provided that window would be allowed to do the same to itself. The permission looked up is thus
// that of the target, not of the caller.
TEST(WindowPlugin, OwnWindowOrAnotherThatMayDoTheSame) {
    PluginWorld world;
    ASSERT_TRUE(world.call("main", "plugin:window|set_title", {{"value", "notes — Corvane"}}));
    EXPECT_EQ(world.shell.window("main")->title, "notes — Corvane");
    ASSERT_TRUE(world.call("main", "plugin:window|set_title", {{"label", "main-2"}, {"value", "second"}}));
    EXPECT_EQ(world.shell.window("main-2")->title, "second");

    // The tray popover may not close or title itself, so no other window may do it for it.
    for (std::string command : {"plugin:window|close", "plugin:window|set_title"}) {
        // Both commands get the same arguments, so close receives a "value" it has no use for. The
        // expected error names tray-popover, the target, although main makes the call.
        auto refused = world.call("main", command, {{"label", "tray-popover"}, {"value", "x"}});
        ASSERT_FALSE(refused) << command;
        EXPECT_EQ(refused.error(), fmt::format("Command {} not allowed by ACL for window tray-popover", command));
    }
    EXPECT_TRUE(world.shell.window("tray-popover"));
    EXPECT_EQ(world.shell.window("tray-popover")->title, "Corvane Pro");

    // Closing comes last, because main-2 is still needed for the title check above. A closed or
    // destroyed window is gone from the shell at once, and an unknown label gives "window not
    // found" and not a permission error.
    ASSERT_TRUE(world.call("aside", "plugin:window|close"));
    EXPECT_FALSE(world.shell.window("aside"));
    ASSERT_TRUE(world.call("main", "plugin:window|destroy", {{"label", "main-2"}}));
    EXPECT_FALSE(world.shell.window("main-2"));
    auto missing = world.call("main", "plugin:window|close", {{"label", "main-9"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "window not found: main-9");
}

// tray-popover may start a drag of itself although it may neither close nor title itself, so
// permissions go by command and not by window alone. An unknown label is still reported as
// missing.
TEST(WindowPlugin, DraggingMovesOnlyAWindowThatMayBeDragged) {
    PluginWorld world;
    ASSERT_TRUE(world.call("tray-popover", "plugin:window|start_dragging"));
    ASSERT_TRUE(world.call("main", "plugin:window|start_dragging", {{"label", "aside"}}));
    auto missing = world.call("main", "plugin:window|start_dragging", {{"label", "main-9"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "window not found: main-9");
}

TEST(WindowPlugin, ThePuckSizesAndPlacesOnlyItself) {
    PluginWorld world;
    // One screen at scale 2.0 replaces the default one, so that logical and physical units differ
    // and a missing conversion is noticed. With scale 1.0 both forms would give the same numbers.
    ASSERT_TRUE(world.shell.set_monitors({shell::Monitor{"hi", 0, 0, 3840, 2160, 2.0, true}}));
    shell::WindowSpec spec;
    spec.label = "rec-puck";
    spec.width = spec.height = 76;
    spec.decorations = false;
    ASSERT_TRUE(world.shell.create_window(spec));

    EXPECT_EQ(world.call("rec-puck", "plugin:window|scale_factor").value(), json(2.0));
    // Logical sizes are multiplied by the scale: 220 x 2 = 440 and 96.5 x 2 = 193. The fraction
    // must survive until after the multiplication; cutting 96.5 to 96 first would give 192.
    ASSERT_TRUE(world.call("rec-puck", "plugin:window|set_size", {{"value", {{"Logical", {{"width", 220}, {"height", 96.5}}}}}}));
    auto puck = *world.shell.window("rec-puck");
    EXPECT_EQ(std::pair(puck.inner_w, puck.inner_h), std::pair(440, 193));
    // Physical values are taken as they are, and naming the window's own label is the same as
    // leaving it out.
    ASSERT_TRUE(world.call("rec-puck", "plugin:window|set_size",
                           {{"label", "rec-puck"}, {"value", {{"Physical", {{"width", 300}, {"height", 120}}}}}}));
    ASSERT_TRUE(world.call("rec-puck", "plugin:window|set_position", {{"value", {{"Physical", {{"x", 3500}, {"y", 70}}}}}}));
    // Overrides the physical position set just before. -10 and 35 logical become -20 and 70
    // physical, which outer_position reports. A negative coordinate is accepted, so a window may
    // stand partly off the left edge.
    ASSERT_TRUE(world.call("rec-puck", "plugin:window|set_position", {{"value", {{"Logical", {{"x", -10}, {"y", 35}}}}}}));
    EXPECT_EQ(world.call("rec-puck", "plugin:window|outer_position").value(), (json{{"x", -20}, {"y", 70}}));
    puck = *world.shell.window("rec-puck");
    EXPECT_EQ(std::pair(puck.inner_w, puck.inner_h), std::pair(300, 120));

    // Another window is refused, and so is a value in neither form; nothing moves.
    for (std::string command : {"plugin:window|set_size", "plugin:window|set_position",
                                "plugin:window|outer_position", "plugin:window|scale_factor"}) {
        // Holds the keys of a position and of a size, so the value is well formed for both setters
        // and the refusal can only come from the label.
        json anything = {{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}};
        auto refused = world.call("rec-puck", command, {{"label", "main"}, {"value", {{"Physical", anything}}}});
        ASSERT_FALSE(refused) << command;
        EXPECT_EQ(refused.error(), fmt::format("Command {} not allowed by ACL for window main", command));
    }
    struct Bad {
        json value;
        std::string error;
    };
    // Shared by the rows whose value has the wrong shape: no unit around it, a side missing, an
    // unknown unit, or a number given as text. A zero side has the right shape, so it gets a
    // message of its own.
    const std::string size_error =
        "invalid args `value` for command `plugin:window|set_size`: expected {Physical: {width, height}} or "
        "{Logical: {width, height}}";
    const Bad bad[] = {
        {json{{"width", 10}, {"height", 10}}, size_error},
        {json{{"Physical", {{"width", 10}}}}, size_error},
        {json{{"Inches", {{"width", 10}, {"height", 10}}}}, size_error},
        {json{{"Physical", {{"width", "10"}, {"height", 10}}}}, size_error},
        {json{{"Physical", {{"width", 0}, {"height", 10}}}},
         "invalid args `value` for command `plugin:window|set_size`: the size must be positive"},
    };
    for (const auto& b : bad) {
        auto refused = world.call("rec-puck", "plugin:window|set_size", {{"value", b.value}});
        ASSERT_FALSE(refused) << b.value;
        EXPECT_EQ(refused.error(), b.error) << b.value;
    }
    EXPECT_EQ(world.call("rec-puck", "plugin:window|set_size").error(),
              "command plugin:window|set_size missing required key value");
    // After all the refusals the puck must still have the position and size from the accepted
    // calls: -20, 70 and 300 x 120.
    puck = *world.shell.window("rec-puck");
    EXPECT_EQ(std::tuple(puck.outer_x, puck.outer_y, puck.inner_w, puck.inner_h), std::tuple(-20, 70, 300, 120));
    // main was never touched. Its x fits an 800 pixel window centred on a screen 1920 wide, (1920
    // - 800) / 2 = 560: it was placed before set_monitors installed the larger screen, and that
    // change did not move it.
    EXPECT_EQ(std::pair(world.shell.window("main")->outer_x, world.shell.window("main")->inner_w), std::pair(560, 800));
}

TEST(AppPlugin, ReportsTheProductNameAndVersion) {
    PluginWorld world;
    // Both answers are compared with literals, so a change of the product name or version has to
    // be made here too.
    EXPECT_EQ(world.call("main", "plugin:app|name").value(), json("Corvane Pro"));
    EXPECT_EQ(world.call("aside", "plugin:app|version").value(), json("1.1.6"));
}

// A stand-in for xdg-open that writes the arguments it was given, one per line.
struct FakeOpener {
    // Declared first because record is computed from it during construction. The environment is
    // declared after it, so the changed PATH is given up before the folder it points to.
    TempDir dir{"opener-test"};
    ScopedEnv env;
    fs::path record = dir / "argv";

    FakeOpener() {
        fs::create_directory(dir / "bin");
        // The script writes to a temporary name beside itself and then renames it. Both names lie
        // in the same temporary folder, so the record appears in one step, and a reader that sees
        // the file finds it complete.
        corvane::testing::write_file(dir / "bin" / "xdg-open",
                                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"" +
                                         record.string() + "\"\n");
        // Without the execute permission the search through PATH would pass over the script and
        // could go on to a real xdg-open.
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
        // The fake folder comes first so that its xdg-open is found before an installed one. The
        // system folders stay in the list because the script itself needs mv.
        env.set("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    }

    // The program runs as a process of its own and may still be working when the command has
    // answered, so the record is polled: 600 rounds of 50 ms, about 30 seconds at most. It returns
    // nullopt if nothing was written by then, which compares unequal to any expected text.
    std::optional<std::string> wait_for_record() {
        for (int i = 0; i < 600 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!fs::exists(record)) return std::nullopt;
        return corvane::testing::read_file(record);
    }
};

// The opener is built before the world, so PATH already leads to the fake when the first command
// runs. The refused rows cover other URL schemes, text that xdg-open would read as an option, a
// request for a particular program, and a missing url.
TEST(OpenerPlugin, OnlyMailPhoneAndWebAddressesReachTheSystem) {
    FakeOpener opener;
    PluginWorld world;
    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
        {{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
        {{{"url", "ftp://example.com/f"}}, "Not allowed to open url ftp://example.com/f"},
        {{{"url", "--help"}}, "Not allowed to open url --help"},
        {{{"url", "https://example.com"}, {"with", "sh"}}, "opening a URL with a chosen program is not supported"},
        {json::object(), "command plugin:opener|open_url missing required key url"},
    };
    for (const auto& c : cases) {
        auto got = world.call("main", "plugin:opener|open_url", c.args);
        ASSERT_FALSE(got) << c.args;
        EXPECT_EQ(got.error(), c.error);
    }
    // Has to stand before the accepted address below, because from then on the record exists.
    EXPECT_FALSE(fs::exists(opener.record)) << "a refused address reached xdg-open";

    // One argument, exactly as given: nothing in it is read by a shell.
    const std::string url = "https://example.com/a b?q=$(touch x);echo `id`&r=1";
    ASSERT_TRUE(world.call("main", "plugin:opener|open_url", {{"url", url}}));
    // The script prints one line per argument, so a single line holding the entire text shows that
    // the spaces did not split it. The $(...) and backquote parts come through unexpanded, and the
    // final newline is from the script's printf.
    EXPECT_EQ(opener.wait_for_record(), url + "\n");
}

// The path must exist before anything is shown. The call passes a list under "paths", but with
// neither key present the error asks for "path".
TEST(OpenerPlugin, RevealNeedsAnExistingItem) {
    PluginWorld world;
    auto got = world.call("main", "plugin:opener|reveal_item_in_dir", {{"paths", {"/no/such/item"}}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Path not found: /no/such/item");
    got = world.call("main", "plugin:opener|reveal_item_in_dir", json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "command plugin:opener|reveal_item_in_dir missing required key path");
}

// Text files are written only where the write scopes allow: below the calling window's own
// workspace (not its dot-folders), "~/.corvane" and the temporary folder.
TEST(FsPlugin, WritesTextOnlyWhereTheCallingWindowMayWrite) {
    TempDir top("corvane-fs-plugin");
    fs::create_directories(top / "tmp");
    // Points the temporary folder at a subfolder of top. The folder "elsewhere" beside it is then
    // outside that write scope; were TMPDIR to name top itself, the whole tree would be writable
    // and the refusals below could not be seen.
    ScopedEnv tmp("TMPDIR", (top / "tmp").string());
    ScopedEnv home("HOME", (top / "home").string());
    fs::create_directories(top / "home/.corvane");
    fs::create_directories(top / "work/.git");
    fs::create_directories(top / "elsewhere");
    PluginWorld world;
    auto state = std::make_shared<AppState>();
    world.states.manage(state);
    // Records main as the holder of this workspace, which is what opens it for writing. The state
    // is shared with the world through the pointer, so an entry made after manage() is still seen.
    // main-2 holds nothing and is refused in the same folder.
    state->claims[(top / "work").string()] = "main";

    // Folds the answer into one string, "written" or the error text, so that successes and
    // refusals fit in the same table.
    auto write = [&](const std::string& window, const fs::path& path) {
        auto answer = world.call(window, "plugin:fs|write_text_file", {{"path", path.string()}, {"data", "new\n"}});
        return answer ? std::string("written") : answer.error();
    };
    struct Case {
        std::string window;
        fs::path path;
        std::string expected;
    };
    // Errors repeat the path just as it was given, even where it contains "..":
    // work/../elsewhere/y.txt starts inside the workspace but is judged by where it ends up. A
    // relative path is refused rather than resolved against the current folder.
    const Case cases[] = {
        {"main", top / "work/notes.md", "written"},
        {"main", top / "home/.corvane/settings.txt", "written"},
        {"main", top / "tmp/scratch.txt", "written"},
        {"main", top / "elsewhere/x.txt", "forbidden path: " + (top / "elsewhere/x.txt").string()},
        {"main", top / "work/.git/config", "forbidden path: " + (top / "work/.git/config").string()},
        {"main", top / "work/../elsewhere/y.txt", "forbidden path: " + (top / "work/../elsewhere/y.txt").string()},
        {"main-2", top / "work/other.md", "forbidden path: " + (top / "work/other.md").string()},
        {"main", "relative.txt", "forbidden path: relative.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write(c.window, c.path), c.expected) << c.window << " " << c.path;
        // A refusal must also leave nothing behind, so the file must not have been created before
        // the check.
        if (c.expected != "written") { EXPECT_FALSE(fs::exists(c.path)) << c.path; }
    }
    EXPECT_EQ(corvane::testing::read_file(top / "work/notes.md"), "new\n");

    // A link inside the workspace that leads out is judged by where it leads.
    fs::create_symlink(top / "elsewhere", top / "work/out");
    EXPECT_EQ(write("main", top / "work/out/z.txt"), "forbidden path: " + (top / "work/out/z.txt").string());
    EXPECT_FALSE(fs::exists(top / "elsewhere/z.txt"));
}

// The write goes through link.sh, a relative link to run.sh. A save that replaced the named path
// with a new file would turn the link into a regular file and leave "old" in run.sh; one that
// replaced the target without copying its mode would lose 0750. The three checks after the call
// cover these cases.
TEST(FsPlugin, SavingKeepsTheFilesModeAndItsLink) {
    TempDir work("corvane-fs-save");
    PluginWorld world;
    auto state = std::make_shared<AppState>();
    world.states.manage(state);
    state->claims[work.path().string()] = "main";
    corvane::testing::write_file(work / "run.sh", "old");
    fs::permissions(work / "run.sh", fs::perms(0750));
    fs::create_symlink("run.sh", work / "link.sh");

    ASSERT_TRUE(world.call("main", "plugin:fs|write_text_file", {{"path", (work / "link.sh").string()}, {"data", "#!/bin/sh\n"}}));
    EXPECT_TRUE(fs::is_symlink(work / "link.sh"));
    EXPECT_EQ(corvane::testing::read_file(work / "run.sh"), "#!/bin/sh\n");
    // The mask keeps the permission bits together with setuid, setgid and sticky, so an extra
    // special bit would be noticed as well.
    EXPECT_EQ(static_cast<unsigned>(fs::status(work / "run.sh").permissions()) & 07777, 0750u);

    // The workspace folder passes the scope check and is refused later, for not being a regular
    // file. In the call after it the parent folder is missing, and writing does not create it.
    auto folder = world.call("main", "plugin:fs|write_text_file", {{"path", work.path().string()}, {"data", "x"}});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "write " + work.path().string() + ": not a regular file");
    auto no_folder = world.call("main", "plugin:fs|write_text_file", {{"path", (work / "missing/a.txt").string()}, {"data", "x"}});
    EXPECT_FALSE(no_folder);
}

TEST(FsPlugin, BinaryWritesKeepEveryByteAndTheSameScopes) {
    TempDir top("corvane-fs-plugin-binary");
    ScopedEnv home("HOME", (top / "home").string());
    ScopedEnv tmp("TMPDIR", (top / "tmp").string());
    fs::create_directories(top / "work");
    fs::create_directories(top / "elsewhere");
    PluginWorld world;
    auto state = std::make_shared<AppState>();
    world.states.manage(state);
    state->claims[(top / "work").string()] = "main";

    // Every byte value, a NUL and bytes that are no UTF-8 among them.
    std::vector<uint8_t> bytes;
    // Counts down from 255 to 0, so the first bytes are already invalid UTF-8 and the NUL comes
    // last. Any treatment as text, or a stop at the NUL, would change the content or the length.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(255 - i));
    ASSERT_TRUE(world.call("main", "plugin:fs|write_file", {{"path", (top / "work/out.docx").string()}, {"data", bytes}}));
    const std::string written = corvane::testing::read_file(top / "work/out.docx");
    // Converted back to unsigned bytes before comparing, because plain char may be signed and
    // values above 127 would then not match.
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), bytes);

    auto outside = world.call("main", "plugin:fs|write_file", {{"path", (top / "elsewhere/x.docx").string()}, {"data", bytes}});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "forbidden path: " + (top / "elsewhere/x.docx").string());
    EXPECT_FALSE(fs::exists(top / "elsewhere/x.docx"));
    // The folder is writable here, so the refusal is due to the data: a string is not accepted
    // where a list of byte values is expected.
    EXPECT_FALSE(world.call("main", "plugin:fs|write_file", {{"path", (top / "work/bad.bin").string()}, {"data", "text"}}));
}

// Directories are asked for by number: 21 answers HOME and 12 answers TMPDIR, while 3 is refused
// by name. An optional path is appended to the folder, but one that climbs out with ".." is
// forbidden. The home folder is never created in this test, so the answer is a computed path and
// does not depend on what exists.
TEST(PathPlugin, HomeAndTemporaryFolders) {
    TempDir top("corvane-path-plugin");
    ScopedEnv home("HOME", (top / "home").string());
    ScopedEnv tmp("TMPDIR", top.path().string());
    PluginWorld world;
    EXPECT_EQ(*world.call("main", "plugin:path|resolve_directory", {{"directory", 21}}), (top / "home").string());
    EXPECT_EQ(*world.call("main", "plugin:path|resolve_directory", {{"directory", 21}, {"path", ".corvane-backup/x"}}),
              (top / "home/.corvane-backup/x").string());
    EXPECT_EQ(*world.call("main", "plugin:path|resolve_directory", {{"directory", 12}}), top.path().string());
    EXPECT_EQ(world.call("main", "plugin:path|resolve_directory", {{"directory", 3}}).error(), "base directory 3 is not served");
    EXPECT_EQ(world.call("main", "plugin:path|resolve_directory", {{"directory", 21}, {"path", "../etc"}}).error(),
              "forbidden path: ../etc");
}

// A home with a workspace the window "main" holds, for the file-system commands.
struct FsWorld {
    // The order of the members is the order of the setup: the folder first, then HOME and TMPDIR
    // pointing into it, then the world, so that nothing in the world is built under the real
    // environment. The workspace lies below the home folder, so a path in it falls under the rules
    // for both.
    TempDir top{"corvane-fs-plugin-read"};
    ScopedEnv home{"HOME", (top / "home").string()};
    ScopedEnv tmp{"TMPDIR", (top / "tmp").string()};
    PluginWorld world;
    fs::path work = top / "home/work";

    FsWorld() {
        fs::create_directories(top / "tmp");
        // Besides the workspace there is a path below one hidden folder (.config/app) and one
        // below two (.a/.b), because the read scope treats them differently.
        fs::create_directories(work / "docs");
        fs::create_directories(top / "home/.config/app");
        fs::create_directories(top / "home/.a/.b");
        auto state = std::make_shared<AppState>();
        world.states.manage(state);
        state->claims[work.string()] = "main";
    }
    // The window comes last and defaults to main, the holder of the workspace; tests name another
    // one to show that it is refused.
    Result<json> call(const std::string& name, json args, const std::string& window = "main") {
        return world.call(window, name, std::move(args));
    }
    // Gives the answer as JSON text or else the error text. A string answer therefore keeps its
    // quotes, as in "\"{}\"", and a command without a result reads "null", so neither is easily
    // taken for an error.
    std::string outcome(const std::string& name, json args, const std::string& window = "main") {
        auto got = call(name, std::move(args), window);
        return got ? got->dump() : got.error();
    }
};

TEST(FsPlugin, ReadsWithinTheGrantedScopes) {
    FsWorld w;
    const fs::path home = w.top / "home";
    corvane::testing::write_file(home / ".config/app/settings.json", "{}");
    corvane::testing::write_file(home / ".a/.b/f.txt", "hidden twice");
    // The explicit length of 7 bytes counts c, a, f, the two bytes of the accented e, the newline
    // and a lone 0xFF. That last byte is no valid UTF-8, and reading the file as text must replace
    // it with U+FFFD and not fail.
    corvane::testing::write_file(w.work / "docs/a.md", std::string("caf\xc3\xa9\n\xff", 7));
    struct Case {
        std::string command;
        fs::path path;
        std::string expected;
    };
    const std::string forbidden = "forbidden path: ";
    // One hidden folder below home may be read, a second one inside it may not. exists obeys the
    // same scope and answers "forbidden path" instead of true or false, so it does not reveal
    // whether the file is there. A NUL byte is reported as a bad argument. read_file gives byte
    // values, so "{}" becomes [123,125].
    const Case cases[] = {
        {"plugin:fs|read_text_file", home / ".config/app/settings.json", R"("{}")"},  // below one hidden folder
        {"plugin:fs|read_text_file", home / ".a/.b/f.txt", forbidden + (home / ".a/.b/f.txt").string()},
        {"plugin:fs|read_text_file", w.work / "docs/a.md", "\"caf\xc3\xa9\\n\xef\xbf\xbd\""},  // lossy UTF-8
        {"plugin:fs|read_file", home / ".config/app/settings.json", "[123,125]"},
        {"plugin:fs|read_file", "relative.txt", forbidden + "relative.txt"},
        {"plugin:fs|read_file", std::string("/etc/passwd\0x", 13),
         "invalid args `path` for command `plugin:fs|read_file`: path contains a NUL byte"},
        {"plugin:fs|read_text_file", w.work / "docs", "failed to open file at path: " + (w.work / "docs").string() +
                                                          " with error: not a regular file"},
        {"plugin:fs|exists", w.work / "docs/a.md", "true"},
        {"plugin:fs|exists", w.work / "docs/none.md", "false"},
        {"plugin:fs|exists", home / ".a/.b/f.txt", forbidden + (home / ".a/.b/f.txt").string()},
    };
    for (const auto& c : cases) EXPECT_EQ(w.outcome(c.command, {{"path", c.path.string()}}), c.expected) << c.command << " " << c.path;

    // A FIFO is not a file to read: refused at once, not waited on.
    ASSERT_EQ(::mkfifo((w.work / "pipe").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until somebody opens it for writing. Nobody does
    // here, so an implementation that simply opened the path would hang the test.
    EXPECT_EQ(w.outcome("plugin:fs|read_file", {{"path", (w.work / "pipe").string()}}),
              "failed to open file at path: " + (w.work / "pipe").string() + " with error: not a regular file");
}

TEST(FsPlugin, ListsAFolderAndReadsLineByLine) {
    FsWorld w;
    // One sample for each kind of line: ended by CRLF, ended by LF, empty, and a last one without
    // a line end.
    corvane::testing::write_file(w.work / "docs/b.txt", "one\r\ntwo\n\nlast");
    fs::create_directory(w.work / "docs/sub");
    fs::create_symlink("b.txt", w.work / "docs/link");
    // The entries come sorted by name, although sub was created before link. A link is reported as
    // a link and not as the file it points to. The expected text is parsed and dumped again so
    // that its keys get the same order as in the answer.
    EXPECT_EQ(w.outcome("plugin:fs|read_dir", {{"path", (w.work / "docs").string()}}),
              json::parse(R"([{"name":"b.txt","isDirectory":false,"isFile":true,"isSymlink":false},
                               {"name":"link","isDirectory":false,"isFile":false,"isSymlink":true},
                               {"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false}])").dump());

    auto rid = w.call("plugin:fs|read_text_file_lines", {{"path", (w.work / "docs/b.txt").string()}});
    ASSERT_TRUE(rid) << rid.error();
    std::vector<json> lines;
    // Five calls are expected, four lines and the null that marks the end. An empty line is "" and
    // not null, so it does not end the loop. The limit of 10 stops a reader that never reports its
    // end.
    for (int i = 0; i < 10; ++i) {
        auto line = w.call("plugin:fs|read_text_file_lines_next", {{"rid", *rid}});
        ASSERT_TRUE(line) << line.error();
        if (line->is_null()) break;
        lines.push_back(*line);
    }
    EXPECT_EQ(lines, (std::vector<json>{"one", "two", "", "last"}));
    // The reader is gone once it has answered its end.
    EXPECT_EQ(w.outcome("plugin:fs|read_text_file_lines_next", {{"rid", *rid}}), fmt::format("resource id {} is invalid", rid->get<int>()));
}

// The rows run in one world and build on each other: deep/er first fails because deep is missing,
// then succeeds with "recursive", and deep is removed near the end. New rows have to respect that
// order.
TEST(FsPlugin, FoldersAndRemovalsStayInTheWriteScopes) {
    FsWorld w;
    const std::string forbidden = "forbidden path: ";
    const fs::path home = w.top / "home";
    // Lies in the home folder, outside the workspace. It shows that a place which may be read need
    // not be one where files may be removed.
    corvane::testing::write_file(home / "notes.txt", "keep");
    corvane::testing::write_file(w.work / "docs/old.md", "x");
    fs::create_directories(w.top / "outside");
    corvane::testing::write_file(w.top / "outside/target.txt", "keep");
    fs::create_symlink(w.top / "outside/target.txt", w.work / "docs/link.txt");
    struct Case {
        std::string command;
        json args;
        std::string expected;
    };
    const Case cases[] = {
        {"plugin:fs|mkdir", {{"path", (w.work / "new").string()}}, "null"},
        {"plugin:fs|mkdir", {{"path", (w.work / "deep/er").string()}}, "failed to create directory at path: " +
                                                                         (w.work / "deep/er").string() + " with error: No such file or directory"},
        {"plugin:fs|mkdir", {{"path", (w.work / "deep/er").string()}, {"options", {{"recursive", true}}}}, "null"},
        {"plugin:fs|mkdir", {{"path", (home / "elsewhere").string()}}, forbidden + (home / "elsewhere").string()},
        {"plugin:fs|mkdir", {{"path", (w.work / ".hidden").string()}}, forbidden + (w.work / ".hidden").string()},
        {"plugin:fs|remove", {{"path", (w.work / "docs/old.md").string()}}, "null"},
        {"plugin:fs|remove", {{"path", (home / "notes.txt").string()}}, forbidden + (home / "notes.txt").string()},
        {"plugin:fs|remove", {{"path", w.work.string()}}, forbidden + w.work.string()},  // the workspace itself
        // The link goes, what it points at stays.
        {"plugin:fs|remove", {{"path", (w.work / "docs/link.txt").string()}}, "null"},
        {"plugin:fs|remove", {{"path", (w.work / "deep").string()}, {"options", {{"recursive", true}}}}, "null"},
        {"plugin:fs|mkdir", {{"path", (w.work / "x").string()}}, forbidden + (w.work / "x").string()},  // another window
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // The last row, and no other, is called as main-2, which does not hold the workspace. A
        // new row for main must therefore go before it.
        const std::string window = i + 1 == std::size(cases) ? "main-2" : "main";
        EXPECT_EQ(w.outcome(c.command, c.args, window), c.expected) << c.command << " " << c.args;
    }
    EXPECT_TRUE(fs::is_directory(w.work / "new"));
    EXPECT_FALSE(fs::exists(w.work / "docs/old.md"));
    EXPECT_FALSE(fs::exists(w.work / "deep"));
    EXPECT_FALSE(fs::exists(home / "elsewhere"));
    EXPECT_EQ(corvane::testing::read_file(home / "notes.txt"), "keep");
    // The link was removed by its own name. Had the path been resolved first, this file outside
    // the workspace would be the one affected.
    EXPECT_EQ(corvane::testing::read_file(w.top / "outside/target.txt"), "keep");
    EXPECT_FALSE(fs::exists(w.work / "x"));
}

// Follows one handle from open to close. An id is tied to the window that got it: for another
// window it is answered as "invalid", in the same words as an id that was closed, so the text does
// not tell whether the handle exists.
TEST(FsPlugin, HandlesWriteAndCloseForTheWindowThatOpenedThem) {
    FsWorld w;
    const auto path = (w.work / "log.txt").string();
    EXPECT_EQ(w.outcome("plugin:fs|open", {{"path", (w.top / "home/x.txt").string()}, {"options", {{"create", true}}}}),
              "forbidden path: " + (w.top / "home/x.txt").string());
    auto rid = w.call("plugin:fs|open", {{"path", path}, {"options", {{"write", true}, {"create", true}}}});
    ASSERT_TRUE(rid) << rid.error();
    // Answers the number of bytes written. 104 and 105 are "hi", hence 2; the refused calls below
    // try to add 33, an exclamation mark, which must not reach the file.
    EXPECT_EQ(w.outcome("plugin:fs|write", {{"rid", *rid}, {"data", {104, 105}}}), "2");
    EXPECT_EQ(w.outcome("plugin:fs|write", {{"rid", *rid}, {"data", {33}}}, "main-2"),
              fmt::format("resource id {} is invalid", rid->get<int>()));
    // Refused for aside, and the close by main right after succeeds, so the refused attempt did
    // not close the handle.
    EXPECT_EQ(w.outcome("plugin:resources|close", {{"rid", *rid}}, "aside"), fmt::format("resource id {} is invalid", rid->get<int>()));
    EXPECT_EQ(w.outcome("plugin:resources|close", {{"rid", *rid}}), "null");
    EXPECT_EQ(w.outcome("plugin:fs|write", {{"rid", *rid}, {"data", {33}}}), fmt::format("resource id {} is invalid", rid->get<int>()));
    EXPECT_EQ(corvane::testing::read_file(w.work / "log.txt"), "hi");

    // A window's handles end with it.
    auto second = w.call("plugin:fs|open", {{"path", path}, {"options", {{"append", true}}}});
    ASSERT_TRUE(second);
    // Takes only the label of the window. After it, the id that main got a moment ago is no longer
    // usable even by main itself.
    close_window_handles("main");
    EXPECT_FALSE(w.call("plugin:fs|write", {{"rid", *second}, {"data", {33}}}));
}

// These commands work on the text of the path and need no file. join puts all parts together and
// then normalizes: /a/b/../c/d.txt becomes /a/c/d.txt, and a later "/b" is still appended, giving
// /a/b. resolve instead starts again at each absolute part, so "/a", "b", "/c", "d" gives /c/d.
// extname takes the last extension, and basename ignores a trailing slash.
TEST(PathPlugin, TextOperations) {
    PluginWorld world;
    struct Case {
        std::string command;
        json args;
        std::string expected;
    };
    const Case cases[] = {
        {"plugin:path|normalize", {{"path", "/a/./b/../c/"}}, R"("/a/c")"},
        {"plugin:path|normalize", {{"path", ""}}, R"(".")"},
        {"plugin:path|join", {{"paths", {"/a", "b/", "../c", "d.txt"}}}, R"("/a/c/d.txt")"},
        {"plugin:path|join", {{"paths", {"/a", "/b"}}}, R"("/a/b")"},
        {"plugin:path|resolve", {{"paths", {"/a", "b", "/c", "d"}}}, R"("/c/d")"},
        {"plugin:path|dirname", {{"path", "/a/b/c.txt"}}, R"("/a/b")"},
        {"plugin:path|dirname", {{"path", "/"}}, "Couldn't get the parent directory"},
        {"plugin:path|extname", {{"path", "/a/b.tar.gz"}}, R"("gz")"},
        {"plugin:path|extname", {{"path", "/a/README"}}, "Couldn't get the extension of the file"},
        {"plugin:path|basename", {{"path", "/a/b.md/"}}, R"("b.md")"},
        {"plugin:path|basename", {{"path", "/a/b.md"}, {"ext", ".md"}}, R"("b")"},
        {"plugin:path|is_absolute", {{"path", "/a"}}, "true"},
        {"plugin:path|is_absolute", {{"path", "a/b"}}, "false"},
        {"plugin:path|normalize", {{"path", std::string("/a\0b", 4)}},
         "invalid args `path` for command `plugin:path|normalize`: path contains a NUL byte"},
    };
    for (const auto& c : cases) {
        auto got = world.call("main", c.command, c.args);
        EXPECT_EQ(got ? got->dump() : got.error(), c.expected) << c.command << " " << c.args;
    }
}

TEST(WindowPlugin, QueriesAnswerWhatTheShellKnows) {
    PluginWorld world;
    // Two screens side by side: left covers x from 0 to 1919, and right begins at 1920. So x =
    // 2000 finds right and x = -5 finds none, which is answered with null and not with an error.
    ASSERT_TRUE(world.shell.set_monitors({{"left", 0, 0, 1920, 1080, 1.0, true}, {"right", 1920, 0, 2560, 1440, 2.0, false}}));
    // Sizes and positions are compared with what the shell reports about the window, so this test
    // does not depend on the default geometry.
    auto info = *world.shell.window("main");
    EXPECT_EQ(world.call("main", "plugin:window|title").value(), "Corvane Pro");
    EXPECT_EQ(world.call("main", "plugin:window|inner_size").value(), (json{{"width", info.inner_w}, {"height", info.inner_h}}));
    EXPECT_EQ(world.call("main", "plugin:window|outer_size").value(), (json{{"width", info.outer_w}, {"height", info.outer_h}}));
    // Below the title bar of the headless frame (28 pixels, no side borders).
    EXPECT_EQ(world.call("main", "plugin:window|inner_position").value(), (json{{"x", info.outer_x}, {"y", info.outer_y + 28}}));
    EXPECT_EQ(world.call("main", "plugin:window|is_focused").value(), info.focused);
    EXPECT_EQ(world.call("main", "plugin:window|is_closable").value(), true);
    EXPECT_EQ(world.call("main", "plugin:window|get_all_windows").value(),
              (json{"main", "main-2", "aside", "tray-popover"}));
    const json left = {{"name", "left"}, {"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}}, {"scaleFactor", 1.0}};
    EXPECT_EQ(world.call("main", "plugin:window|primary_monitor").value(), left);
    EXPECT_EQ(world.call("main", "plugin:window|monitor_from_point", {{"x", 2000}, {"y", 10}}).value()["name"], "right");
    EXPECT_EQ(world.call("main", "plugin:window|monitor_from_point", {{"x", -5}, {"y", 10}}).value(), nullptr);
    EXPECT_EQ(world.call("main", "plugin:window|available_monitors").value().size(), 2u);
    EXPECT_EQ(world.call("main", "plugin:window|current_monitor").value()["name"], "left");
    // Another window's title, where the tables let the caller's window ask it of itself.
    EXPECT_EQ(world.call("main", "plugin:window|title", {{"label", "aside"}}).value(), "Corvane Pro");
    // tray-popover was given the same title as the others, so the failure comes from its
    // permissions and not from a missing value.
    EXPECT_FALSE(world.call("main", "plugin:window|title", {{"label", "tray-popover"}}));
    EXPECT_EQ(world.call("main", "plugin:webview|get_all_webviews").value()[0], (json{{"label", "main"}, {"windowLabel", "main"}}));
    EXPECT_EQ(world.call("main", "plugin:webview|webview_size").value(), (json{{"width", info.inner_w}, {"height", info.inner_h}}));
}

TEST(EventPlugin, ListenersGetIdsAndNamesAreChecked) {
    PluginWorld world;
    // Two listeners on the same event must get different ids, since unlisten uses the id to tell
    // which one to take away.
    auto first = world.call("tray-popover", "plugin:event|listen", {{"event", "corvane:tray"}, {"handler", 7}});
    auto second = world.call("tray-popover", "plugin:event|listen", {{"event", "corvane:tray"}, {"handler", 8}});
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(world.call("tray-popover", "plugin:event|unlisten", {{"event", "corvane:tray"}, {"eventId", *first}}).value(), nullptr);
    EXPECT_FALSE(world.call("tray-popover", "plugin:event|listen", {{"event", "bad name!"}}));
}

TEST(NotificationPlugin, NotifyShowsTheNotice) {
    PluginWorld world;
    EXPECT_EQ(world.call("main", "plugin:notification|is_permission_granted").value(), true);
    EXPECT_EQ(world.call("main", "plugin:notification|request_permission").value(), "granted");
    ASSERT_TRUE(world.call("main", "plugin:notification|notify", {{"options", {{"title", "Done"}, {"body", "3 files"}}}}));
    ASSERT_EQ(world.shell.notifications().size(), 1u);
    EXPECT_EQ(world.shell.notifications()[0].title, "Done");
    EXPECT_EQ(world.shell.notifications()[0].body, "3 files");
    // The title is required, while the body may be left out, as the batch test below shows.
    EXPECT_FALSE(world.call("main", "plugin:notification|notify", {{"options", {{"body", "no title"}}}}));
}

TEST(ProcessPlugin, RestartEndsThisRunAndStartsTheNext) {
    TempDir dir("corvane-restart");
    const auto marker = dir / "started";
    PluginWorld world;
    // With sh -c, the first word after the command text becomes $0, so touch receives the marker
    // path as one quoted argument. The table is replaced before the call because the command line
    // is set when the table is built.
    world.table = build_plugin_table({.restart_argv = {"/bin/sh", "-c", "touch \"$0\"", marker.string()}});
    ASSERT_TRUE(world.call("main", "plugin:process|restart"));
    // The next run is a separate process that may finish after the command has answered, so the
    // marker is waited for, about 30 seconds at most.
    for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(marker)) << "the next run was not started";
}

TEST(ProcessPlugin, RestartThatCannotStartTheNextRunSaysSo) {
    PluginWorld world;
    world.table = build_plugin_table({.restart_argv = {"/nonexistent/corvane-next"}});
    auto got = world.call("main", "plugin:process|restart");
    ASSERT_FALSE(got) << "a restart whose next run never started was reported as done";
    // A search that must match at position 0, in effect "starts with". What follows the prefix is
    // the system's own reason, which is left out of the comparison and printed if the test fails.
    EXPECT_EQ(got.error().rfind("restart refused: cannot start /nonexistent/corvane-next: ", 0), 0u) << got.error();
}

// ---------------------------------------------------------------------------------------------
// What other platforms answer from their own systems, as this desktop answers it.

std::string outcome_of(const Result<json>& got) { return got ? got->dump() : got.error(); }

TEST(AppPlugin, ShellVersionBundleAndListeners) {
    PluginWorld world;
    EXPECT_EQ(world.call("main", "plugin:app|shell_version").value(), "headless shell");
    {
        // Each value of APPIMAGE has its own block, so the first setting has ended before the
        // second one begins.
        ScopedEnv none("APPIMAGE", "");
        EXPECT_EQ(world.call("main", "plugin:app|bundle_type").value(), nullptr) << "a build run from its folder";
    }
    {
        ScopedEnv image("APPIMAGE", "/home/u/Corvane.AppImage");
        EXPECT_EQ(world.call("main", "plugin:app|bundle_type").value(), "appimage");
    }
    auto id = world.call("main", "plugin:app|register_listener", {{"event", "back-button"}, {"handler", 3}});
    ASSERT_TRUE(id) << id.error();
    struct Case {
        std::string window;
        json args;
        std::string expected;
    };
    // The rows share one listener and depend on their order. The wrong window and the wrong event
    // must leave it in place, or the third row could not remove it; the fourth shows that it can
    // be removed once. The last row uses a bad event name, which is reported before the id is
    // looked at.
    const Case cases[] = {
        {"aside", {{"event", "back-button"}, {"id", *id}}, fmt::format("no listener {} for the event `back-button`", id->get<int>())},
        {"main", {{"event", "other"}, {"id", *id}}, fmt::format("no listener {} for the event `other`", id->get<int>())},
        {"main", {{"event", "back-button"}, {"id", *id}}, "null"},
        {"main", {{"event", "back-button"}, {"id", *id}}, fmt::format("no listener {} for the event `back-button`", id->get<int>())},
        {"main", {{"event", "bad name!"}, {"id", 1}}, "invalid event name `bad name!`: use letters, digits and - / : _ only"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome_of(world.call(c.window, "plugin:app|remove_listener", c.args)), c.expected) << c.window << " " << c.args;
}

TEST(WindowPlugin, ThemeMaximizeDevtoolsAndMobileOnlyNames) {
    PluginWorld world;
    shell::WindowSpec fixed;
    fixed.label = "main-3";
    fixed.resizable = false;
    ASSERT_TRUE(world.shell.create_window(fixed));
    EXPECT_EQ(world.call("main", "plugin:window|theme").value(), "light");
    EXPECT_EQ(outcome_of(world.call("main", "plugin:window|activity_name")), "activity_name is only available on Android");
    EXPECT_EQ(outcome_of(world.call("main", "plugin:window|scene_identifier")), "scene_identifier is only available on iOS");

    // Taken before the first toggle, to compare with afterwards. Maximizing covers the whole 1920
    // x 1080 screen, and the second toggle must bring back both the position and the size.
    const auto before = *world.shell.window("main");
    ASSERT_TRUE(world.call("main", "plugin:window|internal_toggle_maximize"));
    auto maximized = *world.shell.window("main");
    EXPECT_TRUE(maximized.maximized);
    EXPECT_EQ(std::tuple(maximized.outer_x, maximized.outer_y, maximized.outer_w, maximized.outer_h), std::tuple(0, 0, 1920, 1080));
    ASSERT_TRUE(world.call("main", "plugin:window|internal_toggle_maximize"));
    auto restored = *world.shell.window("main");
    EXPECT_FALSE(restored.maximized);
    EXPECT_EQ(std::tuple(restored.outer_x, restored.outer_y, restored.inner_w, restored.inner_h),
              std::tuple(before.outer_x, before.outer_y, before.inner_w, before.inner_h));
    // A window that may not be resized is not maximized either.
    ASSERT_TRUE(world.call("main-3", "plugin:window|internal_toggle_maximize"));
    EXPECT_FALSE(world.shell.window("main-3")->maximized);
    EXPECT_FALSE(world.call("main", "plugin:window|internal_toggle_maximize", {{"label", "tray-popover"}}));

    ASSERT_TRUE(world.call("main", "plugin:webview|internal_toggle_devtools"));
    EXPECT_TRUE(world.shell.window("main")->devtools_open);
    ASSERT_TRUE(world.call("main", "plugin:webview|internal_toggle_devtools"));
    EXPECT_FALSE(world.shell.window("main")->devtools_open);
}

TEST(WindowPlugin, TheHeadlessThemeIsTheConfiguredOne) {
    // Uses the shell alone, without commands. The theme comes from its options; the shell in
    // PluginWorld sets none and answers "light" above.
    shell::HeadlessShell dark{{.stdio_driver = false, .theme = "dark"}};
    EXPECT_EQ(dark.theme(), "dark");
}

TEST(NotificationPlugin, ShownNoticesAreListedUntilWithdrawn) {
    PluginWorld world;
    // The app remembers its notices across windows; none is left from another case.
    ASSERT_TRUE(world.call("main", "plugin:notification|remove_active"));
    // An id chosen by the caller is kept and returned, so it can be used later to withdraw the
    // notice.
    auto first = world.call("main", "plugin:notification|show", {{"options", {{"id", 7}, {"title", "Built"}, {"body", "ok"}}}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 7);
    ASSERT_TRUE(world.call("main", "plugin:notification|batch",
                           {{"notifications", {{{"id", 8}, {"title", "A"}}, {{"id", 9}, {"title", "B"}, {"tag", "t"}}}}}));
    // One bad notice in a batch shows none of it.
    EXPECT_FALSE(world.call("main", "plugin:notification|batch", {{"notifications", {{{"title", "C"}}, {{"body", "no title"}}}}}));
    EXPECT_FALSE(world.call("main", "plugin:notification|batch", {{"notifications", {1}}}));
    // Counts the notices 7, 8 and 9. The first entry of the refused batch, "C", was valid on its
    // own, so this shows that a batch is checked as a whole before any of it is shown.
    EXPECT_EQ(world.shell.notifications().size(), 3u);
    auto ids = [&](const char* command) {
        std::vector<int> out;
        const json listed = world.call("main", command).value();
        for (const auto& n : listed) out.push_back(n["id"].get<int>());
        return out;
    };
    EXPECT_EQ(ids("plugin:notification|get_active"), (std::vector<int>{7, 8, 9}));
    // The entry for 9 was sent without a body and is listed with an empty one, while its tag is
    // kept as given.
    EXPECT_EQ(world.call("main", "plugin:notification|get_active").value()[2],
              (json{{"id", 9}, {"title", "B"}, {"body", ""}, {"tag", "t"}}));
    // remove_active takes objects with an id, whereas cancel further down takes bare numbers.
    // Called without a list, remove_active withdraws everything.
    ASSERT_TRUE(world.call("main", "plugin:notification|remove_active", {{"notifications", {{{"id", 8}}}}}));
    EXPECT_EQ(ids("plugin:notification|get_active"), (std::vector<int>{7, 9}));
    // The shell keeps withdrawn notices in its list and marks them, so the positions do not shift:
    // index 1 is still the notice with id 8.
    EXPECT_TRUE(world.shell.notifications()[1].withdrawn) << "taken down on the desktop too";
    EXPECT_FALSE(world.shell.notifications()[0].withdrawn);
    ASSERT_TRUE(world.call("main", "plugin:notification|cancel", {{"notifications", {7}}}));
    // After 7 is cancelled, 9 is the one left, and get_pending lists it although it has already
    // been shown.
    EXPECT_EQ(ids("plugin:notification|get_pending"), (std::vector<int>{9}));
    ASSERT_TRUE(world.call("main", "plugin:notification|remove_active"));  // all of them
    EXPECT_EQ(ids("plugin:notification|get_active"), (std::vector<int>{}));
    EXPECT_FALSE(world.call("main", "plugin:notification|cancel", {{"notifications", {"x"}}}));

    EXPECT_EQ(world.call("main", "plugin:notification|permission_state").value(), "granted");
    EXPECT_EQ(world.call("main", "plugin:notification|check_permissions").value(), (json{{"display", "granted"}}));
    ASSERT_TRUE(world.call("main", "plugin:notification|register_action_types", {{"types", json::array()}}));
    ASSERT_TRUE(world.call("main", "plugin:notification|register_listener", {{"event", "actionPerformed"}}));
    ASSERT_TRUE(world.call("main", "plugin:notification|create_channel", {{"id", "builds"}, {"name", "Builds"}, {"importance", 3}}));
    EXPECT_EQ(world.call("main", "plugin:notification|list_channels").value(),
              (json{{{"id", "builds"}, {"name", "Builds"}, {"importance", 3}}}));
    EXPECT_EQ(outcome_of(world.call("main", "plugin:notification|delete_channel", {{"id", "other"}})), "no notification channel `other`");
    ASSERT_TRUE(world.call("main", "plugin:notification|delete_channel", {{"id", "builds"}}));
    EXPECT_EQ(world.call("main", "plugin:notification|list_channels").value(), json::array());
}

// Each path has to pass the same read scope as the file commands, exist, and be a regular file or
// a folder. The "aside" row uses a file that main may drag, so its refusal is due to the window
// alone. An object in place of the list of paths is refused as well.
TEST(DragPlugin, MainWindowsDragReadableFilesAndFolders) {
    FsWorld w;
    const fs::path home = w.top / "home";
    corvane::testing::write_file(w.work / "docs/a.md", "a");
    corvane::testing::write_file(home / ".a/.b/secret.txt", "s");
    fs::create_symlink(w.work / "docs/a.md", w.work / "link.md");
    ASSERT_EQ(::mkfifo((w.work / "pipe").c_str(), 0600), 0);
    const std::string forbidden = "forbidden path: ";
    struct Case {
        std::string window;
        json item;
        std::string expected;
    };
    const Case cases[] = {
        {"main", {(w.work / "docs/a.md").string(), (w.work / "docs").string()}, "null"},
        {"main", {(w.work / "link.md").string()}, "null"},  // recorded as what it points at
        {"main", {"docs/a.md"}, forbidden + "docs/a.md"},
        {"main", {std::string("/tmp/a\0b", 8)}, forbidden + std::string("/tmp/a\0b", 8)},
        {"main", {(w.work / "gone.md").string()},
         fmt::format("failed to resolve path {}: No such file or directory", (w.work / "gone.md").string())},
        {"main", {(home / ".a/.b/secret.txt").string()}, forbidden + (home / ".a/.b/secret.txt").string()},
        {"main", {(w.work / "pipe").string()}, fmt::format("cannot drag {}: not a file or a folder", (w.work / "pipe").string())},
        {"main", json::array(), "invalid args `item` for command `plugin:drag|start_drag`: drag 1 to 1000 files"},
        {"main", {{"data", "x"}, {"types", {"text/plain"}}},
         "invalid args `item` for command `plugin:drag|start_drag`: expected a sequence of file paths"},
        // Only the main windows may drag files out.
        {"aside", {(w.work / "docs/a.md").string()}, "Command plugin:drag|start_drag not allowed by ACL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome_of(w.call("plugin:drag|start_drag", {{"item", c.item}, {"image", ""}}, c.window)), c.expected)
            << c.window << " " << c.item;
    auto drags = w.world.shell.drags();
    // Two of the rows are expected to succeed, so two records mean that no refused drag reached
    // the shell.
    ASSERT_EQ(drags.size(), 2u);
    // Drags are recorded with their links resolved, so the expected paths start from the resolved
    // workspace, in case the temporary folder is itself reached through a link. The second record,
    // for link.md, names docs/a.md.
    const auto real = fs::canonical(w.work);
    EXPECT_EQ(drags[0].window, "main");
    EXPECT_EQ(drags[0].paths, (std::vector<std::string>{(real / "docs/a.md").string(), (real / "docs").string()}));
    EXPECT_EQ(drags[1].paths, (std::vector<std::string>{(real / "docs/a.md").string()}));
}

// A PNG of the given size with all bytes 0x80, four per pixel. The width is widened to size_t
// first, so the product is not computed in 32 bits.
std::string png_of(std::uint32_t width, std::uint32_t height) {
    png_diff::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0x80)};
    return png_diff::encode_rgba(image).value();
}

// Bytes travel as a JSON list of numbers and not as a string, because PNG data is not valid UTF-8
// text.
json bytes_json(std::string_view bytes) { return std::vector<std::uint8_t>(bytes.begin(), bytes.end()); }

TEST(ImagePlugin, ImagesFromPixelsBytesAndReadableFiles) {
    FsWorld w;
    corvane::testing::write_file(w.work / "icon.png", png_of(3, 2));
    corvane::testing::write_file(w.top / "home/.a/.b/icon.png", png_of(3, 2));
    // 2 x 1 pixels at four bytes each make exactly the eight values passed, and rgba must return
    // them unchanged. The refused row below gives three bytes for the same size.
    auto made = w.call("plugin:image|new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(w.call("plugin:image|rgba", {{"rid", *made}}).value(), (json{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(w.call("plugin:image|size", {{"rid", *made}}).value(), (json{{"width", 2}, {"height", 1}}));
    auto decoded = w.call("plugin:image|from_bytes", {{"bytes", bytes_json(png_of(4, 5))}});
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(w.call("plugin:image|size", {{"rid", *decoded}}).value(), (json{{"width", 4}, {"height", 5}}));
    auto read = w.call("plugin:image|from_path", {{"path", (w.work / "icon.png").string()}});
    ASSERT_TRUE(read) << read.error();
    // The file holds 3 x 2 pixels, so 24 bytes of RGBA are expected once it is decoded.
    EXPECT_EQ(w.call("plugin:image|rgba", {{"rid", *read}}).value().size(), 3u * 2 * 4);

    const std::string forbidden = "forbidden path: ";
    const std::string hidden = (w.top / "home/.a/.b/icon.png").string();
    struct Case {
        std::string command;
        json args;
        std::string expected;
        // Most rows call as main, so the window is last and has a default; a row names one only
        // when it must differ.
        std::string window = "main";
    };
    // The limit of 8192 per side is reported even though the pixel list does not fit either, so an
    // oversized request is named as such and not as a wrong byte count. Files are read under the
    // same scope as in the file commands, and an image id, like a file handle, is invalid for
    // another window.
    const Case cases[] = {
        {"plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}}, "an image of 2 x 1 pixels has 8 bytes of RGBA, not 3"},
        {"plugin:image|new", {{"rgba", json::array()}, {"width", 100000}, {"height", 100000}},
         "an image is 1 to 8192 pixels wide and high, not 100000 x 100000"},
        {"plugin:image|from_bytes", {{"bytes", bytes_json("GIF89a")}}, "unsupported image format: only PNG images are read"},
        {"plugin:image|from_path", {{"path", hidden}}, forbidden + hidden},
        {"plugin:image|from_path", {{"path", "icon.png"}}, forbidden + "icon.png"},
        {"plugin:image|from_path", {{"path", std::string("/x\0.png", 7)}},
         "invalid args `path` for command `plugin:image|from_path`: path contains a NUL byte"},
        {"plugin:image|size", {{"rid", 999999}}, "resource id 999999 is invalid"},
        {"plugin:image|size", {{"rid", *made}}, fmt::format("resource id {} is invalid", made->get<int>()), "main-2"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_of(w.call(c.command, c.args, c.window)), c.expected) << c.command << " " << c.args;

    // Images are released by the same plugin:resources|close command as file handles, and their id
    // is invalid from then on.
    ASSERT_TRUE(w.call("plugin:resources|close", {{"rid", *made}}));
    EXPECT_EQ(outcome_of(w.call("plugin:image|size", {{"rid", *made}})), fmt::format("resource id {} is invalid", made->get<int>()));
}

TEST(ImagePlugin, APngClaimingHugeSidesIsRefusedBeforeDecoding) {
    PluginWorld world;
    // A valid header claiming 60000 x 60000 pixels, with no pixel data behind it.
    std::string png = png_of(1, 1);
    const unsigned char side[4] = {0x00, 0x00, 0xEA, 0x60};
    // In a PNG the signature takes 8 bytes, then the length and type of the first chunk take 4
    // each, so the width starts at byte 16 and the height at byte 20. Both are big-endian:
    // 0x0000EA60 is 60000.
    png.replace(16, 4, reinterpret_cast<const char*>(side), 4);
    png.replace(20, 4, reinterpret_cast<const char*>(side), 4);
    auto got = world.call("main", "plugin:image|from_bytes", {{"bytes", bytes_json(png)}});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("png decode"), std::string::npos) << got.error();
}

TEST(MenuPlugin, MenusBuildShowAndChangeTheNativeModel) {
    PluginWorld world;
    // Items are described by their keys: "items" makes a submenu, "checked" a check item, and
    // "item" names a predefined one. The answer is a pair of resource id and menu id. The resource
    // id addresses the menu in later calls, and the menu id is the name given here.
    auto menu = world.call("main", "plugin:menu|new",
                           {{"kind", "Menu"},
                            {"options", {{"id", "page"}, {"items", {{{"id", "tools"}, {"text", "Tools"}, {"items", {{{"id", "run"}, {"text", "Run"}, {"accelerator", "CmdOrCtrl+R"}}}}},
                                                                     {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}},
                                                                     {{"item", "Separator"}},
                                                                     {{"item", "Copy"}}}}}}});
    ASSERT_TRUE(menu) << menu.error();
    const json rid = (*menu)[0];
    EXPECT_EQ((*menu)[1], "page");
    // Each item is listed as [resource id, id, kind], and get answers the same triple, or null for
    // an id the menu does not have.
    auto items = world.call("main", "plugin:menu|items", {{"rid", rid}, {"kind", "Menu"}}).value();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[1][1], "wrap");
    EXPECT_EQ(items[1][2], "Check");
    const json wrap = items[1][0];
    EXPECT_EQ(world.call("main", "plugin:menu|get", {{"rid", rid}, {"kind", "Menu"}, {"id", "wrap"}}).value(), items[1]);
    EXPECT_EQ(world.call("main", "plugin:menu|get", {{"rid", rid}, {"kind", "Menu"}, {"id", "none"}}).value(), nullptr);

    EXPECT_EQ(world.call("main", "plugin:menu|set_as_app_menu", {{"rid", rid}}).value(), nullptr);
    auto bar = world.shell.app_menu();
    ASSERT_EQ(bar.size(), 4u);
    EXPECT_EQ(shell::to_json(bar[0]), json::parse(R"({"label":"Tools","items":[{"label":"Run","id":"run","accelerator":"CmdOrCtrl+R"}]})"));
    EXPECT_EQ(shell::to_json(bar[1]), json::parse(R"({"label":"Wrap","id":"wrap","checked":true})"));
    EXPECT_TRUE(bar[2].separator);
    // Predefined items get their id and label from the application: "Copy" becomes
    // "standard:copy".
    EXPECT_EQ(bar[3].id, "standard:copy");
    EXPECT_EQ(bar[3].label, "Copy");

    // Changes show at once in the menu the bars show.
    ASSERT_TRUE(world.call("main", "plugin:menu|set_checked", {{"rid", wrap}, {"kind", "Check"}, {"checked", false}}));
    // Addresses the item by its own resource id, without naming the menu that contains it. The
    // menu bar is read again from the shell below and must show the change with no second
    // set_as_app_menu.
    ASSERT_TRUE(world.call("main", "plugin:menu|set_text", {{"rid", wrap}, {"kind", "Check"}, {"text", "Soft wrap"}}));
    EXPECT_EQ(world.call("main", "plugin:menu|is_checked", {{"rid", wrap}, {"kind", "Check"}}).value(), false);
    EXPECT_EQ(world.call("main", "plugin:menu|text", {{"rid", wrap}, {"kind", "Check"}}).value(), "Soft wrap");
    EXPECT_EQ(shell::to_json(world.shell.app_menu()[1]), json::parse(R"({"label":"Soft wrap","id":"wrap","checked":false})"));
    // Position 2, counted from 0, is the separator; the removed item is returned as a triple of
    // kind "Predefined".
    auto removed = world.call("main", "plugin:menu|remove_at", {{"rid", rid}, {"kind", "Menu"}, {"position", 2}});
    EXPECT_EQ(removed.value()[2], "Predefined");
    EXPECT_EQ(world.shell.app_menu().size(), 3u);
    auto more = world.call("main", "plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "quit-page"}, {"text", "Leave"}}}});
    ASSERT_TRUE(more);
    // An existing item is passed as a pair of resource id and kind. The JSON library makes an
    // object of a brace list only if each inner pair starts with a string; this one starts with a
    // number, so it stays a list holding one pair.
    ASSERT_TRUE(world.call("main", "plugin:menu|prepend", {{"rid", rid}, {"kind", "Menu"}, {"items", {{(*more)[0], "MenuItem"}}}}));
    EXPECT_EQ(world.shell.app_menu()[0].id, "quit-page");

    ASSERT_TRUE(world.call("main", "plugin:menu|popup", {{"rid", rid}, {"kind", "Menu"}, {"at", {{"Physical", {{"x", 10}, {"y", 20}}}}}}));
    ASSERT_EQ(world.shell.popups().size(), 1u);
    EXPECT_EQ(world.shell.popups()[0].window, "main");
    EXPECT_EQ(world.shell.popups()[0].at, (shell::Point{10, 20}));
    // Four items, not the original four: the separator was removed and "Leave" was put in front.
    EXPECT_EQ(world.shell.popups()[0].menu.size(), 4u);
    EXPECT_TRUE(world.call("main", "plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", rid}}));
    EXPECT_EQ(world.call("main", "plugin:menu|set_as_window_menu", {{"rid", rid}}).value(), (json{rid, "page"}));

    // A submenu that would hold itself, another window's menu, unknown kinds and ids.
    const json tools = items[0][0];
    struct Case {
        std::string command;
        json args;
        std::string expected;
        std::string window = "main";
    };
    // Rows of refusals. A menu that contained itself would have no end when it is built for the
    // shell. Item kinds are checked too: a check item has no items to list. The popup row names
    // tray-popover as the window to show it in, and the error names that window rather than the
    // caller.
    const Case cases[] = {
        {"plugin:menu|append", {{"rid", tools}, {"kind", "Submenu"}, {"items", {{tools, "Submenu"}}}}, "a menu cannot be an item of itself"},
        {"plugin:menu|append", {{"rid", rid}, {"kind", "Menu"}, {"items", {{rid, "Menu"}}}}, "a menu cannot be an item of another menu"},
        {"plugin:menu|items", {{"rid", rid}, {"kind", "Menu"}}, fmt::format("resource id {} is invalid", rid.get<int>()), "main-2"},
        {"plugin:menu|items", {{"rid", wrap}, {"kind", "Check"}}, fmt::format("resource id {} is not a menu", wrap.get<int>())},
        {"plugin:menu|text", {{"rid", 999999}, {"kind", "MenuItem"}}, "resource id 999999 is invalid"},
        {"plugin:menu|new", {{"kind", "Widget"}, {"options", json::object()}},
         "invalid args `kind` for command `plugin:menu|new`: unknown menu item kind `Widget`"},
        {"plugin:menu|popup", {{"rid", rid}, {"kind", "Menu"}, {"window", "tray-popover"}},
         "Command plugin:menu|popup not allowed by ACL for window tray-popover"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome_of(world.call(c.window, c.command, c.args)), c.expected) << c.command << " " << c.args;
}

TEST(TrayPlugin, OneTrayIconForTheApplication) {
    FsWorld w;
    corvane::testing::write_file(w.work / "tray.png", png_of(2, 2));
    auto& shell = w.world.shell;
    auto menu = w.call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "open"}, {"text", "Open"}}}}}}});
    ASSERT_TRUE(menu);
    // The menu is handed over as a pair of resource id and kind, and the icon as a path to a file
    // in the workspace. The checks below read the finished tray from the shell, the icon being
    // decoded to a width of 2.
    auto tray = w.call("plugin:tray|new", {{"options", {{"id", "page-tray"}, {"tooltip", "Hi"}, {"menu", {(*menu)[0], "Menu"}},
                                                         {"icon", (w.work / "tray.png").string()}}}});
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_EQ((*tray)[1], "page-tray");
    ASSERT_TRUE(shell.tray());
    EXPECT_EQ(shell.tray()->tooltip, "Hi");
    EXPECT_EQ(shell.tray()->menu.at(0).id, "open");
    EXPECT_EQ(shell.tray()->icon->width, 2);
    const json rid = (*tray)[0];
    ASSERT_TRUE(w.call("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "Busy"}}));
    ASSERT_TRUE(w.call("plugin:tray|set_title", {{"rid", rid}, {"title", "3"}}));
    ASSERT_TRUE(w.call("plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}));
    ASSERT_TRUE(w.call("plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}}));
    EXPECT_EQ(shell.tray()->tooltip, "Busy");
    EXPECT_EQ(shell.tray()->title, "3");
    // There is one icon for the whole application, so a second one is refused, and the message
    // names the one already there.
    EXPECT_EQ(outcome_of(w.call("plugin:tray|new", {{"options", {{"id", "second"}}}})),
              "this desktop shows one tray icon for the application, and `page-tray` is shown");
    auto found = w.call("plugin:tray|get_by_id", {{"id", "page-tray"}});
    ASSERT_TRUE(found && found->is_number());
    EXPECT_EQ(w.call("plugin:tray|get_by_id", {{"id", "none"}}).value(), nullptr);

    ASSERT_TRUE(w.call("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}}));
    EXPECT_FALSE(shell.tray());
    // Set while the icon is hidden and the shell has no tray at all. The value must be remembered
    // and appear when the icon is made visible again.
    ASSERT_TRUE(w.call("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "Back"}}));
    ASSERT_TRUE(w.call("plugin:tray|set_visible", {{"rid", rid}, {"visible", true}}));
    EXPECT_EQ(shell.tray()->tooltip, "Back");

    EXPECT_EQ(outcome_of(w.call("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "x"}}, "main-2")),
              fmt::format("resource id {} is invalid", rid.get<int>()));
    EXPECT_EQ(outcome_of(w.call("plugin:tray|set_icon", {{"rid", rid}, {"icon", std::string("/a\0b", 4)}})),
              "forbidden path: " + std::string("/a\0b", 4));
    // Removal goes by name and not by resource id. The id can still be looked up afterwards but
    // leads to an icon that no longer exists, so the message is "is gone" and not "is invalid" as
    // for another window.
    ASSERT_TRUE(w.call("plugin:tray|remove_by_id", {{"id", "page-tray"}}));
    EXPECT_FALSE(shell.tray());
    EXPECT_EQ(outcome_of(w.call("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "x"}})), "the tray icon `page-tray` is gone");
}

}  // namespace
}  // namespace corvane::app::plugins
