// Diarization by outside services: the route rule and the turn reading by tables, and both
// clients against the loopback fake (tests/support/fake_pyannote_server.py), which records every
// request.
#include "features/stt/diarize_remote.h"

#include "core/text.h"
#include "features/stt/rtzr.h"
#include "tests/support/fake_pyannote.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane::transcribe {
namespace diarize_remote_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FakePyannoteServer;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;
using std::chrono::steady_clock;

constexpr std::uint64_t kJob = 7071;
constexpr const char* kToken = "pya-T0ken-5e2b";
constexpr const char* kCredential = "cred-44f1";

CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

void expect_no_secret(const std::string& text) {
    for (const char* secret : {kToken, kCredential}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// ---- the route rule ----

TEST(DiarizeRoute, FamilyWishThenManagedThenTokenThenFallback) {
    using Opt = std::optional<std::string>;
    using R = DiarizeRoute;
    const std::optional<PyannoteToken> none;
    const std::optional<PyannoteToken> from_env = PyannoteToken{"env-token", true};
    const std::optional<PyannoteToken> from_file = PyannoteToken{"file-token", false};
    struct Case {
        const char* what;
        Opt proxy, backend, direct, model;
        std::optional<PyannoteToken> token;
        R route;
        std::string base, token_used, model_used;
    };
    const Case cases[] = {
        {"nothing set", {}, {}, {}, {}, none, R::Local, "", "", ""},
        {"a token alone does not ask", {}, {}, "1", {}, from_file, R::Local, "", "", ""},
        {"blank proxy", " \t ", {}, {}, {}, from_file, R::Local, "", "", ""},
        {"blank proxy, backend asks", "  ", "pyannote", {}, {}, from_file, R::Pyannote, "", "file-token", "precision-2"},
        {"other backend", {}, "local", "1", {}, from_env, R::Local, "", "", ""},
        {"proxy", "https://m.example", {}, {}, {}, none, R::Managed, "https://m.example", "", "precision-2"},
        {"proxy ending in slashes", " http://127.0.0.1:9/base/// ", {}, {}, {}, from_file, R::Managed,
         "http://127.0.0.1:9/base", "", "precision-2"},
        {"proxy of slashes only: wanted, no address", "///", {}, {}, {}, none, R::LocalFallback, "", "", "precision-2"},
        {"proxy of slashes, file token", "///", {}, {}, {}, from_file, R::Pyannote, "", "file-token", "precision-2"},
        {"PyannoteAI, env token, no direct", {}, "PyannoteAI", {}, {}, from_env, R::LocalFallback, "", "", "precision-2"},
        {"PyannoteAI, env token, direct yes", {}, " PyannoteAI ", "yes", {}, from_env, R::Pyannote, "", "env-token",
         "precision-2"},
        {"direct 1", {}, "pyannote", "1", {}, from_env, R::Pyannote, "", "env-token", "precision-2"},
        {"direct true trimmed", {}, "pyannote", " true\n", {}, from_env, R::Pyannote, "", "env-token", "precision-2"},
        {"direct True is not truthy", {}, "PYANNOTE", "True", {}, from_env, R::LocalFallback, "", "", "precision-2"},
        {"direct on", {}, "pyannote", "on", {}, from_env, R::LocalFallback, "", "", "precision-2"},
        {"file token needs no direct", {}, "pyannoteai", {}, {}, from_file, R::Pyannote, "", "file-token",
         "precision-2"},
        {"no token at all", {}, "pyannote", "1", {}, none, R::LocalFallback, "", "", "precision-2"},
        {"model trimmed", {}, "pyannote", {}, "  community-1 ", from_file, R::Pyannote, "", "file-token",
         "community-1"},
        {"blank model", "http://m", {}, {}, "   ", none, R::Managed, "http://m", "", "precision-2"},
        {"proxy wins over a token", "http://m/", "pyannote", "1", {}, from_env, R::Managed, "http://m", "",
         "precision-2"},
    };
    for (const auto& c : cases) {
        RouteInputs inputs{c.proxy, c.backend, c.direct, c.model, c.token};
        const RouteChoice choice = choose_route(inputs);
        EXPECT_EQ(choice.route, c.route) << c.what;
        EXPECT_EQ(choice.base, c.base) << c.what;
        EXPECT_EQ(choice.token, c.token_used) << c.what;
        EXPECT_EQ(choice.model, c.model_used) << c.what;
    }
}

TEST(DiarizeRoute, InputsAreReadFromTheEnvironmentAndTheTokenFileOnEveryCall) {
    TempHome home;
    ScopedEnv env;
    for (const char* name : {"CORVANE_RTZR_PROXY", "CORVANE_DIARIZE_BACKEND", "CORVANE_PYANNOTE_DIRECT",
                             "CORVANE_PYANNOTE_MODEL", "CORVANE_PYANNOTE_TOKEN", "USERPROFILE"})
        env.set(name, std::nullopt);
    EXPECT_EQ(choose_route(route_inputs_from_environment()).route, DiarizeRoute::Local);

    env.set("CORVANE_DIARIZE_BACKEND", "pyannoteAI");
    env.set("CORVANE_PYANNOTE_TOKEN", " env-token ");
    EXPECT_EQ(choose_route(route_inputs_from_environment()).route, DiarizeRoute::LocalFallback);
    env.set("CORVANE_PYANNOTE_DIRECT", "yes");
    auto direct = choose_route(route_inputs_from_environment());
    EXPECT_EQ(direct.route, DiarizeRoute::Pyannote);
    EXPECT_EQ(direct.token, "env-token");

    env.set("CORVANE_PYANNOTE_DIRECT", std::nullopt);
    env.set("CORVANE_PYANNOTE_TOKEN", std::nullopt);
    write_file(home / ".corvane/pyannote.token", "file-token\n");
    auto from_file = choose_route(route_inputs_from_environment());
    EXPECT_EQ(from_file.route, DiarizeRoute::Pyannote);
    EXPECT_EQ(from_file.token, "file-token");

    env.set("CORVANE_RTZR_PROXY", "http://127.0.0.1:1///");
    env.set("CORVANE_PYANNOTE_MODEL", "m-3");
    auto managed = choose_route(route_inputs_from_environment());
    EXPECT_EQ(managed.route, DiarizeRoute::Managed);
    EXPECT_EQ(managed.base, "http://127.0.0.1:1");
    EXPECT_EQ(managed.model, "m-3");
}

TEST(DiarizeRoute, ApiBaseFromTheEnvironmentElseThePublishedOne) {
    ScopedEnv env;
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, std::string(kDefaultPyannoteApiBase)},
        {"  ", std::string(kDefaultPyannoteApiBase)},
        {" http://127.0.0.1:5/api/v1// ", "http://127.0.0.1:5/api/v1"},
    };
    for (const auto& [value, base] : cases) {
        env.set("CORVANE_PYANNOTE_API_BASE", value);
        EXPECT_EQ(pyannote_api_base(), base) << value.value_or("<unset>");
    }
    EXPECT_TRUE(std::string_view(kDefaultPyannoteApiBase).ends_with("/v1"));
}

