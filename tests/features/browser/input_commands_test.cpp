/*
 * Runs the panel's input functions against a scripted browser that records each DevTools command,
 * then compares the commands, the returned value or error text, and for some tests the trace
 * lines. The functions ending in `_on` take a page directly, so their tests script the browser's
 * answers per case. The `agent_browser_` commands look up a session themselves and are run where
 * none exists, so the error text shows how far a command got before it stopped. Tests on the trace
 * fixture share one folder across their cases and clear its `.corvane` folder before each new
 * count of lines.
 */
#include "features/browser/input.h"

#include "features/browser/control.h"
#include "features/browser/operations.h"
#include "tests/features/browser/scripted_page.h"

namespace corvane::browser {
namespace {

using testing_page::refuse;
using testing_page::Reply;
using testing_page::ScriptedBrowser;
using testing_page::Sent;
using testing_page::value;

// Each accepted word is turned into a kind by mouse_kind and sent through mouse_on to a browser
// that accepts everything. A double click is one press and release pair with clickCount 2, not two
// pairs.
TEST(PanelMouse, EachKindSendsItsEventsExactlyAndOtherWordsSendNothing) {
    struct Case {
        std::string_view kind;
        std::vector<json> events;
    };
    // Events are compared as whole objects, so a member left out is checked too: move has no
    // clickCount, and the dblclick pair has no buttons. For down and up, buttons goes from 1 to 0
    // while button stays left.
    const Case cases[] = {
        {"down", {{{"type", "mousePressed"}, {"x", 10.5}, {"y", 20.0}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}}}},
        {"up", {{{"type", "mouseReleased"}, {"x", 10.5}, {"y", 20.0}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}}}},
        {"move", {{{"type", "mouseMoved"}, {"x", 10.5}, {"y", 20.0}, {"button", "left"}, {"buttons", 1}}}},
        {"dblclick",
         {{{"type", "mousePressed"}, {"x", 10.5}, {"y", 20.0}, {"button", "left"}, {"clickCount", 2}},
          {{"type", "mouseReleased"}, {"x", 10.5}, {"y", 20.0}, {"button", "left"}, {"clickCount", 2}}}},
    };
    for (const auto& c : cases) {
        auto kind = mouse_kind(c.kind);
        ASSERT_TRUE(kind) << c.kind;
        ScriptedBrowser browser;
        ASSERT_TRUE(mouse_on(browser.page(), *kind, 10.5, 20));
        auto sent = browser.sent();
        // The sizes must agree before the loop, which uses one index for both lists.
        ASSERT_EQ(sent.size(), c.events.size()) << c.kind;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].method, "Input.dispatchMouseEvent");
            // JSON equality compares numbers by value, so 20 and 20.0 count as the same
            // coordinate.
            EXPECT_EQ(sent[i].params, c.events[i]) << c.kind << " event " << i;
        }
    }
    // The match is exact in case and length, so a trailing blank is enough to miss. A plain
    // "click" is no kind here; clicks go through click_on.
    for (std::string_view other : {"Down", "DBLCLICK", "click", "", "down "}) EXPECT_FALSE(mouse_kind(other)) << other;
}

// The error is made of a prefix that depends on the kind, "dispatch mouse: " or "dispatch dbl: ",
// followed by the browser's own message.
TEST(PanelMouse, TheFirstRefusedEventEndsTheStepWithItsKindsText) {
    struct Case {
        std::string_view kind, error;
    };
    const Case cases[] = {{"down", "dispatch mouse: gone"}, {"dblclick", "dispatch dbl: gone"}};
    for (const auto& c : cases) {
        ScriptedBrowser browser([](const Sent&) { return refuse("gone"); });
        auto done = mouse_on(browser.page(), *mouse_kind(c.kind), 1, 1);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        // For dblclick this shows that the release is not sent once the press was refused, so one
        // command goes out instead of two.
        EXPECT_EQ(browser.sent().size(), 1u) << "nothing is sent after the first refusal";
    }
}

