#include "app/tray/activity.h"
#include "app/tray/icons.h"
#include "app/tray/placement.h"
#include "app/tray/tray.h"

#include "core/log.h"
#include "features/meeting_detect/meeting_detect.h"
#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/outliving.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::app::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using shell::Monitor;

// ---------------------------------------------------------------- placement on monitor layouts

Monitor monitor(int x, int y, int width, int height, double scale, bool primary = false) {
    return Monitor{"m", x, y, width, height, scale, primary};
}

TEST(CardPlacement, FollowsTheAnchorTheMonitorAndThePointer) {
    const Monitor retina = monitor(0, 0, 3456, 2234, 2, true);  // 1728 × 1117 points at 2×
    const Monitor hd = monitor(0, 0, 1920, 1080, 1, true);
    const Monitor right_of_hd = monitor(1920, 0, 2880, 1620, 2);
    const Monitor below_hd = monitor(0, 1080, 1920, 1080, 1);
    struct Case {
        const char* what;
        std::vector<Monitor> monitors;
        std::optional<PointF> anchor;
        std::optional<shell::Point> cursor;
        std::optional<std::pair<int, int>> card;  // none: the card stays where it is
        std::string trace;
    };
    const Case cases[] = {
        {"under the icon on a 2× screen", {retina}, PointF{3000, 48}, std::nullopt, std::pair{2684, 48},
         "anchor=Some((3000.0, 48.0)) screen=(0,0 3456x2234 @2) card=(2684,48)"},
        {"no anchor: top-right corner at 1×", {hd}, std::nullopt, std::nullopt, std::pair{1598, 24},
         "anchor=None screen=(0,0 1920x1080 @1) card=(1598,24)"},
        {"no anchor: top-right corner at 2×", {retina}, std::nullopt, std::nullopt, std::pair{2812, 48},
         "anchor=None screen=(0,0 3456x2234 @2) card=(2812,48)"},
        {"no anchor and no primary: stays", {monitor(0, 0, 1920, 1080, 1)}, std::nullopt, std::nullopt,
         std::nullopt, ""},
        {"no monitors at all: stays", {}, PointF{10, 10}, std::nullopt, std::nullopt, ""},
        {"anchor at the left edge: kept a margin in", {hd}, PointF{50, 30}, std::nullopt, std::pair{6, 30},
         "anchor=Some((50.0, 30.0)) screen=(0,0 1920x1080 @1) card=(6,30)"},
        {"anchor at the right edge: kept a margin in", {hd}, PointF{1910, 30}, std::nullopt, std::pair{1598, 30},
         "anchor=Some((1910.0, 30.0)) screen=(0,0 1920x1080 @1) card=(1598,30)"},
        {"anchor on the second monitor uses its scale", {hd, right_of_hd}, PointF{3000, 40}, std::nullopt,
         std::pair{2684, 40}, "anchor=Some((3000.0, 40.0)) screen=(1920,0 2880x1620 @2) card=(2684,40)"},
        {"second monitor, near its left edge", {hd, right_of_hd}, PointF{1925, 40}, std::nullopt,
         std::pair{1932, 40}, "anchor=Some((1925.0, 40.0)) screen=(1920,0 2880x1620 @2) card=(1932,40)"},
        {"anchor off every monitor: the primary, clamped", {hd, right_of_hd}, PointF{9000, 10}, std::nullopt,
         std::pair{1598, 10}, "anchor=Some((9000.0, 10.0)) screen=(0,0 1920x1080 @1) card=(1598,10)"},
        {"only x picks the monitor: a y below it falls back to the top", {hd, below_hd}, PointF{100, 1100},
         std::nullopt, std::pair{6, 24}, "anchor=Some((100.0, 1100.0)) screen=(0,0 1920x1080 @1) card=(6,24)"},
        {"anchor on the top edge itself is not inside", {hd}, PointF{960, 0}, std::nullopt, std::pair{802, 24},
         "anchor=Some((960.0, 0.0)) screen=(0,0 1920x1080 @1) card=(802,24)"},
        {"pointer on another monitor: the anchor moves over", {hd, right_of_hd}, PointF{4700, 40},
         shell::Point{100, 100}, std::pair{1598, 24},
         "anchor=Some((1820.0, 24.0)) screen=(0,0 1920x1080 @1) card=(1598,24)"},
        {"pointer on another monitor, no anchor: its top-right corner", {hd, right_of_hd}, std::nullopt,
         shell::Point{2500, 700}, std::pair{4156, 48},
         "anchor=Some((4800.0, 48.0)) screen=(1920,0 2880x1620 @2) card=(4156,48)"},
        {"pointer on the same monitor changes nothing", {hd, right_of_hd}, PointF{3000, 40},
         shell::Point{2000, 500}, std::pair{2684, 40},
         "anchor=Some((3000.0, 40.0)) screen=(1920,0 2880x1620 @2) card=(2684,40)"},
        {"pointer off every monitor changes nothing", {hd}, PointF{500, 30}, shell::Point{-5, 5000},
         std::pair{342, 30}, "anchor=Some((500.0, 30.0)) screen=(0,0 1920x1080 @1) card=(342,30)"},
        {"pointer on the right edge is not on that monitor", {hd, right_of_hd}, PointF{500, 30},
         shell::Point{1920 + 2880, 10}, std::pair{342, 30},
         "anchor=Some((500.0, 30.0)) screen=(0,0 1920x1080 @1) card=(342,30)"},
        {"fractional scale rounds half away from zero", {monitor(0, 0, 1920, 1080, 1.25, true)}, std::nullopt,
         std::nullopt, std::pair{1518, 30}, "anchor=None screen=(0,0 1920x1080 @1.25) card=(1517.5,30)"},
        {"a monitor narrower than the card: its left margin", {monitor(0, 0, 300, 800, 1, true)}, PointF{150, 20},
         std::nullopt, std::pair{6, 20}, "anchor=Some((150.0, 20.0)) screen=(0,0 300x800 @1) card=(6,20)"},
        {"a monitor left of the origin", {hd, monitor(-1920, 0, 1920, 1080, 1)}, PointF{-1000, 30}, std::nullopt,
         std::pair{-1158, 30}, "anchor=Some((-1000.0, 30.0)) screen=(-1920,0 1920x1080 @1) card=(-1158,30)"},
    };
    for (const auto& c : cases) {
        PlacementInput input;
        input.monitors = c.monitors;
        input.anchor = c.anchor;
        input.cursor = c.cursor;
        auto placed = place_card(input);
        ASSERT_EQ(placed.has_value(), c.card.has_value()) << c.what;
        if (!placed) continue;
        EXPECT_EQ(std::pair(placed->x, placed->y), *c.card) << c.what;
        EXPECT_EQ(placement_trace(*placed), c.trace) << c.what;
    }
}

