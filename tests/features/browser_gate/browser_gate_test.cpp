#include "features/browser_gate/browser_gate.h"
#include "tests/features/confine/bridge_app.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvane::browser_gate {
namespace {

namespace fs = std::filesystem;
using corvane::testing::answer_err;
using corvane::testing::answer_ok;
using corvane::testing::BridgeApp;
using corvane::testing::TempDir;
using corvane::testing::write_file;

const std::string person_drives =
    "the person is driving the browser right now — they took control from you. Nothing is broken and this is not a "
    "failure of your task: wait a few seconds and try the same step again. They can hand it back from the browser "
    "panel.";
const std::string person_stopped =
    "the person stopped this browser task. Do not retry it — tell them what you had done so far and wait for what they "
    "want next.";

// A browser that records what it was asked and an arbiter whose answer the test sets.
struct FakeBrowser {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<int> arbiter_answer{0};
    std::atomic<int> acquires{0};
    std::atomic<int> releases{0};
    bool url_fails = false;
    std::string extract_text = R"([{"tag":"h1","text":"Hi"}])";

    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }

    BrowserOperations operations() {
        BrowserOperations ops;
        ops.open = [this](const AppHandle&, const std::string& url, std::uint32_t w, std::uint32_t h) -> Result<void> {
            note(fmt::format("open {} {}x{}", url, w, h));
            return ok();
        };
        ops.navigate = [this](const std::string& url) -> Result<void> {
            note("navigate " + url);
            return ok();
        };
        ops.current_url = [this]() -> Result<PageUrl> {
            if (url_fails) return fail("no active browser session (call browser_open first)");
            return PageUrl{"http://127.0.0.1:1/", "Local"};
        };
        ops.screenshot = []() -> Result<std::string> { return std::string("iVBOR"); };
        ops.screenshot_full = []() -> Result<std::string> { return std::string("iVBORfull"); };
        ops.read = []() -> Result<std::string> { return std::string("page text"); };
        ops.click = [this](double x, double y) -> Result<void> {
            note(fmt::format("click {} {}", x, y));
            return ok();
        };
        ops.click_text = [](const std::string&) -> Result<void> { return ok(); };
        ops.type = [](const std::string&) -> Result<void> { return fail("no active browser session (call browser_open first)"); };
        ops.key = [](const std::string&) -> Result<void> { return ok(); };
        ops.scroll = [](double, double) -> Result<void> { return ok(); };
        ops.hover = [](double, double) -> Result<void> { return ok(); };
        ops.right_click = [](double, double) -> Result<void> { return ok(); };
        ops.drag = [](double, double, double, double) -> Result<void> { return ok(); };
        ops.back = []() -> Result<void> { return ok(); };
        ops.forward = []() -> Result<void> { return ok(); };
        ops.reload = []() -> Result<void> { return ok(); };
        ops.close = []() -> Result<void> { return ok(); };
        ops.wait_for = [this](std::optional<std::string> selector, std::optional<std::string> text,
                              std::optional<std::uint64_t> timeout) -> Result<std::string> {
            note(fmt::format("wait {} {} {}", selector.value_or("-"), text.value_or("-"),
                             timeout ? std::to_string(*timeout) : "-"));
            return std::string("timeout (5000ms) — not found yet");
        };
        ops.extract = [this](const std::string&) -> Result<std::string> { return extract_text; };
        ops.save_page = [this](const std::string& dir, std::optional<std::string> name) -> Result<std::string> {
            note("save " + dir + " " + name.value_or("-"));
            return dir + "/page.html";
        };
        ops.eval = [](const std::string&) -> Result<std::string> { return std::string("2"); };
        ops.dialog = [](bool accept) -> Result<std::string> { return std::string(accept ? "dialog accepted" : "dialog dismissed"); };
        ops.new_tab = [this](const AppHandle&, const std::string& url) -> Result<std::uint64_t> {
            note("new_tab '" + url + "'");
            return 3;
        };
        ops.switch_tab = [](const AppHandle&, std::uint32_t) -> Result<void> { return ok(); };
        ops.close_tab = [](const AppHandle&, std::uint32_t) -> Result<void> { return ok(); };
        ops.list_tabs = []() -> Result<json> {
            return json::array({{{"active", true}, {"id", 1}, {"title", "T"}, {"url", "u"}}});
        };
        ops.record_start = [this](const AppHandle&, std::optional<std::uint32_t> fps) -> Result<std::string> {
            note(fmt::format("record {}", fps ? std::to_string(*fps) : "-"));
            return std::string("/home/u/Downloads/rec.mp4");
        };
        ops.record_stop = [](const AppHandle&) -> Result<std::string> { return std::string("/home/u/Downloads/rec.mp4"); };
        ops.ai_acquire = [this](const AppHandle&, std::string_view task) {
            ++acquires;
            note("acquire " + std::string(task));
            return arbiter_answer.load();
        };
        ops.ai_release = [this](const AppHandle&) {
            ++releases;
            note("release");
        };
        return ops;
    }
};

