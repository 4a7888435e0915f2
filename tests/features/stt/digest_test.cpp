#include "features/stt/digest.h"

#include "core/process.h"
#include "features/chat/local_ai.h"
#include "platform/commands/command_table.h"
#include "tests/features/stt/model_fixture.h"
#include "tests/support/python_server.h"
#include "tests/support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace corvane::meeting_digest {
namespace {

namespace fs = std::filesystem;
using testing::FakeOpenAiServer;
using testing::RecordingSink;
using testing::TempDir;
using testing::fake_settings;
using testing::fnv1a;
using testing::read_file;
using testing::repeated;
using testing::write_file;


TEST(DigestInstruction, IsTheFixedKoreanText) {
    const auto text = kDigestInstruction;
    EXPECT_EQ(text.size(), 1184u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);  // eleven lines
    EXPECT_TRUE(text.starts_with("당신은 회의 전사를 구조화된 JSON으로 요약하는 도우미입니다."));
    EXPECT_NE(text.find("\n\"key_quotes\": [{\"ts_sec\": 134, \"speaker\": \"화자 라벨 또는 이름\", \"text\": \"인상적인 발언 원문\"}],\n"),
              std::string_view::npos);
    EXPECT_TRUE(text.ends_with("아니면 null 로 두세요."));
    EXPECT_EQ(fnv1a(text), 0x108a20c2a0b1045bull);
}

TEST(ExtractJsonObject, TakesTheFirstTopLevelObject) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> object;
    };
    const Case cases[] = {
        {"no brace", "no object in here", std::nullopt},
        {"empty text", "", std::nullopt},
        {"the empty object", "{}", "{}"},
        {"prose and a code fence around it", "Here it is:\n```json\n{\"title\": \"주간 회의\"}\n```\n",
         "{\"title\": \"주간 회의\"}"},
        {"braces inside a string", R"({"text": "{x}", "n": 1} and more)", R"({"text": "{x}", "n": 1})"},
        {"an escaped quote keeps the string open", R"({"t": "say \"}\" now"} tail)", R"({"t": "say \"}\" now"})"},
        {"an escaped backslash does not escape the quote", R"({"t": "dir\\"} })", R"({"t": "dir\\"})"},
        {"nesting", R"(x {"a": {"b": {"c": [1, {"d": 2}]}}, "e": 3} {"f": 4})",
         R"({"a": {"b": {"c": [1, {"d": 2}]}}, "e": 3})"},
        {"a brace in earlier prose is the start", R"(use {braces} then {"title": "x"})", "{braces}"},
        {"single quotes are no strings", "{'a': '}'}", "{'a': '}"},
        {"a closing brace before the object", R"(} {"a": 1})", R"({"a": 1})"},
        {"multi-byte text inside and around", R"(설명 {"title": "회의 }"} 끝)", R"({"title": "회의 }"})"},
        {"never closes", R"({"a": {"b": 1})", std::nullopt},
        {"ends inside a string", R"({"a": "}})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = extract_json_object(c.text);
        EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, c.object) << c.what;
    }
}

