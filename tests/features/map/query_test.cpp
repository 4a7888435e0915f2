/*
 * Checks the read side of a workspace map: how a topic is cut into search terms, how documents are
 * ordered, and what the snapshot and the two topic lookups return. Each database test seeds a file
 * below a temporary folder, either through MapWorkspace or by feeding SQL to the sqlite3 program,
 * and then calls the lookups with the folder's path, not with an open handle. Documents go in
 * before the relations that name their ids, and the topic tests rebuild the full-text index after
 * inserting. Results are compared as path lists or as JSON text, so both order and field values
 * count.
 */
#include "features/map/query.h"

#include "features/map/db.h"
#include "features/map/sqlite_util.h"
#include "tests/support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace map_query_test {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::map;
using corvane::testing::TempDir;

// Binary mode keeps the bytes untranslated, so two reads can be compared exactly. A file that
// cannot be opened yields an empty string, not an error.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs SQL through the sqlite3 program, the way an older release or a person wrote the file.
void sqlite_cli(const fs::path& file, const std::string& sql) {
    // The script sits beside the database, so that folder must already exist. Passing the SQL
    // through a file keeps its quotes and line breaks away from the shell; only the two paths are
    // quoted, and they must hold no single quote.
    fs::path script = file.parent_path() / "craft.sql";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before sqlite3 reads it.
    std::ofstream(script) << sql;
    std::string cmd = "sqlite3 '" + file.string() + "' < '" + script.string() + "'";
    // A failure returns from this helper only, leaving the script in place; the calling test
    // carries on.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fs::remove(script);
}

// One row to insert, filled by position: the first three members are usually given and the rest
// default to nullopt, which is stored as NULL. The list members hold JSON arrays as text, for
// example ["power"], and are written as they stand, so a test can also store a malformed list.
struct Doc {
    std::string rel_path;
    std::optional<std::string> doc_date;
    std::optional<std::string> summary;
    std::optional<std::string> verdict = std::nullopt;
    std::optional<std::string> key_claims = std::nullopt;
    std::optional<std::string> topics = std::nullopt;
    std::optional<std::string> entities = std::nullopt;
    // Left unset, this is written as an explicit NULL, so a column default never applies and the
    // lookups have to cope with NULL here.
    std::optional<int64_t> canonical = std::nullopt;
};

// A workspace whose map is written through the app's own opener, rows inserted directly.
struct MapWorkspace {
    // Declared before db on purpose: members are destroyed in reverse order, so the database
    // handle goes before the folder that holds its file.
    TempDir dir{"map-query"};
    Db db;

    // Fatal assertions return from the enclosing function and cannot be used in a constructor, so
    // a failed open is thrown and GoogleTest reports it as a failure of the test.
    MapWorkspace() {
        auto opened = open_db(path());
        if (!opened) throw std::runtime_error(opened.error());
        db = std::move(*opened);
    }
    std::string path() const { return dir.path().string(); }

    // Returns the new row's id, which the tests pass to relate and to their own UPDATE and DELETE
    // statements. Because it returns a value it can only use EXPECT, not ASSERT.
    int64_t add(const Doc& d) {
        auto stmt = Stmt::prepare(db,
                                  "INSERT INTO documents (rel_path, doc_date, summary, verdict, key_claims, topics, "
                                  "entities, canonical) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        EXPECT_TRUE(stmt) << stmt.error();
        stmt->bind(1, std::string_view(d.rel_path)).bind(2, d.doc_date).bind(3, d.summary).bind(4, d.verdict);
        stmt->bind(5, d.key_claims).bind(6, d.topics).bind(7, d.entities);
        if (d.canonical) stmt->bind(8, *d.canonical);
        else stmt->bind_null(8);
        auto done = stmt->run();
        EXPECT_TRUE(done) << done.error();
        // SQLite keeps this value per connection, so it is read from the same handle before
        // another insert can replace it.
        return sqlite3_last_insert_rowid(db.get());
    }
    void sql(const std::string& text) {
        auto done = exec(db, text);
        ASSERT_TRUE(done) << done.error() << "\n" << text;
    }
    // The relation runs from the first id to the second: with supersedes, the second document is
    // the one replaced. The texts are pasted between single quotes, so they must hold none. The
    // confidence of 0.5 is what the snapshot test expects back.
    void relate(int64_t from, int64_t to, const std::string& type, const std::string& source = "llm") {
        sql(fmt::format("INSERT INTO relations (from_doc, to_doc, type, confidence, source) VALUES ({}, {}, '{}', 0.5, "
                        "'{}')",
                        from, to, type, source));
    }
    // FTS5 takes a command through the column named after its table; rebuild reads the content
    // table again and replaces the whole index. Changes made to documents afterwards stay out of
    // it until the next call.
    void rebuild_index() { sql("INSERT INTO documents_fts(documents_fts) VALUES('rebuild')"); }
};

// Keeps the order of the answer, so one comparison checks which documents were found and how they
// were sorted.
std::vector<std::string> paths_of(const std::vector<DocMatch>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.rel_path);
    return out;
}