struct BrowserKinds : ::testing::Test {
    BridgeApp app;
    FakeBrowser browser;
    void SetUp() override {
        register_kind_handlers();
        set_browser_operations(browser.operations());
    }
    void TearDown() override { set_browser_operations({}); }
};

TEST(BrowserKindsUnserved, AnswerNotAvailableUntilTheBrowserFillsTheTable) {
    register_kind_handlers();
    set_browser_operations({});
    BridgeApp app;
    EXPECT_EQ(app.ask("browser_screenshot"), answer_err("browser_screenshot: not available in this build"));
    EXPECT_EQ(app.ask("browser_click", {{"x", 1}, {"y", 2}}), answer_err("browser_click: not available in this build"));
    EXPECT_TRUE(app.events("browser:activity").empty());
}

TEST_F(BrowserKinds, OpenLeasesTheBrowserAndAnswersThePage) {
    EXPECT_EQ(app.ask("browser_open", {{"url", "http://127.0.0.1:1/"}}),
              answer_ok({{"opened", true}, {"title", "Local"}, {"url", "http://127.0.0.1:1/"}}));
    EXPECT_EQ(browser.seen(), (std::vector<std::string>{"acquire 페이지 여는 중", "open http://127.0.0.1:1/ 1280x800", "release"}));
    auto activity = app.events("browser:activity");
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0].payload, nullptr);
    EXPECT_EQ(activity[0].target, "main");
    EXPECT_EQ(app.ask("browser_open", {{"url", "about:blank"}, {"width", 640}, {"height", 480}})["ok"], true);
    EXPECT_EQ(browser.seen()[4], "open about:blank 640x480");
}

