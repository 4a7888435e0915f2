#include "features/map/extract.h"

#include "core/json_strict.h"
#include "core/text.h"
#include "features/map/db.h"
#include "features/map/doc_text.h"
#include "features/map/sqlite_util.h"
#include "platform/keystore/keystore.h"
#include "tests/features/dispatch/dispatch_fixture.h"
#include "tests/support/fake_openai.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace map_extract_test {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::map;
using corvane::dispatch::testing_support::FakeAgents;
using corvane::dispatch::testing_support::RecordingSink;
using corvane::testing::FakeOpenAiServer;
using corvane::testing::TempDir;

// A workspace folder with a map whose rows the test writes itself, so that the pass is tested
// on exactly the rows it is given.
class Workspace {
public:
    Workspace() {
        auto db = open_db(path());
        if (!db) throw std::runtime_error(db.error());
    }

    std::string path() const { return dir_.path().string(); }

    // Writes the file (when `content` is given) and its row.
    void add(const std::string& rel_path, const std::optional<std::string>& content,
             const std::optional<std::string>& source = std::nullopt,
             const std::string& doc_date = "2026-01-02T03:04:05+00:00") {
        fs::path file = dir_.path() / rel_path;
        if (content) {
            fs::create_directories(file.parent_path());
            corvane::testing::write_file(file, *content);
        }
        Db db = open();
        auto stmt = Stmt::prepare(db, "INSERT INTO documents (rel_path, abs_path, doc_date, content_hash, source) "
                                      "VALUES (?1, ?2, ?3, 'x', ?4)");
        ASSERT_TRUE(stmt) << stmt.error();
        stmt->bind(1, std::string_view(rel_path))
            .bind(2, std::string_view(file.string()))
            .bind(3, std::string_view(doc_date))
            .bind(4, source);
        auto done = stmt->run();
        ASSERT_TRUE(done) << done.error();
    }

    Db open() const {
        auto db = open_db(path());
        if (!db) throw std::runtime_error(db.error());
        return std::move(*db);
    }

    // One column of one row, "NULL" for NULL.
    std::string cell(const std::string& rel_path, const std::string& column) const {
        Db db = open();
        auto stmt = Stmt::prepare(db, "SELECT " + column + " FROM documents WHERE rel_path = ?1");
        if (!stmt) return "prepare: " + stmt.error();
        stmt->bind(1, std::string_view(rel_path));
        auto row = stmt->step();
        if (!row || !*row) return "no row";
        return stmt->text(0).value_or("NULL");
    }

    // The rel_paths that a full-text search of `phrase` finds.
    std::vector<std::string> search(const std::string& phrase) const {
        Db db = open();
        auto stmt = Stmt::prepare(db,
                                  "SELECT d.rel_path FROM documents_fts JOIN documents d ON d.id = documents_fts.rowid "
                                  "WHERE documents_fts MATCH ?1 ORDER BY d.rel_path");
        std::vector<std::string> out;
        if (!stmt) return {"prepare: " + stmt.error()};
        stmt->bind(1, std::string_view("\"" + phrase + "\""));
        while (true) {
            auto row = stmt->step();
            if (!row || !*row) break;
            out.push_back(stmt->text_or_empty(0));
        }
        return out;
    }

private:
    TempDir dir_{"map-extract"};
};

std::vector<json> events_named(RecordingSink& sink, const std::string& name) {
    std::vector<json> out;
    for (auto& [event, payload] : sink.taken())
        if (event == name) out.push_back(payload);
    return out;
}

// The events of the pass itself, in the order they were sent (a CLI run adds its own).
std::vector<std::pair<std::string, json>> pass_events(RecordingSink& sink) {
    std::vector<std::pair<std::string, json>> out;
    for (auto& e : sink.taken())
        if (e.first.rfind("workspace_map:", 0) == 0) out.push_back(e);
    return out;
}

Extractor chat_extractor(const FakeOpenAiServer& server, const std::string& model,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto extractor = build_extractor("api", "openai", server.base(), model, std::string("sk-test"), timeout);
    if (!extractor) throw std::runtime_error(extractor.error());
    return *extractor;
}

// ---- reading answers ----

