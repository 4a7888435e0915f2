// The cloud speech-to-text client: its pure rules by tables, and both routes against the loopback
// fake of the service (tests/support/fake_rtzr_server.py), which records every request.
#include "features/stt/rtzr.h"

#include "core/text.h"
#include "tests/support/fake_rtzr.h"
#include "tests/support/python_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::rtzr {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FakeRtzrServer;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::read_file;
using corvane::testing::write_file;
using std::chrono::steady_clock;
using transcribe::VideoTranscribeRequest;

constexpr std::uint64_t kJob = 4242;
constexpr const char* kSecret = "s3cret-Value";
constexpr const char* kToken = "fake-token-7f3a";  // the fake's access token
constexpr const char* kCredential = "cred-9d1e";

class RecordingSink final : public command_write::ProgressSink {
public:
    void emit(std::string_view event, const ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), json::parse(payload.dump())});
    }
    std::vector<std::pair<std::string, json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& [name, payload] : events()) out.push_back(payload["line"].get<std::string>());
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json>> events_;
};

transcribe::CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// No text the user or a log could see may carry the key, the token or the credential.
void expect_no_secret(const std::string& text) {
    for (const char* secret : {kSecret, kToken, kCredential}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// ---- pure rules ----

TEST(RtzrKeyFrom, FirstNonEmptySourceSplitAtItsFirstColon) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt environment, file;
        std::optional<std::pair<std::string, std::string>> key;
    };
    const Case cases[] = {
        {"id:secret", Opt{}, {{"id", "secret"}}},
        {"  id : secret \n", Opt{}, {{"id", "secret"}}},
        {"id:sec:ret", Opt{}, {{"id", "sec:ret"}}},
        {"id:secret", "other:key", {{"id", "secret"}}},
        {"no-colon", "file-id:file-secret", std::nullopt},  // a bad environment value wins over a good file
        {":secret", "file-id:file-secret", std::nullopt},
        {"id:  ", "file-id:file-secret", std::nullopt},
        {"", "file-id:file-secret\n", {{"file-id", "file-secret"}}},
        {" \t\n", "file-id:file-secret", {{"file-id", "file-secret"}}},
        {Opt{}, "\xe3\x80\x80" "file-id:file-secret\xe3\x80\x80", {{"file-id", "file-secret"}}},  // ideographic spaces
        {Opt{}, "file-without-colon", std::nullopt},
        {Opt{}, "\n\n", std::nullopt},
        {Opt{}, Opt{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto key = key_from(c.environment, c.file);
        const std::string what = c.environment.value_or("<unset>") + " | " + c.file.value_or("<none>");
        ASSERT_EQ(key.has_value(), c.key.has_value()) << what;
        if (key) {
            EXPECT_EQ(key->client_id, c.key->first) << what;
            EXPECT_EQ(key->client_secret, c.key->second) << what;
        }
    }
}

TEST(RtzrProxyFrom, TrimmedWithoutTrailingSlashes) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"   \n", std::nullopt},
        {"///", std::nullopt},
        {" / ", std::nullopt},
        {" https://stt.example.com/ ", "https://stt.example.com"},
        {"http://127.0.0.1:9//", "http://127.0.0.1:9"},
        {"https://h/base/", "https://h/base"},
        {"https://h", "https://h"},
    };
    for (const auto& [environment, base] : cases) EXPECT_EQ(proxy_from(environment), base) << environment.value_or("<unset>");
}

