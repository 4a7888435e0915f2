#include "features/stt/summary.h"

#include "features/chat/local_ai.h"
#include "platform/commands/command_table.h"
#include "tests/features/stt/model_fixture.h"
#include "tests/support/python_server.h"
#include "tests/support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane::meeting_minutes {
namespace {

namespace fs = std::filesystem;
using testing::FakeOpenAiServer;
using testing::RecordingSink;
using testing::TempDir;
using testing::fake_settings;
using testing::fnv1a;
using testing::header_of;
using testing::read_file;
using testing::repeated;
using testing::write_file;


size_t scalar_count(std::string_view text) {
    size_t count = 0;
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

const std::string kReading = R"({"line":"1/2 · 전사 읽는 중…"})";
const std::string kSummarizing = R"({"line":"2/2 · 요약 생성 중…"})";

TEST(SummaryInstruction, IsTheFixedKoreanText) {
    const auto text = kSummaryInstruction;
    EXPECT_EQ(text.size(), 945u);
    EXPECT_EQ(scalar_count(text), 421u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
    EXPECT_TRUE(text.starts_with("당신은 회의록을 정리하는 전문가입니다."));
    EXPECT_TRUE(text.ends_with("회의록 본문만 출력하고 다른 설명은 붙이지 마세요."));  // no line feed after it
    // The action-item heading and its check-box line are what the action-item view collects.
    EXPECT_NE(text.find("\n\n## 액션 아이템\n- [ ] 할 일 — 담당: 이름 또는 화자, 기한: 명시된 경우만 (없으면 미정)\n\n"),
              std::string_view::npos);
    EXPECT_EQ(fnv1a(text), 0xb3a9d4549c0f6914ull);  // any other byte changes it
}

TEST(TranscriptCut, CountsCharactersNotBytes) {
    const std::string note = "\n\n…(전사가 길어 일부만 요약합니다)";
    struct Case {
        const char* what;
        std::string text, sent;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"exactly the limit", repeated("a", 24'000), repeated("a", 24'000)},
        {"one past the limit", repeated("a", 24'001), repeated("a", 24'000) + note},
        {"Korean at the limit (72,000 bytes)", repeated("가", 24'000), repeated("가", 24'000)},
        {"Korean one past", repeated("가", 24'001), repeated("가", 24'000) + note},
        {"cut right after a multi-byte character", repeated("a", 23'999) + "가나다", repeated("a", 23'999) + "가" + note},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_transcript(c.text, kSummaryCutNote), c.sent) << c.what;
}

fs::path write_minutes(const TempDir& dir, const std::string& name, const std::string& text) {
    write_file(dir / name, text);
    return dir / name;
}

TEST(MeetingSummary, WritesTheTrimmedReplyBesideTheRecording) {
    FakeOpenAiServer fake;
    TempDir dir("summary-ok");
    const std::string minutes = "# 회의록\n\n**화자 1** `[00:01]`\n\n출시는 금요일입니다.\n\n";
    const auto path = write_minutes(dir, "talk.minutes.md", minutes);
    write_file(dir / "talk.summary.md", "an earlier summary");

    RecordingSink sink;
    auto written = meeting_summarize_core(sink, path.string(), fake_settings(fake, "fake-model", ""));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, (dir / "talk.summary.md").string());
    // The fake answers "fake answer: " and the user message; the file holds it trimmed.
    EXPECT_EQ(read_file(dir / "talk.summary.md"),
              "fake answer: 회의 전사:\n\n# 회의록\n\n**화자 1** `[00:01]`\n\n출시는 금요일입니다.");

    const auto events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::pair(std::string(kSummaryProgressEvent), kReading));
    EXPECT_EQ(events[1], std::pair(std::string(kSummaryProgressEvent), kSummarizing));
    EXPECT_EQ(kSummaryProgressEvent, "meeting-summary:progress");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& body = requests[0].at("body");
    EXPECT_TRUE(requests[0].at("path").get<std::string>().ends_with("/v1/chat/completions"));
    EXPECT_EQ(body.at("model"), "fake-model");
    const json expected_messages = json::array({
        {{"role", "system"}, {"content", std::string(kSummaryInstruction)}},
        {{"role", "user"}, {"content", "회의 전사:\n\n" + minutes}},
    });
    EXPECT_EQ(body.at("messages"), expected_messages);
    for (const char* key : {"tools", "temperature", "max_tokens", "top_p"}) EXPECT_FALSE(body.contains(key)) << key;
    EXPECT_EQ(header_of(requests[0], "Authorization"), "");  // an empty key sends none
}

TEST(MeetingSummary, SendsAKeyOnlyWhenThereIsOne) {
    FakeOpenAiServer fake;
    TempDir dir("summary-key");
    const auto path = write_minutes(dir, "notes.txt", "화자 1: 안녕하세요");
    struct Case {
        std::optional<std::string> key;
        std::string authorization;
    };
    const Case cases[] = {{std::nullopt, ""}, {"", ""}, {"sk-test-123", "Bearer sk-test-123"}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        RecordingSink sink;
        auto written = meeting_summarize_core(sink, path.string(), fake_settings(fake, "fake-model", cases[i].key));
        ASSERT_TRUE(written) << written.error();
        // Any text file gets its summary under its own stem.
        EXPECT_EQ(*written, (dir / "notes.summary.md").string());
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), i + 1);
        EXPECT_EQ(header_of(requests[i], "Authorization"), cases[i].authorization) << i;
    }
}