TEST(ExtractJsonObject, TakesTheFirstCompleteTopLevelObject) {
    struct Case {
        std::string text;
        std::optional<std::string> object;
    };
    const Case cases[] = {
        {R"({"a":1})", R"({"a":1})"},
        {"Here you go:\n```json\n{\"a\": {\"b\": [1, {}]}}\n```\nDone.", R"({"a": {"b": [1, {}]}})"},
        // An escaped quote followed by a brace inside a string does not end the object.
        {R"({"summary":"say \"}\" now","x":1} tail})", R"({"summary":"say \"}\" now","x":1})"},
        // An escaped backslash does not escape the closing quote after it.
        {R"({"p":"C:\\"} {"q":2})", R"({"p":"C:\\"})"},
        {R"({"s":"{{{"})", R"({"s":"{{{"})"},
        {R"(prose with a {brace} first, then {"a":1})", "{brace}"},
        {R"({"a":1)", std::nullopt},
        {R"({"a":"}", "b":)", std::nullopt},
        {"no object at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = extract_json_object(c.text);
        ASSERT_EQ(got.has_value(), c.object.has_value()) << c.text;
        if (got) { EXPECT_EQ(std::string(*got), *c.object) << c.text; }
    }
}

TEST(ExtractionFromValue, ReadsFlagsAndConfidenceLeniently) {
    struct Case {
        json canonical;
        json confidence;
        bool want_canonical;
        double want_confidence;
    };
    const Case cases[] = {
        {true, 0.5, true, 0.5},
        {"TRUE", "0.8", true, 0.8},
        {"tRuE", 7, true, 7},
        {"true ", "abc", false, 0},
        {"yes", "+0.25", false, 0.25},
        {1, " 0.5", false, 0},
        {json(), json::array({0.5}), false, 0},
        {false, "1e-1", false, 0.1},
    };
    for (const auto& c : cases) {
        json value = {{"canonical", c.canonical}, {"confidence", c.confidence}};
        Extraction e = extraction_from_value(value);
        EXPECT_EQ(e.canonical, c.want_canonical) << value.dump();
        EXPECT_DOUBLE_EQ(e.confidence, c.want_confidence) << value.dump();
    }
}

TEST(ExtractionFromValue, TrimsTextsAndListsAndDropsWhatIsNotText) {
    json value = json::parse(R"({
        "type": " test-report, decision ",
        "doc_date": "\u3000 2024-03-05\n",
        "chip_rev": 5,
        "build_target": null,
        "summary": "  보드에서 측정  ",
        "entities": "  TX_EN  ",
        "topics": ["  rf ", 3, "", "  ", "dsp"],
        "key_claims": {"not": "a list"},
        "supersedes": ["old/Plan.MD"]
    })");
    Extraction e = extraction_from_value(value);
    EXPECT_EQ(e.type, "test-report, decision");
    EXPECT_EQ(e.doc_date, "2024-03-05");
    EXPECT_EQ(e.chip_rev, "");
    EXPECT_EQ(e.build_target, "");
    EXPECT_EQ(e.summary, "보드에서 측정");
    EXPECT_EQ(e.verdict, "");
    EXPECT_EQ(e.entities, (std::vector<std::string>{"TX_EN"}));
    EXPECT_EQ(e.topics, (std::vector<std::string>{"rf", "dsp"}));
    EXPECT_TRUE(e.key_claims.empty());
    EXPECT_TRUE(e.open_questions.empty());
    EXPECT_EQ(e.supersedes, (std::vector<std::string>{"old/Plan.MD"}));

    Extraction none = extraction_from_value(json::array({1, 2}));
    EXPECT_EQ(none.summary, "");
    EXPECT_FALSE(none.canonical);
}

// ---- the extractor ----

TEST(BuildExtractor, ChoosesTheExtractorByName) {
    const std::string no_model =
        "No extraction model configured. Set a cheap model (endpoint + model) in Settings → AI before building the "
        "Zuzaredav Ido.";
    struct Case {
        std::string name, endpoint, model;
        std::string error;  // empty: builds
        bool cli;
        std::string extractor_name;
        size_t concurrency;
    };
    const Case cases[] = {
        {"api", "http://127.0.0.1:9/v1", " cheap-model ", "", false, " cheap-model ", 6},
        {"", "http://127.0.0.1:9/v1", "m", "", false, "m", 6},
        {"api", "http://127.0.0.1:9/v1", " \u3000\t", no_model, false, "", 0},
        {"", "  ", "m", no_model, false, "", 0},
        {"claude", "", "", "", true, "claude", 3},
        {"codex", "", "", "", true, "codex", 3},
        {"gemini", "", "", "", true, "gemini", 3},
        {"Claude", "", "", "unknown extractor 'Claude' (use api|claude|codex|gemini)", false, "", 0},
        {"openai", "e", "m", "unknown extractor 'openai' (use api|claude|codex|gemini)", false, "", 0},
    };
    for (const auto& c : cases) {
        auto got = build_extractor(c.name, "openai", c.endpoint, c.model, std::string());
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(got->is_cli(), c.cli) << c.name;
        EXPECT_EQ(got->name(), c.extractor_name) << c.name;
        EXPECT_EQ(got->concurrency(), c.concurrency) << c.name;
    }
}

TEST(BuildExtractor, RunsCliExtractorsInAPrivateEmptyFolder) {
    auto extractor = build_extractor("codex", "", "", "", std::nullopt);
    ASSERT_TRUE(extractor) << extractor.error();
    fs::path cwd = extractor->cwd();
    ASSERT_TRUE(fs::is_directory(cwd)) << cwd;
    EXPECT_NE(fs::canonical(cwd), fs::canonical(fs::temp_directory_path()));
    auto perms = fs::status(cwd).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << cwd;
}

TEST(ExtractionPrompt, StatesEveryKeyInOrderWithTheRulesQuoted) {
    std::string_view p = extraction_prompt;
    EXPECT_EQ(p.size(), 2651u);
    EXPECT_TRUE(p.starts_with("You extract a compact, STRICT-JSON record from ONE engineering document (Korean or "
                              "English; hardware / FPGA / RF domain)."));
    EXPECT_TRUE(p.ends_with("Rules: STRICT JSON only. Use empty string/array/false when a field is absent — never "
                            "omit a key. Korean stays Korean in summary/verdict/key_claims/open_questions."));
    const char* in_order[] = {
        "\"what is the CURRENT status of X?\"",
        "\"did I already do/decide this?\"",
        "Extract ONLY what the text actually says — conservative and quote-anchored.",
        "NEVER invent.",
        "Output ONE JSON object and nothing else (no markdown, no prose, no code fence). Schema:",
        "\"type\"", "\"meeting-note,decision\"", "\"analysis,proposal\"",
        "\"doc_date\"", "Do NOT guess from the filename.",
        "\"chip_rev\"", "\"ES3\"",
        "\"build_target\"", "\"fpga-proto\"", "\"real-chip\"", "\"sim\"",
        "\"summary\"", "\"verdict\"", "\"entities\"", "\"file.vhd:123\"",
        "these are graph join keys, so prefer precise identifiers over prose",
        "\"topics\"", "\"key_claims\"",
        "COPY the sentence — never paraphrase or recompute numbers (a dB/threshold value one word off silently "
        "corrupts the record).",
        "\"open_questions\"", "\"canonical\"", "\"본 문서가 정본\"", "\"이 문서를 최신 기준으로\"", "\"supersedes prior\"",
        "\"supersedes\"", "\"confidence\"", "Rules:",
    };
    size_t at = 0;
    for (const char* piece : in_order) {
        size_t found = p.find(piece, at);
        ASSERT_NE(found, std::string_view::npos) << "missing or out of order: " << piece;
        at = found + 1;
    }
}

// ---- the database side ----

TEST(UpsertExtraction, WritesTheRecordAndClampsTheConfidence) {
    struct Case {
        double confidence;
        std::string doc_date;
        std::string want_confidence;
        std::string want_date;
    };
    const Case cases[] = {
        {0.25, "", "0.25", "2026-01-02T03:04:05+00:00"},  // an empty date keeps the scan's
        {7, "2024-03-05", "1.0", "2024-03-05"},
        {-3, " 2024-03-06 ", "0.0", "2024-03-06"},
        {std::nan(""), "", "0.0", "2026-01-02T03:04:05+00:00"},
    };
    Workspace ws;
    int n = 0;
    for (const auto& c : cases) {
        std::string rel = "doc" + std::to_string(n++) + ".md";
        ws.add(rel, std::nullopt);
        Extraction e;
        e.type = "spec";
        e.summary = "요약";
        e.key_claims = {"a \"quoted\" claim", "둘"};
        e.canonical = true;
        e.confidence = c.confidence;
        e.doc_date = c.doc_date;
        Db db = ws.open();
        auto done = upsert_extraction(db, rel, e, "cheap-model");
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(ws.cell(rel, "extraction_confidence"), c.want_confidence) << rel;
        EXPECT_EQ(ws.cell(rel, "doc_date"), c.want_date) << rel;
        EXPECT_EQ(ws.cell(rel, "key_claims"), R"(["a \"quoted\" claim","둘"])");
        EXPECT_EQ(ws.cell(rel, "entities"), "[]");
        EXPECT_EQ(ws.cell(rel, "supersedes"), "[]");
        EXPECT_EQ(ws.cell(rel, "canonical"), "1");
        EXPECT_EQ(ws.cell(rel, "extractor_model"), "cheap-model");
        EXPECT_TRUE(std::regex_match(ws.cell(rel, "extracted_at"),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
            << ws.cell(rel, "extracted_at");
    }
}

TEST(UpsertExtraction, LeavesHumanRowsAlone) {
    Workspace ws;
    ws.add("notes.summary.md", std::nullopt, std::string("human"));
    Extraction e;
    e.summary = "machine words";
    Db db = ws.open();
    ASSERT_TRUE(upsert_extraction(db, "notes.summary.md", e, "m"));
    ASSERT_TRUE(upsert_extraction(db, "missing.md", e, "m"));  // no row: not an error
    EXPECT_EQ(ws.cell("notes.summary.md", "summary"), "NULL");
    EXPECT_EQ(ws.cell("notes.summary.md", "extracted_at"), "NULL");
}

TEST(LoadDocsForExtraction, SelectsNonHumanRowsInByteOrder) {
    Workspace ws;
    ws.add("b.md", std::nullopt);
    ws.add("B.md", std::nullopt);
    ws.add("a/z.md", std::nullopt);
    ws.add("human.md", std::nullopt, std::string("human"));
    ws.add("llm-source.md", std::nullopt, std::string("other"));
    {
        Db db = ws.open();
        ASSERT_TRUE(exec(db, "UPDATE documents SET extracted_at = '2026-01-01T00:00:00+00:00' WHERE rel_path = 'b.md'"));
    }
    Db db = ws.open();
    auto paths = [](const std::vector<DocToExtract>& docs) {
        std::vector<std::string> out;
        for (auto& d : docs) out.push_back(d.rel_path);
        return out;
    };
    auto all = load_docs_for_extraction(db, false);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(paths(*all), (std::vector<std::string>{"B.md", "a/z.md", "b.md", "llm-source.md"}));
    auto fresh = load_docs_for_extraction(db, true);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(paths(*fresh), (std::vector<std::string>{"B.md", "a/z.md", "llm-source.md"}));
    EXPECT_EQ(all->front().abs_path, (fs::path(ws.path()) / "B.md").string());
}

TEST(LoadDocsForExtraction, FailsOnARowWithoutPath) {
    Workspace ws;
    Db db = ws.open();
    ASSERT_TRUE(exec(db, "INSERT INTO documents (rel_path, abs_path) VALUES (NULL, '/x')"));
    auto docs = load_docs_for_extraction(db, false);
    ASSERT_FALSE(docs);
    EXPECT_TRUE(docs.error().starts_with("row: ")) << docs.error();
}

// ---- the pass against a chat endpoint ----

// The fake endpoint answers "fake answer: " + the user message, so a document whose body is a
// JSON record comes back as that record, prefixed with prose the pass must see past.
TEST(RunExtraction, StoresTheRecordsAndRebuildsTheIndex) {
    Workspace ws;
    ws.add("a.md",
           "# 측정\n\n{\"type\":\"test-report, decision\",\"summary\":\"보드에서 측정한 ACLR measured\","
           "\"key_claims\":[\"  ACLR -45 dBc  \", 3, \"\"],\"canonical\":\"TRUE\",\"confidence\":\"0.8\","
           "\"doc_date\":\"\",\"entities\":\"  TX_EN  \"}\n");
    // The script's braces come first in the file; only the prepared text reaches the model.
    ws.add("b.html",
           "<html><script>var x = {\"summary\":\"from the script\"};</script><p>{\"summary\":\"from html &amp; "
           "more\",\"doc_date\":\"2024-03-05\",\"confidence\":7}</p></html>");
    ws.add("c.md", " \n\t\n");              // empty after trimming: skipped, never sent
    ws.add("d.md", "no record in here\n");  // the answer holds no object: skipped
    ws.add("e.md", std::nullopt);           // file missing: skipped
    ws.add("f.md", std::string("\xff\xfe bad bytes"));  // not UTF-8: skipped
    ws.add("human.md", "{\"summary\":\"never asked\"}", std::string("human"));
    FakeOpenAiServer server;
    RecordingSink sink;

    auto result = run_extraction(sink, ws.path(), chat_extractor(server, "cheap-model"), false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (ExtractResult{6, 2, 4, 0}));
    EXPECT_EQ(dump_record(*result), R"({"total":6,"extracted":2,"skipped":4,"failed":0})");

    EXPECT_EQ(ws.cell("a.md", "summary"), "보드에서 측정한 ACLR measured");
    EXPECT_EQ(ws.cell("a.md", "type"), "test-report, decision");
    EXPECT_EQ(ws.cell("a.md", "key_claims"), R"(["ACLR -45 dBc"])");
    EXPECT_EQ(ws.cell("a.md", "entities"), R"(["TX_EN"])");
    EXPECT_EQ(ws.cell("a.md", "canonical"), "1");
    EXPECT_EQ(ws.cell("a.md", "extraction_confidence"), "0.8");
    EXPECT_EQ(ws.cell("a.md", "doc_date"), "2026-01-02T03:04:05+00:00");
    EXPECT_EQ(ws.cell("a.md", "extractor_model"), "cheap-model");
    EXPECT_EQ(ws.cell("b.html", "summary"), "from html & more");
    EXPECT_EQ(ws.cell("b.html", "doc_date"), "2024-03-05");
    EXPECT_EQ(ws.cell("b.html", "extraction_confidence"), "1.0");
    EXPECT_EQ(ws.cell("d.md", "extracted_at"), "NULL");
    EXPECT_EQ(ws.cell("human.md", "summary"), "NULL");

    // The index was rebuilt at the end: both new summaries are found by a full-text search.
    EXPECT_EQ(ws.search("measured"), (std::vector<std::string>{"a.md"}));
    EXPECT_EQ(ws.search("html"), (std::vector<std::string>{"b.html"}));

    // What the model was sent: the prompt as the system message, the file's name and its
    // prepared text as the user message; nothing for unreadable, empty or human documents.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::vector<std::string> users;
    for (auto& r : requests) {
        const json& messages = r["body"]["messages"];
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0]["role"], "system");
        EXPECT_EQ(messages[0]["content"], std::string(extraction_prompt));
        EXPECT_EQ(messages[1]["role"], "user");
        EXPECT_EQ(r["body"]["model"], "cheap-model");
        users.push_back(messages[1]["content"].get<std::string>());
    }
    std::sort(users.begin(), users.end());
    EXPECT_EQ(users[0], "FILE: a.md\n\n" + prepare_doc_text(corvane::testing::read_file(fs::path(ws.path()) / "a.md"),
                                                            false));
    EXPECT_EQ(users[1], "FILE: b.html\n\n" + prepare_doc_text(corvane::testing::read_file(fs::path(ws.path()) / "b.html"),
                                                              true));
    EXPECT_EQ(users[2], "FILE: d.md\n\nno record in here");

    // One progress event per document with its own "done", then the final one.
    auto events = pass_events(sink);
    ASSERT_EQ(events.size(), 7u);
    std::vector<std::string> finished;
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].first, "workspace_map:extract-progress");
        const json& p = events[i].second;
        EXPECT_EQ(p.dump().substr(0, 20), R"({"current_rel_path":)") << p.dump();
        EXPECT_EQ(p.size(), 4u);
        EXPECT_EQ(p["workspace_path"], ws.path());
        EXPECT_EQ(p["total"], 6);
        EXPECT_EQ(p["done"], std::min<size_t>(i + 1, 6));
        if (i < 6) finished.push_back(p["current_rel_path"]);
    }
    EXPECT_EQ(events.back().second["current_rel_path"], "");
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::vector<std::string>{"a.md", "b.html", "c.md", "d.md", "e.md", "f.md"}));
}

