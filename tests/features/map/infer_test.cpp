/*
 * Checks how typed relations between documents are inferred, first as plain edges and then as
 * changes to a SQLite map. The scenario tests write document rows into a new database, load them
 * back with load_doc_rows, pass them to infer_edges and compare the result with edges spelled by
 * path. The run_inference tests keep the database alive in a Built object, seed relations and
 * statuses with raw SQL, run the inference and read the tables again. A date table and a test of
 * the folder command complete the set.
 */
#include "features/map/infer.h"
#include "tests/features/map/map_fixture.h"
#include "features/map/sqlite_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace map_infer_test {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::map;

using corvane::map_testing::TempWorkspace;

// A document row as the extraction would have left it.
struct Doc {
    std::string rel_path;
    // Empty means undated. It is stored as an empty string, and the inference orders documents by
    // the first ten characters of this text.
    std::string date;
    std::string type;
    std::string summary;
    std::vector<std::string> entities;
    std::vector<std::string> claims;
    std::vector<std::string> supersedes;
    // A canonical document is expected to end a run with status 'active', unless its source is
    // "human".
    bool canonical = false;
    // Passed to the insert as an optional, unlike the text fields, which go in as empty strings
    // when a scenario leaves them out. The value "human" shields the document's status from
    // run_inference.
    std::optional<std::string> source;
    std::string verdict;
};

// Writes one row and returns its id. The placeholders are numbered because ?1 fills both rel_path
// and abs_path, so ten bound values serve eleven columns; a new column needs its own number and a
// matching bind below.
int64_t add_doc(Db& db, const Doc& doc) {
    auto stmt = Stmt::prepare(db,
                              "INSERT INTO documents (rel_path, abs_path, doc_date, type, summary, verdict, entities, "
                              "key_claims, supersedes, canonical, source) VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                              "?9, ?10)");
    // The fatal ASSERT macros need a function that returns void, so this helper has to report
    // through EXPECT.
    EXPECT_TRUE(stmt) << stmt.error();
    stmt->bind(1, std::string_view(doc.rel_path)).bind(2, std::string_view(doc.date));
    stmt->bind(3, std::string_view(doc.type)).bind(4, std::string_view(doc.summary));
    stmt->bind(5, std::string_view(doc.verdict));
    stmt->bind(6, std::string_view(str_array_text(doc.entities)));
    stmt->bind(7, std::string_view(str_array_text(doc.claims)));
    stmt->bind(8, std::string_view(str_array_text(doc.supersedes)));
    stmt->bind(9, doc.canonical ? 1 : 0).bind(10, doc.source);
    auto ran = stmt->run();
    EXPECT_TRUE(ran) << ran.error();
    // SQLite keeps this value per connection, so it must be read before anything else is inserted
    // through the same db.
    return sqlite3_last_insert_rowid(db.get());
}

// A failed ASSERT returns only from this helper. The calling test is marked as failed but goes on
// with its next statement.
void sql(Db& db, const std::string& text) {
    auto done = exec(db, text);
    ASSERT_TRUE(done) << done.error() << "\n" << text;
}

// Returns the whole result as text so that a table can be compared with one nested literal. The
// order of the rows is that of the query, so a query with several rows needs an ORDER BY for a
// stable comparison.
std::vector<std::vector<std::string>> rows(Db& db, const std::string& query) {
    auto stmt = Stmt::prepare(db, query);
    EXPECT_TRUE(stmt) << stmt.error();
    std::vector<std::vector<std::string>> out;
    while (stmt && *stmt->step()) {
        std::vector<std::string> row;
        // A NULL column becomes the word "NULL", which keeps an unset status apart from an empty
        // one.
        for (int i = 0; i < sqlite3_column_count(stmt->get()); ++i) row.push_back(stmt->text(i).value_or("NULL"));
        out.push_back(row);
    }
    return out;
}

// An edge as the expectations spell it: by the documents' paths.
struct Expected {
    std::string type, from, to;
    double confidence;
    std::string evidence;
};

// Has the same fields as Expected, but can be sorted, so expect_edges converts its expectations to
// this type before comparing.
struct Found {
    std::string type, from, to;
    double confidence;
    std::string evidence;
    // Confidence and evidence are left out of the order. A wrong value in either therefore can't
    // shift an edge to another position, and the mismatch is reported on the edge it belongs to.
    bool operator<(const Found& o) const { return std::tie(from, to, type) < std::tie(o.from, o.to, o.type); }
};