TEST(CardPlacement, AMovedCardStaysPut) {
    PlacementInput input;
    input.monitors = {monitor(0, 0, 1920, 1080, 1, true)};
    input.anchor = PointF{500, 20};
    input.card_moved = true;
    EXPECT_FALSE(place_card(input));
}

// ---------------------------------------------------------------- the tray in a headless shell

// A headless shell with the tray's commands, and a debug log of the test's own.
struct TrayWorld {
    TempDir dir;
    fs::path saved_log = debug_log_path();
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    commands::CommandTable table;

    TrayWorld() {
        set_debug_log_path_for_tests(dir / "debug.log");
        register_commands(table);
        meeting_detect::MEETING_ON = false;
    }
    ~TrayWorld() { set_debug_log_path_for_tests(saved_log); }

    Result<json> call(const std::string& name, json args = json::object()) {
        const commands::Command* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        auto answer = command->sync(commands::Args(name, std::move(args)), commands::CallContext{"tray-popover", app});
        shell.drain_main_queue();
        if (!answer) return Failure(answer.error());
        return json::parse(answer->dump());
    }

    void click(const std::string& event, std::optional<shell::Point> at = std::nullopt) {
        if (at) {
            ASSERT_TRUE(shell.set_cursor_position(*at));
        }
        handle_tray_event(app, event);
        shell.drain_main_queue();
    }

