#include "features/videogen/queue.h"

#include "features/videogen/commands.h"
#include "features/videogen/protocols.h"
#include "features/videogen/registries.h"
#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/fake_video_providers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

namespace corvane::videogen {
namespace queue_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool memory_keys = (::setenv("CORVANE_KEYSTORE", "memory", 1), true);

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 90s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(QueueResults, TheWordCancelledDecides) {
    struct Case {
        Result<std::string> result;
        const char* status;
        std::optional<std::string> output;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {std::string("/w/a.mp4"), "done", "/w/a.mp4", std::nullopt},
        {Failure("cancelled"), "cancelled", std::nullopt, std::nullopt},
        {Failure("the run was cancelled by the user"), "cancelled", std::nullopt, std::nullopt},
        {Failure("Cancelled"), "failed", std::nullopt, "Cancelled"},
        {Failure("Luma: failed"), "failed", std::nullopt, "Luma: failed"},
    };
    for (const auto& c : cases) {
        QueueJob job;
        job.status = "cancelled";
        apply_result(job, c.result);
        EXPECT_EQ(job.status, c.status);
        EXPECT_EQ(job.output, c.output);
        EXPECT_EQ(job.error, c.error);
    }
}

TEST(QueueResults, TrimKeepsTheNewestFiftyFinishedAndEveryWaitingJob) {
    std::vector<QueueJob> jobs;
    auto add = [&](std::uint64_t id, const char* status) {
        QueueJob job;
        job.id = id;
        job.status = status;
        jobs.push_back(job);
    };
    add(1, "queued");
    for (std::uint64_t i = 2; i <= 52; ++i) add(i, i % 2 ? "failed" : "done");
    add(53, "running");
    trim_finished(jobs);
    ASSERT_EQ(jobs.size(), 52u);
    EXPECT_EQ(jobs.front().id, 1u);
    EXPECT_EQ(jobs[1].id, 3u) << "the oldest finished job left";
    EXPECT_EQ(jobs.back().id, 53u);
    auto same = jobs;
    trim_finished(jobs);
    EXPECT_EQ(jobs.size(), same.size());
}

// The stand-in services, the shell, keys, fast polls and a fresh queue.
struct QueueWorld {
    testing::FakeVideoProviders fake;
    testing::TempDir workspace{"videogen-queue"};
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    std::mutex mutex;
    std::vector<std::string> updates;
    commands::CommandTable table;

    QueueWorld() {
        set_poll_timing_for_tests({0.01, 120s});
        shell.set_event_observer([this](std::string_view name, std::string_view payload, std::string_view) {
            if (name != "video-queue:update") return;
            std::lock_guard lock(mutex);
            updates.emplace_back(payload);
        });
        for (auto [id, key] : {std::pair{"fal", "fk"}, {"runway", "rk"}, {"luma", "lk"}, {"veo", "vk"}, {"kling", "AK:S"},
                               {"minimax", "mk"}})
            EXPECT_TRUE(video_provider_connect(id, key));
        queue_reset_for_tests();
    }
    ~QueueWorld() {
        EXPECT_TRUE(eventually([] { return queue_idle(); }));
        queue_reset_for_tests();
        set_poll_timing_for_tests({});
    }