struct Scenario {
    std::string name;
    std::vector<Doc> docs;
    std::vector<Expected> edges;  // every edge inferred, in any order
};

// Runs only the loading and the pure inference, with nothing written back to the relations table.
// The order of docs matters: where dates don't decide, a topic edge is expected to start at the
// document listed first.
std::vector<Found> infer_in_fresh_map(const std::vector<Doc>& docs) {
    // Declared before db so that the database handle is destroyed first and the workspace after
    // it.
    TempWorkspace ws;
    auto db = open_db(ws.path());
    EXPECT_TRUE(db) << db.error();
    for (const auto& doc : docs) add_doc(*db, doc);
    auto loaded = load_doc_rows(*db);
    EXPECT_TRUE(loaded) << loaded.error();
    // Edges carry row ids, while the expectations use paths. An id that was never loaded would
    // look up as an empty path here and so fail the comparison.
    std::map<int64_t, std::string> path_of;
    for (const auto& row : *loaded) path_of[row.id] = row.rel_path;
    std::vector<Found> out;
    for (const auto& edge : infer_edges(*loaded))
        out.push_back({std::string(relation_type_text(edge.kind)), path_of[edge.from], path_of[edge.to],
                       edge.confidence, edge.evidence});
    std::sort(out.begin(), out.end());
    return out;
}

// Compares the complete set of edges, so an extra edge fails a scenario just as a missing one
// does. Both sides are sorted the same way, which frees the scenarios from the order in which
// edges are produced.
void expect_edges(const Scenario& s) {
    SCOPED_TRACE(s.name);
    auto found = infer_in_fresh_map(s.docs);
    std::vector<Found> expected;
    for (const auto& e : s.edges) expected.push_back({e.type, e.from, e.to, e.confidence, e.evidence});
    std::sort(expected.begin(), expected.end());
    // Must be fatal, because the loop indexes both vectors with the same i. It leaves only this
    // function, so the caller still runs its remaining scenarios.
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].type, expected[i].type) << found[i].from << " -> " << found[i].to;
        EXPECT_EQ(found[i].from, expected[i].from);
        EXPECT_EQ(found[i].to, expected[i].to);
        // Allows for rounding in the last binary digits, in case a confidence is computed in steps
        // and not written as the same literal.
        EXPECT_DOUBLE_EQ(found[i].confidence, expected[i].confidence) << found[i].evidence;
        EXPECT_EQ(found[i].evidence, expected[i].evidence);
    }
}

// These evidence texts are compared character by character, so a change of wording in the
// inference has to be repeated here.
const std::string kDerivation = "derivation signal (version chain / 'based on'); newer derived from older";
// Goes inside the square brackets of the supersedes evidence. The space after the last escape is
// needed: a hex escape takes in all hex digits that follow, and the c of "capable" is one.
const std::string kConflict =
    "date OVERRIDES explicit naming (filename/date conflict \xE2\x80\x94 capable-model re-visit)";