TEST(RunExtraction, ReadsOnlyFilesInsideTheWorkspace) {
    // A map file that came with the folder may name any path; only the workspace's own files are
    // read and sent to the model.
    TempDir elsewhere("map-extract-outside");
    corvane::testing::write_file(elsewhere / "secret.md", "{\"summary\":\"outside words\"}");
    Workspace ws;
    ws.add("inside.md", "{\"summary\":\"inside words\"}");
    ws.add("outside.md", std::nullopt);
    ws.add("link.md", std::nullopt);
    ws.add("dotdot.md", std::nullopt);
    fs::create_symlink(elsewhere / "secret.md", fs::path(ws.path()) / "link.md");
    {
        Db db = ws.open();
        auto stmt = Stmt::prepare(db, "UPDATE documents SET abs_path = ?1 WHERE rel_path = ?2");
        ASSERT_TRUE(stmt);
        std::string outside = (elsewhere / "secret.md").string();
        std::string dotdot = (fs::path(ws.path()) / ".." / elsewhere.path().filename() / "secret.md").string();
        for (auto [abs, rel] : {std::pair{outside, std::string("outside.md")}, std::pair{dotdot, std::string("dotdot.md")}}) {
            stmt->bind(1, std::string_view(abs)).bind(2, std::string_view(rel));
            ASSERT_TRUE(stmt->run());
            stmt->reset();
        }
    }
    FakeOpenAiServer server;
    RecordingSink sink;
    auto result = run_extraction(sink, ws.path(), chat_extractor(server, "m"), false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (ExtractResult{4, 1, 3, 0}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"]["messages"][1]["content"], "FILE: inside.md\n\n{\"summary\":\"inside words\"}");
    EXPECT_EQ(ws.cell("outside.md", "summary"), "NULL");
    EXPECT_EQ(ws.cell("link.md", "summary"), "NULL");
}

TEST(RunExtraction, FirstDocumentErrorsThatStopThePass) {
    struct Case {
        std::string model;
        bool aborts;
        std::string error_text;
    };
    const Case cases[] = {
        {"status-401", true, "API key rejected (HTTP 401)"},
        {"status-403", true, "API key rejected (HTTP 403)"},
        {"stall", true, "timeout after 2s"},
        {"status-429", false, "rate limit (HTTP 429)"},
        {"status-500", false, "server error (HTTP 500)"},
        {"notjson", false, ""},
    };
    FakeOpenAiServer server;
    size_t seen = 0;
    for (const auto& c : cases) {
        Workspace ws;
        for (const char* name : {"a.md", "b.md", "c.md"}) ws.add(name, "{\"summary\":\"text\"}");
        RecordingSink sink;
        // Only the stalling endpoint gets a short limit: on a busy machine the others may be slow
        // to answer, and must not be mistaken for a time-out.
        auto timeout = c.model == "stall" ? std::optional<std::chrono::milliseconds>(std::chrono::seconds(2))
                                          : std::nullopt;
        auto result = run_extraction(sink, ws.path(), chat_extractor(server, c.model, timeout), false);
        size_t requests = server.requests().size() - seen;
        seen += requests;
        auto events = pass_events(sink);
        if (c.aborts) {
            ASSERT_FALSE(result) << c.model;
            EXPECT_EQ(result.error(),
                      "Zuzaredav Ido extraction aborted on the first document — check the extractor (" + c.model +
                          "): " + c.error_text);
            EXPECT_EQ(requests, 1u) << c.model;
            ASSERT_EQ(events.size(), 1u) << c.model;  // the first document's own event, no final one
            EXPECT_EQ(events[0].second["done"], 1);
            EXPECT_EQ(events[0].second["current_rel_path"], "a.md");
        } else {
            ASSERT_TRUE(result) << c.model << ": " << result.error();
            EXPECT_EQ(*result, (ExtractResult{3, 0, 0, 3})) << c.model;
            EXPECT_EQ(requests, 3u) << c.model;
            EXPECT_EQ(events.size(), 4u) << c.model;
        }
        EXPECT_EQ(ws.cell("a.md", "extracted_at"), "NULL") << c.model;
    }
}

TEST(RunExtraction, AnUnreachableEndpointStopsThePass) {
    Workspace ws;
    ws.add("a.md", "text");
    ws.add("b.md", "text");
    // Nothing listens on the discard port of the loopback address.
    auto extractor = build_extractor("api", "openai", "http://127.0.0.1:9/v1", "m", std::nullopt,
                                     std::chrono::seconds(20));
    ASSERT_TRUE(extractor) << extractor.error();
    RecordingSink sink;
    auto result = run_extraction(sink, ws.path(), *extractor, false);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(
        "Zuzaredav Ido extraction aborted on the first document — check the extractor (m): network: "))
        << result.error();
}

TEST(RunExtraction, PartialRefreshAfterEveryFifteenthDocumentButTheLast) {
    struct Case {
        size_t docs;
        std::vector<uint64_t> refresh_after;  // the "done" of the progress event before each refresh
    };
    const Case cases[] = {{14, {}}, {15, {}}, {30, {15}}, {31, {15, 30}}};
    FakeOpenAiServer server;
    for (const auto& c : cases) {
        Workspace ws;
        for (size_t i = 0; i < c.docs; ++i) ws.add(fmt::format("d{:02}.md", i), "plain text");
        RecordingSink sink;
        auto result = run_extraction(sink, ws.path(), chat_extractor(server, "m"), true);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->skipped, c.docs);
        auto events = pass_events(sink);
        std::vector<uint64_t> after;
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i].first != "workspace_map:partial-refresh") continue;
            EXPECT_EQ(events[i].second, json({{"workspace_path", ws.path()}}));
            ASSERT_GT(i, 0u);
            after.push_back(events[i - 1].second["done"].get<uint64_t>());
        }
        EXPECT_EQ(after, c.refresh_after) << c.docs << " documents";
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().first, "workspace_map:extract-progress");
        EXPECT_EQ(events.back().second["done"], c.docs);
        EXPECT_EQ(events.back().second["current_rel_path"], "");
    }
}

