// Task runs, delivery and the task commands against the fake agent kit, in a temporary home.
#include "features/assistant/assistant.h"
#include "tests/features/dispatch/dispatch_fixture.h"

#include "features/live_client/live_client.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace corvane::assistant {
namespace {

using dispatch::testing_support::FakeAgents;

// Fixture that routes the assistant's services into the test: pings are collected here, this
// device is called self-id, and no node is paired. The constructor's body runs once home, kit and
// work exist, so stores land in the temporary home.
class AssistantRuns : public ::testing::Test {
protected:
    AssistantRuns() {
        services().ping = [this](const Ping& ping) {
            std::lock_guard lock(mutex);
            pings.push_back(ping);
        };
        services().device_name = [] { return std::pair<std::string, std::string>("self-id", "This desktop"); };
        services().is_paired = [](std::string_view) { return false; };
    }
    // The ping callback captures this, so the services are reset before the members it writes to
    // are destroyed.
    ~AssistantRuns() override { services() = Services(); }

    AssistantTask task(std::string id, std::string prompt) {
        AssistantTask t;
        t.id = std::move(id);
        t.title = "Task " + t.id;
        t.prompt = std::move(prompt);
        t.cwd = work.path().string();
        t.cli = "claude";
        t.schedule.kind = Schedule::Kind::once;
        // An hour in the past makes the task due at once; a test wanting a future time overwrites
        // it.
        t.schedule.at_unix = now_unix() - 3600;
        return t;
    }
    // Returns a copy taken under the lock, since pings may arrive from another thread. Nothing is
    // cleared, so counts in a test add up over all its steps.
    std::vector<Ping> taken() {
        std::lock_guard lock(mutex);
        return pings;
    }

    corvane::testing::TempHome home;
    FakeAgents kit;
    corvane::testing::TempDir work{"assistant-work"};
    std::mutex mutex;
    std::vector<Ping> pings;
};

TEST_F(AssistantRuns, APassedOnceTaskRunsInTheFirstPassAndEndsDisabled) {
    ASSERT_TRUE(save_local({task("a", "hello [fake:answer]")}));
    run_due_local(now_unix());
    auto list = load_store(*local_store_path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].enabled);
    ASSERT_TRUE(list[0].last_run);
    EXPECT_TRUE(list[0].last_run->ok);
    EXPECT_EQ(list[0].last_run->summary, "fake claude answer");
    auto pings = taken();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].message, "fake claude answer");
    EXPECT_TRUE(pings[0].ok);
    // Read-only runs never hand the agent a way to change the workspace.
    EXPECT_EQ(kit.last_call()["env"]["CORVANE_DISPATCH_READONLY"], "1");
    // Disabled now: a second pass runs nothing.
    run_due_local(now_unix());
    EXPECT_EQ(kit.log().size(), 1u);
}

TEST_F(AssistantRuns, RunNowAnswersTheListAndRefusesUnknownAndBusyTasks) {
    // Long enough that the second call surely comes while the first still runs.
    kit.env.set("FAKE_AGENT_SECONDS", "8");
    ASSERT_TRUE(save_local({task("slow", "[fake:heartbeat]")}));
    EXPECT_EQ(run_now("nope", std::nullopt).error(), "no such task");
    // run_now returns only when the agent has finished, so the first call needs its own thread
    // while the second is tried.
    auto first = std::async(std::launch::async, [] { return run_now("slow", std::nullopt); });
    // Once the agent has started, the task is in flight.
    for (int i = 0; i < 600 && kit.log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop gives the agent up to 600 × 50 ms = 30 s to start. Without that start the refusal
    // below would depend on timing.
    ASSERT_FALSE(kit.log().empty());
    EXPECT_EQ(run_now("slow", std::nullopt).error(), "task is already running");
    auto list = first.get();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].last_run->summary, "done after heartbeats");
}

TEST_F(AssistantRuns, AWriteTaskOutsideGitRecordsTheEngineRefusal) {
    auto t = task("w", "[fake:write]");
    t.write = true;
    ASSERT_TRUE(save_local({t}));
    // The call itself succeeds: a refusal by the engine is stored as a failed last run, not
    // returned as an error, and the agent is not started.
    auto list = run_now("w", std::nullopt);
    ASSERT_TRUE(list);
    const auto& run = *(*list)[0].last_run;
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.summary, "NEEDS_GIT|norepo");
    EXPECT_FALSE(run.wrote);
    EXPECT_TRUE(kit.log().empty());
}