TEST(RtzrKeyLookup, ReadsTheEnvironmentThenTheKeyFileOnEveryCall) {
    TempHome home;
    ScopedEnv env;
    env.set("USERPROFILE", std::nullopt);
    env.set("CORVANE_RTZR_KEY", std::nullopt);
    env.set("CORVANE_RTZR_PROXY", std::nullopt);
    EXPECT_FALSE(rtzr_key());
    EXPECT_FALSE(is_configured());

    write_file(home / ".corvane/rtzr.token", "file-id:file-secret\n");
    auto key = rtzr_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->client_id, "file-id");
    EXPECT_TRUE(is_configured());

    env.set("CORVANE_RTZR_KEY", "env-id:env-secret");
    EXPECT_EQ(rtzr_key()->client_id, "env-id");

    // Not UTF-8: as if unset, so the file speaks.
    env.set("CORVANE_RTZR_KEY", "\xff\xfe:zz");
    EXPECT_EQ(rtzr_key()->client_id, "file-id");

    env.set("CORVANE_RTZR_KEY", "no-colon");
    EXPECT_FALSE(rtzr_key());
    EXPECT_FALSE(is_configured());
    env.set("CORVANE_RTZR_PROXY", "  //  ");
    EXPECT_FALSE(is_configured());
    env.set("CORVANE_RTZR_PROXY", "http://127.0.0.1:1/");
    EXPECT_TRUE(is_configured());
    EXPECT_EQ(rtzr_proxy(), "http://127.0.0.1:1");

    // No home folder at all: only the environment can hold a key.
    env.set("CORVANE_RTZR_KEY", std::nullopt);
    env.set("HOME", std::nullopt);
    EXPECT_FALSE(rtzr_key());
}

TEST(RtzrKeywords, SplitAtNewlinesAndCommasTrimmedShortOnesFirstHundred) {
    const std::string forty(40 * 3, '\0');
    std::string hangul40, hangul41;
    for (int i = 0; i < 40; ++i) hangul40 += "가";
    hangul41 = hangul40 + "가";
    std::string many;
    std::vector<std::string> first_hundred;
    for (int i = 0; i < 150; ++i) {
        many += "k" + std::to_string(i) + (i % 2 ? "\n" : ",");
        if (i == 0) many += std::string(41, 'x') + ",";  // dropped: it does not count towards the hundred
        if (i < 100) first_hundred.push_back("k" + std::to_string(i));
    }
    const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
        {std::nullopt, {}},
        {"", {}},
        {" ,\n, ,", {}},
        {"A, B\nC,, , D", {"A", "B", "C", "D"}},
        {"\r\n  회의 \r\n예산,", {"회의", "예산"}},
        {hangul40 + "," + hangul41, {hangul40}},
        {many, first_hundred},
    };
    for (const auto& [prompt, keywords] : cases) EXPECT_EQ(keywords_from(prompt), keywords) << prompt.value_or("<none>");
}

TEST(RtzrConfig, CompactJsonWithKeysInAlphabeticalOrder) {
    const std::string tail =
        R"("model_name":"sommers","use_diarization":false,"use_itn":true,"use_paragraph_splitter":false,"use_word_timestamp":false})";
    struct Case {
        std::optional<std::string> language, prompt;
        std::string json;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, R"({"language":"ko",)" + tail},
        {"", " , ", R"({"language":"ko",)" + tail},
        {"en", std::nullopt, R"({"language":"en",)" + tail},
        {"ko", "회의, 예산\n\"Q3\"", R"({"keywords":["회의","예산","\"Q3\""],"language":"ko",)" + tail},
    };
    for (const auto& c : cases) EXPECT_EQ(config_json(c.language, c.prompt), c.json) << c.json;
}

