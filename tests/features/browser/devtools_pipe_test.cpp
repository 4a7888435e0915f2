/*
 * Tests the channel that talks to a browser over two pipes, with JSON messages that each end in a
 * NUL byte. The splitter and the framing are checked alone, then DevToolsPipe is run against
 * FakeBrowser, which serves the far ends on its own thread. A call waits until its answer arrives,
 * its time runs out, a dialog opens on its page or the browser goes away. Calls and events are
 * kept apart by session, so one page's dialog or load must not affect another's.
 */
#include "features/browser/devtools_pipe.h"

#include "core/json_strict.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane::browser {
namespace {

TEST(MessageSplitter, JoinsMessagesSplitOverReadsAndSplitsSeveralInOneRead) {
    MessageSplitter splitter;
    // The length is passed because a plain literal would end at the first NUL. The 12 bytes are
    // one message of 8, its NUL and 3 bytes of the next, which the splitter has to hold until the
    // second read completes them.
    auto first = splitter.feed(std::string_view("{\"id\":1}\0{\"i", 12));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0], "{\"id\":1}");
    auto second = splitter.feed(std::string_view("d\":2}\0{}\0", 9));
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 2u);
    EXPECT_EQ((*second)[0], "{\"id\":2}");
    EXPECT_EQ((*second)[1], "{}");
}

// The limit covers what has been held over from earlier reads: 5 bytes fit in 8, but 5 more
// without a NUL make 10.
TEST(MessageSplitter, RefusesAMessageThatOutgrowsTheLimit) {
    MessageSplitter splitter(8);
    EXPECT_TRUE(splitter.feed("12345"));
    EXPECT_FALSE(splitter.feed("67890"));
}

TEST(FrameMessage, EndsWithOneNulAndKeepsTextWhole) {
    std::string bytes = frame_message(json{{"text", "한국어 입력"}});
    ASSERT_EQ(bytes.back(), '\0');
    // The first NUL is also the last byte, so the receiver can't take the text for two messages.
    EXPECT_EQ(bytes.find('\0'), bytes.size() - 1);
    EXPECT_EQ(parse_strict(bytes.substr(0, bytes.size() - 1))->at("text"), "한국어 입력");
}

// A stand-in browser on the other ends of the two pipes: it reads our commands and answers
// through `respond`, which may also send events first.
class FakeBrowser {
public:
    using Respond = std::function<void(FakeBrowser&, const json& command)>;
    explicit FakeBrowser(Respond respond) : respond_(std::move(respond)) {
        // `in` carries commands to the browser and `out` its answers. The fake keeps the reading
        // end of the first and the writing end of the second; DevToolsPipe gets the other two. The
        // thread starts last, once the members it uses are in place.
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        commands_ = UniqueFd(in[0]);
        to_us_ = UniqueFd(out[1]);
        pipe = std::make_unique<DevToolsPipe>(UniqueFd(in[1]), UniqueFd(out[0]));
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeBrowser() {
        // The order lets the join return. serve() leaves its loop only when reading or splitting
        // fails, and it may sit in a read until the other end of the command pipe, handed to
        // DevToolsPipe, is closed by destroying that object.
        close_browser_side();
        pipe.reset();
        if (thread_.joinable()) thread_.join();
    }
    void send(const json& message) {
        std::string bytes = frame_message(message);
        // Held over the write so that the descriptor can't be closed by the other thread between
        // being fetched and being used.
        std::lock_guard lock(to_us_mutex_);
        (void)!::write(to_us_.get(), bytes.data(), bytes.size());
    }
    // Called by the serving thread and by the destructor, possibly at the same time.
    void close_browser_side() {
        std::lock_guard lock(to_us_mutex_);
        to_us_.reset();
    }

    std::unique_ptr<DevToolsPipe> pipe;

private:
    void serve() {
        MessageSplitter splitter;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(commands_.get(), buf, sizeof buf);
            // Zero means that the writing end was closed, a negative number that the read failed;
            // both end the thread.
            if (n <= 0) return;
            auto messages = splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            if (!messages) return;
            // Runs the test's responder on this thread, so whatever a responder shares with the
            // test body needs its own protection.
            for (auto& text : *messages) respond_(*this, *parse_strict(text));
        }
    }
    Respond respond_;
    UniqueFd commands_;
    std::mutex to_us_mutex_;
    UniqueFd to_us_;
    std::thread thread_;
};

TEST(DevToolsPipe, AnswersEachCallWithItsOwnResultOrTheBrowsersError) {
    FakeBrowser browser([](FakeBrowser& b, const json& command) {
        if (command["method"] == "Runtime.evaluate")
            b.send({{"id", command["id"]}, {"result", {{"echo", command["params"]["expression"]}}}});
        else
            b.send({{"id", command["id"]}, {"error", {{"code", -32000}, {"message", "No dialog is showing"}}}});
    });
    auto answered = browser.pipe->call("Runtime.evaluate", {{"expression", "1+1"}}, "S1");
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ((*answered)["echo"], "1+1");
    auto refused = browser.pipe->call("Page.handleJavaScriptDialog", {{"accept", true}}, "S1");
    ASSERT_FALSE(refused);
    // Only the browser's message becomes the error; the code -32000 isn't part of it.
    EXPECT_EQ(refused.error(), "No dialog is showing");
}

