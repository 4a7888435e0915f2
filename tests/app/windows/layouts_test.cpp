#include "app/windows/layouts.h"

#include "app/lifecycle.h"
#include "app/windows/main_windows.h"
#include "tests/support/test_support.h"
#include "tests/app/windows/windows_fixture.h"

#include <regex>
#include <thread>

namespace corvane::app::windows {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempHome;
using corvane::testing::write_file;

struct LayoutsWorld : WindowsWorld {
    TempHome home{"corvane-layouts"};
    fs::path file = home / ".corvane" / "window-layouts.json";

    LayoutsWorld() { SESSION_AUTOSAVE_SUSPENDED = false; }
    ~LayoutsWorld() { SESSION_AUTOSAVE_SUSPENDED = false; }

    void open(const std::string& label, const std::string& workspace, int x, int y, int w, int h) {
        add_window(label, 0, 0, 100, 100);
        ASSERT_TRUE(shell.set_window_size(label, w, h));
        ASSERT_TRUE(shell.set_window_position(label, x, y));
        if (!workspace.empty()) state->claims[workspace] = label;
    }
    // A real workspace folder under the test's home.
    std::string folder(const std::string& relative) {
        fs::path path = home / relative;
        fs::create_directories(path);
        return path.string();
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& l : read_window_layouts_file().layouts) out.push_back(l.name);
        return out;
    }
};

struct AppLayouts : WithTest<LayoutsWorld> {};

TEST(AppLayoutsFile, KeepsItsTextFormat) {
    WindowLayoutsFile file;
    file.layouts.push_back({"work", "1700000000", {{"/w/a", -10, 20, 1200, 828}}});
    const std::string text = serialize_window_layouts(file);
    EXPECT_EQ(text,
              "{\n"
              "  \"layouts\": [\n"
              "    {\n"
              "      \"name\": \"work\",\n"
              "      \"savedAt\": \"1700000000\",\n"
              "      \"windows\": [\n"
              "        {\n"
              "          \"workspace_path\": \"/w/a\",\n"
              "          \"outer_x\": -10,\n"
              "          \"outer_y\": 20,\n"
              "          \"outer_w\": 1200,\n"
              "          \"outer_h\": 828\n"
              "        }\n"
              "      ]\n"
              "    }\n"
              "  ]\n"
              "}");
    auto back = parse_window_layouts(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->layouts, file.layouts);
}