    void layout(std::vector<Monitor> monitors) { ASSERT_TRUE(shell.set_monitors(std::move(monitors))); }

    std::optional<shell::WindowInfo> card() const { return shell.window(kCardLabel); }

    std::vector<std::string> events(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& e : shell.event_log())
            if (e.name == name) out.push_back(e.payload.dump());
        return out;
    }

    std::vector<std::string> trace_lines() const {
        std::vector<std::string> out;
        std::string text = read_file(dir / "debug.log");
        for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }
};

TEST(TrayRecord, IdTooltipMenuAndIdlePicture) {
    TrayWorld world;
    ASSERT_TRUE(install_tray(world.app, tray_labels("en")));
    auto tray = world.shell.tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(shell::to_json(*tray), json::parse(R"({
        "id": "corvane_menubar",
        "tooltip": "Corvane — recording control",
        "title": "",
        "icon": "idle",
        "menu": [{"id": "tray_show", "label": "Open Corvane"}, {"separator": true}, {"id": "quit", "label": "Quit Corvane Pro"}]
    })"));
}

TEST(TrayRecord, LabelsFollowTheMenuLanguage) {
    struct Case {
        const char* lang;
        const char* quit;
    };
    const Case cases[] = {
        {"ko", "Corvane Pro 종료"},
        {"ja", "Corvane Pro を終了"},
        {"zh-CN", "退出 Corvane Pro"},
        {"zh-Hans", "退出 Corvane Pro"},
        {"zh-TW", "Quit Corvane Pro"},
        {"en", "Quit Corvane Pro"},
        {"", "Quit Corvane Pro"},
    };
    for (const auto& c : cases) {
        auto model = build_tray_model(tray_labels(c.lang));
        ASSERT_EQ(model.menu.size(), 3u) << c.lang;
        EXPECT_EQ(model.menu[2].label, c.quit) << c.lang;
    }
    EXPECT_EQ(build_tray_model(tray_labels("ko")).menu[0].label, "Corvane 열기");
}

TEST(TrayPictures, FortyFourSquareRgbaIdleMonochromeRecordingInColour) {
    auto saturation = [](const shell::TrayIcon& icon, size_t pixel) {
        auto c = [&](size_t i) { return static_cast<unsigned char>(icon.rgba[pixel * 4 + i]); };
        return std::max({c(0), c(1), c(2)}) - std::min({c(0), c(1), c(2)});
    };
    auto alpha = [](const shell::TrayIcon& icon, int x, int y) {
        return static_cast<unsigned char>(icon.rgba[static_cast<size_t>((y * kIconSize + x) * 4 + 3)]);
    };
    std::vector<const shell::TrayIcon*> all = {&idle_icon()};
    for (size_t i = 0; i < kRecordingFrames; ++i) all.push_back(&recording_frame(i));
    std::set<std::string> names, pictures;
    for (const auto* icon : all) {
        EXPECT_EQ(icon->width, 44);
        EXPECT_EQ(icon->height, 44);
        EXPECT_EQ(icon->rgba.size(), 7744u) << icon->name;
        EXPECT_EQ(alpha(*icon, 0, 0), 0) << icon->name << ": rounded corners are clear";
        EXPECT_EQ(alpha(*icon, 22, 22), 255) << icon->name;
        names.insert(icon->name);
        pictures.insert(icon->rgba);
    }
    EXPECT_EQ(names, (std::set<std::string>{"idle", "recording-0", "recording-1", "recording-2", "recording-3"}));
    EXPECT_EQ(pictures.size(), all.size()) << "every frame differs";
    EXPECT_EQ(recording_frame(5).name, "recording-1");

    int idle_max = 0;
    for (size_t p = 0; p < 44 * 44; ++p) idle_max = std::max(idle_max, saturation(idle_icon(), p));
    EXPECT_LT(idle_max, 24) << "the idle mascot is drawn without colour";
    int recording_max = 0;
    for (size_t p = 0; p < 44 * 44; ++p) recording_max = std::max(recording_max, saturation(recording_frame(0), p));
    EXPECT_GT(recording_max, 128);
}