TEST(MeetingSummary, ALongTranscriptIsSentCutWithItsNote) {
    FakeOpenAiServer fake;
    TempDir dir("summary-long");
    const std::string minutes = repeated("가", 24'001);
    const auto path = write_minutes(dir, "long.minutes.md", minutes);
    RecordingSink sink;
    auto written = meeting_summarize_core(sink, path.string(), fake_settings(fake, "fake-model"));
    ASSERT_TRUE(written) << written.error();
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("body").at("messages").at(1).at("content"),
              "회의 전사:\n\n" + repeated("가", 24'000) + "\n\n…(전사가 길어 일부만 요약합니다)");
}

TEST(MeetingSummary, FailuresKeepTheEarlierSummary) {
    FakeOpenAiServer fake;
    struct Case {
        const char* what;
        std::optional<std::string> minutes;  // none: no file at all; "/": a folder
        std::string model;
        std::string error;                   // the whole text, or its start when `prefix`
        bool prefix;
        size_t events;
    };
    const Case cases[] = {
        {"missing file", std::nullopt, "fake-model", "transcript not found: {path}", false, 0},
        {"a folder", "/", "fake-model", "transcript not found: {path}", false, 0},
        {"blank lines", "\n\n  \n\t\n", "fake-model", "transcript is empty", false, 1},
        {"not UTF-8", "회의 \xff\xfe 끝", "fake-model", "read transcript: ", true, 1},
        {"key rejected", "화자 1: 안녕", "status-401", "API key rejected (HTTP 401)", false, 2},
        {"rate limit", "화자 1: 안녕", "status-429", "rate limit (HTTP 429)", false, 2},
        {"server error", "화자 1: 안녕", "status-503", "server error (HTTP 503)", false, 2},
        {"not an API", "화자 1: 안녕", "notjson", "invalid response: ", true, 2},
        {"no text in the reply", "화자 1: 안녕", "tools", "LLM returned an empty summary", false, 2},
    };
    for (const auto& c : cases) {
        TempDir dir("summary-fail");
        const auto path = dir / "talk.minutes.md";
        if (c.minutes == "/") fs::create_directory(path);
        else if (c.minutes) write_file(path, *c.minutes);
        write_file(dir / "talk.summary.md", "an earlier summary");

        RecordingSink sink;
        auto written = meeting_summarize_core(sink, path.string(), fake_settings(fake, c.model));
        ASSERT_FALSE(written) << c.what;
        const auto expected = testing::with_path(c.error, path.string());
        if (c.prefix) { EXPECT_TRUE(written.error().starts_with(expected)) << c.what << ": " << written.error(); }
        else EXPECT_EQ(written.error(), expected) << c.what;
        EXPECT_EQ(sink.events().size(), c.events) << c.what;
        EXPECT_EQ(read_file(dir / "talk.summary.md"), "an earlier summary") << c.what;
    }
}

TEST(MeetingSummary, AnUnreachableEndpointGivesTheLocalModelAdvice) {
    FakeOpenAiServer fake;
    TempDir dir("summary-unreachable");
    const auto path = write_minutes(dir, "talk.minutes.md", "화자 1: 안녕");
    const auto hint = chat::local_ai::recommend().install_hint();

    auto refused = fake_settings(fake, "fake-model");
    refused.endpoint = fmt::format("http://127.0.0.1:{}/v1", testing::closed_port());
    auto stalled = fake_settings(fake, "stall");  // the fake never answers this model
    stalled.timeout = std::chrono::seconds(2);

    for (const auto& settings : {refused, stalled}) {
        RecordingSink sink;
        auto written = meeting_summarize_core(sink, path.string(), settings);
        ASSERT_FALSE(written) << settings.model;
        EXPECT_EQ(written.error(), "LLM_UNREACHABLE: " + settings.endpoint + " · " + hint) << settings.model;
        EXPECT_EQ(sink.events().size(), 2u);
        EXPECT_FALSE(fs::exists(dir / "talk.summary.md"));
    }
}

TEST(MeetingSummary, AFailedWriteIsReported) {
    FakeOpenAiServer fake;
    TempDir dir("summary-write");
    const auto path = write_minutes(dir, "talk.minutes.md", "화자 1: 안녕");
    // A folder in the summary's place cannot be replaced by a file.
    write_file(dir / "talk.summary.md" / "kept", "x");
    RecordingSink sink;
    auto written = meeting_summarize_core(sink, path.string(), fake_settings(fake, "fake-model"));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("write summary: ")) << written.error();
    EXPECT_EQ(read_file(dir / "talk.summary.md" / "kept"), "x");
}

TEST(MeetingSummaryCommand, AnswersThePathAndBindsItsArguments) {
    FakeOpenAiServer fake;
    TempDir dir("summary-command");
    const auto path = write_minutes(dir, "talk.minutes.md", "화자 1: 안녕");
    commands::CommandTable table;
    register_meeting_summarize_command(table);
    const auto* command = table.find("meeting_summarize");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->mode, commands::Mode::async);  // the chat request blocks: never the command thread

    const json args = {{"transcriptPath", path.string()}, {"presetId", "openai"}, {"endpoint", fake.base()},
                       {"model", "fake-model"}, {"apiKey", nullptr}};
    auto answer = command->sync(commands::Args("meeting_summarize", args), commands::CallContext{});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, ordered_json((dir / "talk.summary.md").string()));

    json missing = args;
    missing.erase("endpoint");
    auto refused = command->sync(commands::Args("meeting_summarize", missing), commands::CallContext{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "command meeting_summarize missing required key endpoint");
}

}  // namespace
}  // namespace corvane::meeting_minutes