// Terms come out lower-cased, in order and with repeats kept. Cable/DSP (rev2) is cut at the
// slash, the space and the brackets into cable, dsp and rev2, while the underscore in spec_v2 does
// not cut. Length is counted in characters, not bytes, so a lone accented letter is dropped.
TEST(MapQueryTerms, CutsAtWhiteSpaceAndPunctuationAndKeepsWordsOfTwoOrMore) {
    struct Case {
        std::string topic;
        std::vector<std::string> terms;
    };
    const Case cases[] = {
        {"Cable/DSP (rev2)", {"cable", "dsp", "rev2"}},
        {"a, b", {}},
        {"  Foo\tbar  ", {"foo", "bar"}},
        {"spec_v2.md", {"spec_v2", "md"}},
        {"dsp dsp", {"dsp", "dsp"}},
        {"보드 상태", {"보드", "상태"}},
        {"ÄRGER", {"ärger"}},
        {"x\u3000yy\u00a0zz", {"yy", "zz"}},  // ideographic and no-break spaces are white space
        {"\"quoted\" 'single' `tick`", {"quoted", "single", "tick"}},
        {"a:b;c!d?e[f]g{h}i\\j", {}},
        {"?!:;", {}},
        {"", {}},
        {"é", {}},  // one character, two bytes
    };
    for (const auto& c : cases) EXPECT_EQ(query_terms(c.topic), c.terms) << c.topic;
}

// Terms are joined with OR, so one matching term is enough. A double quote inside a term is
// removed, since it would end the phrase early, and no terms give an empty expression.
TEST(MapQueryTerms, FullTextExpressionQuotesEveryTermAsAPhrase) {
    EXPECT_EQ(fts_expression({"cable", "dsp", "rev2"}), "\"cable\" OR \"dsp\" OR \"rev2\"");
    EXPECT_EQ(fts_expression({"a\"b\""}), "\"ab\"");
    EXPECT_EQ(fts_expression({"or", "near"}), "\"or\" OR \"near\"");  // operators stay words
    EXPECT_EQ(fts_expression({}), "");
}

// Each pair is asked in both directions. When both answers are false the documents tie, which a
// strict ordering needs if it is to be used for sorting.
TEST(MapQueryOrder, CanonicalFirstThenNewerDateWithEmptyDatesLast) {
    struct Case {
        bool canonical_a;
        std::string date_a;
        bool canonical_b;
        std::string date_b;
        bool a_first;
        bool b_first;
    };
    // The first row lets an undated canonical document beat one dated 2099. In the last row
    // 2024-03 is a prefix of 2024-03-05, so it compares as smaller and counts as the older date.
    const Case cases[] = {
        {true, "", false, "2099-01-01", true, false},
        {false, "2024-02-01", false, "2024-01-31", true, false},
        {false, "2024-01-01", false, "", true, false},
        {false, "", false, "", false, false},
        // Only the first ten characters count: a timestamp and the bare day tie.
        {true, "2024-03-05T10:00:00+00:00", true, "2024-03-05", false, false},
        {false, "2024-03", false, "2024-03-05", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(doc_order_before(c.canonical_a, c.date_a, c.canonical_b, c.date_b), c.a_first)
            << c.date_a << " / " << c.date_b;
        EXPECT_EQ(doc_order_before(c.canonical_b, c.date_b, c.canonical_a, c.date_a), c.b_first)
            << c.date_b << " / " << c.date_a;
    }
}

// A missing map is a valid, empty answer and not an error. The final check makes sure that asking
// does not create the map folder.
TEST(MapQuery, WorkspaceWithoutAMapAnswersEmptyAndCreatesNothing) {
    TempDir dir("map-query-none");
    auto data = map_snapshot(dir.path().string());
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(dump_record(*data), R"({"built":false,"documents":[],"relations":[]})");
    auto dups = query_duplicates(dir.path().string(), "anything", 10);
    ASSERT_TRUE(dups) << dups.error();
    EXPECT_TRUE(dups->empty());
    auto status = query_current_status(dir.path().string(), "anything", 10);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->empty());
    EXPECT_FALSE(fs::exists(dir.path() / ".corvane"));
}