TEST(TrayCard, LeftClickShowsUnderThePointerAndTogglesRightClickNever) {
    TrayWorld world;
    world.layout({monitor(0, 0, 3456, 2234, 2, true)});
    ASSERT_TRUE(install_tray(world.app, tray_labels("en")));

    world.click("right", shell::Point{3000, 30});
    EXPECT_FALSE(world.card()) << "a right click does not open the card";

    world.click("left", shell::Point{3000, 48});
    auto card = world.card();
    ASSERT_TRUE(card);
    EXPECT_EQ((std::vector<std::string>{card->title, card->page}),
              (std::vector<std::string>{"Corvane", "tray-popover.html"}));
    EXPECT_TRUE(card->visible);
    EXPECT_EQ((std::array{card->inner_w, card->inner_h, card->outer_w, card->outer_h}),
              (std::array{632, 336, 632, 336}))
        << "316 × 168 points at 2×, without a frame";
    EXPECT_EQ(std::pair(card->outer_x, card->outer_y), std::pair(2684, 48));
    EXPECT_TRUE(world.events("corvane:tray-shown").empty()) << "a new card's page starts its own timer";

    world.click("left", shell::Point{3000, 48});
    EXPECT_FALSE(world.card()->visible) << "a second click hides it";
    world.click("right");
    EXPECT_FALSE(world.card()->visible);

    world.click("left", shell::Point{1000, 10});
    card = world.card();
    EXPECT_TRUE(card->visible);
    EXPECT_EQ(std::pair(card->outer_x, card->outer_y), std::pair(684, 10)) << "placed again, under the new click";
    EXPECT_EQ(world.events("corvane:tray-shown"), std::vector<std::string>{"null"});
    EXPECT_EQ(world.shell.windows().size(), 1u) << "the card is reused, never a second one";

    EXPECT_EQ(world.trace_lines(),
              (std::vector<std::string>{"[tray] anchor=Some((3000.0, 48.0)) screen=(0,0 3456x2234 @2) card=(2684,48)",
                                        "[tray] anchor=Some((1000.0, 10.0)) screen=(0,0 3456x2234 @2) card=(684,10)"}));
}

TEST(TrayCard, ADraggedCardStaysWhereTheUserPutIt) {
    TrayWorld world;
    world.layout({monitor(0, 0, 1920, 1080, 1, true)});
    show_popover(world.app);
    world.shell.drain_main_queue();
    ASSERT_TRUE(world.card());
    EXPECT_EQ(std::pair(world.card()->outer_x, world.card()->outer_y), std::pair(1598, 24)) << "no click yet";

    ASSERT_TRUE(world.shell.set_window_position(kCardLabel, 200, 300));  // the user drags it
    ASSERT_EQ(world.call("tray_card_moved").value(), json(nullptr));
    ASSERT_EQ(world.call("tray_popover_hide").value(), json(nullptr));
    EXPECT_FALSE(world.card()->visible);

    world.click("left", shell::Point{1900, 5});
    EXPECT_TRUE(world.card()->visible);
    EXPECT_EQ(std::pair(world.card()->outer_x, world.card()->outer_y), std::pair(200, 300));
    EXPECT_EQ(world.trace_lines().size(), 1u) << "only the first placement is traced";
}

TEST(TrayCard, HideWithoutACardDoesNothing) {
    TrayWorld world;
    EXPECT_EQ(world.call("tray_popover_hide").value(), json(nullptr));
    EXPECT_TRUE(world.shell.windows().empty());
}

TEST(TrayMenu, OpenCorvaneBringsAMainWindowForward) {
    TrayWorld world;
    auto window = [&](const std::string& label) {
        shell::WindowSpec spec;
        spec.label = label;
        ASSERT_TRUE(world.shell.create_window(spec));
    };
    window("tray-popover");
    window("main");
    window("main-17");
    ASSERT_TRUE(world.shell.set_minimized("main", true));
    ASSERT_TRUE(world.shell.focus_window("tray-popover"));
    world.click("tray_show");
    auto main = world.shell.window("main");
    EXPECT_EQ((std::array{main->minimized, main->visible, main->focused}), (std::array{false, true, true}));
    EXPECT_FALSE(world.shell.window("main-17")->focused);

    world.click("quit");  // the shell carries out Quit itself
    world.click("unknown_item");
    EXPECT_EQ(world.shell.windows().size(), 3u);
}

