#include "features/map/db.h"
#include "tests/features/map/map_fixture.h"
#include "features/map/sqlite_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::map;

namespace map_db_test {

using corvane::map_testing::TempWorkspace;
using corvane::map_testing::rows;

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs SQL through the sqlite3 program, as an older release of the app (or a person) would have
// written the file.
void sqlite_cli(const fs::path& file, const std::string& sql) {
    fs::path script = file.parent_path() / "script.sql";
    std::ofstream(script) << sql;
    std::string cmd = "sqlite3 '" + file.string() + "' < '" + script.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fs::remove(script);
}


TEST(MapDb, ExistingOpenerCreatesNothingWhileTheFullOpenerCreatesTheSchemaInWal) {
    TempWorkspace ws;
    auto none = open_existing_db(ws.path());
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(fs::exists(ws.root / ".corvane"));

    auto db = open_db(ws.path());
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(fs::is_regular_file(ws.root / ".corvane" / "workspace_map.db"));
    EXPECT_EQ(rows(*db, "PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
    auto tables = rows(*db, "SELECT name FROM sqlite_master WHERE name IN ('documents','relations','documents_fts',"
                            "'idx_relations_unique') ORDER BY name");
    EXPECT_EQ(tables, (std::vector<std::vector<std::string>>{
                          {"documents"}, {"documents_fts"}, {"idx_relations_unique"}, {"relations"}}));
    for (const char* column : {"supersedes", "source", "cluster_label", "extractor_model"})
        EXPECT_TRUE(has_column(*db, "documents", column)) << column;
    // The relation source is limited to the two known writers.
    EXPECT_FALSE(exec(*db, "INSERT INTO relations(from_doc, to_doc, type, source) VALUES (1, 2, 'x', 'robot')"));
}

TEST(MapDb, AFolderThatCannotBeMadeFailsWithTheCreateText) {
    // A file where the ".corvane" folder belongs fails the same way for every user, root too.
    TempWorkspace ws;
    std::ofstream(ws.root / ".corvane") << "not a folder";
    auto db = open_db(ws.path());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().rfind("create " + (ws.root / ".corvane").string() + ": ", 0), 0u) << db.error();
    EXPECT_EQ(read_bytes(ws.root / ".corvane"), "not a folder");
}

TEST(MapDb, MigrationAddsColumnsAndKeepsOneRelationPerTriple) {
    TempWorkspace ws;
    fs::create_directories(ws.root / ".corvane");
    fs::path file = ws.root / ".corvane" / "workspace_map.db";
    // A file from before the added columns and the unique index: the same relation three times,
    // once confirmed by a person, and another relation twice by the machine.
    sqlite_cli(file,
               "CREATE TABLE documents (id INTEGER PRIMARY KEY, rel_path TEXT UNIQUE, abs_path TEXT, doc_date TEXT,"
               " content_hash TEXT, type TEXT, chip_rev TEXT, build_target TEXT, summary TEXT, verdict TEXT,"
               " entities TEXT, topics TEXT, key_claims TEXT, open_questions TEXT, canonical INTEGER DEFAULT 0,"
               " status TEXT, extraction_confidence REAL, extracted_at TEXT, extractor_model TEXT);"
               "CREATE TABLE relations (id INTEGER PRIMARY KEY, from_doc INTEGER, to_doc INTEGER, type TEXT,"
               " confidence REAL, source TEXT CHECK(source IN ('llm','human')), evidence TEXT, created_at TEXT,"
               " confirmed_at TEXT);"
               "INSERT INTO relations(id, from_doc, to_doc, type, source) VALUES"
               " (1, 1, 2, 'references', 'llm'), (2, 1, 2, 'references', 'human'), (3, 1, 2, 'references', 'llm'),"
               " (4, 3, 4, 'supersedes', 'llm'), (5, 3, 4, 'supersedes', 'llm');");
    std::string before = read_bytes(file);

    // A lookup leaves the old file exactly as it was.
    {
        auto existing = open_existing_db(ws.path());
        ASSERT_TRUE(existing && existing->has_value());
        EXPECT_FALSE(has_column(**existing, "documents", "supersedes"));
        EXPECT_EQ(rows(**existing, "SELECT count(*) FROM relations"), (std::vector<std::vector<std::string>>{{"5"}}));
    }
    EXPECT_EQ(read_bytes(file), before);

    ::testing::internal::CaptureStderr();
    {
        auto db = open_db(ws.path());
        ASSERT_TRUE(db) << db.error();
        EXPECT_EQ(rows(*db, "SELECT id, source FROM relations ORDER BY id"),
                  (std::vector<std::vector<std::string>>{{"2", "human"}, {"4", "llm"}}));
        EXPECT_TRUE(has_column(*db, "documents", "cluster_label"));
        EXPECT_FALSE(exec(*db, "INSERT INTO relations(from_doc, to_doc, type, source) VALUES (3, 4, 'supersedes', 'llm')"));
    }
    // The second open finds everything in place and says nothing.
    ASSERT_TRUE(open_db(ws.path()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(MapDb, DocRowsReadListsTypesAndNames) {
    TempWorkspace ws;
    auto db = open_db(ws.path());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(exec(*db,
                     "INSERT INTO documents(id, rel_path, type, entities, canonical, supersedes, summary) VALUES"
                     " (7, 'Notes/Spec.V2.MD', ' Spec , ,ÉTUDE', '[\"DSP\",\"FPGA\"]', 1, 'not json', 's'),"
                     " (8, 'a\\b.md', NULL, NULL, NULL, NULL, NULL)"));
    auto loaded = load_doc_rows(*db);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 2u);
    const DocRow& first = (*loaded)[0];
    EXPECT_EQ(first.file_name, "spec.v2.md");
    EXPECT_EQ(first.stem, "spec.v2");
    EXPECT_EQ(first.types, (std::vector<std::string>{"spec", "étude"}));
    EXPECT_EQ(first.entities, (std::vector<std::string>{"DSP", "FPGA"}));
    EXPECT_TRUE(first.supersedes.empty());
    EXPECT_TRUE(first.canonical);
    const DocRow& second = (*loaded)[1];
    EXPECT_EQ(second.file_name, "b.md");
    EXPECT_FALSE(second.canonical);
    EXPECT_TRUE(second.types.empty());
    EXPECT_EQ(second.summary, "");

    ASSERT_TRUE(exec(*db, "INSERT INTO documents(id, rel_path) VALUES (9, NULL)"));
    auto broken = load_doc_rows(*db);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("doc row: ", 0), 0u) << broken.error();
}

TEST(MapDb, NameAndListHelpers) {
    struct StemCase { const char* name; const char* stem; };
    for (auto [name, stem] : {StemCase{"a.md", "a"}, {"a.b.html", "a.b"}, {"README", "README"}, {".md", ""},
                              {"a.", "a"}}) {
        EXPECT_EQ(stem_of(name), stem) << name;
    }

    struct ArrayCase { std::optional<std::string> text; std::vector<std::string> want; };
    const ArrayCase arrays[] = {
        {std::nullopt, {}},
        {"   ", {}},
        {"  [\"one\"]  ", {"one"}},
        {"[1, \"a\"]", {}},
        {"{\"a\": 1}", {}},
        {"not json", {}},
        {"[\" kept as is \"]", {" kept as is "}},
    };
    for (const auto& c : arrays) EXPECT_EQ(parse_str_array(c.text), c.want) << c.text.value_or("NULL");

    using nlohmann::json;
    EXPECT_EQ(value_str_array(json::parse(R"([" a ", 3, "", "b"])")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(value_str_array(json("  x\u3000")), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(value_str_array(json("   ")).empty());
    EXPECT_TRUE(value_str_array(json(5)).empty());
    EXPECT_EQ(str_array_text({"a", "b"}), R"(["a","b"])");
    EXPECT_EQ(str_array_text({}), "[]");
}

TEST(MapDb, TimesUseTheOffsetFormAndOnlyTheDigitsNeeded) {
    using namespace std::chrono;
    system_clock::time_point base{seconds(1'800'000'000)};
    EXPECT_EQ(map_time(base), "2027-01-15T08:00:00+00:00");
    EXPECT_EQ(map_time(base + milliseconds(250)), "2027-01-15T08:00:00.250+00:00");
    EXPECT_EQ(map_time(base + microseconds(1)), "2027-01-15T08:00:00.000001+00:00");
    EXPECT_EQ(map_time(base + nanoseconds(7)), "2027-01-15T08:00:00.000000007+00:00");
}

}  // namespace map_db_test