TEST(RunExtraction, RunsTheFirstDocumentAloneThenAtMostSixAtOnce) {
    Workspace ws;
    for (int i = 0; i < 13; ++i) ws.add(fmt::format("d{:02}.md", i), "plain text");
    FakeOpenAiServer server;
    RecordingSink sink;
    auto result = run_extraction(sink, ws.path(), chat_extractor(server, "slow-echo"), false);
    ASSERT_TRUE(result) << result.error();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 13u);
    // The second request reaches the endpoint only after the first was answered.
    EXPECT_EQ(requests[0]["inflight"], 1);
    EXPECT_EQ(requests[1]["inflight"], 1);
    int most = 0;
    for (auto& r : requests) most = std::max(most, r["inflight"].get<int>());
    EXPECT_LE(most, 6);
    EXPECT_GT(most, 1);  // each answer takes a second, so the others overlap it
}

TEST(RunExtraction, AMapWithOnlyHumanRowsGivesZerosAndStillRebuildsTheIndex) {
    Workspace ws;
    ws.add("talk.summary.md", "text", std::string("human"));
    {
        Db db = ws.open();
        ASSERT_TRUE(exec(db, "UPDATE documents SET summary = 'recorded conversation'"));
    }
    ASSERT_TRUE(ws.search("recorded").empty());  // no triggers: not indexed yet
    FakeOpenAiServer server;
    RecordingSink sink;
    auto result = run_extraction(sink, ws.path(), chat_extractor(server, "m"), false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (ExtractResult{0, 0, 0, 0}));
    EXPECT_TRUE(server.requests().empty());
    auto events = pass_events(sink);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second,
              json({{"current_rel_path", ""}, {"done", 0}, {"total", 0}, {"workspace_path", ws.path()}}));
    EXPECT_EQ(ws.search("recorded"), (std::vector<std::string>{"talk.summary.md"}));
}

