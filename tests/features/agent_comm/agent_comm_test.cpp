#include "features/agent_comm/agent_comm.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

namespace corvane::agent_comm {
namespace {

using corvane::testing::TempDir;
using corvane::testing::lines_of;
using corvane::testing::read_file;
using corvane::testing::write_file;

std::filesystem::path messages_of(const TempDir& dir) { return dir.path() / ".corvane" / "agent-messages.jsonl"; }

void append_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

TEST(AgentMessages, PostedEntriesCarryTheirKindInTheIdAndAreStoredAsAnswered) {
    TempDir dir("agent-comm");
    struct Case { const char* kind; const char* prefix; };
    const Case cases[] = {{"message", "m"}, {"question", "q"}, {"answer", "a"}, {"note", "m"}};
    const std::regex form(R"(([mqa])_([0-9a-f]+)_([0-9a-f]{4,8}))");
    std::set<std::string> ids;
    for (const auto& c : cases) {
        MessageFields fields{c.kind, "   ", std::string("claude"), std::nullopt, std::string("q_1_0001")};
        auto entry = post_message(dir.path().string(), fields);
        ASSERT_TRUE(entry) << entry.error();
        std::smatch m;
        const std::string id = (*entry)["id"];
        ASSERT_TRUE(std::regex_match(id, m, form)) << id;
        EXPECT_EQ(m[1], c.prefix);
        // The millisecond part is the entry's own time, give or take the clock readings between.
        const auto ms = std::stoull(m[2], nullptr, 16);
        EXPECT_LE(ms, (*entry)["ts"].get<std::uint64_t>());
        EXPECT_GE(ms + 1000, (*entry)["ts"].get<std::uint64_t>());
        EXPECT_EQ((*entry)["body"], "   ");  // blanks are a body
        EXPECT_EQ((*entry)["kind"], c.kind);
        EXPECT_TRUE((*entry)["to"].is_null());
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 4u);
    auto lines = lines_of(read_file(messages_of(dir)));
    ASSERT_EQ(lines.size(), 4u);
    // Compact, keys in ascending order, absent fields null.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\{"body":"   ","from":"claude","id":"m_[0-9a-f]+_[0-9a-f]{4,8}",)"
                                                      R"("kind":"message","ref":"q_1_0001","to":null,"ts":\d+\})")))
        << lines[0];
}

TEST(AgentMessages, AnEmptyBodyIsRefusedAndNothingIsWritten) {
    TempDir dir("agent-comm");
    auto entry = post_message(dir.path().string(), MessageFields{"message", "", {}, {}, {}});
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), "body must not be empty");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".corvane"));
}

TEST(AgentMessages, IdsInOneMillisecondDiffer) {
    std::set<std::string> ids;
    for (int i = 0; i < 2000; ++i) ids.insert(message_id("message", 1'700'000'000'000));
    EXPECT_EQ(ids.size(), 2000u);
    EXPECT_EQ(message_id("question", 1'700'000'000'000).rfind("q_18bcfe56800_", 0), 0u);
}

TEST(AgentMessages, ListingFiltersTheNewestWindowAndKeepsTheLastMatches) {
    TempDir dir("agent-comm");
    // Oldest first: a question, then nine messages to "codex", a JSON number, an answer.
    const std::uint64_t t0 = 1'700'000'000'000;
    auto line = [&](const std::string& id, const std::string& kind, const std::string& to, std::uint64_t dt) {
        return json{{"id", id}, {"kind", kind}, {"to", to}, {"ts", t0 + dt}}.dump() + "\n";
    };
    std::string text = line("q1", "question", "claude", 100);
    for (int i = 0; i < 9; ++i) text += line("m" + std::to_string(i), "message", "codex", 200 + i);
    text += "42\n";
    text += line("a1", "answer", "claude", 300);
    append_text(messages_of(dir), text);
    const std::string root = dir.path().string();

    auto ids = [](const ordered_json& listed) {
        std::vector<std::string> out;
        for (const auto& v : listed["messages"]) out.push_back(v.is_object() ? v["id"].get<std::string>() : v.dump());
        return out;
    };
    // limit 2: only the newest 8 lines are searched, so the old question is not found.
    auto questions = list_messages(root, 2, ListFilter{std::string("question"), {}, {}, {}});
    ASSERT_TRUE(questions) << questions.error();
    EXPECT_EQ(questions->dump(), R"({"count":0,"messages":[]})");

    auto to_claude = list_messages(root, 50, ListFilter{{}, std::string("claude"), {}, {}});
    EXPECT_EQ(ids(*to_claude), (std::vector<std::string>{"q1", "a1"}));

    // The number is listed without filters and fails every string filter.
    auto newest = list_messages(root, 3, ListFilter{});
    EXPECT_EQ(ids(*newest), (std::vector<std::string>{"m8", "42", "a1"}));
    EXPECT_EQ((*newest)["count"], 3);
    auto kinds = list_messages(root, 50, ListFilter{std::string("message"), {}, {}, {}});
    EXPECT_EQ((*kinds)["count"], 9);

    // since_ts includes an entry at exactly that time.
    auto since = list_messages(root, 50, ListFilter{{}, {}, {}, t0 + 208});
    EXPECT_EQ(ids(*since), (std::vector<std::string>{"m8", "a1"}));

    EXPECT_EQ(list_messages(root, 0, ListFilter{})->dump(), R"({"count":0,"messages":[]})");
}

TEST(AgentMessages, ListingAWorkspaceWithoutLogsCreatesTheFolderAndFindsNothing) {
    TempDir dir("agent-comm");
    auto listed = list_messages(dir.path().string(), 50, ListFilter{});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->dump(), R"({"count":0,"messages":[]})");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".corvane"));

    write_file(dir.path() / "file", "x");
    auto blocked = list_messages((dir.path() / "file").string(), 50, ListFilter{});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().rfind("mkdir .corvane: ", 0), 0u) << blocked.error();
}