TEST_F(BrowserKinds, AnswersEchoTheRequestAndShapeTheOperationsResult) {
    auto click_line = bridge::to_json_line(bridge::BridgeResponse::ok_with(app.ask("browser_click", {{"x", 10}, {"y", 20}})["data"]));
    EXPECT_EQ(click_line, R"({"ok":true,"data":{"clicked":[10.0,20.0]}})");
    EXPECT_EQ(app.ask("browser_drag", {{"x1", 1}, {"y1", 2}, {"x2", 3.5}, {"y2", 4}}),
              answer_ok({{"dragged", {{1.0, 2.0}, {3.5, 4.0}}}}));
    EXPECT_EQ(app.ask("browser_scroll"), answer_ok({{"scrolled", {0.0, 0.0}}}));
    EXPECT_EQ(app.ask("browser_extract", {{"selector", "h1"}}), answer_ok({{"elements", {{{"tag", "h1"}, {"text", "Hi"}}}}}));
    browser.extract_text = "not json";
    EXPECT_EQ(app.ask("browser_extract", {{"selector", "h1"}}), answer_ok({{"elements", nullptr}}));
    EXPECT_EQ(app.ask("browser_wait_for", {{"selector", "#x"}}), answer_ok({{"status", "timeout (5000ms) — not found yet"}}));
    EXPECT_EQ(browser.seen().back(), "wait #x - -");
    EXPECT_EQ(app.ask("browser_screenshot_full"), answer_ok({{"base64", "iVBORfull"}, {"title", "Local"}, {"url", "http://127.0.0.1:1/"}}));
    browser.url_fails = true;
    EXPECT_EQ(app.ask("browser_navigate", {{"url", "http://x/"}}), answer_ok({{"navigated", true}, {"title", ""}, {"url", ""}}));
    EXPECT_EQ(app.ask("browser_current_url"), answer_err("no active browser session (call browser_open first)"));
    EXPECT_EQ(app.ask("browser_new_tab"), answer_ok({{"tab_id", 3}}));
    EXPECT_EQ(browser.seen().end()[-2], "new_tab ''") << "then the lease is released";
    EXPECT_EQ(app.ask("browser_switch_tab", {{"tab_id", 2}}), answer_ok({{"switched", true}, {"tab_id", 2}}));
    EXPECT_EQ(app.ask("browser_record_start"), answer_ok({{"path", "/home/u/Downloads/rec.mp4"}, {"recording", true}}));
    EXPECT_EQ(browser.seen().back(), "record -");
    EXPECT_EQ(app.ask("browser_record_stop"), answer_ok({{"path", "/home/u/Downloads/rec.mp4"}, {"recording", false}}));
    EXPECT_EQ(app.ask("browser_list_tabs")["data"]["tabs"].size(), 1u);
    EXPECT_EQ(app.ask("browser_dialog", {{"accept", false}}), answer_ok({{"status", "dialog dismissed"}}));
}

TEST_F(BrowserKinds, APersonDrivingRefusesActingKindsAfterAWhileButNotLookingOnes) {
    browser.arbiter_answer = 2;
    EXPECT_EQ(app.ask("browser_screenshot"), answer_ok({{"base64", "iVBOR"}, {"title", "Local"}, {"url", "http://127.0.0.1:1/"}}));
    EXPECT_EQ(browser.acquires, 0) << "looking takes no lease";
    EXPECT_EQ(app.ask("browser_click", {{"x", 1}, {"y", 1}}), answer_err(person_drives));
    EXPECT_GT(browser.acquires, 3) << "it kept asking while it waited";
    EXPECT_EQ(browser.releases, 0) << "a refused request never held the lease";
    for (const auto& call : browser.seen()) EXPECT_FALSE(call.starts_with("click")) << call;
    EXPECT_EQ(app.events("browser:activity").size(), 2u) << "every browser kind announces itself";

    browser.arbiter_answer = 1;
    int before = browser.acquires;
    EXPECT_EQ(app.ask("browser_type", {{"text", "x"}}), answer_err(person_stopped));
    EXPECT_EQ(browser.acquires, before + 1) << "a stop is not retried";
}

TEST_F(BrowserKinds, AFailingActingKindStillReleases) {
    EXPECT_EQ(app.ask("browser_type", {{"text", "x"}}), answer_err("no active browser session (call browser_open first)"));
    EXPECT_EQ(browser.releases, 1);
}

TEST_F(BrowserKinds, TheLeaseGoesBackOnlyWhenTheLastLeasedRequestEnds) {
    std::promise<void> clicking, finish_click;
    auto finish = finish_click.get_future().share();
    auto ops = browser.operations();
    ops.click = [&](double, double) -> Result<void> {
        clicking.set_value();
        finish.wait();
        return ok();
    };
    set_browser_operations(ops);
    auto slow = std::async(std::launch::async, [&] { return app.ask("browser_click", {{"x", 1}, {"y", 2}}); });
    clicking.get_future().wait();
    EXPECT_EQ(app.ask("browser_key", {{"key", "Enter"}}), answer_ok({{"key", "Enter"}}));
    EXPECT_EQ(browser.releases, 0) << "the click still holds the lease";
    finish_click.set_value();
    EXPECT_EQ(slow.get()["ok"], true);
    EXPECT_EQ(browser.releases, 1);
}