// Directed edges here run from the newer document to the older, whatever the version numbers say:
// report.md of 2024 derives from report2.md of 2023. Topic confidence depends on the number of
// distinct shared entities: 0.35 for one, 0.40 for two, 0.45 for three and still 0.45 for five.
// The E1 listed twice in the five-entity case counts once.
TEST(MapInferEdges, VersionNamesDatesAndSharedEntities) {
    // The version cases turn on the common start of the file names, without folders. "spec_v2" and
    // "spec_v3" share six characters and leave "2" and "3", so they form a chain. "specs" and
    // "specx" share only four. "design_alpha" and "design_beta" share seven, but what is left has
    // neither a digit nor a v. The pairs that fail the version rule, or lack dates, also share an
    // entity, so they show the fallback to shares-topic and not just the absence of a chain.
    const Scenario scenarios[] = {
        {"version chain with dates",
         {{.rel_path = "spec_v2.md", .date = "2024-01-01", .entities = {"REG_CTRL"}},
          {.rel_path = "spec_v3.md", .date = "2024-02-01", .entities = {"REG_CTRL"}}},
         {{"derived-from", "spec_v3.md", "spec_v2.md", 0.55, kDerivation}}},
        {"version chain without dates falls through to the shared entity, first row first",
         {{.rel_path = "spec_v3.md", .entities = {"REG_CTRL"}}, {.rel_path = "spec_v2.md", .entities = {"reg_ctrl"}}},
         {{"shares-topic", "spec_v3.md", "spec_v2.md", 0.35, "shares rare entity: reg_ctrl"}}},
        {"a digit after a six-character prefix is a version",
         {{.rel_path = "report.md", .date = "2024-01-01", .entities = {"X1"}},
          {.rel_path = "docs/report2.md", .date = "2023-01-01", .entities = {"X1"}}},
         {{"derived-from", "report.md", "docs/report2.md", 0.55, kDerivation}}},
        {"a four-character prefix is no version chain",
         {{.rel_path = "specs.md", .date = "2024-01-01", .entities = {"X1"}},
          {.rel_path = "specx.md", .date = "2024-05-01", .entities = {"X1"}}},
         {{"shares-topic", "specx.md", "specs.md", 0.35, "shares rare entity: x1"}}},
        {"the rest after the prefix needs a digit or a v",
         {{.rel_path = "design_alpha.md", .date = "2024-01-01", .entities = {"X1"}},
          {.rel_path = "design_beta.md", .date = "2024-02-01", .entities = {"X1"}}},
         {{"shares-topic", "design_beta.md", "design_alpha.md", 0.35, "shares rare entity: x1"}}},
        {"entities compare after white space and case are normalised",
         {{.rel_path = "a.md", .entities = {"  Clock\tGating  Unit "}}, {.rel_path = "b.md", .entities = {"clock gating unit"}}},
         {{"shares-topic", "a.md", "b.md", 0.35, "shares rare entity: clock gating unit"}}},
        {"three shared entities",
         {{.rel_path = "a.md", .entities = {"E1", "E2", "E3"}}, {.rel_path = "b.md", .entities = {"E3", "E2", "E1"}}},
         {{"shares-topic", "a.md", "b.md", 0.45, "shares rare entity: e1, e2, e3"}}},
        {"five shared entities count as three and are all named",
         {{.rel_path = "a.md", .date = "2023-01-01", .entities = {"E1", "E2", "E3", "E4", "E5", "E1"}},
          {.rel_path = "b.md", .date = "2024-01-01", .entities = {"E5", "E4", "E3", "E2", "E1"}}},
         {{"shares-topic", "b.md", "a.md", 0.45, "shares rare entity: e1, e2, e3, e4, e5"}}},
        {"equal dates give no order",
         {{.rel_path = "a.md", .date = "2024-03-01T10:00:00+00:00", .entities = {"E1", "E2"}},
          {.rel_path = "b.md", .date = "2024-03-01T23:59:59+00:00", .entities = {"E1", "E2"}}},
         {{"shares-topic", "a.md", "b.md", 0.40, "shares rare entity: e1, e2"}}},
    };
    for (const auto& s : scenarios) expect_edges(s);
}

// Pins the limit at which an entity stops being rare. Four holders give 4 * 3 / 2 = 6 pairs, all
// linked; a fifth holder removes every link instead of raising the count to 10.
TEST(MapInferEdges, RareEntityHeldByFourLinksAllPairsButFiveLinkNone) {
    std::vector<Doc> four, five;
    for (int i = 0; i < 5; ++i) {
        // The documents have no dates, so their numbered names can't turn the pairs into
        // derivations.
        Doc d{.rel_path = "doc" + std::to_string(i) + ".md", .entities = {"SHARED"}};
        if (i < 4) four.push_back(d);
        five.push_back(d);
    }
    auto linked = infer_in_fresh_map(four);
    EXPECT_EQ(linked.size(), 6u);
    for (const auto& e : linked) EXPECT_EQ(e.type, "shares-topic");
    EXPECT_TRUE(infer_in_fresh_map(five).empty());
}