TEST(RtzrSrtTime, HoursUnboundedNegativeAsZero) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "00:00:00,000"},          {59'999, "00:00:59,999"},        {3'723'456, "01:02:03,456"},
        {3'724'956, "01:02:04,956"},  {360'000'000, "100:00:00,000"},  {-5, "00:00:00,000"},
        {86'399'999, "23:59:59,999"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(srt_time(ms), text) << ms;
}

TEST(RtzrSrtCues, NumberedByUtterancesWithText) {
    struct Case {
        const char* utterances;
        std::string srt;
    };
    const Case cases[] = {
        {R"([{"start_at":3723456,"duration":1500,"msg":" 안녕하세요 "}])", "1\n01:02:03,456 --> 01:02:04,956\n안녕하세요\n\n"},
        // Empty, blank, missing and non-text messages are skipped without using a number.
        {R"([{"start_at":0,"duration":10,"msg":""},{"start_at":100,"duration":10,"msg":"하나"},{"msg":"  \n"},
            {"start_at":5,"msg":7},{},5,{"start_at":200,"duration":50,"msg":"둘"}])",
         "1\n00:00:00,100 --> 00:00:00,110\n하나\n\n2\n00:00:00,200 --> 00:00:00,250\n둘\n\n"},
        // No duration; a negative one; a negative start; numbers that are no whole signed 64-bit ones.
        {R"([{"start_at":5000,"msg":"a"},{"start_at":1000,"duration":-400,"msg":"b"},{"start_at":-800,"duration":500,"msg":"c"},
            {"start_at":1500.0,"duration":"9","msg":"d"},{"start_at":18446744073709551615,"duration":2,"msg":"e"}])",
         "1\n00:00:05,000 --> 00:00:05,000\na\n\n2\n00:00:01,000 --> 00:00:01,000\nb\n\n"
         "3\n00:00:00,000 --> 00:00:00,000\nc\n\n4\n00:00:00,000 --> 00:00:00,000\nd\n\n"
         "5\n00:00:00,000 --> 00:00:00,002\ne\n\n"},
        {R"([])", ""},
        {R"({"msg":"not a list"})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(srt_from_utterances(json::parse(c.utterances)), c.srt) << c.utterances;
}

TEST(RtzrQuota, RemainingSecondsInWholeMinutesHalvesAwayFromZero) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"detail":{"remainingSeconds":89}})", "QUOTA_SHORT: 1 min left"},
        {R"({"detail":{"remainingSeconds":29}})", "QUOTA_SHORT: 0 min left"},
        {R"({"detail":{"remainingSeconds":30}})", "QUOTA_SHORT: 1 min left"},
        {R"({"detail":{"remainingSeconds":150}})", "QUOTA_SHORT: 3 min left"},  // 2.5: away from zero, not to even
        {R"({"detail":{"remainingSeconds":3600.0}})", "QUOTA_SHORT: 60 min left"},
        {R"({"detail":{"remainingSeconds":-30}})", "QUOTA_SHORT: -1 min left"},
        {R"({"detail":{"remainingSeconds":-10}})", "QUOTA_SHORT: 0 min left"},
        {R"({"detail":{"remainingSeconds":"600"}})", "QUOTA_SHORT: 0 min left"},
        {R"({"detail":{}})", "QUOTA_SHORT: 0 min left"},
        {R"({"remainingSeconds":600})", "QUOTA_SHORT: 0 min left"},
        {"<html>quota</html>", "QUOTA_SHORT: 0 min left"},
        {"", "QUOTA_SHORT: 0 min left"},
    };
    for (const auto& [body, message] : cases) EXPECT_EQ(quota_message(body), message) << body;
}

TEST(RtzrSettings, EnvironmentGivesTheBasesAndTheFourSecondPolls) {
    TempHome home;
    ScopedEnv env;
    env.set("CORVANE_RTZR_API_BASE", std::nullopt);
    env.set("CORVANE_RTZR_PROXY", std::nullopt);
    env.set("CORVANE_RTZR_KEY", std::nullopt);
    auto settings = settings_from_environment();
    EXPECT_EQ(settings.api_base, kDefaultApiBase);
    EXPECT_EQ(settings.poll_interval, std::chrono::seconds(4));
    EXPECT_EQ(settings.request_limit, std::chrono::seconds(120));
    EXPECT_EQ(settings.job_limit, std::chrono::seconds(1800));
    EXPECT_EQ(settings.managed_limit, std::chrono::seconds(1920));
    EXPECT_FALSE(settings.proxy);
    EXPECT_FALSE(settings.key);

    env.set("CORVANE_RTZR_API_BASE", " http://127.0.0.1:5/v1/ ");
    env.set("CORVANE_RTZR_PROXY", "http://127.0.0.1:6/");
    EXPECT_EQ(settings_from_environment().api_base, "http://127.0.0.1:5/v1");
    EXPECT_EQ(settings_from_environment().proxy, "http://127.0.0.1:6");
    env.set("CORVANE_RTZR_API_BASE", "  ");
    EXPECT_EQ(settings_from_environment().api_base, kDefaultApiBase);
}