TEST(MeetingDigestRecord, ReadsStrictly) {
    const std::string empty =
        R"({"title":"","tldr":[],"decisions":[],"action_items":[],"open_questions":[],"key_quotes":[],"speakers":[]})";
    struct Case {
        std::string text;
        std::string result;  // the record written compact, or the reader's error
        bool ok;
    };
    const Case cases[] = {
        {"{}", empty, true},
        {R"({"speakers": [{"label": "화자 1", "voice": "low"}], "extra": {"deep": [1, null]}, "title": "t"})",
         R"({"title":"t","tldr":[],"decisions":[],"action_items":[],"open_questions":[],"key_quotes":[],"speakers":[{"label":"화자 1","name":null}]})",
         true},
        {R"({"action_items": [{"task": "x"}]})",
         R"({"title":"","tldr":[],"decisions":[],"action_items":[{"owner":null,"task":"x","due":null}],"open_questions":[],"key_quotes":[],"speakers":[]})",
         true},
        {R"({"decisions": [{"condition": null, "text": "출시"}]})",
         R"({"title":"","tldr":[],"decisions":[{"text":"출시","condition":null}],"action_items":[],"open_questions":[],"key_quotes":[],"speakers":[]})",
         true},
        {R"({"key_quotes": [{"ts_sec": 134}, {"ts_sec": 134.5, "speaker": null}, {"ts_sec": null}]})",
         R"({"title":"","tldr":[],"decisions":[],"action_items":[],"open_questions":[],"key_quotes":[{"ts_sec":134.0,"speaker":null,"text":""},{"ts_sec":134.5,"speaker":null,"text":""},{"ts_sec":null,"speaker":null,"text":""}],"speakers":[]})",
         true},
        {R"({"title": null})", "invalid type: null, expected a string", false},
        {R"({"title": "a", "title": "b"})", "duplicate field `title`", false},
        {R"({"speakers": [{"label": "화자 1", "label": "화자 2"}]})", "duplicate field `label`", false},
        {R"({"tldr": "one line"})", "invalid type: string \"one line\", expected a sequence", false},
        {R"({"tldr": [null]})", "invalid type: null, expected a string", false},
        {R"({"key_quotes": [{"ts_sec": "02:14"}]})", "invalid type: string \"02:14\", expected f64", false},
        {R"({"decisions": [{"text": null}]})", "invalid type: null, expected a string", false},
        {R"({"decisions": ["x"]})", "invalid type: string \"x\", expected struct Decision", false},
        {R"({"action_items": [1]})", "invalid type: integer `1`, expected struct ActionItem", false},
        {R"({"key_quotes": [[]]})", "invalid type: sequence, expected struct KeyQuote", false},
        {R"({"speakers": [null]})", "invalid type: null, expected struct SpeakerRef", false},
        {"[]", "invalid type: sequence, expected struct MeetingDigest", false},
    };
    for (const auto& c : cases) {
        auto digest = parse_record<MeetingDigest>(c.text);
        if (c.ok) {
            ASSERT_TRUE(digest) << c.text << ": " << digest.error();
            EXPECT_EQ(dump_record(*digest), c.result) << c.text;
        } else {
            ASSERT_FALSE(digest) << c.text;
            EXPECT_NE(digest.error().find(c.result), std::string::npos) << c.text << ": " << digest.error();
        }
    }
}

// What Python's json module makes of `compact`: read it, then write it back as
// json.dumps(…, indent=2, ensure_ascii=False) (and compact, for `indent` "None").
std::string python_dumps(const std::string& compact, const char* indent) {
    ProcessOptions options;
    options.argv = {"python3", "-c",
                    fmt::format("import json, sys\n"
                                "value = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
                                "separators = None if {0} is not None else (',', ':')\n"
                                "sys.stdout.buffer.write(json.dumps(value, indent={0}, ensure_ascii=False, "
                                "separators=separators).encode('utf-8'))\n",
                                indent)};
    options.stdin_data = compact;
    options.timeout = std::chrono::seconds(120);
    auto done = run_process(options);
    if (!done || !done->success()) return "python3 failed: " + (done ? done->err : done.error());
    return done->out;
}

MeetingDigest sample_digest() {
    MeetingDigest d;
    d.title = "주간 \"출시\" 회의 \\ 정리\t끝";
    d.tldr = {"금요일 출시", "QA 일정 확인"};
    d.decisions = {{"금요일에 출시한다", std::nullopt}, {"베타 연장", "QA가 늦으면"}};
    d.action_items = {{"화자 1", "릴리스 노트 작성", "목요일"}, {std::nullopt, "서버 점검", std::nullopt}};
    d.open_questions = {"가격은?"};
    d.key_quotes = {{134.0, "화자 2", "이번엔 꼭 냅시다"},
                    {0.1, std::nullopt, "음"},
                    {3725.25, "화자 1", "끝"},
                    {std::nullopt, std::nullopt, ""},
                    {std::numeric_limits<double>::quiet_NaN(), "화자 3", "not a time"}};
    d.speakers = {{"화자 1", "민수"}, {"화자 2", std::nullopt}};
    return d;
}

