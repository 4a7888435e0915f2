#include "platform/shell/dialog_queue.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/stdio_driver.h"

#include <gtest/gtest.h>

#include <optional>

namespace corvane::shell {
namespace {

DialogRequest open_request(bool multiple = false) {
    DialogRequest r;
    r.kind = DialogKind::open;
    r.multiple = multiple;
    return r;
}

DialogRequest message_request(std::vector<std::string> buttons) {
    DialogRequest r;
    r.kind = DialogKind::message;
    r.message = "Really?";
    r.buttons = std::move(buttons);
    return r;
}

TEST(DialogAnswers, QueuedAnswersMeanWhatTheDialogCanAnswer) {
    struct Case {
        std::string_view what;
        DialogRequest request;
        QueuedDialogAnswer queued;
        DialogAnswer expected;
    };
    DialogRequest save;
    save.kind = DialogKind::save;
    const std::vector<std::string> yes_no_cancel = {"Yes", "No", "Cancel"};
    const Case cases[] = {
        {"one file", open_request(), {false, {"/w/a.md", "/w/b.md"}, {}}, {false, {"/w/a.md"}, ""}},
        {"many files", open_request(true), {false, {"/w/a.md", "/w/b.md"}, {}}, {false, {"/w/a.md", "/w/b.md"}, ""}},
        {"cancel wins over paths", open_request(), {true, {"/w/a.md"}, {}}, {true, {}, ""}},
        {"no path is a cancel", open_request(), {false, {}, {}}, {true, {}, ""}},
        {"save takes the first", save, {false, {"/w/out.txt", "/w/x"}, {}}, {false, {"/w/out.txt"}, ""}},
        {"a button of the box", message_request(yes_no_cancel), {false, {}, "No"}, {false, {}, "No"}},
        {"a button it lacks", message_request(yes_no_cancel), {false, {}, "Maybe"}, {true, {}, "Cancel"}},
        {"closed", message_request({"Yes", "No"}), {true, {}, "Yes"}, {true, {}, "No"}},
        {"paths for a box", message_request({"Ok"}), {false, {"/w/a"}, {}}, {true, {}, "Ok"}},
        {"a button for a chooser", open_request(), {false, {}, "Ok"}, {true, {}, ""}},
    };
    for (const auto& c : cases) {
        auto got = answer_from_queue(c.request, c.queued);
        EXPECT_EQ(got.cancelled, c.expected.cancelled) << c.what;
        EXPECT_EQ(got.paths, c.expected.paths) << c.what;
        EXPECT_EQ(got.button, c.expected.button) << c.what;
    }
}

TEST(DialogAnswers, DriverAnswerForms) {
    struct Case {
        json value;
        std::optional<std::string> error;  // none: accepted
    };
    const Case cases[] = {
        {{{"paths", {"/a", "/b"}}}, std::nullopt},
        {{{"cancel", true}}, std::nullopt},
        {{{"button", "Yes"}}, std::nullopt},
        {json::object(), "dialog answer: give `paths`, `cancel` or `button`"},
        {json::array(), "a dialog answer must be an object"},
        {{{"paths", "/a"}}, "dialog answer: `paths` must be an array of strings"},
        {{{"paths", {"/a", 1}}}, "dialog answer: `paths` must be an array of strings"},
        {{{"cancel", "yes"}}, "dialog answer: `cancel` must be a boolean"},
        {{{"button", true}}, "dialog answer: `button` must be a string"},
        {{{"path", "/a"}}, "dialog answer: unknown key `path` (expected paths, cancel or button)"},
    };
    for (const auto& c : cases) {
        auto got = queued_dialog_answer_from_json(c.value);
        if (c.error) {
            ASSERT_FALSE(got) << c.value;
            EXPECT_EQ(got.error(), *c.error);
        } else {
            EXPECT_TRUE(got) << c.value << ": " << got.error();
        }
    }
    auto both = queued_dialog_answer_from_json({{"paths", {"/a"}}, {"cancel", false}});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->paths, std::vector<std::string>{"/a"});
    EXPECT_FALSE(both->cancel);
}

struct DialogShell {
    HeadlessShell shell{{.stdio_driver = false}};
    Handlers handlers;

    DialogShell() {
        WindowSpec main;
        main.label = "main";
        EXPECT_TRUE(shell.create_window(main));
    }

    Result<json> op(const std::string& name, const json& args = json::object()) {
        return run_shell_operation(shell, handlers, name, args);
    }