// The confidence tells how naming and dates relate: 0.9 when both point the same way, 0.75 when
// dates give no order and naming decides, 0.6 when dates overrule naming. For example, old.md of
// 2023 lists new.md of 2024 as superseded; the edge still runs from new.md to old.md at 0.6, while
// the evidence keeps the namer first.
TEST(MapInferEdges, SupersedesNamingAgainstDates) {
    // Names are matched without folder, letter case or outer spaces, so "old/Plan.MD" finds
    // notes/plan.md, and "  Plan " finds plan.md by its stem. A single missing date still counts
    // as an order, with the undated document as the older one.
    const Scenario scenarios[] = {
        {"a folder and letter case in the named file are ignored",
         {{.rel_path = "notes/plan.md", .date = "2024-01-01"},
          {.rel_path = "plan-2.md", .date = "2024-06-01", .supersedes = {"old/Plan.MD"}}},
         {{"supersedes", "plan-2.md", "notes/plan.md", 0.9,
           "'plan-2.md' marks 'plan.md' superseded; direction by date [date+naming agree]"}}},
        {"a name without extension matches by stem",
         {{.rel_path = "plan.md"}, {.rel_path = "next.md", .supersedes = {"  Plan "}}},
         {{"supersedes", "next.md", "plan.md", 0.75,
           "'next.md' marks 'plan.md' superseded (no usable dates \xE2\x80\x94 naming direction)"}}},
        {"the older document naming the newer one loses to the dates",
         {{.rel_path = "old.md", .date = "2023-01-01", .supersedes = {"new.md"}}, {.rel_path = "new.md", .date = "2024-01-01"}},
         {{"supersedes", "new.md", "old.md", 0.6, "'old.md' marks 'new.md' superseded; direction by date [" + kConflict + "]"}}},
        {"one missing date: the dated document is the newer",
         {{.rel_path = "a.md", .supersedes = {"b.md"}}, {.rel_path = "b.md", .date = "2020-01-01"}},
         {{"supersedes", "b.md", "a.md", 0.6, "'a.md' marks 'b.md' superseded; direction by date [" + kConflict + "]"}}},
        {"equal dates use the naming direction",
         {{.rel_path = "a.md", .date = "2024-01-01"}, {.rel_path = "b.md", .date = "2024-01-01", .supersedes = {"a.md"}}},
         {{"supersedes", "b.md", "a.md", 0.75,
           "'b.md' marks 'a.md' superseded (no usable dates \xE2\x80\x94 naming direction)"}}},
        {"naming oneself or an unknown file gives nothing",
         {{.rel_path = "a.md", .supersedes = {"a.md", "ghost.md"}}, {.rel_path = "b.md"}},
         {}},
    };
    for (const auto& s : scenarios) expect_edges(s);
}