TEST(RunExtraction, IncrementalPassTakesOnlyDocumentsNeverExtracted) {
    Workspace ws;
    ws.add("old.md", "{\"summary\":\"first words\"}");
    FakeOpenAiServer server;
    RecordingSink sink;
    ASSERT_TRUE(run_extraction(sink, ws.path(), chat_extractor(server, "m"), true));
    corvane::testing::write_file(fs::path(ws.path()) / "old.md", "{\"summary\":\"changed words\"}");
    ws.add("new.md", "{\"summary\":\"new words\"}");

    auto incremental = run_extraction(sink, ws.path(), chat_extractor(server, "m"), true);
    ASSERT_TRUE(incremental) << incremental.error();
    EXPECT_EQ(*incremental, (ExtractResult{1, 1, 0, 0}));
    EXPECT_EQ(ws.cell("old.md", "summary"), "first words");

    auto full = run_extraction(sink, ws.path(), chat_extractor(server, "m"), false);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(*full, (ExtractResult{2, 2, 0, 0}));
    EXPECT_EQ(ws.cell("old.md", "summary"), "changed words");
}

TEST(RunExtraction, FailsWithTheDatabaseError) {
    TempDir dir("map-extract-ro");
    fs::path file = dir / "workspace";
    corvane::testing::write_file(file, "a file where the workspace folder should be");
    RecordingSink sink;
    FakeOpenAiServer server;
    auto result = run_extraction(sink, file.string(), chat_extractor(server, "m"), false);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("create " + (file / ".corvane").string() + ": ")) << result.error();
    EXPECT_TRUE(sink.taken().empty());
}