TEST(TrayMenu, WithoutMainWindowsTheFirstWindowComesForward) {
    TrayWorld world;
    shell::WindowSpec spec;
    spec.label = "aside";
    spec.visible = false;
    ASSERT_TRUE(world.shell.create_window(spec));
    world.click("tray_show");
    EXPECT_TRUE(world.shell.window("aside")->focused);
}

TEST(TrayRecording, RequestsCarryTheRecordingLabel) {
    TrayWorld world;
    struct Case {
        bool start;
        bool meeting;
        const char* event;
        const char* payload;
    };
    const Case cases[] = {
        {true, false, "corvane:voice-record-start", R"({"file_path":null,"label":"memo"})"},
        {false, false, "corvane:voice-record-stop", R"({"file_path":null,"label":"memo"})"},
        {true, true, "corvane:voice-record-start", R"({"file_path":null,"label":"meeting"})"},
        {false, true, "corvane:voice-record-stop", R"({"file_path":null,"label":"meeting"})"},
    };
    for (const auto& c : cases) {
        meeting_detect::MEETING_ON = c.meeting;
        size_t before = world.shell.event_log().size();
        EXPECT_EQ(world.call("tray_request_record", {{"start", c.start}}).value(), json(nullptr));
        auto log = world.shell.event_log();
        ASSERT_EQ(log.size(), before + 1);
        EXPECT_EQ(log.back().name, c.event);
        EXPECT_EQ(log.back().target, "*");
        EXPECT_EQ(log.back().payload.dump(), c.payload);
    }
    meeting_detect::MEETING_ON = false;
}

TEST(TrayRecording, VoiceStateIsPublishedAsGiven) {
    TrayWorld world;
    struct Case {
        json args;
        const char* payload;
    };
    const Case cases[] = {
        {{{"recording", true}, {"elapsedMs", 61250}}, R"({"elapsedMs":61250,"recording":true})"},
        {{{"recording", false}, {"elapsedMs", nullptr}}, R"({"elapsedMs":null,"recording":false})"},
        {{{"recording", true}}, R"({"elapsedMs":null,"recording":true})"},
        {{{"recording", true}, {"elapsedMs", 4000}, {"paused", true}}, R"({"elapsedMs":4000,"paused":true,"recording":true})"},
        {{{"recording", true}, {"elapsedMs", 4000}, {"paused", false}}, R"({"elapsedMs":4000,"paused":false,"recording":true})"},
    };
    for (const auto& c : cases) ASSERT_EQ(world.call("voice_state_publish", c.args).value(), json(nullptr));
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(c.payload);
    EXPECT_EQ(world.events("corvane:voice-state"), expected);
    EXPECT_FALSE(activity::BUSY) << "publishing the state leaves the activity flags alone";
}