TEST(MapQuery, SnapshotListsDocumentsInTheSharedOrderAndOnlyRelationsBetweenKnownDocuments) {
    MapWorkspace ws;
    int64_t old_plan = ws.add({"old/plan.md", "2024-01-01", "the old plan"});
    int64_t plan = ws.add({"plan.md", "2024-02-01T09:30:00.5+00:00", "the plan", "go", std::nullopt,
                           R"(["power"])", R"(["PLL_LOCK","0x40"])", 1});
    int64_t undated = ws.add({"notes.md", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              R"([1,"mixed"])"});
    // This document must exist long enough to get an id that a relation can point at; it is
    // deleted further down, before the snapshot is taken.
    int64_t gone = ws.add({"gone.md", "2023-01-01", "removed later"});
    // These columns are not part of the insert in add, so they are set afterwards.
    ws.sql(fmt::format("UPDATE documents SET type = 'spec,decision', status = 'active', extraction_confidence = 0.75, "
                       "cluster_label = 'Power' WHERE id = {}",
                       plan));
    ws.relate(plan, old_plan, "supersedes");
    ws.relate(plan, gone, "references");
    ws.relate(undated, plan, "references", "human");
    ws.sql(fmt::format("DELETE FROM documents WHERE id = {}", gone));

    auto data = map_snapshot(ws.path());
    ASSERT_TRUE(data) << data.error();
    ASSERT_TRUE(data->built);
    std::vector<std::string> order;
    for (const auto& d : data->documents) order.push_back(d.rel_path);
    // plan.md leads because it is canonical, old/plan.md follows because it has a date, and the
    // undated notes.md comes last.
    EXPECT_EQ(order, (std::vector<std::string>{"plan.md", "old/plan.md", "notes.md"}));

    EXPECT_EQ(dump_record(data->documents[0]),
              fmt::format(R"({{"id":{},"rel_path":"plan.md","doc_date":"2024-02-01T09:30:00.5+00:00",)"
                          R"("doc_type":"spec,decision","summary":"the plan","verdict":"go",)"
                          R"("entities":["PLL_LOCK","0x40"],"topics":["power"],"canonical":true,"status":"active",)"
                          R"("superseded":false,"confidence":0.75,"cluster":"Power"}})",
                          plan));
    // No column was set for this: it follows from the supersedes relation that plan.md has to
    // old/plan.md.
    EXPECT_TRUE(data->documents[1].superseded);
    // NULL columns read as empty texts and 0; a list that is not all strings reads as [].
    EXPECT_EQ(dump_record(data->documents[2]),
              fmt::format(R"({{"id":{},"rel_path":"notes.md","doc_date":"","doc_type":"","summary":"","verdict":"",)"
                          R"("entities":[],"topics":[],"canonical":false,"status":"","superseded":false,)"
                          R"("confidence":0.0,"cluster":""}})",
                          undated));

    ASSERT_EQ(data->relations.size(), 2u) << "the relation to the removed document is left out";
    std::vector<std::string> relations;
    for (const auto& r : data->relations) relations.push_back(dump_record(r));
    // Sorted here so that the test does not depend on the order in which relations are returned.
    std::sort(relations.begin(), relations.end());
    EXPECT_EQ(relations,
              (std::vector<std::string>{
                  R"({"from_path":"notes.md","to_path":"plan.md","rel_type":"references","confidence":0.5,"source":"human"})",
                  R"({"from_path":"plan.md","to_path":"old/plan.md","rel_type":"supersedes","confidence":0.5,"source":"llm"})"}));
}