TEST(ExtractWorkspace, ChecksTheFolderThenTheModelThenRunsAFullPass) {
    RecordingSink sink;
    TempDir dir("map-extract-cmd");
    auto missing = extract_workspace(sink, (dir / "nope").string(), "openai", "http://127.0.0.1:9/v1", "m", "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "workspace path is not a directory: " + (dir / "nope").string());

    auto no_model = extract_workspace(sink, dir.path().string(), "openai", "http://127.0.0.1:9/v1", "", "");
    ASSERT_FALSE(no_model);
    EXPECT_TRUE(no_model.error().starts_with("No extraction model configured.")) << no_model.error();
    EXPECT_FALSE(fs::exists(dir / ".corvane"));

    Workspace ws;
    ws.add("a.md", "{\"summary\":\"one\"}");
    {
        Db db = ws.open();
        ASSERT_TRUE(exec(db, "UPDATE documents SET extracted_at = '2026-01-01T00:00:00+00:00'"));
    }
    FakeOpenAiServer server;
    auto done = extract_workspace(sink, ws.path(), "openai", server.base(), "m", std::nullopt);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, (ExtractResult{1, 1, 0, 0}));
    // No key given: no Authorization header at all.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    for (auto& [name, value] : requests[0]["headers"].items()) EXPECT_NE(to_lower_unicode(name), "authorization");
}