// ---- reading a job's turns ----

TEST(ParsePyannoteTurns, NumberedByFirstAppearanceStablySortedBadElementsSkipped) {
    struct Case {
        const char* job;
        std::vector<DiarTurn> turns;
    };
    const Case cases[] = {
        {R"({"output":{"diarization":[{"start":0,"end":1,"speaker":"SPEAKER_01"},{"start":1,"end":2,"speaker":"SPEAKER_00"},
             {"start":2,"end":3,"speaker":"SPEAKER_01"}]}})",
         {{0, 1, 0}, {1, 2, 1}, {2, 3, 0}}},
        // Numbered in array order, then sorted; equal starts keep their array order.
        {R"({"output":{"diarization":[{"start":5.5,"end":6,"speaker":"b"},{"start":1.25,"end":2,"speaker":"a"},
             {"start":5.5,"end":7,"speaker":"c"},{"start":0,"end":1,"speaker":"c"}]}})",
         {{0, 1, 2}, {1.25, 2, 1}, {5.5, 6, 0}, {5.5, 7, 2}}},
        // Skipped: a numeric speaker, a text start, a missing end, a non-object, null speaker.
        {R"({"status":"done","output":{"diarization":[{"start":0,"end":1,"speaker":3},{"start":"1","end":2,"speaker":"x"},
             {"start":1,"speaker":"x"},7,{"start":1,"end":2,"speaker":null},{"start":3,"end":4.5,"speaker":"y","confidence":0.9}]}})",
         {{3, 4.5, 0}}},
        {R"({"output":{"diarization":[]}})", {}},
    };
    for (const auto& c : cases) {
        auto turns = parse_pyannote_turns(json::parse(c.job));
        ASSERT_TRUE(turns) << c.job << ": " << turns.error();
        EXPECT_EQ(*turns, c.turns) << c.job;
    }
    for (const char* job : {R"({})", R"({"output":{}})", R"({"output":{"diarization":{}}})",
                            R"({"output":"x"})", R"([1,2])", R"({"output":{"diarization":null}})"}) {
        auto turns = parse_pyannote_turns(json::parse(job));
        ASSERT_FALSE(turns) << job;
        EXPECT_EQ(turns.error(), "pyannote: no diarization in output") << job;
    }
}