TEST(DevToolsPipe, ACallThatIsNeverAnsweredEndsAtItsDeadline) {
    FakeBrowser browser([](FakeBrowser&, const json&) {});
    auto answered = browser.pipe->call("Runtime.evaluate", json::object(), "S1", std::chrono::milliseconds(50));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "timed out after 50 ms waiting for Runtime.evaluate");
}

TEST(DevToolsPipe, ADialogEndsTheWaitingCallsOfItsPageAndBlocksNewOnesUntilItCloses) {
    // Atomic because the serving thread counts while the test reads. It is declared before the
    // browser so that it still exists while that thread is being stopped.
    std::atomic<int> evaluations = 0;
    FakeBrowser browser([&](FakeBrowser& b, const json& command) {
        std::string method = command["method"];
        if (method == "Input.dispatchMouseEvent") {
            // The click opens an alert: the browser holds the answer while the dialog shows.
            b.send({{"method", "Page.javascriptDialogOpening"},
                    {"sessionId", command["sessionId"]},
                    {"params", {{"message", "hello"}, {"type", "alert"}}}});
        } else if (method == "Page.handleJavaScriptDialog") {
            // The closing event goes out before the answer, so it has already arrived when the
            // call returns and open_dialog can be checked straight away.
            b.send({{"method", "Page.javascriptDialogClosed"}, {"sessionId", command["sessionId"]}, {"params", json::object()}});
            b.send({{"id", command["id"]}, {"result", json::object()}});
        } else {
            ++evaluations;
            b.send({{"id", command["id"]}, {"result", json::object()}});
        }
    });
    // No answer to the click is ever sent. The dialog event has to end the call, long before the
    // 120 seconds are up.
    auto clicked = browser.pipe->call("Input.dispatchMouseEvent", json::object(), "S1", std::chrono::seconds(120));
    ASSERT_FALSE(clicked);
    EXPECT_EQ(clicked.error(), "a JavaScript dialog is open: hello; answer it with browser_dialog");

    auto blocked = browser.pipe->call("Runtime.evaluate", json::object(), "S1");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), dialog_open_text("hello"));
    // The refusal comes from the pipe itself: the fake browser counted no evaluation.
    EXPECT_EQ(evaluations.load(), 0);
    // Another page is not affected.
    EXPECT_TRUE(browser.pipe->call("Runtime.evaluate", json::object(), "S2"));

    // The command that answers the dialog has to pass while others on that page are held back, or
    // the page could never be freed.
    ASSERT_TRUE(browser.pipe->call("Page.handleJavaScriptDialog", {{"accept", true}}, "S1"));
    EXPECT_FALSE(browser.pipe->open_dialog("S1"));
    EXPECT_TRUE(browser.pipe->call("Runtime.evaluate", json::object(), "S1"));
}

TEST(DevToolsPipe, ABrowserThatGoesAwayFailsWaitingCallsAtOnce) {
    FakeBrowser* self = nullptr;
    FakeBrowser browser([&](FakeBrowser& b, const json&) { b.close_browser_side(); });
    self = &browser;
    // The fake closes its end instead of answering, and the pipe must turn that into an error at
    // once rather than wait for the deadline.
    auto answered = browser.pipe->call("Page.navigate", json::object(), "S1", std::chrono::seconds(120));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "browser closed");
    EXPECT_TRUE(self->pipe->closed());
    EXPECT_FALSE(browser.pipe->call("Page.navigate", json::object(), "S1"));
}

TEST(DevToolsPipe, EventWaitSeesOnlyTheEventOfItsOwnPage) {
    FakeBrowser browser([](FakeBrowser& b, const json& command) {
        b.send({{"method", "Page.loadEventFired"}, {"sessionId", "OTHER"}, {"params", json::object()}});
        b.send({{"id", command["id"]}, {"result", json::object()}});
        if (command["params"].value("load", false))
            b.send({{"method", "Page.loadEventFired"}, {"sessionId", command["sessionId"]}, {"params", json::object()}});
    });
    // Registered before the call, because the event may arrive before the test gets round to
    // waiting for it. Here only the session "OTHER" fires, so the wait has to run out.
    auto quiet = browser.pipe->expect("Page.loadEventFired", "S1");
    ASSERT_TRUE(browser.pipe->call("Page.navigate", {{"load", false}}, "S1"));
    EXPECT_FALSE(browser.pipe->wait(quiet, std::chrono::milliseconds(100)));
    auto loaded = browser.pipe->expect("Page.loadEventFired", "S1");
    ASSERT_TRUE(browser.pipe->call("Page.navigate", {{"load", true}}, "S1"));
    // The long limit costs nothing when things work, as the wait ends with the event.
    EXPECT_TRUE(browser.pipe->wait(loaded, std::chrono::seconds(120)));
}

}  // namespace
}  // namespace corvane::browser

namespace corvane::browser {
namespace {

// An ordinary error gets the step in front of it; the dialog text already tells the caller what to
// do and is passed on unchanged.
TEST(StepFailure, NamesTheStepButLeavesTheDialogTextAsItIs) {
    EXPECT_EQ(step_failure("dispatch mouse", "browser closed").value(), "dispatch mouse: browser closed");
    EXPECT_EQ(step_failure("dispatch mouse", dialog_open_text("hi")).value(),
              "a JavaScript dialog is open: hi; answer it with browser_dialog");
}

}  // namespace
}  // namespace corvane::browser
