#include "features/map/db.h"
#include "features/map/recordings.h"
#include "features/map/scan.h"
#include "features/map/sqlite_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace map_recordings_test {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::map;
using Rows = std::vector<std::vector<std::string>>;

struct TempDir {
    fs::path root;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "corvane-map-rec-XXXXXX").string();
        root = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path write(const std::string& rel, const std::string& bytes) const {
        fs::path file = root / rel;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
};

Rows query(const fs::path& workspace, const std::string& sql) {
    auto db = open_db(workspace.string());
    EXPECT_TRUE(db) << db.error();
    Rows out;
    if (!db) return out;
    auto stmt = Stmt::prepare(*db, sql);
    EXPECT_TRUE(stmt) << stmt.error();
    while (stmt && *stmt->step()) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt->get()); ++i) row.push_back(stmt->text(i).value_or("NULL"));
        out.push_back(row);
    }
    return out;
}

std::string repeat(const std::string& unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(MapRecordings, SummaryLineFromTheSummarySection) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"a one-line section with sub-headings",
         "# 회의\n첫 줄 내용\n## 한 줄 요약\n\n보드 전원 문제를 정리했다.\n둘째 줄\n### 전원\n### 클럭\n## 기타\n###   \n### 다음 단계",
         "보드 전원 문제를 정리했다. — 전원, 클럭, 다음 단계"},
        {"an English summary heading in any case", "intro line\n## Executive SUMMARY\r\n  the gist  \r\n", "the gist"},
        {"a tl;dr heading", "## TL;DR\nshort", "short"},
        {"no summary section: the first plain line", "# Title\n| a | b |\n- [ ] task\nfirst plain\nsecond", "first plain"},
        {"table and checklist skipped inside the section",
         "## Summary\n| col |\n|---|\n- [x] done\n#### deep\nthe line\n", "the line"},
        {"a section heading ends the section", "## Summary\n## Notes\nafter", "after"},
        {"only headings", "# A\n## B\n### C\n### D", " — C, D"},
        {"nothing at all", "# A\n\n## B\n", ""},
        {"\"##x\" is no section heading", "##Summary\nplain", "plain"},
        {"a list item is content", "- point one\n## summary\n- point two", "- point two"},
    };
    for (const Case& c : cases) EXPECT_EQ(recording_map_summary(c.text), c.expected) << c.name;
}

TEST(MapRecordings, SummaryLineIsCutAtFiveHundredCharacters) {
    std::string line = repeat("가", 499) + "ab";
    EXPECT_EQ(recording_map_summary(line), repeat("가", 499) + "a");
    EXPECT_EQ(recording_map_summary(repeat("x", 400) + "\n### " + repeat("나", 200)),
              repeat("x", 400) + " — " + repeat("나", 97));
}

TEST(MapRecordings, RowKeyInsideAndOutsideTheWorkspace) {
    struct Case {
        const char* workspace;
        const char* summary;
        const char* expected;  // nullptr: outside, keyed by its own path
    };
    const Case cases[] = {
        {"/w/ws", "/w/ws/rec/a.summary.md", "rec/a.summary.md"},
        {"/w/ws/", "/w/ws/a.summary.md", "a.summary.md"},
        {"/w/ws", "/w/ws/./rec/../a.summary.md", "a.summary.md"},
        {"/w/ws", "/w/ws2/a.summary.md", nullptr},  // a longer name is another folder
        {"/w/ws", "/w/ws/../other/a.summary.md", nullptr},
        {"/w/ws", "/elsewhere/a.summary.md", nullptr},
    };
    for (const Case& c : cases) {
        std::string key = recording_rel_path(c.workspace, c.summary);
        if (c.expected) {
            EXPECT_EQ(key, c.expected) << c.summary;
            continue;
        }
        EXPECT_EQ(key.rfind("external/", 0), 0u) << key;
        EXPECT_EQ(key.size(), std::string("external/12345678/a.summary.md").size()) << key;
        EXPECT_EQ(key.substr(key.size() - 13), "/a.summary.md") << key;
    }
    // Two outside files of the same name get two keys; the same file keeps its key.
    EXPECT_NE(recording_rel_path("/w/ws", "/a/x.md"), recording_rel_path("/w/ws", "/b/x.md"));
    EXPECT_EQ(recording_rel_path("/w/ws", "/a/x.md"), recording_rel_path("/w/ws", "/a/./x.md"));
}