// A document can be found through the full-text index or by searching its text directly, and the
// rows are set up so that some topics succeed by only one of the two. old.md holds most of the
// searched words yet must never appear, and other.md has the newest date but matches nothing.
TEST(MapQuery, TopicQueriesUseTheIndexAndTheTextTestAndNeverAnswerSupersededDocuments) {
    MapWorkspace ws;
    int64_t board = ws.add({"board.md", "2024-05-01", "보드에서 전원 확인"});
    int64_t indexed = ws.add({"indexed.md", "2024-04-01", "cable length measured"});
    int64_t claims = ws.add({"claims.md", "2024-03-01", "misc", std::nullopt, R"(["the DSP clock is 200 MHz"])"});
    int64_t old = ws.add({"old.md", "2024-01-01", "cable dsp board everything"});
    int64_t canon = ws.add({"canon.md", std::nullopt, "Cable overview", std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, 1});
    ws.add({"other.md", "2024-06-01", "nothing to see"});
    ws.relate(board, old, "supersedes");
    ws.rebuild_index();
    // The table moves on after the last rebuild: the index still holds the old summary, so only
    // the full-text search can still find "cable" there.
    ws.sql(fmt::format("UPDATE documents SET summary = 'renamed' WHERE id = {}", indexed));

    struct Case {
        std::string topic;
        std::vector<std::string> expected;
    };
    // In the first case canon.md matches cable in its summary, indexed.md matches it through the
    // outdated index, and claims.md matches dsp in its key claims. Nothing holds rev2, so a
    // document need not contain every term. The canonical document comes first, then the April and
    // March dates.
    const Case cases[] = {
        {"Cable/DSP (rev2)", {"canon.md", "indexed.md", "claims.md"}},
        {"보드", {"board.md"}},                // a substring the full-text words never split out
        {"everything", {}},                    // only the superseded document holds it
        {"claims", {"claims.md"}},             // the path is part of the text test
        {"", {}},
    };
    for (const auto& c : cases) {
        auto rows = query_duplicates(ws.path(), c.topic, 10);
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(paths_of(*rows), c.expected) << c.topic;
    }
    (void)claims;
    (void)canon;

    auto limited = query_duplicates(ws.path(), "cable dsp", 0);
    ASSERT_TRUE(limited);
    EXPECT_TRUE(limited->empty());
    // The limit applies after sorting: of the three matches, the canonical one and the newest
    // dated one remain.
    auto two = query_duplicates(ws.path(), "cable dsp", 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(paths_of(*two), (std::vector<std::string>{"canon.md", "indexed.md"}));

    // Neither document was given a status, yet the canonical one reads active and the other
    // current. The snapshot, by contrast, shows an unset status as empty text.
    auto status = query_current_status(ws.path(), "cable", 10);
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(status->size(), 2u);
    EXPECT_EQ(dump_record((*status)[0]),
              R"({"rel_path":"canon.md","summary":"Cable overview","verdict":"","doc_date":"","canonical":true,"status":"active"})");
    // The summary is the present one from the table, although the match came from the old text in
    // the index.
    EXPECT_EQ(dump_record((*status)[1]),
              R"({"rel_path":"indexed.md","summary":"renamed","verdict":"","doc_date":"2024-04-01","canonical":false,"status":"current"})");
}

// Both topics cut into no terms at all, so the trimmed topic is searched as one piece, ignoring
// case. That finds "a, b" inside the first summary but not in "a b", which lacks the comma.
TEST(MapQuery, TopicOfSingleLettersMatchesOnlyTheWholeTopic) {
    MapWorkspace ws;
    ws.add({"ab.md", "2024-01-01", "options a, b and c"});
    ws.add({"a.md", "2024-01-01", "a b"});
    ws.rebuild_index();
    for (const char* topic : {"a, b", "  A, B "}) {
        auto rows = query_duplicates(ws.path(), topic, 10);
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(paths_of(*rows), (std::vector<std::string>{"ab.md"})) << topic;
    }
}

// A file from before the later columns existed, with its relations never de-duplicated: the
// lookups read it as it is and leave every byte of it alone.
TEST(MapQuery, OldFileIsReadWithoutBeingChanged) {
    TempDir dir("map-query-old");
    fs::create_directories(dir.path() / ".corvane");
    fs::path file = dir.path() / ".corvane" / "workspace_map.db";
    sqlite_cli(file, R"sql(
CREATE TABLE documents (id INTEGER PRIMARY KEY, rel_path TEXT UNIQUE, abs_path TEXT, doc_date TEXT,
  content_hash TEXT, type TEXT, chip_rev TEXT, build_target TEXT, summary TEXT, verdict TEXT, entities TEXT,
  topics TEXT, key_claims TEXT, open_questions TEXT, canonical INTEGER DEFAULT 0, status TEXT,
  extraction_confidence REAL, extracted_at TEXT, extractor_model TEXT);
CREATE TABLE relations (id INTEGER PRIMARY KEY, from_doc INTEGER, to_doc INTEGER, type TEXT, confidence REAL,
  source TEXT CHECK(source IN ('llm','human')), evidence TEXT, created_at TEXT, confirmed_at TEXT);
CREATE VIRTUAL TABLE documents_fts USING fts5(summary, key_claims, content='documents', content_rowid='id');
INSERT INTO documents (id, rel_path, doc_date, summary) VALUES (1, 'new.md', '2024-02-01', 'uart timing fixed');
INSERT INTO documents (id, rel_path, doc_date, summary) VALUES (2, 'old.md', '2024-01-01', 'uart timing open');
INSERT INTO relations (from_doc, to_doc, type, source) VALUES (1, 2, 'references', 'llm');
INSERT INTO relations (from_doc, to_doc, type, source) VALUES (1, 2, 'references', 'human');
INSERT INTO relations (from_doc, to_doc, type, source) VALUES (1, 2, 'references', 'llm');
INSERT INTO documents_fts(documents_fts) VALUES('rebuild');
)sql");
    // Taken after sqlite3 has exited and before the first lookup, so a later difference can only
    // come from the lookups.
    const std::string before = file_bytes(file);

    auto data = map_snapshot(dir.path().string());
    ASSERT_TRUE(data) << data.error();
    EXPECT_TRUE(data->built);
    ASSERT_EQ(data->documents.size(), 2u);
    // This documents table has no cluster_label column, and its absence reads as empty text
    // instead of failing the snapshot.
    EXPECT_EQ(data->documents[0].cluster, "");
    EXPECT_EQ(data->relations.size(), 3u) << "what the file holds, duplicates included";

    auto dups = query_duplicates(dir.path().string(), "uart", 10);
    ASSERT_TRUE(dups) << dups.error();
    EXPECT_EQ(paths_of(*dups), (std::vector<std::string>{"new.md", "old.md"}));
    // Both documents contain the word, so a limit of 1 must keep the one with the newer date.
    auto status = query_current_status(dir.path().string(), "timing", 1);
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(status->size(), 1u);
    EXPECT_EQ((*status)[0].rel_path, "new.md");

    EXPECT_EQ(file_bytes(file), before);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path() / ".corvane"))
        names.push_back(entry.path().filename().string());
    // Besides the unchanged bytes, the folder must hold no journal or other side file left behind
    // by the lookups.
    EXPECT_EQ(names, (std::vector<std::string>{"workspace_map.db"}));
}