// Covers the order in which the rules apply to a pair. A meeting and an analysis become
// responds-to only if something else, a shared entity or a mention, already connects them.
// Derivation wording turns a mention into derived-from only when dates give an order. A mention
// that meets neither rule stays a plain reference at 0.5.
TEST(MapInferEdges, MentionsMeetingsAndDerivationWording) {
    // Mentions are looked for in the summary, the claims and the verdict, but derivation wording
    // only in the first two, and there in either document of the pair. A one-sided mention keeps
    // its direction against the dates: b.md of 2023 naming a.md of 2024 gives b.md to a.md. Dates
    // choose the direction only when both name each other. Repeated mentions of one file yield a
    // single edge.
    const Scenario scenarios[] = {
        {"a bracketed link with spaces and a file token, each named once",
         {{.rel_path = "hub.md", .summary = "see [[ a.md ]] and b.HTML, also (b.html) and a.md"},
          {.rel_path = "x/a.md"},
          {.rel_path = "b.html"}},
         {{"references", "hub.md", "x/a.md", 0.5, "'hub.md' names 'a.md'"},
          {"references", "hub.md", "b.html", 0.5, "'hub.md' names 'b.html'"}}},
        {"a link by stem inside brackets",
         {{.rel_path = "hub.md", .claims = {"follows [[Budget]] closely"}}, {.rel_path = "budget.md"}},
         {{"references", "hub.md", "budget.md", 0.5, "'hub.md' names 'budget.md'"}}},
        {"an unclosed bracket names nothing and a document never links to itself",
         {{.rel_path = "hub.md", .summary = "open [[a and hub.md"}, {.rel_path = "a.md"}},
         {}},
        {"the mention runs from the namer even when it is older",
         {{.rel_path = "a.md", .date = "2024-05-01"}, {.rel_path = "b.md", .date = "2023-01-01", .verdict = "a.md"}},
         {{"references", "b.md", "a.md", 0.5, "'b.md' names 'a.md'"}}},
        {"both naming each other go by date",
         {{.rel_path = "a.md", .date = "2023-01-01", .summary = "b.md"}, {.rel_path = "b.md", .date = "2024-01-01", .summary = "a.md"}},
         {{"references", "b.md", "a.md", 0.5, "'b.md' names 'a.md'"}}},
        {"a meeting and an analysis with dates: later responds to earlier",
         {{.rel_path = "m.md", .date = "2024-01-01", .type = "meeting-note", .entities = {"E1"}},
          {.rel_path = "r.md", .date = "2024-02-01", .type = "analysis", .entities = {"E1"}}},
         {{"responds-to", "r.md", "m.md", 0.6, "meeting \xE2\x86\x94 analysis; later responds to earlier (by date)"}}},
        {"without dates the analysis responds to the meeting",
         {{.rel_path = "m.md", .type = "\xED\x9A\x8C\xEC\x9D\x98\xEB\xA1\x9D", .summary = "r.md"},
          {.rel_path = "r.md", .type = "test-report"}},
         {{"responds-to", "r.md", "m.md", 0.5, "analysis responds to meeting (no dates)"}}},
        {"the analysis listed first, without dates",
         {{.rel_path = "r.md", .type = "\xEA\xB2\x80\xED\x86\xA0", .summary = "m.md"}, {.rel_path = "m.md", .type = "meeting"}},
         {{"responds-to", "r.md", "m.md", 0.5, "analysis responds to meeting (no dates)"}}},
        {"a meeting that is also an analysis, without dates",
         {{.rel_path = "a.md", .type = "meeting,analysis", .summary = "b.md"}, {.rel_path = "b.md", .type = "report"}},
         {{"responds-to", "a.md", "b.md", 0.5, "analysis responds to meeting (no dates)"}}},
        {"meeting and analysis types alone, with nothing shared, give nothing",
         {{.rel_path = "m.md", .type = "meeting"}, {.rel_path = "r.md", .type = "analysis"}},
         {}},
        {"a mention worded as a derivation, with dates",
         {{.rel_path = "base.md", .date = "2023-01-01"},
          {.rel_path = "ext.md", .date = "2024-01-01", .claims = {"This design is BASED ON base.md"}}},
         {{"derived-from", "ext.md", "base.md", 0.55, kDerivation}}},
        {"Korean derivation wording in the other document's summary",
         {{.rel_path = "base.md", .date = "2023-01-01", .summary = "\xEA\xB8\xB0\xEB\xB0\x98 \xEB\xAC\xB8\xEC\x84\x9C"},
          {.rel_path = "ext.md", .date = "2024-01-01", .summary = "see base.md"}},
         {{"derived-from", "ext.md", "base.md", 0.55, kDerivation}}},
        {"derivation wording only in a verdict does not count",
         {{.rel_path = "base.md", .date = "2023-01-01"},
          {.rel_path = "ext.md", .date = "2024-01-01", .summary = "base.md", .verdict = "derived from the old one"}},
         {{"references", "ext.md", "base.md", 0.5, "'ext.md' names 'base.md'"}}},
        {"derivation wording without dates falls through to the mention",
         {{.rel_path = "base.md"}, {.rel_path = "ext.md", .summary = "derived from base.md"}},
         {{"references", "ext.md", "base.md", 0.5, "'ext.md' names 'base.md'"}}},
    };
    for (const auto& s : scenarios) expect_edges(s);
}

// The result is the pair (newer, older) of the two indexes passed in, or nothing when the first
// ten characters are equal. The comparison is on text, which matches calendar order for
// year-month-day dates and makes an empty date older than any other.
TEST(MapInferDates, NewerByFirstTenCharacters) {
    struct Case {
        std::string a, b;
        std::optional<std::pair<size_t, size_t>> want;
    };
    const Case cases[] = {
        {"2024-02-01", "2024-01-01", std::pair<size_t, size_t>{0, 1}},
        {"2024-01-01", "2024-02-01", std::pair<size_t, size_t>{1, 0}},
        {"2024-01-01T23:00:00+00:00", "2024-01-01", std::nullopt},
        {"", "", std::nullopt},
        {"", "2000-01-01", std::pair<size_t, size_t>{1, 0}},
        {"2000-01-01", "", std::pair<size_t, size_t>{0, 1}},
        {"2024-01", "2024-01-01", std::pair<size_t, size_t>{1, 0}},  // a text is greater than its prefix
    };
    // With 0 standing for a and 1 for b, {1, 0} reads as "b is newer".
    for (const auto& c : cases) EXPECT_EQ(date_newer_older(0, 1, c.a, c.b), c.want) << c.a << " / " << c.b;
}