TEST(TrayRecording, ArgumentErrors) {
    TrayWorld world;
    struct Case {
        const char* command;
        json args;
        const char* error;
    };
    const Case cases[] = {
        {"tray_request_record", json::object(), "command tray_request_record missing required key start"},
        {"tray_request_record", {{"start", "yes"}},
         "invalid args `start` for command `tray_request_record`: invalid type: string \"yes\", expected a boolean"},
        {"voice_state_publish", {{"elapsedMs", 5}}, "command voice_state_publish missing required key recording"},
        {"voice_state_publish", {{"recording", true}, {"elapsedMs", -1}},
         "invalid args `elapsedMs` for command `voice_state_publish`: invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases) EXPECT_EQ(world.call(c.command, c.args).error(), c.error);
    EXPECT_TRUE(world.shell.event_log().empty());
}

// ---------------------------------------------------------------- the activity animation

// What the tray showed, sampled every few milliseconds: consecutive duplicates dropped.
struct TraySampler {
    shell::HeadlessShell& shell;
    std::vector<std::pair<std::string, std::string>> seen;  // (title, icon)

    void run_for(std::chrono::milliseconds span) {
        auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            auto tray = shell.tray();
            std::pair<std::string, std::string> now{tray->title, tray->icon ? tray->icon->name : ""};
            if (seen.empty() || seen.back() != now) seen.push_back(now);
            std::this_thread::sleep_for(3ms);
        }
    }
};

// Waits until the animation has put the idle picture back with an empty title.
bool back_to_idle(shell::HeadlessShell& shell, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto tray = shell.tray();
        if (tray->title.empty() && tray->icon && tray->icon->name == "idle") return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// The animation runs on the runtime's timer and may draw its last frame after the test has
// ended (a slow run is late by more than any wait), so the shell it draws on stays for the run.
struct ActivityTest : ::testing::Test {
    TrayWorld world;  // the debug log of the test's own
    shell::HeadlessShell& shell = *corvane::testing::keep_for_the_run(new shell::HeadlessShell({.stdio_driver = false}));
    ManagedState& states = *corvane::testing::keep_for_the_run(new ManagedState());
    AppHandle app{&shell, &states};

    void SetUp() override {
        activity::BUSY = false;
        activity::RECORDING = false;
    }
    void TearDown() override {
        activity::BUSY = false;
        activity::RECORDING = false;
        std::this_thread::sleep_for(300ms);
    }
};

TEST_F(ActivityTest, SpinnerTitlesInOrderThenIdleAgain) {
    ASSERT_TRUE(install_tray(app, tray_labels("en")));
    EXPECT_TRUE(activity::spin(app));
    EXPECT_FALSE(activity::spin(app)) << "a second spin while busy starts nothing";

    TraySampler sampler{shell};
    sampler.run_for(1200ms);
    std::vector<std::string> titles;
    for (const auto& [title, icon] : sampler.seen) {
        if (!title.empty()) titles.push_back(title);
        EXPECT_EQ(icon, "idle") << "the spinner leaves the picture alone";
    }
    // About 10 frames at 120 ms; one task, so never twice as many.
    EXPECT_GE(titles.size(), 5u);
    EXPECT_LE(titles.size(), 12u);
    for (size_t i = 0; i < titles.size(); ++i) EXPECT_EQ(titles[i], activity::kSpinnerFrames[i % 8]) << i;

    auto stopped = std::chrono::steady_clock::now();
    activity::BUSY = false;
    EXPECT_TRUE(back_to_idle(shell, 400ms));
    EXPECT_LE(std::chrono::steady_clock::now() - stopped, 400ms) << "idle within about one frame";
}

TEST_F(ActivityTest, RecordingCyclesThePictureWithAnEmptyTitle) {
    ASSERT_TRUE(install_tray(app, tray_labels("en")));
    activity::RECORDING = true;
    ASSERT_TRUE(activity::spin(app));
    TraySampler sampler{shell};
    sampler.run_for(1150ms);
    std::vector<std::string> icons;
    for (const auto& [title, icon] : sampler.seen) {
        EXPECT_EQ(title, "");
        if (icon != "idle") icons.push_back(icon);
    }
    // About 5 frames at 250 ms.
    EXPECT_GE(icons.size(), 3u);
    EXPECT_LE(icons.size(), 6u);
    for (size_t i = 0; i < icons.size(); ++i) EXPECT_EQ(icons[i], "recording-" + std::to_string(i % 4)) << i;

    auto stopped = std::chrono::steady_clock::now();
    activity::BUSY = false;
    activity::RECORDING = false;
    EXPECT_TRUE(back_to_idle(shell, 500ms));
    EXPECT_LE(std::chrono::steady_clock::now() - stopped, 400ms) << "idle within about one recording frame";
    EXPECT_TRUE(activity::spin(app)) << "a new activity starts a new animation";
    activity::BUSY = false;
    EXPECT_TRUE(back_to_idle(shell, 500ms));
}

TEST_F(ActivityTest, WithoutATrayItWarnsOnceAndDrawsNothing) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(activity::spin(app));
    std::this_thread::sleep_for(400ms);
    activity::BUSY = false;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[tray] no tray with id `corvane_menubar` — activity indicator disabled\n");
    EXPECT_FALSE(shell.tray());
}

}  // namespace
}  // namespace corvane::app::tray