    VideoGenRequest request(const std::string& provider, const std::string& prompt) const {
        return VideoGenRequest{.provider = provider,
                               .model = provider == "runway" ? "gen4_turbo" : "ray-2",
                               .prompt = prompt,
                               .cwd = workspace.path().string()};
    }
    fs::path job_file() const { return workspace / ".corvane" / "videogen-jobs.json"; }
    std::string status_of(std::uint64_t id) const {
        for (auto& job : queue_status())
            if (job.id == id) return job.status;
        return "";
    }
    bool all_finished() const {
        for (auto& job : queue_status())
            if (job.status == "queued" || job.status == "running") return false;
        return queue_idle();
    }
    std::string last_update() {
        std::lock_guard lock(mutex);
        return updates.empty() ? "" : updates.back();
    }
};

TEST(GenerationQueue, RunsOneAtATimeInOrderAndMirrorsTheFile) {
    QueueWorld world;
    world.fake.script({{"statuses", {{"runway", {{{"status", "RUNNING"}}, {{"status", "RUNNING"}},
                                                 {{"status", "SUCCEEDED"}, {"output", {"{base}/media/r.mp4"}}}}}}}});
    auto first = queue_enqueue(world.app, "Runway Gen-4 Turbo", "~$0.05/초", world.request("runway", "first"));
    auto second = queue_enqueue(world.app, "Runway Gen-4 Turbo", "~$0.05/초", world.request("runway", "second"));
    EXPECT_EQ(first, 1000001u);
    EXPECT_EQ(second, 1000002u);
    EXPECT_EQ(world.status_of(second), "queued");
    ASSERT_TRUE(eventually([&] { return world.all_finished(); }));
    auto jobs = queue_status();
    ASSERT_EQ(jobs.size(), 2u);
    for (auto& job : jobs) {
        EXPECT_EQ(job.status, "done") << job.error.value_or("");
        ASSERT_TRUE(job.output);
        ASSERT_TRUE(job.handle) << "finished jobs keep their handle";
        EXPECT_EQ(job.handle->provider, "runway");
        EXPECT_EQ(job.price, "~$0.05/초");
    }
    // The second submit came only after the first clip was fetched.
    auto requests = world.fake.requests();
    std::size_t first_clip = 0, second_submit = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto& r = requests[i];
        if (r["path"].get<std::string>().starts_with("/media") && !first_clip) first_clip = i;
        if (r["method"] == "POST" && r["body"].get<std::string>().find("second") != std::string::npos) second_submit = i;
    }
    EXPECT_GT(second_submit, first_clip);
    // File and event hold the same list: pretty in the file, compact in the event.
    ASSERT_TRUE(eventually([&] { return world.last_update() == dump_jobs(queue_status(), -1); }));
    EXPECT_EQ(testing::read_file(world.job_file()), dump_jobs(queue_status(), 2));
    EXPECT_NE(world.last_update().find(R"("output":)"), std::string::npos);
    auto reread = parse_jobs(testing::read_file(world.job_file()));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->at(1).req->prompt, "second");

    queue_clear_done(world.app);
    EXPECT_TRUE(queue_status().empty());
    EXPECT_EQ(testing::read_file(world.job_file()), "[]");
    EXPECT_EQ(world.last_update(), "[]");
}

TEST(GenerationQueue, FailuresDoNotStopTheRunnerAndFilesFollowTheLastWorkspace) {
    QueueWorld world;
    testing::TempDir second_ws("videogen-queue-2");
    auto bad = world.request("nobody", "x");
    auto no_folder = world.request("luma", "y");
    no_folder.cwd = "";
    auto good = world.request("luma", "z");
    good.cwd = second_ws.path().string();
    queue_enqueue(world.app, "a", "", bad);
    EXPECT_TRUE(fs::exists(world.job_file()));
    queue_enqueue(world.app, "b", "", no_folder);
    auto last = queue_enqueue(world.app, "c", "", good);
    ASSERT_TRUE(eventually([&] { return world.all_finished(); }));
    auto jobs = queue_status();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].status, "failed");
    EXPECT_EQ(jobs[0].error, "unknown provider: nobody");
    EXPECT_EQ(jobs[1].error, "open a workspace folder first");
    EXPECT_EQ(jobs[2].status, "done");
    EXPECT_EQ(jobs[2].id, last);
    // The whole list went to the last workspace's file.
    auto there = parse_jobs(testing::read_file(second_ws / ".corvane" / "videogen-jobs.json"));
    ASSERT_TRUE(there);
    EXPECT_EQ(there->size(), 3u);
}

TEST(GenerationQueue, AnEmptyFolderSendsTheEventButWritesNoFile) {
    QueueWorld world;
    auto request = world.request("luma", "nowhere");
    request.cwd = "";
    auto id = queue_enqueue(world.app, "l", "", request);
    ASSERT_TRUE(eventually([&] { return world.all_finished(); }));
    EXPECT_EQ(world.status_of(id), "failed");
    EXPECT_FALSE(fs::exists(world.job_file()));
    auto update = json::parse(world.last_update());
    ASSERT_EQ(update.size(), 1u);
    // Every key of the job is there, absent ones as null, the request whole.
    std::vector<std::string> keys;
    for (auto& [key, value] : update[0].items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"error", "handle", "id", "label", "output", "price", "provider", "req", "status"}));
    EXPECT_TRUE(update[0]["output"].is_null());
    EXPECT_TRUE(update[0]["handle"].is_null());
    EXPECT_EQ(update[0]["req"].size(), 10u);
    EXPECT_EQ(update[0]["error"], "open a workspace folder first");
}