TEST_F(AssistantRuns, ARecipientOutsideTheAllowlistLeavesOneDraftPerTask) {
    auto t = task("m", "[fake:answer]");
    t.email_to = "  boss@corp.example ";
    ASSERT_TRUE(save_local({t}));
    ASSERT_TRUE(run_now("m", std::nullopt));
    // A second run with the same recipient must not pile up drafts; the pending file still holds
    // one afterwards.
    ASSERT_TRUE(run_now("m", std::nullopt));
    auto drafts = load_pending(*local_pending_path());
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].recipient, "boss@corp.example");
    EXPECT_EQ(drafts[0].body, "fake claude answer");
    EXPECT_TRUE(drafts[0].id.starts_with("pend-m-"));
    auto pings = taken();
    ASSERT_EQ(pings.size(), 4u);  // each run, then each draft
    // The draft's recipient is trimmed, but the message quotes email_to as typed, hence the extra
    // blanks around the address.
    EXPECT_EQ(pings[1].message, "📧 Draft to   boss@corp.example  needs your approval");
    EXPECT_EQ(kit.log().size(), 2u);  // nothing was mailed
}

TEST_F(AssistantRuns, AnAllowedRecipientIsMailedOnlyWhenTheAgentSaysSent) {
    ASSERT_TRUE(allowlist_set({" @CORP.example ", "", "  "}));
    // Saving trims entries and drops blank ones but keeps their letter case; the match with the
    // lower-case recipient below ignores case.
    EXPECT_EQ(load_allowlist(*local_allow_path()), std::vector<std::string>{"@CORP.example"});
    auto t = task("ok", "[fake:sent]");
    t.email_to = "Boss@corp.example";
    // No task run happens here. The summary becomes the mail body and so part of the prompt, and
    // its marker is what makes the fake agent answer that it sent.
    deliver_and_notify(t, "summary text [fake:sent]");
    auto pings = taken();
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].message, "📧 Emailed Boss@corp.example");
    EXPECT_EQ(kit.last_call()["prompt"],
              send_prompt("Boss@corp.example", t.title, "summary text [fake:sent]"));
    // Unlike the task run, the mailing run is not marked read-only.
    EXPECT_TRUE(kit.last_call()["env"]["CORVANE_DISPATCH_READONLY"].is_null());

    // An agent that answers anything else has not mailed it: no announcement.
    deliver_and_notify(t, "summary text");
    EXPECT_EQ(taken().size(), 1u);
}