TEST(MapRecordings, AddsTheRecordingAsAHumanRowAndRefreshesIt) {
    TempDir ws;
    fs::path summary = ws.write("recordings/standup.summary.md", "## 한 줄 요약\n회의 결론\n### 일정");
    ASSERT_TRUE(add_recording_to_map(ws.root.string(), summary.string()));

    Rows first = query(ws.root,
                       "SELECT rel_path, abs_path, content_hash, type, summary, source, extractor_model, "
                       "extracted_at LIKE '____-__-__T__:__:__%+00:00' FROM documents");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0][0], "recordings/standup.summary.md");
    EXPECT_EQ(first[0][1], summary.string());
    EXPECT_EQ(first[0][2], md5_hex("## 한 줄 요약\n회의 결론\n### 일정"));
    EXPECT_EQ((std::vector<std::string>(first[0].begin() + 3, first[0].begin() + 7)),
              (std::vector<std::string>{"recording", "회의 결론 — 일정", "human", "recording-hub"}));
    EXPECT_EQ(first[0][7], "1");
    EXPECT_EQ(query(ws.root, "SELECT doc_date FROM documents"), (Rows{{file_mtime_iso(summary)}}));

    // Adding it again refreshes the one row and keeps the model name another writer left.
    ASSERT_TRUE(add_recording_to_map(ws.root.string(), summary.string()));
    auto db = open_db(ws.root.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(exec(*db, "UPDATE documents SET extractor_model = 'kept', extracted_at = 'old'"));
    ws.write("recordings/standup.summary.md", "new line");
    ASSERT_TRUE(add_recording_to_map(ws.root.string(), summary.string()));
    EXPECT_EQ(query(ws.root, "SELECT count(*), summary, content_hash, extractor_model, extracted_at != 'old' FROM documents"),
              (Rows{{"1", "new line", md5_hex("new line"), "kept", "1"}}));
}

TEST(MapRecordings, ADocumentTheScanFoundBecomesTheRecordingKeepingItsFacts) {
    TempDir ws;
    fs::path summary = ws.write("notes.summary.md", "## Summary\nfresh");
    ASSERT_TRUE(scan_and_upsert(ws.root.string()));
    {
        auto db = open_db(ws.root.string());
        ASSERT_TRUE(db);
        ASSERT_TRUE(exec(*db,
                         "UPDATE documents SET type = 'spec', summary = 'old', verdict = 'v', topics = '[\"t\"]', "
                         "extractor_model = 'gpt', extracted_at = 'then'"));
    }
    ASSERT_TRUE(add_recording_to_map(ws.root.string(), summary.string()));
    EXPECT_EQ(query(ws.root, "SELECT count(*), type, summary, source, verdict, topics, extractor_model, "
                             "extracted_at != 'then' FROM documents"),
              (Rows{{"1", "recording", "fresh", "human", "v", "[\"t\"]", "gpt", "1"}}));
}

TEST(MapRecordings, AnOutsideSummaryNamedLikeAWorkspaceDocumentLeavesThatDocumentAlone) {
    TempDir ws, outside;
    ws.write("notes.summary.md", "the workspace's own notes");
    ASSERT_TRUE(scan_and_upsert(ws.root.string()));
    Rows before = query(ws.root, "SELECT * FROM documents");

    fs::path a = outside.write("a/notes.summary.md", "## Summary\nfrom a");
    fs::path b = outside.write("b/notes.summary.md", "## Summary\nfrom b");
    ASSERT_TRUE(add_recording_to_map(ws.root.string(), a.string()));
    ASSERT_TRUE(add_recording_to_map(ws.root.string(), b.string()));

    EXPECT_EQ(query(ws.root, "SELECT * FROM documents WHERE rel_path = 'notes.summary.md'"), before);
    Rows external = query(ws.root, "SELECT rel_path, abs_path, summary, source FROM documents "
                                   "WHERE rel_path != 'notes.summary.md' ORDER BY summary");
    ASSERT_EQ(external.size(), 2u);
    EXPECT_EQ(external[0][0], recording_rel_path(ws.root.string(), a.string()));
    EXPECT_EQ((std::vector<std::string>(external[0].begin() + 1, external[0].end())),
              (std::vector<std::string>{a.string(), "from a", "human"}));
    EXPECT_EQ(external[1][2], "from b");
}

TEST(MapRecordings, RefusesWhatIsNotAMarkdownSummary) {
    TempDir ws;
    fs::create_directories(ws.root / "folder.md");
    const fs::path paths[] = {
        ws.root / "missing.summary.md",
        ws.root / "folder.md",
        ws.write("upper.summary.MD", "x"),
        ws.write("long.summary.markdown", "x"),
        ws.write("text.txt", "x"),
        ws.write(".md", "x"),  // a hidden file, no extension
    };
    for (const fs::path& path : paths) {
        auto added = add_recording_to_map(ws.root.string(), path.string());
        ASSERT_FALSE(added) << path;
        EXPECT_EQ(added.error(), "summary file not found") << path;
    }
    fs::path binary = ws.write("bad.summary.md", "ok \xff\xfe");
    auto added = add_recording_to_map(ws.root.string(), binary.string());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().rfind("read summary: ", 0), 0u) << added.error();
    EXPECT_FALSE(fs::exists(ws.root / ".corvane")) << "nothing is written for a refused file";
}

TEST(MapRecordings, TheDatabaseErrorIsNamed) {
    TempDir ws;
    fs::path summary = ws.write("r.summary.md", "x");
    {
        auto db = open_db(ws.root.string());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(exec(*db, "CREATE TRIGGER refuse BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'no'); END"));
    }
    auto added = add_recording_to_map(ws.root.string(), summary.string());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "insert recording node: no");
}

}  // namespace map_recordings_test