// ---- against the fake service ----

// An audio file of bytes that a careless upload would change (NUL, CR LF, high bytes).
std::string audio_bytes() {
    std::string bytes("ID3\0\x01\r\n\xff\xfe", 9);
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 7 % 256);
    return bytes;
}

const std::string kFakeSrt = "1\n00:00:00,000 --> 00:00:01,500\n안녕하세요\n\n2\n00:00:01,500 --> 00:00:03,750\n회의를 시작하겠습니다.\n\n";

struct Fixture {
    FakeRtzrServer server;
    TempDir dir{"rtzr-audio"};
    fs::path audio = dir / "회의 녹음.m4a";
    RecordingSink sink;

    Fixture() { write_file(audio, audio_bytes()); }

    Settings direct() const {
        Settings s;
        s.api_base = server.api_base();
        s.key = ClientKey{"my-id", kSecret};
        s.credential = kCredential;
        s.poll_interval = std::chrono::milliseconds(100);
        return s;
    }
    Settings managed() const {
        Settings s = direct();
        s.proxy = server.managed_base();
        return s;
    }
    VideoTranscribeRequest request(std::optional<std::string> prompt = std::nullopt) const {
        VideoTranscribeRequest req;
        req.input_path = audio.string();
        req.prompt = std::move(prompt);
        req.model = "ignored-model";
        return req;
    }
    Result<std::string> run(const Settings& settings, const transcribe::CancelFlag& flag = fresh_flag()) {
        return transcribe_with(settings, request(), flag, kJob, sink);
    }
    fs::path srt() const { return dir / "회의 녹음.srt"; }
};

// The multipart body both routes send: the settings, then the audio exactly as it is on disk.
void expect_upload(const json& request, const std::string& config) {
    ASSERT_TRUE(request.contains("parts")) << request.dump();
    const json& parts = request["parts"];
    ASSERT_EQ(parts.size(), 2u) << request.dump();
    EXPECT_EQ(parts[0]["name"], "config");
    EXPECT_EQ(parts[0]["filename"], nullptr);
    EXPECT_EQ(parts[0]["text"], config);
    EXPECT_EQ(parts[1]["name"], "file");
    EXPECT_EQ(parts[1]["filename"], "회의 녹음.m4a");
    EXPECT_EQ(parts[1]["content_type"], "audio/mp4");
    auto bytes = base64_decode(parts[1]["b64"].get<std::string>());
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, audio_bytes());
}