TEST_F(AssistantRuns, ApprovalKeepsTheDraftUnlessTheAgentSent) {
    PendingSend draft{"d1", "t", "T", "x@y.z", "S", "body", "", work.path().string(), 1};
    // The body is part of the prompt, so the marker in this draft makes its approval succeed; d1
    // gets the ordinary answer, which comes back as the error.
    PendingSend other{"d2", "u", "U", "x@y.z", "S", "body [fake:sent]", "", work.path().string(), 2};
    ASSERT_TRUE(save_pending(*local_pending_path(), {draft, other}));
    auto failed = pending_approve("d1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "fake claude answer");
    EXPECT_EQ(load_pending(*local_pending_path()).size(), 2u);
    EXPECT_EQ(kit.last_call()["cli"], "claude");  // an empty cli means claude

    auto sent = pending_approve("d2");
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ((*sent)[0].id, "d1");
    EXPECT_EQ(pending_approve("nope").error(), "no such draft");
    // Rejecting an unknown draft is no error and returns the unchanged list, whereas approving one
    // fails.
    EXPECT_EQ(pending_reject("nope")->size(), 1u);
    EXPECT_TRUE(pending_reject("d1")->empty());
}

TEST_F(AssistantRuns, UpsertMovesTasksBetweenStoresAndKeepsTheLastRun) {
    corvane::testing::TempDir inbox;
    auto t = task("x", "p");
    t.schedule.at_unix = now_unix() + 3600;
    t.enabled = false;
    auto list = task_upsert(t, std::nullopt);
    ASSERT_TRUE(list);
    EXPECT_TRUE((*list)[0].enabled);  // a future "once" task is armed again
    apply_run(*list, "x", RunRecord{5, true, "earlier", false}, now_unix());
    ASSERT_TRUE(save_local(*list));

    t.executor = "node";
    // t carries no last run of its own, so the "earlier" found in the node store below was taken
    // over from the local copy. With an inbox folder given, a node task is written there as well.
    ASSERT_TRUE(task_upsert(t, inbox.path().string()));
    EXPECT_TRUE(load_store(*local_store_path()).empty());
    auto node = load_store(*node_store_path());
    ASSERT_EQ(node.size(), 1u);
    EXPECT_EQ(node[0].last_run->summary, "earlier");
    EXPECT_EQ(load_store(inbox_store_path(inbox.path().string())).size(), 1u);

    t.executor = "local";
    // Moving back to local takes the task out of both the node store and the inbox.
    ASSERT_TRUE(task_upsert(t, inbox.path().string()));
    EXPECT_EQ(load_store(*local_store_path()).size(), 1u);
    EXPECT_TRUE(load_store(*node_store_path()).empty());
    EXPECT_TRUE(load_store(inbox_store_path(inbox.path().string())).empty());

    auto disabled = task_set_enabled("x", false, std::nullopt);
    ASSERT_TRUE(disabled);
    EXPECT_FALSE((*disabled)[0].enabled);
    EXPECT_TRUE(task_delete("x", std::nullopt)->empty());
}

TEST_F(AssistantRuns, ANodeResultIsRecordedAndAnnouncedOnce) {
    auto t = task("n", "p");
    t.executor = "node";
    ASSERT_TRUE(save_node({t}));
    EXPECT_TRUE(announce_node_result("n", "T", "/c", "from the node", true, 777));
    // The same result arriving twice is recognised and returns false without a second ping; the
    // third call has a new time, 778, and counts as a new run.
    EXPECT_FALSE(announce_node_result("n", "T", "/c", "from the node", true, 777));
    EXPECT_TRUE(announce_node_result("n", "T", "/c", "again", false, 778));
    EXPECT_EQ(taken().size(), 2u);
    auto node = load_store(*node_store_path());
    EXPECT_EQ(node[0].last_run->summary, "again");
    EXPECT_EQ(node[0].last_run->at, 778);
}

TEST_F(AssistantRuns, NodesFromASharedFolderAreListedButNeverGetTheToken) {
    corvane::testing::TempDir inbox;
    corvane::testing::write_file(home.path() / ".corvane/live.token", " secret-token \n");
    corvane::testing::write_file(inbox / "live-node-a.json",
                                 R"({"id":"a","name":"","platform":"linux","liveAddr":" 127.0.0.1:9 ","role":"node","whisper":true})");
    corvane::testing::write_file(inbox / "live-node-self.json", R"({"id":"self-id","liveAddr":"x","role":"node"})");
    corvane::testing::write_file(inbox / "live-node-b.json", R"({"id":"b","liveAddr":"","role":"node"})");
    // The device's own file is left out by comparing ids with device_name, which the fixture sets
    // to self-id.
    auto nodes = list_nodes(inbox.path().string());
    ASSERT_EQ(nodes.size(), 1u);
    // The entry given out holds no address, and vision reads false because the file does not name
    // it.
    EXPECT_EQ(nodes[0].dump(), R"({"id":"a","name":"a","platform":"linux","whisper":true,"vision":false})");
    // Not paired: pushing sends nothing (a send to 127.0.0.1:9 would fail and say so).
    ::testing::internal::CaptureStderr();
    auto t = task("n", "p");
    t.executor = "node";
    push_task_to_nodes(t, inbox.path().string());
    // A failed push writes a line with this text to stderr, so its absence shows that nothing was
    // tried.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("live push"), std::string::npos);
}

TEST_F(AssistantRuns, APairedNodeGetsTheTaskWithItsOwnCredentialNeverTheOwnerToken) {
    corvane::testing::HttpTestServer node;
    corvane::testing::TempDir inbox;
    corvane::testing::write_file(home.path() / ".corvane/live.token", "owner-secret\n");
    const std::string addr = "127.0.0.1:" + std::to_string(node.port());
    corvane::testing::write_file(inbox / "live-node-p.json", R"({"id":"p","liveAddr":")" + addr + R"(","role":"node"})");
    // Paired by id, yet without a credential for its address: left out, never contacted.
    corvane::testing::write_file(inbox / "live-node-q.json", R"({"id":"q","liveAddr":"127.0.0.1:9","role":"node"})");
    ASSERT_TRUE(live_client::record_node_credential(addr, "p", "node-issued"));
    // q's file says port 9 but its credential was recorded for port 10. Pairing by id alone is not
    // enough; the credential must belong to the address being contacted.
    ASSERT_TRUE(live_client::record_node_credential("127.0.0.1:10", "q", "other"));
    services().is_paired = [](std::string_view id) { return live_client::node_paired(id); };
    auto t = task("n", "p");
    t.executor = "node";
    ::testing::internal::CaptureStderr();
    push_task_to_nodes(t, inbox.path().string());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("live push → q"), std::string::npos) << err;
    ASSERT_TRUE(node.wait_for([](const json& r) { return r.value("path", "") == "/live/control"; }));
    auto sent = node.requests("/live/control");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["headers"]["Authorization"], "Bearer node-issued");
    // The whole request, headers and body, is searched, so the owner token may not turn up in any
    // part of it.
    EXPECT_EQ(sent[0].dump().find("owner-secret"), std::string::npos);
}

}  // namespace
}  // namespace corvane::assistant