// Keeps a filled map open for tests that change it and read it back. Members are destroyed in
// reverse order, so db goes before ws; keep ws declared first.
struct Built {
    TempWorkspace ws;
    Db db;
    // Row ids by rel_path. A path used twice in one map would keep only the later id.
    std::map<std::string, int64_t> id;
    explicit Built(const std::vector<Doc>& docs) {
        auto opened = open_db(ws.path());
        EXPECT_TRUE(opened) << opened.error();
        db = std::move(*opened);
        for (const auto& d : docs) id[d.rel_path] = add_doc(db, d);
    }
    // Gives the two ids in the form "from, to", ready to be placed in a VALUES list. The paths
    // must be among the documents passed in: operator[] would add an unknown one with id 0, which
    // is also why this method can't be const.
    std::string ids(const std::string& a, const std::string& b) {
        return std::to_string(id[a]) + ", " + std::to_string(id[b]);
    }
};

// One run over a map in which machine and human entries are mixed. It checks which relations
// survive, which are added and what status each document ends with.
TEST(MapRunInference, ReplacesMachineRelationsSparesHumanOnesAndSetsStatuses) {
    // Three documents are due to be superseded: plan.md through plan2.md, old.md through new.md,
    // and ref.md through mine.md. The canonical ones are plan2.md, mine.md and canon.md, and of
    // these only mine.md has a human source.
    Built map({
        {.rel_path = "plan.md", .date = "2024-01-01"},
        {.rel_path = "plan2.md", .date = "2024-02-01", .supersedes = {"plan.md"}, .canonical = true},
        {.rel_path = "old.md", .date = "2023-01-01"},
        {.rel_path = "new.md", .date = "2023-06-01", .supersedes = {"old.md"}},
        {.rel_path = "ref.md", .summary = "see old.md"},
        {.rel_path = "mine.md", .supersedes = {"ref.md"}, .canonical = true, .source = "human"},
        {.rel_path = "canon.md", .canonical = true},
    });
    // A human link (reversed, another type) between new.md and old.md; a synthesised relation
    // and a stale status that the run must replace; a human document's own status.
    sql(map.db, "INSERT INTO relations (from_doc, to_doc, type, confidence, source, evidence, created_at) VALUES (" +
                    map.ids("old.md", "new.md") + ", 'references', 1, 'human', 'checked by hand', 'then')");
    // Nothing in canon.md or plan.md names the other, so the run has no ground to infer this pair
    // again and the row must be gone afterwards.
    sql(map.db, "INSERT INTO relations (from_doc, to_doc, type, confidence, source, evidence) VALUES (" +
                    map.ids("canon.md", "plan.md") + ", 'references', 0.8, 'llm', 'from the model')");
    sql(map.db, "UPDATE documents SET status = 'superseded' WHERE rel_path = 'canon.md'");
    // The document is canonical, so without its human source the run would be expected to
    // overwrite this with 'active'.
    sql(map.db, "UPDATE documents SET status = 'kept' WHERE rel_path = 'mine.md'");

    auto inserted = run_inference(map.db);
    ASSERT_TRUE(inserted) << inserted.error();
    // plan2→plan, ref→old; new→old is blocked by the human pair; the human document mine.md
    // still names ref.md, and its edge is inferred like any other.
    EXPECT_EQ(*inserted, 3u);
    // The three inserted relations and the human one make four rows. The human link keeps its own
    // direction and type although the inference would have chosen new.md to old.md.
    auto relations = rows(map.db,
                          "SELECT f.rel_path, t.rel_path, r.type, r.source, r.evidence FROM relations r JOIN documents f "
                          "ON f.id = r.from_doc JOIN documents t ON t.id = r.to_doc ORDER BY f.rel_path, t.rel_path");
    EXPECT_EQ(relations,
              (std::vector<std::vector<std::string>>{
                  {"mine.md", "ref.md", "supersedes", "llm",
                   "'mine.md' marks 'ref.md' superseded (no usable dates \xE2\x80\x94 naming direction)"},
                  {"old.md", "new.md", "references", "human", "checked by hand"},
                  {"plan2.md", "plan.md", "supersedes", "llm",
                   "'plan2.md' marks 'plan.md' superseded; direction by date [date+naming agree]"},
                  {"ref.md", "old.md", "references", "llm", "'ref.md' names 'old.md'"},
              }));
    // The filter is needed because the human row has 'then' as its time. Relations written by the
    // run must carry a time with a UTC offset.
    auto created = rows(map.db, "SELECT created_at FROM relations WHERE source = 'llm'");
    for (const auto& row : created) EXPECT_TRUE(row[0].ends_with("+00:00")) << row[0];

    // new.md shows the remaining case: neither canonical nor superseded, it keeps its NULL status.
    auto statuses = rows(map.db, "SELECT rel_path, status FROM documents ORDER BY rel_path");
    EXPECT_EQ(statuses, (std::vector<std::vector<std::string>>{
                            {"canon.md", "active"},
                            {"mine.md", "kept"},
                            {"new.md", "NULL"},
                            {"old.md", "superseded"},  // its edge was kept out by the human link
                            {"plan.md", "superseded"},
                            {"plan2.md", "active"},
                            {"ref.md", "superseded"},
                        }));
}