TEST_F(BrowserKinds, WithoutTheAppHandleThereIsNoGateAndSixKindsRefuse) {
    BridgeApp early(false);
    for (auto kind : {"browser_open", "browser_new_tab", "browser_record_start", "browser_record_stop"}) {
        json fields = std::string(kind) == "browser_open" ? json{{"url", "about:blank"}} : json::object();
        EXPECT_EQ(early.ask(kind, fields), answer_err("internal: app handle not initialised")) << kind;
    }
    EXPECT_EQ(early.ask("browser_switch_tab", {{"tab_id", 1}}), answer_err("internal: app handle not initialised"));
    EXPECT_EQ(early.ask("browser_close_tab", {{"tab_id", 1}}), answer_err("internal: app handle not initialised"));
    EXPECT_EQ(early.ask("browser_click", {{"x", 1}, {"y", 2}})["ok"], true);
    EXPECT_EQ(browser.acquires, 0);
    EXPECT_TRUE(early.shell.event_log().empty());
}

TEST_F(BrowserKinds, LocalFilesAndSaveFoldersStayInsideTheWorkspace) {
    TempDir tmp("browser-gate");
    fs::path ws = fs::canonical(tmp.path()) / "ws";
    write_file(ws / "page.html", "<h1>x</h1>");
    write_file(tmp / "secret.html", "s");
    fs::create_directories(ws / "saved");
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", ws.string()}}));
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_active_file", {{"path", (tmp / "secret.html").string()}}));
    auto outside = "refused: " + fs::canonical(tmp / "secret.html").string() +
                   " is outside the current workspace. Open the file in Corvane Pro first or pass a path under the "
                   "workspace root.";
    EXPECT_EQ(app.ask("browser_open", {{"url", "file://" + (tmp / "secret.html").string()}}), answer_err(outside));
    EXPECT_EQ(app.ask("browser_navigate", {{"url", "FILE:" + (tmp / "secret.html").string()}}), answer_err(outside));
    EXPECT_EQ(app.ask("browser_new_tab", {{"url", "file://evil.example/etc/passwd"}}),
              answer_err("refused: file URLs from host evil.example are not opened"));
    EXPECT_EQ(app.ask("browser_open", {{"url", "file://" + (ws / "page.html").string()}})["ok"], true);
    EXPECT_EQ(browser.acquires, 1) << "refused URLs never reached the browser";

    EXPECT_EQ(app.ask("browser_save_page", {{"dir", tmp.path().string()}}),
              answer_err("refused: " + fs::canonical(tmp.path()).string() +
                         " is outside the current workspace. Open the file in Corvane Pro first or pass a path under the "
                         "workspace root."));
    EXPECT_EQ(app.ask("browser_save_page", {{"dir", (ws / "saved" / "..").string()}, {"filename", "p"}}),
              answer_ok({{"saved", ws.string() + "/page.html"}}));
    EXPECT_EQ(browser.seen().back(), "save " + ws.string() + " p");
    EXPECT_EQ(app.ask("browser_save_page", {{"dir", ws.string()}}, {.read_only = true}),
              answer_err(std::string(bridge::read_only_refusal)));
}

TEST(ActivityLabels, NineteenActingKindsCarryTheirTask) {
    int labelled = 0;
    for (std::size_t i = 0; i < bridge::request_kind_count; ++i) {
        auto name = bridge::kind_name(static_cast<bridge::RequestKind>(i));
        if (name.starts_with("browser_") && !activity_label(name).empty()) ++labelled;
    }
    EXPECT_EQ(labelled, 19);
    EXPECT_EQ(activity_label("browser_drag"), "끌어 옮기는 중");
    EXPECT_EQ(activity_label("browser_dialog"), "대화상자 처리 중");
    EXPECT_EQ(activity_label("browser_save_page"), "");
}

}  // namespace
}  // namespace corvane::browser_gate