TEST(RtzrDirect, AuthenticatesSubmitsAndPollsUntilCompleted) {
    Fixture f;
    write_file(f.srt(), "an earlier transcript that must go\n");
    f.server.plan(json::parse(R"({"poll": [
        {"json": {"status": "transcribing"}},
        {"json": {"status": "TRANSCRIBING"}},
        {"json": {"id": "job-abc", "status": "Completed", "results": {"utterances": [
            {"start_at": 0, "duration": 1500, "msg": "안녕하세요"},
            {"start_at": 1500, "duration": 2250, "msg": "회의를 시작하겠습니다."}]}}}]})"));
    VideoTranscribeRequest req = f.request("회의, 예산");
    auto result = transcribe_with(f.direct(), req, fresh_flag(), kJob, f.sink);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, f.srt().string());
    EXPECT_EQ(read_file(f.srt()), kFakeSrt);

    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 5u);
    const json& auth = requests[0];
    EXPECT_EQ(auth["step"], "authenticate");
    EXPECT_EQ(auth["path"], "/direct/v1/authenticate");
    EXPECT_EQ(auth["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(auth["form"], (json{{"client_id", "my-id"}, {"client_secret", kSecret}}));
    EXPECT_FALSE(auth["headers"].contains("authorization"));

    const json& submit = requests[1];
    EXPECT_EQ(submit["method"], "POST");
    EXPECT_EQ(submit["path"], "/direct/v1/transcribe");
    EXPECT_EQ(submit["headers"]["authorization"], std::string("Bearer ") + kToken);
    EXPECT_FALSE(submit["headers"].contains("x-corvane-credential"));
    expect_upload(submit, config_json(std::nullopt, "회의, 예산"));

    for (size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(requests[i]["method"], "GET");
        EXPECT_EQ(requests[i]["path"], "/direct/v1/transcribe/job-abc");
        EXPECT_EQ(requests[i]["headers"]["authorization"], std::string("Bearer ") + kToken);
        // Each poll waits its interval first (only the lower bound holds on a busy machine).
        EXPECT_GE(requests[i]["t"].get<double>() - requests[i - 1]["t"].get<double>(), 0.095) << i;
    }

    auto events = f.sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "video-edit:progress");
    EXPECT_EQ(events[0].second, (json{{"jobId", kJob}, {"line", "Transcribing via ReturnZero (Korean)…"}}));
}

TEST(RtzrDirect, JobIdFromTheServiceStaysOnePieceOfThePath) {
    Fixture f;
    f.server.plan({{"submit", {{"json", {{"id", "../a b?x=1"}}}}}});
    auto result = f.run(f.direct());
    ASSERT_TRUE(result) << result.error();
    auto polls = f.server.requests_of("poll");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0]["path"], "/direct/v1/transcribe/..%2Fa%20b%3Fx%3D1");
}

TEST(RtzrManaged, OneRequestWithTheCredentialWinsOverTheKey) {
    Fixture f;
    Settings settings = f.managed();
    settings.credential = std::string("  ") + kCredential + "\n";
    settings.proxy = f.server.managed_base();
    auto result = f.run(settings);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(f.srt()), kFakeSrt);

    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/v1/transcribe");
    EXPECT_EQ(requests[0]["headers"]["x-corvane-credential"], kCredential);
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
    expect_upload(requests[0], config_json(std::nullopt, std::nullopt));
    EXPECT_EQ(f.sink.lines(), std::vector<std::string>{"Transcribing via ReturnZero (managed)…"});
}

struct FailureCase {
    json plan;
    std::string message;
    bool prefix_only = false;  // the rest is the JSON reader's or the transfer's own text
};

void expect_failure(Fixture& f, const Settings& settings, const FailureCase& c) {
    f.server.plan(c.plan);
    auto result = f.run(settings);
    ASSERT_FALSE(result) << c.plan.dump();
    if (c.prefix_only) {
        EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
    } else {
        EXPECT_EQ(result.error(), c.message) << c.plan.dump();
    }
    expect_no_secret(result.error());
    for (auto& line : f.sink.lines()) expect_no_secret(line);
    EXPECT_FALSE(fs::exists(f.srt())) << c.plan.dump();
}