TEST(PyannoteMediaKey, CarriesTheProcessTheJobAndTheStem) {
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(pyannote_media_key("/tmp/w/audio.wav", 12), "media://corvane-" + pid + "-12-audio");
    EXPECT_EQ(pyannote_media_key("/tmp/w/회의.wav", 3), "media://corvane-" + pid + "-3-회의");
    EXPECT_EQ(pyannote_media_key("/tmp/w/\xff\xfe.wav", 3), "media://corvane-" + pid + "-3-rec");
    EXPECT_NE(pyannote_media_key("/tmp/w/audio.wav", 1), pyannote_media_key("/tmp/w/audio.wav", 2));
}

// ---- against the fake services ----

std::string wav_bytes() {
    std::string bytes("RIFF\0\0\0\0WAVE\r\n\xff", 15);
    for (int i = 0; i < 6000; ++i) bytes += static_cast<char>(i * 13 % 256);
    return bytes;
}

const std::vector<DiarTurn> kFakeTurns = {{0.0, 2.5, 1}, {2.5, 4.0, 0}, {4.0, 6.0, 1}};

std::string decoded(const json& b64) {
    auto bytes = base64_decode(b64.get<std::string>());
    return bytes ? *bytes : std::string("<not base64>");
}

struct Fixture {
    FakePyannoteServer server;
    TempDir dir{"diar-remote"};
    fs::path wav = dir / "audio.wav";
    CancelFlag flag = fresh_flag();

    Fixture() { write_file(wav, wav_bytes()); }

    PyannoteSettings settings(std::chrono::milliseconds poll = std::chrono::milliseconds(100)) const {
        PyannoteSettings s;
        s.api_base = server.api_base();
        s.job_id = kJob;
        s.poll_interval = poll;
        return s;
    }
    Result<std::vector<DiarTurn>> pyannote(std::chrono::milliseconds poll = std::chrono::milliseconds(100),
                                           std::chrono::seconds budget = std::chrono::seconds(120)) {
        return diarize_via_pyannote(settings(poll), wav, kToken, "precision-2", flag, steady_clock::now() + budget);
    }
    Result<std::vector<DiarTurn>> proxy(std::optional<std::uint32_t> speakers) {
        return diarize_via_proxy(server.managed_base(), wav, "precision-2", speakers, kCredential, flag,
                                 steady_clock::now() + std::chrono::seconds(120));
    }
};

TEST(DiarizeViaPyannote, FourRequestsBearerOnTheApiOnlyStatusesInAnyCase) {
    Fixture f;
    f.server.plan(json::parse(R"({"poll": [
        {"json": {"status": "Pending"}},
        {"json": {"status": "RUNNING"}},
        {"json": {"status": "SUCCEEDED", "output": {"diarization": [
            {"start": 2.5, "end": 4.0, "speaker": "SPEAKER_00"},
            {"start": 0.0, "end": 2.5, "speaker": "SPEAKER_01"},
            {"start": 4.0, "end": 6.0, "speaker": "SPEAKER_01"}]}}}]})"));
    auto turns = f.pyannote();
    ASSERT_TRUE(turns) << turns.error();
    EXPECT_EQ(*turns, kFakeTurns);

    auto requests = f.server.requests();
    std::vector<std::string> steps;
    for (auto& r : requests) steps.push_back(r["step"].get<std::string>());
    EXPECT_EQ(steps, (std::vector<std::string>{"media_input", "upload", "diarize", "poll", "poll", "poll"}));
    ASSERT_EQ(requests.size(), 6u);
    const std::string key = "media://corvane-" + std::to_string(::getpid()) + "-" + std::to_string(kJob) + "-audio";
    const std::string bearer = std::string("Bearer ") + kToken;

    EXPECT_EQ(requests[0]["path"], "/api/v1/media/input");
    EXPECT_EQ(requests[0]["json"], json({{"url", key}}));
    EXPECT_EQ(requests[1]["method"], "PUT");
    EXPECT_EQ(requests[1]["path"], "/upload/1");
    EXPECT_FALSE(requests[1]["headers"].contains("authorization")) << requests[1].dump();
    EXPECT_EQ(requests[1]["headers"]["content-type"], "application/octet-stream");
    EXPECT_EQ(decoded(requests[1]["b64"]), wav_bytes());
    EXPECT_EQ(requests[2]["path"], "/api/v1/diarize");
    EXPECT_EQ(requests[2]["json"], json({{"model", "precision-2"}, {"url", key}}));
    EXPECT_EQ(requests[3]["path"], "/api/v1/jobs/job-42");
    for (int i : {0, 2, 3, 4, 5}) EXPECT_EQ(requests[i]["headers"]["authorization"], bearer) << i;
    // The number of speakers is never sent to this API.
    EXPECT_EQ(requests[2]["json"].size(), 2u);
}