// An error is the name of the failed step followed by SQLite's own message. The snapshot and the
// topic queries prepare different statements, so the same broken file gives two different
// prefixes.
TEST(MapQuery, UnreadableFilesFailWithTheStepThatFailed) {
    struct Case {
        std::string sql;  // empty: a file that is no database at all
        std::string snapshot_error;
        std::string query_error;
    };
    const Case cases[] = {
        {"", "prepare map docs: file is not a database", "prepare doc rows: file is not a database"},
        {"CREATE TABLE documents (id INTEGER PRIMARY KEY, rel_path TEXT);",
         "prepare map docs: no such column: doc_date", "prepare doc rows: no such column: doc_date"},
    };
    for (const auto& c : cases) {
        TempDir dir("map-query-bad");
        fs::create_directories(dir.path() / ".corvane");
        fs::path file = dir.path() / ".corvane" / "workspace_map.db";
        // The file must not be empty, because SQLite accepts an empty file as a new database. It
        // also reads the header lazily, so the bad content shows up when a statement is prepared
        // and not at opening.
        if (c.sql.empty()) std::ofstream(file) << std::string(2048, 'x');
        else sqlite_cli(file, c.sql);
        auto data = map_snapshot(dir.path().string());
        ASSERT_FALSE(data) << c.sql;
        EXPECT_EQ(data.error(), c.snapshot_error);
        auto rows = query_duplicates(dir.path().string(), "x y", 10);
        ASSERT_FALSE(rows) << c.sql;
        EXPECT_EQ(rows.error(), c.query_error);
    }

    // A map without its relations table fails where the snapshot reads them.
    TempDir dir("map-query-norel");
    fs::create_directories(dir.path() / ".corvane");
    fs::path file = dir.path() / ".corvane" / "workspace_map.db";
    // The documents table has the columns the snapshot asks for, so the first step passes and the
    // failure falls on the relations. It holds no rows, which is why the topic query below
    // succeeds with an empty list.
    sqlite_cli(file,
               "CREATE TABLE documents (id INTEGER PRIMARY KEY, rel_path TEXT UNIQUE, doc_date TEXT, type TEXT, "
               "summary TEXT, verdict TEXT, entities TEXT, topics TEXT, key_claims TEXT, canonical INTEGER, "
               "status TEXT, extraction_confidence REAL);");
    auto data = map_snapshot(dir.path().string());
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error(), "prepare map relations: no such table: relations");
    auto rows = query_duplicates(dir.path().string(), "x", 10);
    ASSERT_TRUE(rows) << rows.error();  // the queries read only the documents
    EXPECT_TRUE(rows->empty());
}

}  // namespace map_query_test