TEST(AppLayoutsFile, AnythingMalformedReadsAsEmpty) {
    struct Case {
        const char* name;
        const char* text;
        bool parses;
    };
    const Case cases[] = {
        {"compact, extra keys", R"({"layouts":[{"name":"a","savedAt":"1","windows":[],"x":1}],"v":2})", true},
        {"not JSON", "{\"layouts\": [", false},
        {"no savedAt", R"({"layouts":[{"name":"a","windows":[]}]})", false},
        {"negative width", R"({"layouts":[{"name":"a","savedAt":"1","windows":[{"workspace_path":"/a","outer_x":0,"outer_y":0,"outer_w":-1,"outer_h":1}]}]})", false},
        {"x beyond i32", R"({"layouts":[{"name":"a","savedAt":"1","windows":[{"workspace_path":"/a","outer_x":2147483648,"outer_y":0,"outer_w":1,"outer_h":1}]}]})", false},
        {"no layouts key", "{}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bool(parse_window_layouts(c.text)), c.parses) << c.name;

    TempHome home("corvane-layouts");
    write_file(home / ".corvane" / "window-layouts.json", "not json");
    EXPECT_TRUE(read_window_layouts_file().layouts.empty());
}

TEST(AppTrimWhiteSpace, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space("  work \t\n"), "work");
    EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80" "a b" "\xE2\x80\x83"), "a b");  // NBSP, ideographic, em space
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // a zero-width space is not white space
    EXPECT_EQ(trim_white_space(" \xC3\xA9 "), "\xC3\xA9");
    EXPECT_EQ(trim_white_space("   "), "");
}

TEST_F(AppLayouts, SaveListAndDelete) {
    open("main", "/w/a", 10, 20, 800, 600);
    open("main-2", "/w/b", 300, 40, 1000, 700);
    open("main-3", "", 0, 0, 500, 500);  // no workspace: not saved
    add_window("aside", 0, 0, 100, 100);
    state->claims["/w/c"] = "aside";     // not a main window: not saved

    auto saved = call("save_window_layout", {{"name", "  work  "}});
    ASSERT_TRUE(saved) << saved.error();
    auto list = call("list_window_layouts");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    const json& layout = (*list)[0];
    EXPECT_EQ(layout["name"], "work");
    EXPECT_TRUE(std::regex_match(layout["savedAt"].get<std::string>(), std::regex("[1-9][0-9]{9,}")));
    EXPECT_EQ(layout["windows"], json::parse(R"([
        {"workspace_path":"/w/a","outer_x":10,"outer_y":20,"outer_w":800,"outer_h":628},
        {"workspace_path":"/w/b","outer_x":300,"outer_y":40,"outer_w":1000,"outer_h":728}])"));

    ASSERT_TRUE(call("save_window_layout", {{"name", "other"}}));
    ASSERT_TRUE(call("save_window_layout", {{"name", "work"}}));  // re-saved: moves to the end
    EXPECT_EQ(names(), (std::vector<std::string>{"other", "work"}));

    EXPECT_EQ(call("delete_window_layout", {{"name", "  work  "}}).error(), "layout not found:   work  ");
    ASSERT_TRUE(call("delete_window_layout", {{"name", "work"}}));
    EXPECT_EQ(names(), (std::vector<std::string>{"other"}));
    EXPECT_EQ(call("save_window_layout", {{"name", " \t "}}).error(), "name cannot be empty");
}

TEST_F(AppLayouts, SavesThatWriteNothing) {
    open("main", "", 0, 0, 800, 600);
    write_file(file, R"({"layouts":[{"name":"keep","savedAt":"1","windows":[]}]})");
    const std::string before = read_file(file);
    EXPECT_EQ(call("save_window_layout", {{"name", "x"}}).error(), "no claimed windows to save");
    EXPECT_EQ(read_file(file), before);

    state->claims["/w/a"] = "main";
    SESSION_AUTOSAVE_SUSPENDED = true;
    EXPECT_TRUE(call("save_window_layout", {{"name", " __session__ "}}));
    EXPECT_EQ(read_file(file), before);
    SESSION_AUTOSAVE_SUSPENDED = false;
    ASSERT_TRUE(call("save_window_layout", {{"name", "__session__"}}));
    EXPECT_EQ(names(), (std::vector<std::string>{"keep", "__session__"}));
}

TEST_F(AppLayouts, AnUnreadableFileIsKeptAsideBeforeASave) {
    open("main", "/w/a", 0, 0, 800, 600);
    write_file(file, "{\"layouts\": [ {\"name\": \"precious\"");  // cut off mid-write
    ASSERT_TRUE(call("save_window_layout", {{"name", "__session__"}}));
    EXPECT_EQ(names(), (std::vector<std::string>{"__session__"}));

    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with("window-layouts.json.bad-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_match(kept[0].filename().string(), std::regex(R"(window-layouts\.json\.bad-[0-9]+)")));
    EXPECT_EQ(read_file(kept[0]), "{\"layouts\": [ {\"name\": \"precious\"");

    // A second damaged file in the same second does not replace the first copy.
    write_file(file, "garbage");
    ASSERT_TRUE(call("save_window_layout", {{"name", "__session__"}}));
    size_t copies = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        copies += e.path().filename().string().starts_with("window-layouts.json.bad-");
    EXPECT_EQ(copies, 2u);
    // Nothing is left behind by the writer itself.
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(AppLayouts, ConcurrentSavesKeepEveryLayout) {
    open("main", "/w/a", 0, 0, 800, 600);
    std::vector<std::thread> savers;
    for (int i = 0; i < 8; ++i)
        savers.emplace_back([this, i] {
            for (int k = 0; k < 5; ++k) EXPECT_TRUE(save_window_layout(app, *state, fmt::format("l{}-{}", i, k)));
        });
    for (auto& t : savers) t.join();
    EXPECT_EQ(names().size(), 40u);
}

// Restoring on a monitor layout with a given scale and window frame.
struct RestoreCase {
    const char* name;
    double scale;
    shell::Chrome chrome;
};

TEST_F(AppLayouts, RestoreOpensMissingWorkspacesAtTheirSavedFrames) {
    const RestoreCase cases[] = {
        {"scale 1", 1.0, {0, 28, 0, 0}},
        {"scale 2, thick frame", 2.0, {4, 60, 4, 4}},
    };
    for (const auto& c : cases) {
        LayoutsWorld f;
        ASSERT_TRUE(f.shell.set_monitors({shell::Monitor{"m", 0, 0, 3840, 2160, c.scale, true}}));
        ASSERT_TRUE(f.shell.set_window_chrome(c.chrome));
        const std::string a_path = f.folder("w/a") + "/", b_path = f.folder("w/b");
        // Large enough for the minimum size of a main window at either scale.
        write_file(f.file, serialize_window_layouts({{{"desk", "1", {{a_path, 100, 60, 1600, 1200}, {b_path, 1200, 80, 1500, 1000}}}}}));
        auto before = f.labels();

        auto moved = f.call("restore_window_layout", {{"name", "desk"}, {"mode", "exact"}});
        ASSERT_TRUE(moved) << c.name << ": " << moved.error();
        EXPECT_EQ(*moved, 0) << c.name;  // nothing was open
        std::map<std::string, std::string> opened;  // workspace → label
        for (const auto& label : f.labels()) {
            if (std::find(before.begin(), before.end(), label) != before.end()) continue;
            EXPECT_TRUE(std::regex_match(label, std::regex("main-[0-9]+-[0-9]{4}"))) << label;
            opened[*take_new_window_workspace(label)] = label;
        }
        ASSERT_EQ(opened.size(), 2u) << c.name;
        auto a = f.info(opened.at(a_path));  // handed on as stored
        EXPECT_EQ((std::array{a.outer_x, a.outer_y, a.inner_w, a.inner_h}), (std::array{100, 60, 1600, 1200})) << c.name;
        EXPECT_EQ((std::array{a.min_inner_w, a.min_inner_h}), (std::array{720, 480}));
        auto b = f.info(opened.at(b_path));
        EXPECT_EQ((std::array{b.outer_x, b.outer_y, b.inner_w, b.inner_h}), (std::array{1200, 80, 1500, 1000})) << c.name;
        EXPECT_EQ(f.events_named("corvane:window-list-changed"), 1u);
    }
}

TEST_F(AppLayouts, RestoreOpensNoWindowForAWorkspaceThatIsGone) {
    const std::string kept = folder("w/kept");
    const std::string gone = folder("w/gone");
    fs::remove(gone);
    const std::string file_path = (home / "w" / "a-file").string();
    write_file(file_path, "not a folder");
    write_file(file, serialize_window_layouts({{{"desk", "1",
                                                 {{gone, 100, 60, 1000, 700},
                                                  {kept, 400, 300, 1000, 700},
                                                  {file_path, 500, 300, 1000, 700}}}}}));
    auto before = labels();
    ASSERT_TRUE(call("restore_window_layout", {{"name", "desk"}, {"mode", "exact"}}));
    std::vector<std::string> opened;
    for (const auto& label : labels())
        if (std::find(before.begin(), before.end(), label) == before.end())
            opened.push_back(*take_new_window_workspace(label));
    EXPECT_EQ(opened, std::vector<std::string>{kept});
}

TEST_F(AppLayouts, RestoreMovesOpenWindowsExactlyOrInACascade) {
    struct Case {
        const char* mode;
        std::array<int, 2> a, c;  // expected positions of the first and third entry's windows
    };
    const Case cases[] = {
        {"exact", {100, 60}, {700, 500}},
        {"cascade", {100, 60}, {160, 120}},  // third entry: two steps of 30 from the first
    };
    for (const auto& c : cases) {
        LayoutsWorld f;
        const std::string a_path = f.folder("w/a"), b_path = f.folder("w/b"), c_path = f.folder("w/c");
        f.open("main", a_path, 0, 0, 800, 600);
        f.open("main-3", c_path, 0, 0, 800, 600);
        write_file(f.file, serialize_window_layouts({{{"desk", "1",
                                                       {{a_path, 100, 60, 1000, 700},
                                                        {b_path, 400, 300, 900, 640},
                                                        {c_path + "/", 700, 500, 1100, 750}}}}}));
        auto moved = f.call("restore_window_layout", {{"name", "desk"}, {"mode", c.mode}});
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_EQ(*moved, 2) << c.mode;  // the window created for /w/b is not counted
        auto a = f.info("main");
        EXPECT_EQ((std::array{a.outer_x, a.outer_y}), c.a) << c.mode;
        EXPECT_EQ((std::array{a.inner_w, a.inner_h}), (std::array{1000, 700})) << c.mode;  // saved outer becomes inner
        auto third = f.info("main-3");
        EXPECT_EQ((std::array{third.outer_x, third.outer_y}), c.c) << c.mode;
        EXPECT_EQ(f.labels().size(), 3u) << c.mode;
    }
    EXPECT_EQ(call("restore_window_layout", {{"name", "nope"}, {"mode", "exact"}}).error(), "layout not found: nope");
    EXPECT_EQ(events_named("corvane:window-list-changed"), 0u);
}

}  // namespace
}  // namespace corvane::app::windows