TEST(RtzrDirect, EachStepsFailureHasItsOwnMessage) {
    auto poll_of = [](json answer) { return json{{"poll", json::array({answer})}}; };
    const json not_json = {{"body", "<html>busy</html>"}};
    const FailureCase cases[] = {
        {{{"authenticate", {{"status", 401}, {"json", {{"msg", "bad key"}}}}}}, "rtzr authenticate: 401 Unauthorized"},
        {{{"authenticate", not_json}}, "rtzr authenticate json: ", true},
        // The answer is shown with its texts masked: a token under another name stays unseen.
        {{{"authenticate", {{"json", {{"token", kToken}, {"expire_at", 5}}}}}},
         R"(rtzr: no access_token in {"expire_at":5,"token":"***"})"},
        {{{"authenticate", {{"json", {{"access_token", 12}}}}}}, R"(rtzr: no access_token in {"access_token":12})"},
        {{{"submit", {{"status", 500}, {"body", "oops"}}}}, "rtzr transcribe submit: 500 Internal Server Error"},
        {{{"submit", not_json}}, "rtzr transcribe submit json: ", true},
        {{{"submit", {{"json", {{"code", "H0002"}}}}}}, R"(rtzr: no transcribe id in {"code":"H0002"})"},
        {{{"submit", {{"json", {{"id", 7}}}}}}, R"(rtzr: no transcribe id in {"id":7})"},
        {poll_of({{"status", 503}, {"body", ""}}), "rtzr poll: 503 Service Unavailable"},
        {poll_of(not_json), "rtzr poll json: ", true},
        {poll_of({{"json", {{"status", "failed"}, {"message", "audio too short"}}}}), "rtzr job failed: audio too short"},
        {poll_of({{"json", {{"status", "ERROR"}}}}), "rtzr job failed: transcribe failed"},
        {poll_of({{"json", {{"status", "completed"}}}}), "rtzr: no results.utterances"},
        {poll_of({{"json", {{"status", "completed"}, {"results", {{"utterances", "none"}}}}}}), "rtzr: no results.utterances"},
        {poll_of({{"json", {{"status", "completed"}, {"results", {{"utterances", {{{"msg", " "}}, {{"start_at", 1}}}}}}}}}),
         "rtzr returned an empty transcript"},
    };
    for (const auto& c : cases) {
        Fixture f;
        expect_failure(f, f.direct(), c);
    }
}

TEST(RtzrManaged, QuotaAndFailureMessages) {
    const FailureCase cases[] = {
        {{{"managed", {{"status", 402}, {"json", {{"detail", {{"remainingSeconds", 89}}}}}}}}, "QUOTA_SHORT: 1 min left"},
        {{{"managed", {{"status", 402}, {"json", {{"detail", {{"remainingSeconds", 150}}}}}}}}, "QUOTA_SHORT: 3 min left"},
        {{{"managed", {{"status", 402}, {"body", "no quota"}}}}, "QUOTA_SHORT: 0 min left"},
        {{{"managed", {{"status", 500}, {"json", {{"detail", "upstream"}}}}}}, "rtzr proxy: 500 Internal Server Error"},
        {{{"managed", {{"status", 401}, {"body", ""}}}}, "rtzr proxy: 401 Unauthorized"},
        {{{"managed", {{"body", "<html>gateway</html>"}}}}, "rtzr proxy json: ", true},
        {{{"managed", {{"json", {{"status", "completed"}}}}}}, "rtzr: no results.utterances"},
        {{{"managed", {{"json", {{"results", {{"utterances", json::array()}}}}}}}}, "rtzr returned an empty transcript"},
    };
    for (const auto& c : cases) {
        Fixture f;
        expect_failure(f, f.managed(), c);
        EXPECT_EQ(f.server.requests().size(), 1u) << "no second route, no retry";
    }
}

TEST(RtzrClient, LocalProblemsComeBeforeAnyRequest) {
    Fixture f;
    struct Case {
        std::string input;
        Settings settings;
        std::string message;
    };
    Settings neither;
    const Case cases[] = {
        {(f.dir / "missing.m4a").string(), f.direct(), "audio not found: " + (f.dir / "missing.m4a").string()},
        {f.dir.path().string(), f.managed(), "audio not found: " + f.dir.path().string()},
        {f.audio.string(), neither, "ReturnZero key not configured"},
    };
    for (const auto& c : cases) {
        VideoTranscribeRequest req = f.request();
        req.input_path = c.input;
        auto result = transcribe_with(c.settings, req, fresh_flag(), kJob, f.sink);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.message);
    }
    EXPECT_TRUE(f.server.requests().empty());
    EXPECT_TRUE(f.sink.events().empty());
}