    // Shows a dialog and runs the loop until it has answered.
    std::optional<DialogAnswer> show(const std::string& window, DialogRequest request) {
        std::optional<DialogAnswer> answer;
        shell.show_dialog(window, std::move(request), [&answer](DialogAnswer a) {
            EXPECT_FALSE(answer) << "answered twice";
            answer = std::move(a);
        });
        shell.drain_main_queue();
        return answer;
    }
};

TEST(HeadlessDialogs, QueuedAnswersAreTakenInOrderThenDialogsAreDismissed) {
    DialogShell s;
    ASSERT_TRUE(s.op("dialog_answer", {{"paths", {"/w/first"}}}));
    ASSERT_TRUE(s.op("dialog_answer", {{"cancel", true}}));
    ASSERT_TRUE(s.op("dialog_answer", {{"button", "Yes"}}));

    auto first = s.show("main", open_request());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->paths, std::vector<std::string>{"/w/first"});
    EXPECT_FALSE(first->cancelled);

    auto second = s.show("main", open_request());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->cancelled);

    auto third = s.show("main-2", message_request({"Yes", "No"}));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->button, "Yes");

    // Nothing queued any more: no one is there to answer, so the dialog is closed unanswered.
    auto fourth = s.show("main", message_request({"Ok", "Cancel"}));
    ASSERT_TRUE(fourth);
    EXPECT_TRUE(fourth->cancelled);
    EXPECT_EQ(fourth->button, "Cancel");

    auto records = s.op("dialogs");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 4u);
    EXPECT_EQ((*records)[0]["answered_by"], "queue");
    EXPECT_EQ((*records)[0]["answer"], (json{{"cancelled", false}, {"paths", {"/w/first"}}}));
    EXPECT_EQ((*records)[1]["answer"], (json{{"cancelled", true}, {"paths", json::array()}}));
    EXPECT_EQ((*records)[2]["window"], "main-2");
    EXPECT_EQ((*records)[2]["answer"], (json{{"cancelled", false}, {"button", "Yes"}}));
    EXPECT_EQ((*records)[3]["answered_by"], "nobody");
    EXPECT_EQ((*records)[3]["answer"], (json{{"cancelled", true}, {"button", "Cancel"}}));
}

TEST(HeadlessDialogs, TheRecordTellsWhatWasAsked) {
    DialogShell s;
    DialogRequest request = open_request(true);
    request.title = "Open a folder";
    request.directory = true;
    request.default_path = "/home/u/notes";
    request.filters = {{"Markdown", {"md", "markdown"}}};
    s.show("main", request);
    DialogRequest box = message_request({"Ok"});
    box.level = MessageLevel::warning;
    box.title = "Careful";
    s.show("main", box);

    auto records = s.op("dialogs");
    ASSERT_TRUE(records);
    EXPECT_EQ(*records, json::parse(R"([
        {"window": "main", "kind": "open", "title": "Open a folder", "default_path": "/home/u/notes",
         "filters": [{"name": "Markdown", "extensions": ["md", "markdown"]}], "directory": true, "multiple": true,
         "answered_by": "nobody", "answer": {"cancelled": true, "paths": []}},
        {"window": "main", "kind": "message", "title": "Careful", "message": "Really?", "level": "warning",
         "buttons": ["Ok"], "answered_by": "nobody", "answer": {"cancelled": true, "button": "Ok"}}
    ])"));
}

TEST(HeadlessDialogs, AnOpenDialogShowsInTheRecordBeforeItIsAnswered) {
    DialogQueue queue;
    auto begun = queue.begin("main", open_request());
    EXPECT_FALSE(begun.queued);
    auto records = queue.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(to_json(records[0])["answered_by"], nullptr);
    EXPECT_EQ(to_json(records[0])["answer"], nullptr);

    queue.finish(begun.id, "user", DialogAnswer{false, {"/w/x"}, {}});
    EXPECT_EQ(to_json(queue.records()[0])["answered_by"], "user");
    EXPECT_EQ(to_json(queue.records()[0])["answer"]["paths"], json({"/w/x"}));
}

TEST(HeadlessDialogs, BadDriverAnswersQueueNothing) {
    DialogShell s;
    auto refused = s.op("dialog_answer", {{"paths", "/w/a"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "dialog answer: `paths` must be an array of strings");
    auto answer = s.show("main", open_request());
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->cancelled);
}

TEST(HeadlessDialogs, DriverScriptsNeedAWebview) {
    DialogShell s;
    auto got = s.op("eval", {{"label", "main"}, {"script", "1"}, {"async", true}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "scripts need a webview; the headless shell has none");
    got = s.op("eval", {{"label", "main"}, {"script", "1"}, {"world", "elsewhere"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "shell operation eval: `world` is page or driver");
}

}  // namespace
}  // namespace corvane::shell