TEST(DiarizeViaPyannote, PollsWaitTheIntervalBetweenThemUntilTheDeadline) {
    Fixture f;
    f.server.plan(json::parse(R"({"poll": [{"json": {"status": "running"}}]})"));
    const auto poll = std::chrono::milliseconds(300);
    const auto started = steady_clock::now();
    auto turns = f.pyannote(poll, std::chrono::seconds(2));
    const auto took = steady_clock::now() - started;
    ASSERT_FALSE(turns);
    EXPECT_EQ(turns.error(), "pyannote diarize timed out");
    auto polls = f.server.requests_of("poll");
    ASSERT_GE(polls.size(), 2u);
    // A busy machine can only make the gaps longer, never shorter.
    for (std::size_t i = 1; i < polls.size(); ++i)
        EXPECT_GE(polls[i]["t"].get<double>() - polls[i - 1]["t"].get<double>(), 0.29) << i;
    EXPECT_LE(polls.size(), 2 / 0.3 + 1);
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_EQ(kPyannotePoll, std::chrono::seconds(3));
}

TEST(DiarizeViaPyannote, EachStepFailsWithItsOwnMessage) {
    struct Case {
        const char* what;
        const char* plan;
        std::string error;  // exact, or a prefix when it ends in "…"
    };
    const Case cases[] = {
        {"no url", R"({"media_input": {"json": {"id": "m"}}})", R"(pyannote: no presigned url in {"id":"m"})"},
        {"url not a string", R"({"media_input": {"json": {"url": 5}}})", R"(pyannote: no presigned url in {"url":5})"},
        {"media input 5xx", R"({"media_input": {"status": 503, "json": {}}})",
         "pyannote media/input: 503 Service Unavailable"},
        {"media input not JSON", R"({"media_input": {"body": "<html>oops</html>"}})", "pyannote media/input json: …"},
        {"upload refused", R"({"upload": {"status": 403, "body": "denied"}})", "pyannote upload: 403 Forbidden"},
        {"presigned address not http", R"({"media_input": {"json": {"url": "file:///etc/passwd"}}})",
         "pyannote upload: …"},
        {"no jobId", R"({"diarize": {"json": {"id": "j"}}})", R"(pyannote: no jobId in {"id":"j"})"},
        {"diarize 500", R"({"diarize": {"status": 500, "json": {}}})", "pyannote diarize: 500 Internal Server Error"},
        {"diarize not JSON", R"({"diarize": {"body": "nope"}})", "pyannote diarize json: …"},
        {"poll 502", R"({"poll": [{"status": 502, "body": "bad gateway"}]})", "pyannote poll: 502 Bad Gateway"},
        {"poll not JSON", R"({"poll": [{"body": "{{"}]})", "pyannote poll json: …"},
        {"job failed", R"({"poll": [{"json": {"status": "Failed"}}]})", "pyannote job failed"},
        {"job canceled", R"({"poll": [{"json": {"status": "running"}}, {"json": {"status": "CANCELED"}}]})",
         "pyannote job canceled"},
        {"job error", R"({"poll": [{"json": {"status": "error"}}]})", "pyannote job error"},
        {"done without output", R"({"poll": [{"json": {"status": "Done"}}]})", "pyannote: no diarization in output"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.plan(json::parse(c.plan));
        auto turns = f.pyannote();
        ASSERT_FALSE(turns) << c.what;
        const std::string& error = turns.error();
        if (c.error.ends_with("…")) {
            const std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
            EXPECT_TRUE(error.starts_with(prefix)) << c.what << ": " << error;
            EXPECT_GT(error.size(), prefix.size()) << c.what;
        } else {
            EXPECT_EQ(error, c.error) << c.what;
        }
        expect_no_secret(error);
    }
}

TEST(DiarizeViaPyannote, UnreadableAudioIsReportedBeforeTheUpload) {
    Fixture f;
    fs::remove(f.wav);
    auto turns = f.pyannote();
    ASSERT_FALSE(turns);
    EXPECT_TRUE(turns.error().starts_with("pyannote read audio: ")) << turns.error();
    EXPECT_TRUE(f.server.requests_of("upload").empty());
}

TEST(DiarizeViaPyannote, CancelIsNoticedBeforeTheFirstPollAndBetweenPolls) {
    {
        Fixture f;
        f.flag->store(true);
        auto turns = f.pyannote();
        ASSERT_FALSE(turns);
        EXPECT_EQ(turns.error(), "cancelled");
        EXPECT_EQ(f.server.requests_of("diarize").size(), 1u);
        EXPECT_TRUE(f.server.requests_of("poll").empty());
    }
    {
        Fixture f;
        f.server.plan(json::parse(R"({"poll": [{"json": {"status": "running"}}]})"));
        std::thread canceller([&] {
            // Cancel once the job is being polled.
            corvane::testing::wait_for_record([&] { return f.server.requests_of("poll"); }, [](const json&) { return true; });
            f.flag->store(true);
        });
        auto turns = f.pyannote(std::chrono::milliseconds(100), std::chrono::seconds(300));
        canceller.join();
        ASSERT_FALSE(turns);
        EXPECT_EQ(turns.error(), "cancelled");
    }
}

TEST(DiarizeViaProxy, OneMultipartRequestWithTheCredentialAndTheCountOnlyWhenGiven) {
    for (std::optional<std::uint32_t> speakers : {std::optional<std::uint32_t>(3), std::optional<std::uint32_t>()}) {
        Fixture f;
        auto turns = f.proxy(speakers);
        ASSERT_TRUE(turns) << turns.error();
        EXPECT_EQ(*turns, kFakeTurns);
        auto requests = f.server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const json& r = requests[0];
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["path"], "/v1/diarize");
        EXPECT_EQ(r["headers"][to_lower_unicode(rtzr::kServiceCredentialHeader)], kCredential);
        EXPECT_FALSE(r["headers"].contains("authorization"));
        const json& parts = r["parts"];
        ASSERT_EQ(parts.size(), speakers ? 3u : 2u) << r.dump();
        EXPECT_EQ(parts[0]["name"], "model");
        EXPECT_EQ(parts[0]["text"], "precision-2");
        EXPECT_EQ(parts[1]["name"], "file");
        EXPECT_EQ(parts[1]["filename"], "audio.wav");
        EXPECT_EQ(decoded(parts[1]["b64"]), wav_bytes());
        if (speakers) {
            EXPECT_EQ(parts[2]["name"], "num_speakers");
            EXPECT_EQ(parts[2]["text"], "3");
        }
    }
}

TEST(DiarizeViaProxy, FailuresAndCancelBeforeTheRequest) {
    struct Case {
        const char* plan;
        std::string prefix;
        bool exact;
    };
    const Case cases[] = {
        {R"({"managed": {"body": "<html>gateway</html>"}})", "diar proxy json: ", false},
        {R"({"managed": {"status": 500, "json": {}}})", "diar proxy: 500 Internal Server Error", true},
        {R"({"managed": {"json": {"status": "succeeded"}}})", "pyannote: no diarization in output", true},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.plan(json::parse(c.plan));
        auto turns = f.proxy(std::nullopt);
        ASSERT_FALSE(turns) << c.plan;
        if (c.exact) {
            EXPECT_EQ(turns.error(), c.prefix);
        } else {
            EXPECT_TRUE(turns.error().starts_with(c.prefix) && turns.error().size() > c.prefix.size()) << turns.error();
        }
        expect_no_secret(turns.error());
        EXPECT_EQ(f.server.requests().size(), 1u) << "no second try";
    }
    Fixture f;
    f.flag->store(true);
    auto turns = f.proxy(2);
    ASSERT_FALSE(turns);
    EXPECT_EQ(turns.error(), "cancelled");
    EXPECT_TRUE(f.server.requests().empty());

    fs::remove(f.wav);
    f.flag->store(false);
    auto missing = f.proxy(2);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("diar proxy attach: ")) << missing.error();
    EXPECT_TRUE(f.server.requests().empty());
}

}  // namespace
}  // namespace diarize_remote_test
}  // namespace corvane::transcribe