TEST(RtzrClient, UnreadableAudioIsReportedAsAnAttachFailure) {
    Fixture f;
    fs::permissions(f.dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(f.audio, fs::perms::none);
    const Settings direct = f.direct(), managed = f.managed();
    const VideoTranscribeRequest req = f.request();
    // Where permissions apply (root reads any file): the file is there but cannot be opened.
    std::string errors = corvane::testing::run_unprivileged([&] {
        RecordingSink sink;
        std::string out;
        for (const Settings* settings : {&direct, &managed}) {
            auto result = transcribe_with(*settings, req, fresh_flag(), kJob, sink);
            out += (result ? std::string("ok") : result.error()) + "\n";
        }
        return out;
    });
    EXPECT_EQ(errors, "rtzr attach file: Permission denied\nrtzr proxy attach file: Permission denied\n");
    EXPECT_TRUE(f.server.requests_of("submit").empty());
    EXPECT_TRUE(f.server.requests_of("managed").empty());
}

TEST(RtzrClient, AFailedSrtWriteKeepsWhatWasThere) {
    Fixture f;
    // A folder in the transcript's place cannot be replaced by a file.
    write_file(f.srt() / "keep.txt", "kept");
    auto result = f.run(f.managed());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("rtzr write srt: ")) << result.error();
    EXPECT_EQ(read_file(f.srt() / "keep.txt"), "kept");
}

TEST(RtzrClient, NoServiceListeningFailsTheFirstStep) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(corvane::testing::closed_port());
    Fixture f;
    Settings direct = f.direct();
    direct.api_base = nowhere + "/v1";
    auto result = f.run(direct);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("rtzr authenticate: ")) << result.error();
    expect_no_secret(result.error());

    Settings managed = f.managed();
    managed.proxy = nowhere;
    result = f.run(managed);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("rtzr proxy: ")) << result.error();
    expect_no_secret(result.error());
}

TEST(RtzrClient, AStalledAnswerEndsWithinItsLimit) {
    struct Case {
        json plan;
        bool managed;
        std::string prefix;
    };
    const json stall = {{"delay", 120}, {"json", json::object()}};
    const Case cases[] = {
        {{{"authenticate", stall}}, false, "rtzr authenticate: "},
        {{{"submit", stall}}, false, "rtzr transcribe submit: "},
        {{{"poll", json::array({stall})}}, false, "rtzr poll: "},
        {{{"managed", stall}}, true, "rtzr proxy: "},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.plan(c.plan);
        Settings settings = c.managed ? f.managed() : f.direct();
        // Long enough for the answers that come at once on a busy machine.
        settings.request_limit = std::chrono::seconds(3);
        settings.managed_limit = std::chrono::seconds(3);
        const auto start = steady_clock::now();
        auto result = f.run(settings);
        ASSERT_FALSE(result) << c.prefix;
        EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
        EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(60)) << c.prefix;
    }
}

TEST(RtzrDirect, GivesUpWhenTheJobOutlastsItsLimit) {
    Fixture f;
    f.server.plan({{"poll", json::array({{{"json", {{"status", "transcribing"}}}}})}});
    Settings settings = f.direct();
    settings.poll_interval = std::chrono::milliseconds(200);
    // Long enough that the two first steps fit in it on a busy machine.
    settings.job_limit = std::chrono::seconds(5);
    auto result = f.run(settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "rtzr transcribe timed out");
    EXPECT_GE(f.server.requests_of("poll").size(), 1u);
}

TEST(RtzrDirect, CancelAfterSubmitEndsBeforeAnyPoll) {
    Fixture f;
    auto flag = fresh_flag();
    flag->store(true);
    auto result = f.run(f.direct(), flag);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    EXPECT_EQ(f.server.requests_of("submit").size(), 1u);
    EXPECT_TRUE(f.server.requests_of("poll").empty());
}