// move_on sends a mouse event and also evaluates a script that reads the cursor style. A failure
// of either still gives a successful answer: a refused event is ignored, and an unreadable cursor
// becomes "default".
TEST(PanelMove, AnswersTheCursorAndDefaultWhenItCannotBeRead) {
    struct Case {
        std::string name;
        std::function<Reply(const Sent&)> script;
        std::string cursor;
    };
    // The scripts tell the two commands apart by method. The last one answers both with a number
    // result, which is not text and so falls back to "default".
    const Case cases[] = {
        {"pointer", [](const Sent& s) { return s.method == "Runtime.evaluate" ? value("pointer") : Reply{}; }, "pointer"},
        {"move refused", [](const Sent& s) { return s.method == "Runtime.evaluate" ? value("text") : refuse("busy"); }, "text"},
        {"evaluation fails", [](const Sent& s) { return s.method == "Runtime.evaluate" ? refuse("no context") : Reply{}; },
         "default"},
        {"not a text", [](const Sent&) { return Reply{{{"result", {{"type", "number"}, {"value", 4}}}}}; }, "default"},
    };
    for (const auto& c : cases) {
        ScriptedBrowser browser(c.script);
        auto cursor = move_on(browser.page(), 12, 34.5);
        ASSERT_TRUE(cursor) << c.name;
        EXPECT_EQ(*cursor, c.cursor) << c.name;
        auto moves = browser.sent("Input.dispatchMouseEvent");
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_EQ(moves[0].params, (json{{"type", "mouseMoved"}, {"x", 12.0}, {"y", 34.5}}));  // no button at all
        // The point is written into the script in its shortest form, 12 and not 12.0. The script
        // has its own 'default' for a point with no element under it.
        EXPECT_EQ(browser.sent("Runtime.evaluate").at(0).params["expression"],
                  "(()=>{const e=document.elementFromPoint(12,34.5);return e?getComputedStyle(e).cursor:'default';})()");
    }
}

TEST(PanelWheel, SendsOneWheelEventWithTheModifiersAndNoButton) {
    ScriptedBrowser browser;
    // After the point come deltaX, deltaY and then the modifiers, which are passed on as given.
    ASSERT_TRUE(wheel_on(browser.page(), 100, 200, -3.5, 120, 10));
    auto sent = browser.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params, (json{{"type", "mouseWheel"}, {"x", 100.0}, {"y", 200.0}, {"modifiers", 10},
                                    {"deltaX", -3.5}, {"deltaY", 120.0}}));
    ScriptedBrowser refusing([](const Sent&) { return refuse("closed"); });
    auto done = wheel_on(refusing.page(), 1, 1, 0, 1, 0);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "dispatch wheel: closed");
}

// The count is a number of Backspace presses, each sent as a keyDown and keyUp pair, and the new
// text follows in a single insertText. With a count of 2 that makes 2 * 2 + 1 = 5 commands.
TEST(PanelImeReplace, DeletesThenInsertsOnceAndStopsAtTheFirstFailure) {
    json backspace_down = {{"type", "keyDown"}, {"key", "Backspace"}, {"code", "Backspace"}, {"windowsVirtualKeyCode", 8}};
    json backspace_up = backspace_down;
    backspace_up["type"] = "keyUp";
    {
        ScriptedBrowser browser;
        ASSERT_TRUE(ime_replace_on(browser.page(), 2, "한"));
        auto sent = browser.sent();
        ASSERT_EQ(sent.size(), 5u);
        // Even positions are key downs and odd ones key ups, so each press is finished before the
        // next begins.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(sent[i].method, "Input.dispatchKeyEvent");
            EXPECT_EQ(sent[i].params, i % 2 == 0 ? backspace_down : backspace_up) << i;
        }
        EXPECT_EQ(sent[4].method, "Input.insertText");
        EXPECT_EQ(sent[4].params, (json{{"text", "한"}}));
    }
    {
        ScriptedBrowser browser;
        // With nothing to delete and an empty text, even the insertText is left out.
        ASSERT_TRUE(ime_replace_on(browser.page(), 0, ""));
        EXPECT_TRUE(browser.sent().empty());
    }
    {
        // The counter is declared before the browser because the script changes it on the
        // browser's thread, which is joined when the browser is destroyed.
        int keys = 0;
        // The third command is the keyDown of the second Backspace, after down and up of the
        // first. Three presses would need six key events, so the refusal comes halfway through.
        ScriptedBrowser browser([&](const Sent&) { return ++keys == 3 ? refuse("lost") : Reply{}; });
        auto done = ime_replace_on(browser.page(), 3, "가");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "dispatch backspace: lost");
        EXPECT_EQ(browser.sent().size(), 3u);
        EXPECT_TRUE(browser.sent("Input.insertText").empty());
    }
    {
        // Only the insertion is refused here. The key events pass, so the error has to carry the
        // insertion's own prefix.
        ScriptedBrowser browser([](const Sent& s) { return s.method == "Input.insertText" ? refuse("no focus") : Reply{}; });
        auto done = ime_replace_on(browser.page(), 1, "가");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "insert text: no focus");
    }
}