TEST(MeetingDigestRecord, WritesLikePythonsJsonDumps) {
    const auto digest = sample_digest();
    const auto compact = dump_record(digest);
    const auto pretty = dump_record(digest, 2);
    EXPECT_EQ(pretty, python_dumps(compact, "2"));
    EXPECT_EQ(compact, python_dumps(compact, "None"));
    EXPECT_NE(compact.find(R"({"ts_sec":134.0,"speaker":"화자 2")"), std::string::npos) << compact;
    EXPECT_NE(compact.find(R"({"ts_sec":null,"speaker":"화자 3")"), std::string::npos) << compact;  // not finite
    EXPECT_FALSE(pretty.ends_with("\n"));
    // Read back, it is the same record, apart from the time that was not a number.
    auto again = parse_record<MeetingDigest>(pretty);
    ASSERT_TRUE(again) << again.error();
    auto expected = digest;
    expected.key_quotes[4].ts_sec.reset();
    EXPECT_EQ(*again, expected);
}

// The minutes the fake echoes back: prose, a code fence and the object, as models often answer.
const std::string kObject =
    R"({"speakers": [{"label": "화자 1", "name": "민수"}, {"label": "화자 2", "name": null}], )"
    R"("title": "주간 출시 회의", "tldr": ["금요일 출시", "QA {일정} 확인"], )"
    R"("decisions": [{"text": "금요일에 출시한다", "condition": null}, {"text": "베타 연장", "condition": "QA가 늦으면"}], )"
    R"("action_items": [{"owner": "화자 1", "task": "릴리스 노트 \"초안\" 작성", "due": "목요일"}, {"task": "서버 점검"}], )"
    R"("open_questions": [], "key_quotes": [{"ts_sec": 134, "speaker": "화자 2", "text": "이번엔 꼭 냅시다"}, )"
    R"({"ts_sec": 75.5, "text": "음"}], "confidence": 0.9})";

// The record Python builds from `object` with the defaults of missing keys, pretty-printed.
std::string python_expected_sidecar(const std::string& object) {
    ProcessOptions options;
    options.argv = {"python3", "-c",
                    "import json, sys\n"
                    "o = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
                    "r = {'title': o.get('title', ''), 'tldr': o.get('tldr', []),\n"
                    "     'decisions': [{'text': d.get('text', ''), 'condition': d.get('condition')} for d in o.get('decisions', [])],\n"
                    "     'action_items': [{'owner': a.get('owner'), 'task': a.get('task', ''), 'due': a.get('due')} for a in o.get('action_items', [])],\n"
                    "     'open_questions': o.get('open_questions', []),\n"
                    "     'key_quotes': [{'ts_sec': None if q.get('ts_sec') is None else float(q['ts_sec']), 'speaker': q.get('speaker'), 'text': q.get('text', '')} for q in o.get('key_quotes', [])],\n"
                    "     'speakers': [{'label': s.get('label', ''), 'name': s.get('name')} for s in o.get('speakers', [])]}\n"
                    "sys.stdout.buffer.write(json.dumps(r, indent=2, ensure_ascii=False).encode('utf-8'))\n"};
    options.stdin_data = object;
    options.timeout = std::chrono::seconds(120);
    auto done = run_process(options);
    if (!done || !done->success()) return "python3 failed: " + (done ? done->err : done.error());
    return done->out;
}