// ---- one-shot completions ----

TEST(LlmComplete, AsksTheChatEndpointWithASystemAndAUserMessage) {
    FakeOpenAiServer server;
    RecordingSink sink;
    auto answer = llm_complete(sink, chat_extractor(server, "m"), "be brief", "list the clusters");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "fake answer: list the clusters");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"]["messages"],
              json::parse(R"([{"role":"system","content":"be brief"},{"role":"user","content":"list the clusters"}])"));

    auto refused = llm_complete(sink, chat_extractor(server, "status-401"), "s", "u");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "API key rejected (HTTP 401)");
}

// ---- agent CLIs (the fake kit first on PATH) ----

TEST(LlmComplete, SendsOnePromptToTheCliReadOnly) {
    FakeAgents agents;
    RecordingSink sink;
    auto extractor = build_extractor("codex", "", "", "", std::nullopt);
    ASSERT_TRUE(extractor);
    auto answer = llm_complete(sink, *extractor, "system words [fake:echo]", "user words");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "system words [fake:echo]\n\nuser words");
    json call = agents.last_call();
    ASSERT_TRUE(call.is_object());
    EXPECT_EQ(call["cli"], "codex");
    EXPECT_EQ(fs::canonical(call["cwd"].get<std::string>()), fs::canonical(extractor->cwd()));
    auto argv = call["argv"].get<std::vector<std::string>>();
    auto sandbox = std::find(argv.begin(), argv.end(), "-s");
    ASSERT_NE(sandbox, argv.end());
    EXPECT_EQ(*(sandbox + 1), "read-only");
    EXPECT_EQ(call["env"]["CORVANE_DISPATCH_READONLY"], "1");
}

