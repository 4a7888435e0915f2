/*
 * Checks the parts of the assistant that need no agent: reading and writing records, the store
 * file, due times, recipient matching, prompt text and task lists merged from several places. The
 * small builders give a complete task, and a test changes the fields it is about. Times are plain
 * Unix seconds passed in as arguments, so the schedule tests do not depend on the clock. Steps
 * inside a store or schedule test build on each other, since they share one file or one list.
 */
#include "features/assistant/assistant.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::assistant {
namespace {

using corvane::testing::read_file;
using corvane::testing::write_file;

// The executor, write and enabled fields are left at the struct's own defaults. The schedule tests
// lean on this: a task built here counts as enabled and local, so take_due hands it out once its
// time has passed.
AssistantTask task_with(Schedule schedule, std::string id = "t1") {
    AssistantTask task;
    task.id = std::move(id);
    task.title = "Title";
    task.prompt = "p";
    task.cwd = "/w";
    task.cli = "claude";
    task.schedule = schedule;
    return task;
}

Schedule interval(uint64_t mins) {
    Schedule s;
    s.kind = Schedule::Kind::interval;
    s.every_mins = mins;
    return s;
}

Schedule once(int64_t at) {
    Schedule s;
    s.kind = Schedule::Kind::once;
    s.at_unix = at;
    return s;
}

TEST(AssistantRecords, MissingKeysTakeTheirDefaultsAndWritingKeepsTheDeclaredForm) {
    auto task = *parse_record<AssistantTask>(
        R"({"schedule":{"atMin":5,"kind":"daily","atHour":7},"id":"a","title":"T","prompt":"P","cwd":"C","cli":"codex","x":1})");
    EXPECT_FALSE(task.write);
    EXPECT_TRUE(task.enabled);
    EXPECT_EQ(task.executor, "local");
    EXPECT_EQ(task.node_id, "");
    // The schedule came in as atMin, kind, atHour, and the record had an extra key x; it goes out
    // in declared order and x is gone. An unset lastRun or nextRun is written as null, while
    // email_to gets no key at all.
    EXPECT_EQ(dump_record(task),
              R"({"id":"a","title":"T","prompt":"P","cwd":"C","cli":"codex","write":false,)"
              R"("schedule":{"kind":"daily","atHour":7,"atMin":5},"enabled":true,"executor":"local","nodeId":"",)"
              R"("lastRun":null,"nextRun":null})");
}

TEST(AssistantRecords, ReaderMessagesNameTheProblem) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"id":"a","title":"T","prompt":"P","cwd":"C","schedule":{"kind":"once","atUnix":1}})", "missing field `cli`"},
        {R"({"id":"a","id":"b"})", "duplicate field `id`"},
        {R"({"id":"a","title":"T","prompt":"P","cwd":"C","cli":"x","schedule":{"kind":"hourly"}})",
         "unknown variant `hourly`"},
        {R"({"id":"a","title":"T","prompt":"P","cwd":"C","cli":"x","schedule":{"kind":"interval","everyMins":-1}})",
         "invalid value"},
        {R"({"id":"a","title":"T","prompt":"P","cwd":"C","cli":"x","schedule":{"kind":"weekly","weekday":1,"atHour":300,"atMin":0}})",
         "invalid value"},
        {R"({"id":"a","title":"T","prompt":"P","cwd":"C","cli":"x","write":"yes","schedule":{"kind":"once","atUnix":1}})",
         "invalid type"},
        {R"({"id":"a","title":"T","prompt":"P","cwd":"C","cli":"x","schedule":{"kind":"daily","atHour":1}})",
         "missing field `atMin`"},
    };
    for (const auto& c : cases) {
        auto read = parse_record<AssistantTask>(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
}

TEST(AssistantStores, EmptyStoreIsThreeLinesAndBadStoresLoadEmptyButAreKeptAside) {
    corvane::testing::TempDir dir;
    auto path = dir / "sub/assistant-tasks.json";
    // The folder sub does not exist yet, so saving has to create the parent folder.
    ASSERT_TRUE(save_store(path, {}));
    EXPECT_EQ(read_file(path), "{\n  \"tasks\": []\n}");

    auto good = task_with(interval(5));
    good.email_to = "a@b.c";
    ASSERT_TRUE(save_store(path, {good}));
    EXPECT_EQ(load_store(path), std::vector<AssistantTask>{good});
    EXPECT_TRUE(read_file(path).starts_with("{\n  \"tasks\": [\n    {\n      \"id\": \"t1\",\n"));

    // One record with an unknown schedule kind spoils the whole file...
    const std::string damaged =
        R"({"tasks":[{"id":"a","title":"T","prompt":"P","cwd":"C","cli":"x","schedule":{"kind":"hourly"}}]})";
    write_file(path, damaged);
    EXPECT_TRUE(load_store(path).empty());
    write_file(dir / "only-braces.json", "{}");
    EXPECT_TRUE(load_store(dir / "only-braces.json").empty());
    // ...and the next save keeps it aside instead of silently dropping it.
    ASSERT_TRUE(save_store(path, {good}));
    // Exactly one copy proves two things: the save over the damaged file kept its bytes, and the
    // earlier save over a readable store left nothing aside.
    int aside = 0;
    for (auto& entry : std::filesystem::directory_iterator(path.parent_path()))
        if (entry.path().filename().string().starts_with("assistant-tasks.json.bad-")) {
            ++aside;
            EXPECT_EQ(read_file(entry.path()), damaged);
        }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(load_store(path).size(), 1u);
}

TEST(AssistantSchedule, IntervalsCountFromTheLastRunAndZeroMeansOneMinute) {
    auto task = task_with(interval(30));
    recompute_next(task, 36000);
    EXPECT_EQ(task.next_run, 36000 + 1800);
    // The last run wins over the current time: 37805 + 1800 = 39605, which is already before
    // 40000. An overdue interval task thus stays due instead of being pushed to 41800.
    task.last_run = RunRecord{37805, true, "x", false};
    recompute_next(task, 40000);
    EXPECT_EQ(task.next_run, 37805 + 1800);
    auto zero = task_with(interval(0));
    recompute_next(zero, 100);
    EXPECT_EQ(zero.next_run, 160);
}

TEST(AssistantSchedule, TakeDueFillsNextRunsAndNeverHandsOutNodeTasks) {
    auto due_once = task_with(once(500), "due");
    auto disabled = task_with(once(500), "off");
    disabled.enabled = false;
    auto node = task_with(once(500), "node");
    node.executor = "node";
    auto later = task_with(once(2000), "later");
    std::vector<AssistantTask> list = {due_once, disabled, node, later};
    // At time 1000 the three tasks set for 500 have passed and the one for 2000 has not. Of those
    // three, only the enabled local one comes back; changed is true because next_run values were
    // filled in.
    auto due = take_due(list, 1000, false);
    EXPECT_TRUE(due.changed);
    ASSERT_EQ(due.tasks.size(), 1u);
    EXPECT_EQ(due.tasks[0].id, "due");
    EXPECT_EQ(list[2].next_run, 500);
    EXPECT_FALSE(take_due(list, 1000, false).changed);

    apply_run(list, "due", RunRecord{1000, true, "done", false}, 1001);
    EXPECT_FALSE(list[0].enabled);  // a "once" task ends disabled
    // next_run still lies in the past after the run, so the cleared enabled flag is what keeps the
    // task from being handed out again.
    EXPECT_EQ(list[0].next_run, 500);
    EXPECT_EQ(list[0].last_run->summary, "done");
    apply_run(list, "missing", RunRecord{1, true, "x", false}, 2);  // no such task: nothing changes
    EXPECT_TRUE(take_due(list, 1000, false).tasks.empty());
}

TEST(AssistantAllowlist, EntriesMatchAddressesOrWholeDomains) {
    struct Case {
        std::vector<std::string> list;
        const char* recipient;
        bool allowed;
    };
    // Blanks and letter case are ignored on both sides. A domain entry covers that domain alone,
    // not its subdomains, and a bare @ matches nobody. A recipient without an @ still matches when
    // it equals the domain.
    const Case cases[] = {
        {{"  @Example.COM "}, " Bob@EXAMPLE.com ", true},
        {{"@example.com"}, "bob@mail.example.com", false},
        {{"@"}, "bob@example.com", false},
        {{}, "bob@example.com", false},
        {{"@example.com"}, "example.com", true},
        {{"Bob@Example.com"}, "bob@example.com", true},
        {{"bob@example.com"}, "alice@example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed(c.list, c.recipient), c.allowed) << c.recipient;
}

TEST(AssistantHelpers, TruncateCountsCharacters) {
    std::string exact;
    // Each é takes two bytes in UTF-8, so exact is 2000 characters but 4000 bytes; a limit counted
    // in bytes would cut it.
    for (int i = 0; i < 2000; ++i) exact += "é";
    EXPECT_EQ(truncate(exact, 2000), exact);
    EXPECT_EQ(truncate(exact + "x", 2000), exact + "…");
    EXPECT_EQ(send_prompt("a@b", "S", "B"),
              "Use your email tool to send one email now, exactly as specified. Do NOT change, add, or remove "
              "recipients.\n\nTo: a@b\nSubject: S\n\nBody:\nB\n\nSend it as-is to the address above and no one else. "
              "Reply only with 'sent' or a one-line error.");
}

TEST(AssistantLocations, MergedListKeepsTheFirstCopyOfEachId) {
    auto local = task_with(interval(1), "a");
    local.title = "local";
    auto inbox_copy = task_with(interval(1), "a");
    inbox_copy.title = "inbox";
    auto node = task_with(interval(1), "n");
    auto only_inbox = task_with(interval(1), "z");
    // Five tasks go in: local a, node n, then z, a and n from the inbox. The last two repeat ids
    // already taken, so three remain, in the order local, node, inbox.
    auto list = merged({local}, {node}, std::vector<AssistantTask>{only_inbox, inbox_copy, node});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].title, "local");
    EXPECT_EQ(list[1].id, "n");
    EXPECT_EQ(list[2].id, "z");
    EXPECT_EQ(merged({local}, {node}, std::nullopt).size(), 2u);
}

TEST(AssistantLocations, HomeFallsBackToUserProfileAndIdsCountUp) {
    corvane::testing::ScopedEnv env("HOME", std::string());
    env.set("USERPROFILE", "/profile");
    EXPECT_EQ(local_store_path(), std::filesystem::path("/profile/.corvane/assistant-tasks.json"));
    env.set("USERPROFILE", std::nullopt);
    EXPECT_FALSE(local_store_path());
    EXPECT_EQ(save_local({}).error(), "no HOME dir");
    // The counter is shared by the whole process, so the first value is only bounded from below;
    // the pair must differ by one.
    uint64_t first = next_dispatch_id(), second = next_dispatch_id();
    EXPECT_GE(first, 9100000u);
    EXPECT_EQ(second, first + 1);
}

}  // namespace
}  // namespace corvane::assistant