using PanelTrace = testing_page::TraceFolder;

// click_on asks the page what lies under the point and writes one trace line with the answer. That
// line is expected whether or not the browser takes the click, so a failed click still leaves a
// record.
TEST_F(PanelTrace, AClickIsTracedWithTheElementUnderItEvenWhenTheClickFails) {
    struct Case {
        std::string name;
        Reply hit;
        bool refuse_click;
        json traced_hit;
    };
    // The page script answers with JSON as text, hence the dump() below, while the trace holds the
    // parsed object.
    json button = {{"sel", "#btn"}, {"text", "Buy"}, {"kind", "submit"}, {"ac", ""}};
    // An empty answer and a refused evaluation both give a null hit, and neither makes the click
    // fail.
    const Case cases[] = {
        {"element", value(button.dump()), false, button},
        {"nothing at the point", value(""), false, nullptr},
        {"evaluation fails", refuse("no context"), false, nullptr},
        {"click refused", value(button.dump()), true, button},
    };
    for (const auto& c : cases) {
        // lines() reads the whole trace file, so a line left from the previous case would break
        // the count of one.
        std::filesystem::remove_all(root / ".corvane");
        ScriptedBrowser browser([&](const Sent& s) -> Reply {
            if (s.method == "Runtime.evaluate") return c.hit;
            return c.refuse_click ? refuse("gone") : Reply{};
        });
        auto done = click_on(browser.page(), 40, 50.25);
        if (c.refuse_click) {
            ASSERT_FALSE(done) << c.name;
            EXPECT_EQ(done.error(), "dispatch mouse: gone");
        } else {
            ASSERT_TRUE(done) << c.name;
            auto events = browser.sent("Input.dispatchMouseEvent");
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].params, (json{{"type", "mousePressed"}, {"x", 40.0}, {"y", 50.25}, {"button", "left"},
                                              {"clickCount", 1}}));
            EXPECT_EQ(events[1].params["type"], "mouseReleased");
        }
        std::string script = browser.sent("Runtime.evaluate").at(0).params["expression"];
        EXPECT_NE(script.find("document.elementFromPoint(40,50.25)"), std::string::npos) << script;
        auto written = lines();
        // This is checked for the refused click too, outside the branch above.
        ASSERT_EQ(written.size(), 1u) << c.name;
        EXPECT_EQ(written[0]["op"], "click");
        EXPECT_EQ(written[0]["x"], 40.0);
        EXPECT_EQ(written[0]["y"], 50.25);
        EXPECT_EQ(written[0]["hit"], c.traced_hit) << c.name;
    }
}