TEST(GenerationQueue, CancelQueuedRunningAndDoneJobs) {
    QueueWorld world;
    world.fake.script({{"statuses", {{"runway", {{{"status", "PENDING"}}}}}}});
    auto running = queue_enqueue(world.app, "r", "", world.request("runway", "long"));
    auto waiting = queue_enqueue(world.app, "w", "", world.request("runway", "never"));
    ASSERT_TRUE(world.fake.wait_for([](const json& r) {
        return r["method"] == "GET" && r["path"].get<std::string>().starts_with("/runway/v1/tasks/");
    }));
    auto cancel = [&](std::uint64_t id) {
        std::promise<void> done;
        queue_cancel(world.app, id, [&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    };
    cancel(waiting);
    EXPECT_EQ(world.status_of(waiting), "cancelled");
    cancel(running);
    EXPECT_EQ(world.status_of(running), "cancelled");
    ASSERT_FALSE(world.fake.requests("/runway/v1/tasks/", "DELETE").empty()) << "the remote task is dropped";
    ASSERT_TRUE(eventually([&] { return world.all_finished(); }));
    EXPECT_EQ(world.status_of(running), "cancelled");
    // Once, though both the cancel and the run's own loop (which saw the flag) may tell Runway.
    EXPECT_EQ(world.fake.requests("/runway/v1/tasks/", "DELETE").size(), 1u);
    for (auto& r : world.fake.requests())
        EXPECT_EQ(r["body"].get<std::string>().find("never"), std::string::npos) << "a cancelled queued job never runs";

    world.fake.script(json::object());
    auto finished = queue_enqueue(world.app, "d", "", world.request("luma", "quick"));
    ASSERT_TRUE(eventually([&] { return world.all_finished(); }));
    cancel(finished);
    EXPECT_EQ(world.status_of(finished), "done");
}

TEST(GenerationQueue, DirectRunLeavesTheQueueAloneAndAnswersThePath) {
    QueueWorld world;
    commands::CommandTable table;
    register_commands(table);
    auto call = [&](const char* name, json args) {
        auto promise = std::make_shared<std::promise<Result<ordered_json>>>();
        auto future = promise->get_future();
        const auto* command = table.find(name);
        EXPECT_TRUE(command);
        commands::CallContext context{"main", world.app};
        command->async(commands::Args(name, std::move(args)), context,
                       [promise](Result<ordered_json> r) { promise->set_value(std::move(r)); });
        EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
        return future.get();
    };
    json req = write_record(world.request("luma", "direct"));
    auto answer = call("video_generate", {{"jobId", 42}, {"req", req}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(fs::exists(answer->get<std::string>()));
    EXPECT_TRUE(queue_status().empty());
    EXPECT_FALSE(fs::exists(world.job_file()));
    EXPECT_EQ(world.last_update(), "");
    EXPECT_FALSE(handle_of(42));

    req["provider"] = "Runway";
    answer = call("video_generate", {{"jobId", 43}, {"req", req}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "unknown provider: Runway");

    // A direct run stopped by its own id.
    world.fake.script({{"statuses", {{"luma", {{{"state", "queued"}}}}}}});
    req["provider"] = "luma";
    auto promise = std::make_shared<std::promise<Result<ordered_json>>>();
    auto future = promise->get_future();
    table.find("video_generate")
        ->async(commands::Args("video_generate", {{"jobId", 44}, {"req", req}}), commands::CallContext{"main", world.app},
                [promise](Result<ordered_json> r) { promise->set_value(std::move(r)); });
    ASSERT_TRUE(world.fake.wait_for([](const json& r) {
        return r["method"] == "GET" && r["path"].get<std::string>().starts_with("/luma/dream-machine/v1/generations/");
    }));
    auto cancelled = table.find("video_gen_cancel")
                         ->sync(commands::Args("video_gen_cancel", {{"jobId", 44}}), commands::CallContext{"main", world.app});
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(cancelled->is_null());
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    auto end = future.get();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "cancelled");
}

QueueJob job_of(std::uint64_t id, const char* status, std::optional<VideoGenRequest> req, std::optional<JobHandle> handle) {
    QueueJob job;
    job.id = id;
    job.label = "label";
    job.provider = req ? req->provider : "runway";
    job.status = status;
    job.req = std::move(req);
    job.handle = std::move(handle);
    return job;
}

TEST(GenerationQueue, ResumePicksUpTheFileOfAnEmptyQueue) {
    QueueWorld world;
    fs::create_directories(world.job_file().parent_path());
    auto outside = world.request("luma", "elsewhere");
    outside.image_path = "/etc/hostname";
    auto climbing = world.request("luma", "climbs out");
    climbing.image_paths = std::vector<std::string>{"../../etc/hostname"};
    testing::TempDir cloned("videogen-cloned");
    auto other_folder = world.request("runway", "other folder");
    other_folder.cwd = cloned.path().string();
    std::vector<QueueJob> file{
        job_of(1000007, "queued", world.request("luma", "again"), std::nullopt),
        job_of(1000003, "running", world.request("runway", "was running"), JobHandle{"runway", "rw-old", "", "", ""}),
        job_of(1000004, "running", world.request("runway", "no handle"), std::nullopt),
        job_of(1000002, "done", world.request("luma", "old"), std::nullopt),
        job_of(1000005, "queued", std::nullopt, std::nullopt),
        job_of(1000006, "queued", outside, std::nullopt),
        job_of(1000008, "queued", climbing, std::nullopt),
        job_of(1000009, "queued", other_folder, std::nullopt),
        job_of(1000010, "running", other_folder, JobHandle{"runway", "rw-foreign", "", "", ""}),
        job_of(1000011, "running", std::nullopt, JobHandle{"runway", "rw-noreq", "", "", ""}),
    };
    testing::write_file(world.job_file(), dump_jobs(file, 2));
    queue_resume(world.app, world.workspace.path().string());
    auto jobs = queue_status();
    ASSERT_EQ(jobs.size(), 10u);
    EXPECT_EQ(jobs[2].status, "interrupted");
    EXPECT_EQ(jobs[3].status, "done");
    EXPECT_EQ(jobs[4].status, "queued");
    // What does not belong to this folder never runs: images from elsewhere, another folder's
    // request, a running job of another folder, a running job without its request.
    for (std::size_t i : {5u, 6u, 7u, 8u, 9u}) {
        EXPECT_EQ(jobs[i].status, "interrupted") << jobs[i].id;
        EXPECT_FALSE(jobs[i].error) << jobs[i].id;
    }
    // The file is written back with the changes at once.
    auto back = parse_jobs(testing::read_file(world.job_file()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(2).status, "interrupted");
    // A second call changes nothing, whatever folder it names.
    testing::TempDir other("videogen-other");
    queue_resume(world.app, other.path().string());
    EXPECT_EQ(queue_status().size(), 10u);

    ASSERT_TRUE(eventually([&] { return world.status_of(1000007) == "done" && world.status_of(1000003) == "done"; }))
        << dump_jobs(queue_status(), 2);
    EXPECT_EQ(world.status_of(1000005), "queued") << "no request: never run";
    EXPECT_TRUE(world.fake.requests("/runway/v1/tasks/rw-old", "GET").size() >= 1);
    EXPECT_TRUE(world.fake.requests("/runway/v1/text_to_video").empty()) << "the running job is followed, not sent again";
    EXPECT_TRUE(world.fake.requests("/runway/v1/tasks/rw-foreign").empty());
    EXPECT_TRUE(world.fake.requests("/runway/v1/tasks/rw-noreq").empty());
    // Only the one queued job of this folder was submitted.
    EXPECT_EQ(world.fake.requests("/luma/dream-machine/v1/generations", "POST").size(), 1u);
    EXPECT_TRUE(world.fake.requests("/falrest").empty()) << "no image went anywhere";
    // New ids follow the highest of the file.
    EXPECT_EQ(queue_enqueue(world.app, "n", "", world.request("luma", "next")), 1000012u);
}

// The files in the job file's folder whose names start with "videogen-jobs.json.unreadable-".
std::vector<fs::path> set_aside(const QueueWorld& world) {
    std::vector<fs::path> out;
    for (auto& entry : fs::directory_iterator(world.job_file().parent_path()))
        if (entry.path().filename().string().starts_with("videogen-jobs.json.unreadable-")) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(GenerationQueue, ResumeIgnoresFilesThatDoNotReadAndKeepsThemAside) {
    QueueWorld world;
    fs::create_directories(world.job_file().parent_path());
    testing::write_file(world.job_file(), "[]");
    queue_resume(world.app, world.workspace.path().string());
    EXPECT_TRUE(queue_status().empty());
    EXPECT_EQ(testing::read_file(world.job_file()), "[]") << "an empty list is left as it is";
    EXPECT_TRUE(set_aside(world).empty());

    const std::string texts[] = {
        "not json",
        // Truncated in the middle of a job that holds a remote handle.
        R"([{"id":1000001,"label":"l","provider":"fal","status":"running","handle":{"provider":"fal","status_u)",
        // One job without its status spoils the file.
        R"([{"id":1000001,"label":"l","provider":"runway","status":"queued"},{"id":2,"label":"l","provider":"p"}])",
        // An id of the wrong type.
        R"([{"id":"1000001","label":"l","provider":"runway","status":"queued"}])",
    };
    std::size_t kept = 0;
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        testing::write_file(world.job_file(), text);
        queue_resume(world.app, world.workspace.path().string());
        EXPECT_TRUE(queue_status().empty()) << "never half read";
        EXPECT_FALSE(fs::exists(world.job_file())) << "moved out of the way of the next write";
        auto aside = set_aside(world);
        ASSERT_EQ(aside.size(), ++kept) << "no earlier copy is replaced";
        bool found = false;
        for (auto& path : aside) found |= testing::read_file(path) == text;
        EXPECT_TRUE(found) << "kept byte for byte";
    }
    // The next write of the list starts a new file and leaves the copies alone.
    auto id = queue_enqueue(world.app, "n", "", world.request("luma", "after"));
    EXPECT_EQ(id, 1000001u);
    ASSERT_TRUE(eventually([&] { return world.all_finished(); }));
    EXPECT_EQ(set_aside(world).size(), kept);
    auto back = parse_jobs(testing::read_file(world.job_file()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 1u);
    queue_clear_done(world.app);
    queue_reset_for_tests();
    fs::remove(world.job_file());
    queue_resume(world.app, world.workspace.path().string());
    EXPECT_TRUE(queue_status().empty());
    EXPECT_EQ(queue_enqueue(world.app, "n", "", world.request("luma", "next")), 1000001u);
}

TEST(ResumedPolling, EachProvidersEndings) {
    QueueWorld world;
    struct Case {
        JobHandle handle;
        json script;
        std::string key;
        std::string error;  // empty: a clip address
        bool key_header = false;
    };
    std::string base = world.fake.origin();
    const Case cases[] = {
        {{"runway", "t", "", "", ""}, {{"statuses", {{"runway", {{{"status", "CANCELLED"}}}}}}}, "rk", "Runway failed"},
        {{"runway", "t", "", "", ""}, json::object(), "rk", ""},
        {{"luma", "t", "", "", ""}, {{"statuses", {{"luma", {{{"state", "failed"}}}}}}}, "lk", "Luma failed"},
        {{"kling", "t", "", "", ""}, json::object(), "nocolon", "bad Kling key"},
        {{"kling", "t", "", "", ""}, {{"statuses", {{"kling", {{{"data", {{"task_status", "failed"}}}}}}}}}, "A:S",
         "Kling failed"},
        {{"veo", "models/veo/operations/o1", "", "", ""}, json::object(), "vk", "", true},
        {{"veo", "models/veo/operations/o1", "", "", ""}, {{"statuses", {{"veo", {{{"done", true}, {"error", 1}}}}}}}, "vk",
         "Veo error"},
        {{"minimax", "t", "", "", ""}, {{"statuses", {{"minimax", {{{"status", "Fail"}}}}}}}, "mk", "MiniMax failed"},
        {{"fal", "", base + "/falq/requests/f1/status", base + "/falq/requests/f1", ""},
         {{"statuses", {{"fal", {{{"nothing", 1}}}}}}}, "fk", "fal status: "},
        {{"fal", "", base + "/falq/requests/f2/status", base + "/falq/requests/f2", ""}, json::object(), "fk", ""},
        {{"fal", "", "https://example.invalid/status", "https://example.invalid/r", ""}, json::object(), "fk",
         "refusing to send the fal key to example.invalid"},
        {{"fal", "", base + "/falq/requests/f3/status", "https://example.invalid/r", ""}, json::object(), "fk",
         "refusing to send the fal key to example.invalid"},
        {{"sora", "t", "", "", ""}, json::object(), "k", "unknown provider: sora"},
    };
    auto client = make_client(30s);
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handle.provider + " " + c.script.dump());
        world.fake.script(c.script);
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::promise<Result<PollOutcome>> promise;
        auto future = promise.get_future();
        poll_resume(c.handle, c.key, *client, flag, world.app, 5, [&](Result<PollOutcome> r) { promise.set_value(r); });
        ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
        auto outcome = future.get();
        if (!c.error.empty()) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), c.error);
        } else {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_TRUE(outcome->text.starts_with(base + "/media/")) << outcome->text;
            EXPECT_EQ(outcome->key_header, c.key_header);
        }
    }
    EXPECT_TRUE(world.fake.requests("/example").empty());
}

}  // namespace queue_test
}  // namespace corvane::videogen