// Makes one write step at a time fail through a trigger and expects relations and statuses to be
// unchanged. RAISE(ABORT) undoes only the statement that hit it and leaves an open transaction
// open, so run_inference has to roll back the earlier steps itself.
TEST(MapRunInference, AFailingStepLeavesTheMapAsItWas) {
    struct Case {
        std::string trigger;
        std::string error;
    };
    // The WHEN clauses separate the two status updates, which write to the same column. The
    // expected error is the name of the step followed by SQLite's own message.
    const Case cases[] = {
        {"CREATE TRIGGER t BEFORE INSERT ON relations BEGIN SELECT RAISE(ABORT, 'refused'); END",
         "insert relation: refused"},
        {"CREATE TRIGGER t BEFORE UPDATE OF status ON documents WHEN NEW.status = 'superseded' BEGIN SELECT "
         "RAISE(ABORT, 'refused'); END",
         "mark superseded: refused"},
        {"CREATE TRIGGER t BEFORE UPDATE OF status ON documents WHEN NEW.status = 'active' BEGIN SELECT "
         "RAISE(ABORT, 'refused'); END",
         "mark active: refused"},
        {"CREATE TRIGGER t BEFORE DELETE ON relations BEGIN SELECT RAISE(ABORT, 'refused'); END",
         "clear llm relations: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Small, but it gives all four steps a row to work on: an 'llm' relation to clear, an edge
        // to insert, a.md to mark superseded and b.md to mark active. These triggers fire per
        // affected row, so a step without rows would not fail.
        Built map({{.rel_path = "a.md", .date = "2024-01-01"},
                   {.rel_path = "b.md", .date = "2024-02-01", .supersedes = {"a.md"}, .canonical = true}});
        sql(map.db, "INSERT INTO relations (from_doc, to_doc, type, confidence, source) VALUES (" +
                        map.ids("a.md", "b.md") + ", 'references', 0.5, 'llm')");
        // Differs from both values the run writes, so a status update that was not rolled back
        // would show.
        sql(map.db, "UPDATE documents SET status = 'old-status'");
        // Installed after the seeding, because the first trigger would also refuse the relation
        // inserted above.
        sql(map.db, c.trigger);
        // Both snapshots are taken after all seeding and just before the run. They hold full
        // relation rows, so a seeded row replaced by a newly inferred one would be noticed as
        // well.
        auto before = rows(map.db, "SELECT * FROM relations");
        auto statuses = rows(map.db, "SELECT rel_path, status FROM documents ORDER BY id");

        auto result = run_inference(map.db);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(rows(map.db, "SELECT * FROM relations"), before);
        EXPECT_EQ(rows(map.db, "SELECT rel_path, status FROM documents ORDER BY id"), statuses);
        // SQLite reports a nonzero value here only when no transaction is open on the connection.
        EXPECT_TRUE(sqlite3_get_autocommit(map.db.get())) << "transaction left open";
    }
}

// Tests the entry point that takes a folder path instead of an open database.
TEST(MapRunInference, CommandChecksTheFolderAndOpensTheMap) {
    TempWorkspace ws;
    std::string missing = ws.path() + "/nowhere";
    auto refused = infer_relations_command(missing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "workspace path is not a directory: " + missing);
    // The refusal must come before anything is written; opening a map first could leave the
    // mistyped folder behind.
    EXPECT_FALSE(fs::exists(ws.root / "nowhere"));

    // A workspace without documents is a success with zero relations, not an error, and its map
    // file must exist afterwards.
    auto none = infer_relations_command(ws.path());
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, 0u);
    EXPECT_TRUE(fs::is_regular_file(ws.root / ".corvane" / "workspace_map.db"));
}

}  // namespace map_infer_test