// type_on asks the page to describe the focused field, inserts the text and then traces it. A
// password field gives a null value and secret true; when the description fails, sel is null and
// the text is traced as it is.
TEST_F(PanelTrace, TypedTextIsTracedWithTheFieldAndSecretsMasked) {
    struct Case {
        std::string name;
        Reply field;
        std::string text;
        // These are json and not strings so that a case can expect null.
        json sel, value;
        bool secret;
    };
    const Case cases[] = {
        {"text field", value(R"({"sel":"#q","kind":"search","ac":"","label":"Search"})"), "노트북", "#q", "노트북", false},
        {"password", value(R"({"sel":"#pw","kind":"password","ac":"","label":""})"), "hunter2", "#pw", nullptr, true},
        {"no description", refuse("no context"), "abc", nullptr, "abc", false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root / ".corvane");
        ScriptedBrowser browser([&](const Sent& s) { return s.method == "Runtime.evaluate" ? c.field : Reply{}; });
        ASSERT_TRUE(type_on(browser.page(), c.text)) << c.name;
        // Masking concerns the trace alone: the browser gets the real text for the password field
        // as well.
        EXPECT_EQ(browser.sent("Input.insertText").at(0).params, (json{{"text", c.text}}));
        auto written = lines();
        ASSERT_EQ(written.size(), 1u) << c.name;
        EXPECT_EQ(written[0]["op"], "type");
        EXPECT_EQ(written[0]["sel"], c.sel) << c.name;
        EXPECT_EQ(written[0]["value"], c.value) << c.name;
        EXPECT_EQ(written[0]["secret"], c.secret) << c.name;
    }
    // The last case's line has to go, or the check for an empty trace below would find it.
    std::filesystem::remove_all(root / ".corvane");
    ScriptedBrowser refusing([](const Sent& s) { return s.method == "Input.insertText" ? refuse("closed") : value("{}"); });
    auto typed = type_on(refusing.page(), "x");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), "insert text: closed");
    EXPECT_TRUE(lines().empty()) << "nothing typed, nothing traced";
}

// The folder has no session, so a success here means that the command returned before looking for
// one. Click and replacement are let through under the lease and therefore fail with the session
// error.
TEST_F(PanelTrace, WhileAnAiLeaseRunsFiveCommandsDoNothingAndTheClickAndReplacementStillAct) {
    // The fresh folder's slot holds no browser: a command that goes on to the page says so.
    ASSERT_EQ(arbiter().ai_acquire(AppHandle{}, "클릭하는 중"), 0);
    // A failed ASSERT returns from the test at once, so the lease is given back by a destructor.
    // It would otherwise stay held for later tests, which use the same arbiter.
    struct Release {
        ~Release() { arbiter().ai_release(AppHandle{}); }
    } release;
    EXPECT_TRUE(agent_browser_mouse("down", 1, 1));
    EXPECT_TRUE(agent_browser_scroll(1, 1, 0, 100, 0));
    EXPECT_TRUE(agent_browser_type("abc"));
    EXPECT_TRUE(agent_browser_key("Enter"));
    auto cursor = agent_browser_move(1, 1);
    ASSERT_TRUE(cursor);
    // An empty cursor marks a move that was skipped; a move that ran but could not read the cursor
    // answers "default".
    EXPECT_EQ(*cursor, "");
    for (auto acted : {agent_browser_click(1, 1), agent_browser_ime_replace(1, "x")}) {
        ASSERT_FALSE(acted);
        EXPECT_EQ(acted.error(), "no active browser session");
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(PanelTrace, WithoutALeaseTheSessionIsCheckedBeforeTheMouseKind) {
    // Under a leftover lease the commands below would report success without doing anything, so
    // the free state is checked first.
    ASSERT_TRUE(arbiter().human_may_act());
    // "wiggle" gets the same error as "down", which shows that the missing session is reported
    // before the word is looked at.
    for (std::string kind : {"down", "DOWN", "wiggle"}) {
        auto done = agent_browser_mouse(kind, 1, 1);
        ASSERT_FALSE(done) << kind;
        EXPECT_EQ(done.error(), "no active browser session");
    }
    auto cursor = agent_browser_move(1, 1);
    ASSERT_FALSE(cursor);
    EXPECT_EQ(cursor.error(), "no active browser session");
}

}  // namespace
}  // namespace corvane::browser