TEST(CliExtractor, RecordsTheCliAsTheExtractorModel) {
    FakeAgents agents;
    Workspace ws;
    ws.add("a.md", "[fake:json]{\"summary\":\"from the agent\",\"confidence\":0.5,\"topics\":[\"rf\"]}");
    ws.add("b.md", "[fake:json]not a record");
    RecordingSink sink;
    auto extractor = build_extractor("claude", "", "", "", std::nullopt);
    ASSERT_TRUE(extractor);
    auto result = run_extraction(sink, ws.path(), *extractor, false);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (ExtractResult{2, 1, 1, 0}));
    EXPECT_EQ(ws.cell("a.md", "summary"), "from the agent");
    EXPECT_EQ(ws.cell("a.md", "extractor_model"), "claude");
    EXPECT_EQ(ws.cell("a.md", "topics"), R"(["rf"])");

    // The prompt: the extraction brief, the reminder, the file's name and its text; read-only.
    std::vector<json> calls;
    for (auto& record : agents.log())
        if (record.contains("argv")) calls.push_back(record);
    ASSERT_EQ(calls.size(), 2u);
    std::string prompt_a = calls[0]["prompt"].get<std::string>().find("FILE: a.md") != std::string::npos
                               ? calls[0]["prompt"].get<std::string>()
                               : calls[1]["prompt"].get<std::string>();
    EXPECT_EQ(prompt_a, std::string(extraction_prompt) +
                            "\n\n---\nRespond with ONLY the STRICT-JSON object specified above — no prose, no code "
                            "fence.\n\nFILE: a.md\n\n" +
                            prepare_doc_text(corvane::testing::read_file(fs::path(ws.path()) / "a.md"), false));
    auto argv = calls[0]["argv"].get<std::vector<std::string>>();
    auto mode = std::find(argv.begin(), argv.end(), "--permission-mode");
    ASSERT_NE(mode, argv.end());
    EXPECT_EQ(*(mode + 1), "plan");

    // The runs' own progress goes to the same sink under the map's dispatch ids.
    auto progress = events_named(sink, "dispatch:progress");
    ASSERT_FALSE(progress.empty());
    for (auto& p : progress) EXPECT_GE(p["dispatchId"].get<uint64_t>(), extract_dispatch_id_base) << p.dump();
}

TEST(CliExtractor, AFailingCliStopsThePassOnItsFirstDocument) {
    FakeAgents agents;
    Workspace ws;
    ws.add("a.md", "[fake:fail]");
    ws.add("b.md", "[fake:json]{\"summary\":\"never reached\"}");
    auto store = keystore::memory_store();
    ASSERT_TRUE(store->set(dispatch::gemini_key_service, dispatch::gemini_key_account, "AIza-map"));
    dispatch::set_key_store_for_tests(store.get());
    struct Unset {
        ~Unset() { dispatch::set_key_store_for_tests(nullptr); }
    } unset;
    RecordingSink sink;
    auto extractor = build_extractor("gemini", "", "", "", std::nullopt);
    ASSERT_TRUE(extractor);
    auto result = run_extraction(sink, ws.path(), *extractor, false);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(
        "Zuzaredav Ido extraction aborted on the first document — check the extractor (gemini): "))
        << result.error();
    EXPECT_NE(result.error().find("boom: something broke"), std::string::npos) << result.error();
    size_t calls = 0;
    for (auto& record : agents.log()) calls += record.contains("argv") ? 1 : 0;
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(agents.last_call()["env"]["GEMINI_API_KEY"], "AIza-map");  // the stored key reaches gemini
    EXPECT_EQ(ws.cell("b.md", "summary"), "NULL");
}

TEST(NextExtractDispatchId, CountsUpFromTheMapsBase) {
    uint64_t a = next_extract_dispatch_id();
    uint64_t b = next_extract_dispatch_id();
    EXPECT_GE(a, 9'000'000'000'000ULL);
    EXPECT_EQ(b, a + 1);
}

}  // namespace map_extract_test