TEST(MeetingDigest, WritesTheRecordBesideTheRecordingAndAnswersIt) {
    FakeOpenAiServer fake;
    TempDir dir("digest-ok");
    const std::string minutes = "# 회의록\n\n요약은 아래와 같습니다.\n```json\n" + kObject + "\n```\n";
    write_file(dir / "talk.minutes.md", minutes);
    write_file(dir / "talk.digest.json", "an earlier digest");

    RecordingSink sink;
    auto digest = meeting_digest_core((dir / "talk.minutes.md").string(), fake_settings(fake, "fake-model"), sink);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(digest->title, "주간 출시 회의");
    ASSERT_EQ(digest->action_items.size(), 2u);
    EXPECT_EQ(digest->action_items[1], (ActionItem{std::nullopt, "서버 점검", std::nullopt}));
    ASSERT_EQ(digest->key_quotes.size(), 2u);
    EXPECT_EQ(digest->key_quotes[0].ts_sec, 134.0);

    const auto sidecar = read_file(dir / "talk.digest.json");
    EXPECT_EQ(sidecar, python_expected_sidecar(kObject));
    EXPECT_NE(sidecar.find("\"ts_sec\": 134.0,"), std::string::npos) << sidecar;

    const auto events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::pair(std::string("meeting-digest:progress"), std::string(R"({"line":"1/2 · 전사 읽는 중…"})")));
    EXPECT_EQ(events[1], std::pair(std::string("meeting-digest:progress"), std::string(R"({"line":"2/2 · 다이제스트 추출 중…"})")));

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json expected_messages = json::array({
        {{"role", "system"}, {"content", std::string(kDigestInstruction)}},
        {{"role", "user"}, {"content", "회의 전사:\n\n" + minutes}},
    });
    EXPECT_EQ(requests[0].at("body").at("messages"), expected_messages);
    for (const char* key : {"tools", "temperature", "max_tokens"}) EXPECT_FALSE(requests[0].at("body").contains(key));
}

TEST(MeetingDigest, TheLengthLimitCountsCharacters) {
    FakeOpenAiServer fake;
    TempDir dir("digest-long");
    const std::string note = "\n\n…(전사가 길어 일부만 사용합니다)";
    // The object comes first, so the echoed reply still holds it after the cut.
    const std::string at_limit = "{}" + repeated("가", 23'998);
    const std::string past_limit = at_limit + "나";
    struct Case {
        std::string minutes, sent;
    };
    const Case cases[] = {{at_limit, at_limit}, {past_limit, at_limit + note}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        write_file(dir / "long.minutes.md", cases[i].minutes);
        RecordingSink sink;
        auto digest = meeting_digest_core((dir / "long.minutes.md").string(), fake_settings(fake, "fake-model"), sink);
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(*digest, MeetingDigest{});
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), i + 1);
        EXPECT_EQ(requests[i].at("body").at("messages").at(1).at("content"), "회의 전사:\n\n" + cases[i].sent) << i;
    }
}

TEST(MeetingDigest, FailuresWriteNothing) {
    FakeOpenAiServer fake;
    const std::string echo = "fake answer: 회의 전사:\n\n";
    const std::string long_prose = repeated("결정 없음 ", 40);  // 240 characters, no brace
    struct Case {
        const char* what;
        std::optional<std::string> minutes;  // none: no file at all; "/": a folder
        std::string model;
        std::string error;                   // the whole text, or its start when `prefix`
        bool prefix;
        size_t events;
    };
    const std::string unclosed = "결정: {\"title\": \"x\", \"tldr\": [\"}";
    const Case cases[] = {
        {"missing file", std::nullopt, "fake-model", "transcript not found: {path}", false, 0},
        {"a folder", "/", "fake-model", "transcript not found: {path}", false, 0},
        {"spaces and line feeds", "  \n \n", "fake-model", "transcript is empty", false, 1},
        {"not UTF-8", "\xc3\x28", "fake-model", "read transcript: ", true, 1},
        {"key rejected", "화자 1: {}", "status-401", "API key rejected (HTTP 401)", false, 2},
        {"no text in the reply", "화자 1: {}", "tools", "LLM returned an empty digest", false, 2},
        {"no object: the first 200 characters", long_prose, "fake-model",
         // 21 characters of the echo, then 179 of the prose (29 times 6, then 5)
         "no JSON object in LLM reply: " + echo + repeated("결정 없음 ", 29) + "결정 없음", false, 2},
        {"an object that never closes", unclosed, "fake-model", "no JSON object in LLM reply: " + echo + unclosed, false,
         2},
        {"a null title", R"({"title": null})", "fake-model", "digest JSON parse: invalid type: null, expected a string",
         true, 2},
        {"a prose brace that is no digest", R"(참고 {메모} 그리고 {"title": "x"})", "fake-model",
         "digest JSON parse: ", true, 2},
        {"a time given as text", R"({"key_quotes": [{"ts_sec": "02:14"}]})", "fake-model", "digest JSON parse: ", true,
         2},
    };
    for (const auto& c : cases) {
        TempDir dir("digest-fail");
        const auto path = dir / "talk.minutes.md";
        if (c.minutes == "/") fs::create_directory(path);
        else if (c.minutes) write_file(path, *c.minutes);
        write_file(dir / "talk.digest.json", "an earlier digest");

        RecordingSink sink;
        auto digest = meeting_digest_core(path.string(), fake_settings(fake, c.model), sink);
        ASSERT_FALSE(digest) << c.what;
        const auto expected = testing::with_path(c.error, path.string());
        if (c.prefix) { EXPECT_TRUE(digest.error().starts_with(expected)) << c.what << ": " << digest.error(); }
        else EXPECT_EQ(digest.error(), expected) << c.what;
        EXPECT_EQ(sink.events().size(), c.events) << c.what;
        EXPECT_EQ(read_file(dir / "talk.digest.json"), "an earlier digest") << c.what;
    }
}