TEST(AuditLog, SecondsFromTheGitWriterAndMillisecondsBothPassAMillisecondSince) {
    TempDir dir("agent-comm");
    const std::string root = dir.path().string();
    // The git write engine's line: ts in seconds, an hour after the since below.
    append_text(dir.path() / ".corvane" / "audit-log.jsonl",
                R"({"diff_len":12,"tool":"command_write","ts":1700003600})" "\n"
                R"({"diff_len":3,"tool":"command_write","ts":1699990000})" "\n");
    ASSERT_TRUE(audit_record(root, "apply_edit", json{{"find_len", 1}, {"path", "a.md"}, {"replace_len", 2}}));
    auto lines = lines_of(read_file(dir.path() / ".corvane" / "audit-log.jsonl"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\{"args":\{"find_len":1,"path":"a.md","replace_len":2\},"tool":"apply_edit","ts":\d{13}\})")))
        << lines[2];

    auto since = query_audit_log(root, 50, ListFilter{{}, {}, {}, std::uint64_t{1'700'000'000'000}});
    ASSERT_TRUE(since) << since.error();
    ASSERT_EQ((*since)["count"], 2);
    EXPECT_EQ((*since)["entries"][0]["ts"], 1700003600);  // returned as stored
    auto edits = query_audit_log(root, 50, ListFilter{{}, {}, std::string("apply_edit"), {}});
    EXPECT_EQ((*edits)["count"], 1);
}

TEST(ReadJsonl, SkipsWhatIsNotAWholeJsonLine) {
    TempDir dir("agent-comm");
    auto path = dir.path() / "log.jsonl";
    EXPECT_TRUE(read_jsonl(path, 10)->empty());  // no file: nothing, not an error
    write_file(path, "{\"a\":1}\n\n   \nnot json\n\xff\xfe\"bad utf8\"\n[1,2]\n{\"a\":1,\"a\":2}\n\"last\"\n{\"half\":");
    auto values = read_jsonl(path, 10);
    ASSERT_TRUE(values) << values.error();
    // The line still being written at the end is left for the next reader.
    EXPECT_EQ(json(*values).dump(), R"([{"a":1},[1,2],"last"])");
    EXPECT_EQ(json(*read_jsonl(path, 2)).dump(), R"([[1,2],"last"])");
}

// Lines of many lengths across the reader's chunk boundaries: the tail read gives exactly what
// a plain front-to-back parse of the file gives, for every window size.
TEST(ReadJsonl, TheTailMatchesAWholeFileParse) {
    TempDir dir("agent-comm");
    auto path = dir.path() / "log.jsonl";
    std::vector<json> all;
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        json v = {{"i", i}, {"pad", std::string((i * 7919) % 700, 'x')}};
        all.push_back(v);
        text += v.dump() + "\n";
        if (i % 500 == 0) text += "\n";  // blank lines scattered in
    }
    write_file(path, text);
    for (std::uint64_t keep : {1ull, 2ull, 199ull, 200ull, 1000ull, 2999ull, 3000ull, 5000ull}) {
        auto values = read_jsonl(path, keep);
        ASSERT_TRUE(values) << values.error();
        const std::size_t n = std::min<std::size_t>(keep, all.size());
        ASSERT_EQ(values->size(), n) << keep;
        EXPECT_EQ(json(*values), json(std::vector<json>(all.end() - n, all.end()))) << keep;
    }
}

// The window is found from the end: a log with gigabytes of unreadable bytes before its last
// lines answers as soon as those lines are read (a sparse file takes no disk space).
TEST(ReadJsonl, ReadsOnlyTheTailOfAHugeLog) {
    TempDir dir("agent-comm");
    auto path = dir.path() / "log.jsonl";
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
        ::close(fd);
    }
    append_text(path, "\n{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
    auto values = read_jsonl(path, 2);
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ(json(*values).dump(), R"([{"n":2},{"n":3}])");
}

TEST(AppendJsonl, AnEntryAfterATornLineStaysReadable) {
    TempDir dir("agent-comm");
    auto path = dir.path() / "log.jsonl";
    write_file(path, "{\"a\":1}\n{\"torn\":");  // a writer that died mid-line
    ASSERT_TRUE(append_jsonl(path, json{{"b", 2}}));
    EXPECT_EQ(read_file(path), "{\"a\":1}\n{\"torn\":\n{\"b\":2}\n");
    EXPECT_EQ(json(*read_jsonl(path, 10)).dump(), R"([{"a":1},{"b":2}])");
}

// Several processes appending at once: every line whole, none lost.
TEST(AppendJsonl, ConcurrentProcessesLeaveWholeLines) {
    TempDir dir("agent-comm");
    const std::string root = dir.path().string();
    constexpr int kProcesses = 6, kEach = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool all = true;
            for (int i = 0; i < kEach; ++i) {
                // Bodies long enough that a torn write would show.
                MessageFields fields{"message", std::string(3000 + p * 100 + i, char('a' + p)), {}, {}, {}};
                all &= static_cast<bool>(post_message(root, fields));
            }
            ::_exit(all ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto lines = lines_of(read_file(messages_of(dir)));
    ASSERT_EQ(lines.size(), std::size_t{kProcesses * kEach});
    std::set<std::string> ids;
    for (const auto& line : lines) {
        auto v = json::parse(line);
        const std::string body = v["body"];
        EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
        ids.insert(v["id"]);
    }
    EXPECT_EQ(ids.size(), lines.size());
}

}  // namespace
}  // namespace corvane::agent_comm