TEST(RtzrDirect, CancelWhilePollingEndsAfterThePoll) {
    Fixture f;
    f.server.plan({{"poll", json::array({{{"json", {{"status", "transcribing"}}}}})}});
    auto flag = fresh_flag();
    std::thread canceller([&] {
        f.server.wait_for([](const json& r) { return r["step"] == "poll"; });
        flag->store(true);
    });
    auto result = f.run(f.direct(), flag);
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    EXPECT_FALSE(fs::exists(f.srt()));
}

TEST(RtzrManaged, CancelBeforeTheRequestSendsNothingAndAfterItChangesNothing) {
    {
        Fixture f;
        auto flag = fresh_flag();
        flag->store(true);
        auto result = f.run(f.managed(), flag);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "cancelled");
        EXPECT_TRUE(f.server.requests().empty());
    }
    {
        Fixture f;
        json answer = {{"delay", 2}, {"json", {{"results", {{"utterances", {{{"start_at", 0}, {"duration", 5}, {"msg", "끝"}}}}}}}}};
        f.server.plan({{"managed", answer}});
        auto flag = fresh_flag();
        std::thread canceller([&] {
            f.server.wait_for([](const json& r) { return r["step"] == "managed"; });
            flag->store(true);
        });
        auto result = f.run(f.managed(), flag);
        canceller.join();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(read_file(f.srt()), "1\n00:00:00,000 --> 00:00:00,005\n끝\n\n");
    }
}

// Through the entry point the pipeline calls: the environment picks the route and the base
// addresses, and the direct route waits its four seconds before the first poll.
TEST(RtzrTranscribe, DirectRouteFromTheEnvironment) {
    Fixture f;
    TempHome home;
    ScopedEnv env;
    env.set("CORVANE_RTZR_PROXY", std::nullopt);
    env.set("CORVANE_RTZR_API_BASE", f.server.api_base() + "/");
    env.set("CORVANE_RTZR_KEY", std::string("env-id:") + kSecret);
    auto sink = std::make_shared<RecordingSink>();
    auto result = rtzr_transcribe(f.request(), fresh_flag(), kJob, sink);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(f.srt()), kFakeSrt);
    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["form"]["client_id"], "env-id");
    EXPECT_EQ(requests[2]["path"], "/direct/v1/transcribe/job-abc");
    EXPECT_GE(requests[2]["t"].get<double>() - requests[1]["t"].get<double>(), 3.95);
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"Transcribing via ReturnZero (Korean)…"});
}

TEST(RtzrTranscribe, ManagedRouteFromTheEnvironmentWinsOverAKey) {
    Fixture f;
    TempHome home;
    write_file(home / ".corvane/rtzr.token", "file-id:file-secret");
    ScopedEnv env;
    env.set("CORVANE_RTZR_KEY", std::nullopt);
    env.set("CORVANE_RTZR_PROXY", " " + f.server.managed_base() + "/// ");
    auto result = rtzr_transcribe(f.request(), fresh_flag(), kJob, nullptr);
    ASSERT_TRUE(result) << result.error();
    auto requests = f.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/v1/transcribe");
    // The application holds no credential of the user's: the header goes empty.
    EXPECT_EQ(requests[0]["headers"]["x-corvane-credential"], "");
}

TEST(RtzrTranscribe, AKeyWithoutColonInTheEnvironmentHidesTheKeyFile) {
    Fixture f;
    TempHome home;
    write_file(home / ".corvane/rtzr.token", "file-id:file-secret");
    ScopedEnv env;
    env.set("CORVANE_RTZR_PROXY", std::nullopt);
    env.set("CORVANE_RTZR_API_BASE", f.server.api_base());
    env.set("CORVANE_RTZR_KEY", "file-id-without-secret");
    auto result = rtzr_transcribe(f.request(), fresh_flag(), kJob, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "ReturnZero key not configured");
    EXPECT_TRUE(f.server.requests().empty());
}

}  // namespace
}  // namespace corvane::rtzr