TEST(MeetingDigest, AnUnreachableEndpointGivesTheLocalModelAdvice) {
    TempDir dir("digest-unreachable");
    write_file(dir / "talk.minutes.md", "화자 1: {}");
    auto settings = meeting_minutes::ModelSettings{"ollama", fmt::format("http://127.0.0.1:{}/v1/", testing::closed_port()),
                                                   "llama3", std::nullopt};
    RecordingSink sink;
    auto digest = meeting_digest_core((dir / "talk.minutes.md").string(), settings, sink);
    ASSERT_FALSE(digest);
    // The endpoint exactly as passed, trailing "/" included.
    EXPECT_EQ(digest.error(), "LLM_UNREACHABLE: " + settings.endpoint + " · " + chat::local_ai::recommend().install_hint());
    EXPECT_FALSE(fs::exists(dir / "talk.digest.json"));
}

TEST(MeetingDigest, AFailedWriteIsReportedNotAnsweredAsSuccess) {
    FakeOpenAiServer fake;
    TempDir dir("digest-write");
    write_file(dir / "talk.minutes.md", R"({"title": "x"})");
    write_file(dir / "talk.digest.json" / "kept", "x");  // a folder cannot be replaced by a file
    RecordingSink sink;
    auto digest = meeting_digest_core((dir / "talk.minutes.md").string(), fake_settings(fake, "fake-model"), sink);
    ASSERT_FALSE(digest);
    EXPECT_TRUE(digest.error().starts_with("write digest: ")) << digest.error();
}

TEST(MeetingDigestCommand, AnswersTheRecordCompact) {
    FakeOpenAiServer fake;
    TempDir dir("digest-command");
    write_file(dir / "talk.minutes.md", kObject);
    commands::CommandTable table;
    register_meeting_digest_command(table);
    const auto* command = table.find("meeting_digest");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->mode, commands::Mode::async);

    const json args = {{"transcriptPath", (dir / "talk.minutes.md").string()}, {"presetId", "openai"},
                       {"endpoint", fake.base()}, {"model", "fake-model"}, {"apiKey", ""}};
    auto answer = command->sync(commands::Args("meeting_digest", args), commands::CallContext{});
    ASSERT_TRUE(answer) << answer.error();
    const auto compact = answer->dump();
    EXPECT_EQ(compact, python_dumps(compact, "None"));
    EXPECT_EQ(python_dumps(compact, "2"), read_file(dir / "talk.digest.json"));  // the same record as the file
    EXPECT_NE(compact.find(R"("key_quotes":[{"ts_sec":134.0,"speaker":"화자 2")"), std::string::npos) << compact;

    json wrong = args;
    wrong["apiKey"] = 5;
    auto refused = command->sync(commands::Args("meeting_digest", wrong), commands::CallContext{});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("invalid args `apiKey` for command `meeting_digest`")) << refused.error();
}

}  // namespace
}  // namespace corvane::meeting_digest
