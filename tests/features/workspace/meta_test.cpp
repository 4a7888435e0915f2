#include "features/workspace/meta.h"

#include "tests/features/workspace/workspace_test_support.h"

#include <gtest/gtest.h>

namespace corvane::workspace {
namespace {

using namespace testing;

// Members in scrambled order, unknown keys at several levels, nulls for optional members and a
// carried JSON value whose keys are out of order.
constexpr const char* kScrambledRecord = R"({
  "zzz_unknown": {"nested": 1},
  "seed": {"from_template": "blank", "campus_version": null, "extra": 1},
  "profiles": {"b": {"active": true, "settings": {"y": 2, "x": [1, 2.5]}}, "a": {}},
  "name": "Thesis",
  "region_captures": [],
  "sidebar_split_ratio": 0.25,
  "viewer": {},
  "mcp_overrides": {},
  "ai_threads": [],
  "terminal": {"tabs": [{"title": "zsh", "preset": "shell", "layout": {"z": [true], "a": 1}}],
               "tab_counter": 2, "width": 420, "height": 240, "position": "bottom"},
  "out_of_workspace_tabs": [],
  "tabs": [{"source": null, "line_ending": "crlf", "scroll_y": 12.5, "active": true,
            "type": "md", "rel_path": "notes/a.md", "unknown": 5}],
  "last_accessed_at": "2026-01-02T03:04:06.789Z",
  "created_at": "2026-01-02T03:04:05Z",
  "theme": null,
  "schema_version": 1
})";

constexpr const char* kScrambledRecordAsWritten = R"({
  "schema_version": 1,
  "created_at": "2026-01-02T03:04:05Z",
  "last_accessed_at": "2026-01-02T03:04:06.789Z",
  "tabs": [
    {
      "rel_path": "notes/a.md",
      "type": "md",
      "active": true,
      "scroll_y": 12.5,
      "line_ending": "crlf"
    }
  ],
  "out_of_workspace_tabs": [],
  "terminal": {
    "position": "bottom",
    "height": 240.0,
    "width": 420.0,
    "tab_counter": 2,
    "tabs": [
      {
        "title": "zsh",
        "preset": "shell",
        "layout": {
          "a": 1,
          "z": [
            true
          ]
        }
      }
    ]
  },
  "ai_threads": [],
  "viewer": {},
  "sidebar_split_ratio": 0.25,
  "region_captures": [],
  "name": "Thesis",
  "profiles": {
    "a": {
      "active": false,
      "settings": null
    },
    "b": {
      "active": true,
      "settings": {
        "x": [
          1,
          2.5
        ],
        "y": 2
      }
    }
  },
  "seed": {
    "from_template": "blank"
  }
})";

WorkspaceMeta record_named(const std::string& name, uint32_t version = 1) {
    WorkspaceMeta meta;
    meta.schema_version = version;
    meta.name = name;
    return meta;
}

std::string record_text(const std::string& name, uint32_t version = 1) {
    return serialize_meta(record_named(name, version));
}

TEST(WorkspaceMetaFormat, WritesMembersInFileOrderWithTwoSpacesAndNoFinalNewline) {
    TempDir ws("corvane-meta");
    auto meta = parse_meta_str(kScrambledRecord);
    ASSERT_TRUE(meta) << meta.error();
    ASSERT_TRUE(workspace_meta_write(ws.path(), *meta));
    EXPECT_EQ(read_file(ws / ".corvane/workspace.json"), kScrambledRecordAsWritten);
}

TEST(WorkspaceMetaFormat, MinimalRecordKeepsTheAlwaysWrittenMembers) {
    EXPECT_EQ(serialize_meta(WorkspaceMeta{}),
              "{\n  \"schema_version\": 0,\n  \"tabs\": [],\n  \"out_of_workspace_tabs\": [],\n"
              "  \"ai_threads\": [],\n  \"region_captures\": []\n}");
    // Every member of every record is optional when read.
    auto meta = parse_meta_str(R"({"schema_version":1,"tabs":[{}],"browser":{},"sidebar":{}})");
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta_to_json(*meta).dump(),
              R"({"schema_version":1,"tabs":[{"rel_path":"","type":"","active":false,"scroll_y":0.0}],)"
              R"("out_of_workspace_tabs":[],"ai_threads":[],"sidebar":{"width":0.0,"scroll_top":0.0},)"
              R"("browser":{"tabs":[],"active":0},"region_captures":[]})");
}

TEST(WorkspaceMetaFormat, RefusesTextThatBreaksTheReadingRules) {
    struct Case {
        const char* text;
        const char* error;  // empty: any error
    };
    const Case cases[] = {
        {R"({"schema_version":1,"tabs":[],"tabs":[]})", "duplicate field `tabs`"},
        {R"({"schema_version":1,"tabs":[{"type":"md","type":"md"}]})", "duplicate field `type`"},
        {R"({"schema_version":1,"tabs":"x"})", "invalid type: string \"x\", expected a sequence"},
        {R"({"schema_version":1,"tabs":["x"]})", "invalid type: string \"x\", expected struct TabMeta"},
        {R"({"schema_version":1,"terminal":[]})", "invalid type: sequence, expected struct TerminalMeta"},
        {R"({"schema_version":1,"viewer":{"zoom_override":"big"}})",
         "invalid type: string \"big\", expected f64"},
        {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32"},
        {R"([1])", "invalid type: sequence, expected struct WorkspaceMeta"},
        {R"({"schema_version":2})", ""},
        {R"({"tabs":[]})", ""},  // no version reads as 0
        {R"({"schema_version":1} {})", ""},
        {R"({"schema_version":1)", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto meta = parse_meta_str(c.text);
        ASSERT_FALSE(meta) << c.text;
        if (*c.error) {
            EXPECT_EQ(meta.error(), c.error) << c.text;
        }
    }
    // Trailing white space is fine; repeated keys inside carried values and maps are not members.
    EXPECT_TRUE(parse_meta_str("{\"schema_version\":1}\n \t"));
    EXPECT_TRUE(parse_meta_str(R"({"schema_version":1,"zz":1,"zz":2,"ai_threads":[{"k":1,"k":2}]})"));
}

TEST(WorkspaceMetaFormat, TimestampIsUtcWholeSecondsAndClampsBeforeTheEpoch) {
    EXPECT_EQ(iso8601_from_unix_seconds(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso8601_from_unix_seconds(-5), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso8601_from_unix_seconds(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(iso8601_from_unix_seconds(1797465599), "2026-12-16T23:59:59Z");
    EXPECT_EQ(iso8601_from_unix_seconds(253402300799), "9999-12-31T23:59:59Z");
    auto now = now_iso8601();
    EXPECT_EQ(now.size(), 20u);
    EXPECT_EQ(now, iso8601_from_unix_seconds(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()));
}

TEST(WorkspaceMetaFormat, ErrorStringsCarryTheCodeOfTheSystemError) {
    struct Case {
        int error;
        const char* code;
    };
    const Case cases[] = {{ENOENT, "NOT_FOUND"},      {EACCES, "READ_ONLY"}, {EPERM, "READ_ONLY"},
                          {EEXIST, "ALREADY_EXISTS"}, {ENOMEM, "OUT_OF_MEMORY"}, {EROFS, "IO_ERROR"},
                          {ENOSPC, "IO_ERROR"},       {ENOTDIR, "IO_ERROR"}};
    for (const auto& c : cases) {
        std::error_code error(c.error, std::generic_category());
        EXPECT_EQ(classify_io_error("do thing", "/a b/c", error),
                  fmt::format("{}: do thing (/a b/c): {}", c.code, error.message()));
    }
}

TEST(WorkspaceMetaFiles, SecondWriteKeepsTheFirstAsBackupAndLeavesNoStagingFile) {
    TempDir ws("corvane-meta");
    ASSERT_TRUE(workspace_meta_write(ws.path(), record_named("one")));
    EXPECT_EQ(corvane::testing::read_file(ws / ".corvane/workspace.json"), record_text("one"));
    EXPECT_FALSE(fs::exists(ws / ".corvane/workspace.json.bak"));
    EXPECT_FALSE(fs::exists(ws / ".corvane/workspace.json.tmp"));

    // Whatever version the caller passes, version 1 is stored.
    ASSERT_TRUE(workspace_meta_write(ws.path(), record_named("two", 2)));
    EXPECT_EQ(read_file(ws / ".corvane/workspace.json"), record_text("two"));
    EXPECT_EQ(read_file(ws / ".corvane/workspace.json.bak"), record_text("one"));
    EXPECT_FALSE(fs::exists(ws / ".corvane/workspace.json.tmp"));
    EXPECT_EQ(workspace_meta_read(ws.path())->name, "two");
}

TEST(WorkspaceMetaFiles, ReadFallsBackToTheBackupAndChangesNothing) {
    struct Case {
        const char* label;
        std::optional<std::string> current, backup;
        std::optional<std::string> expected_name;
    };
    const Case cases[] = {
        {"current wins", record_text("cur"), record_text("bak"), "cur"},
        {"current missing", std::nullopt, record_text("bak"), "bak"},
        {"current corrupt", "{\"schema_version\":1,", record_text("bak"), "bak"},
        {"current version 2", record_text("cur", 2), record_text("bak"), "bak"},
        {"current without version", R"({"name":"cur"})", record_text("bak"), "bak"},
        {"current duplicate key", R"({"schema_version":1,"name":"a","name":"b"})", record_text("bak"), "bak"},
        {"both rejected", record_text("cur", 2), "[]", std::nullopt},
        {"none", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir ws("corvane-meta");
        fs::create_directories(ws / ".corvane");
        if (c.current) write_file(ws / ".corvane/workspace.json", *c.current);
        if (c.backup) write_file(ws / ".corvane/workspace.json.bak", *c.backup);
        auto meta = workspace_meta_read(ws.path());
        ASSERT_EQ(meta.has_value(), c.expected_name.has_value()) << c.label;
        if (meta) {
            EXPECT_EQ(meta->name, c.expected_name) << c.label;
        }
        if (c.current) {
            EXPECT_EQ(read_file(ws / ".corvane/workspace.json"), *c.current) << c.label;
        }
        EXPECT_EQ(fs::exists(ws / ".corvane/workspace.json"), c.current.has_value()) << c.label;
    }
}

TEST(WorkspaceMetaFiles, RootThatIsNotADirectory) {
    TempDir dir("corvane-meta");
    write_file(dir / "plain", "x");
    const auto root = dir / "plain";
    EXPECT_FALSE(workspace_meta_read(root));
    EXPECT_FALSE(workspace_meta_read(dir / "missing"));
    const std::string expected = "workspace_root is not a directory: " + root.string();
    auto written = workspace_meta_write(root, record_named("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), expected);
    auto ensured = workspace_meta_ensure_gitignore(root);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), expected);
    EXPECT_FALSE(workspace_meta_write(dir / "missing", record_named("x")));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(WorkspaceMetaFiles, WriteFailuresAreCodedAndKeepTheCurrentRecord) {
    {  // .corvane is a plain file
        TempDir ws("corvane-meta");
        write_file(ws / ".corvane", "x");
        auto written = workspace_meta_write(ws.path(), record_named("x"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().rfind("ALREADY_EXISTS: create .corvane dir (" + (ws / ".corvane").string() + "): ", 0), 0u)
            << written.error();
        auto ensured = workspace_meta_ensure_gitignore(ws.path());
        ASSERT_FALSE(ensured);
        EXPECT_EQ(ensured.error().rfind("ALREADY_EXISTS: create .corvane dir (", 0), 0u) << ensured.error();
    }
    {  // the staging name is taken by a folder
        TempDir ws("corvane-meta");
        ASSERT_TRUE(workspace_meta_write(ws.path(), record_named("one")));
        fs::create_directories(ws / ".corvane/workspace.json.tmp/x");
        auto written = workspace_meta_write(ws.path(), record_named("two"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().rfind("IO_ERROR: write workspace.json.tmp (" +
                                            (ws / ".corvane/workspace.json.tmp").string() + "): ", 0),
                  0u)
            << written.error();
        EXPECT_EQ(read_file(ws / ".corvane/workspace.json"), record_text("one"));
    }
    {  // the backup name is taken by a folder: the staging file is removed, nothing else changes
        TempDir ws("corvane-meta");
        ASSERT_TRUE(workspace_meta_write(ws.path(), record_named("one")));
        fs::create_directories(ws / ".corvane/workspace.json.bak/x");
        auto written = workspace_meta_write(ws.path(), record_named("two"));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().rfind("IO_ERROR: rotate workspace.json -> .bak (" +
                                            (ws / ".corvane/workspace.json").string() + "): ", 0),
                  0u)
            << written.error();
        EXPECT_EQ(read_file(ws / ".corvane/workspace.json"), record_text("one"));
        EXPECT_FALSE(fs::exists(ws / ".corvane/workspace.json.tmp"));
    }
}

TEST(WorkspaceMetaFiles, StagingLinkIsReplacedNotWrittenThrough) {
    TempDir ws("corvane-meta");
    TempDir outside("corvane-outside");
    write_file(outside / "victim", "keep me");
    fs::create_directories(ws / ".corvane");
    fs::create_symlink(outside / "victim", ws / ".corvane/workspace.json.tmp");
    ASSERT_TRUE(workspace_meta_write(ws.path(), record_named("x")));
    EXPECT_EQ(read_file(outside / "victim"), "keep me");
    EXPECT_EQ(read_file(ws / ".corvane/workspace.json"), record_text("x"));
}

TEST(WorkspaceMetaFiles, PermissionDeniedIsReadOnly) {
    TempDir ws("corvane-meta");
    fs::permissions(ws.path(), fs::perms(0755));  // root's folder: others may look, not write
    auto no_dot_dir = run_as_nobody([&] {
        auto written = workspace_meta_write(ws.path(), record_named("x"));
        return written ? std::string("ok") : written.error();
    });
    ASSERT_TRUE(no_dot_dir);
    EXPECT_EQ(no_dot_dir->rfind("READ_ONLY: create .corvane dir (" + (ws / ".corvane").string() + "): ", 0), 0u)
        << *no_dot_dir;

    fs::create_directories(ws / ".corvane");
    fs::permissions(ws / ".corvane", fs::perms(0755));
    auto locked_dot_dir = run_as_nobody([&] {
        auto written = workspace_meta_write(ws.path(), record_named("x"));
        return written ? std::string("ok") : written.error();
    });
    ASSERT_TRUE(locked_dot_dir);
    EXPECT_EQ(locked_dot_dir->rfind("READ_ONLY: write workspace.json.tmp (", 0), 0u) << *locked_dot_dir;
}

TEST(WorkspaceMetaFiles, HyperframesFileSuppliesAProfileInMemoryOnly) {
    TempDir ws("corvane-meta");
    ASSERT_TRUE(workspace_meta_write(ws.path(), record_named("x")));
    const std::string on_disk = read_file(ws / ".corvane/workspace.json");

    write_file(ws / "hyperframes.json", R"({"fps": 30, "a": [1]})");
    auto meta = workspace_meta_read(ws.path());
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->profiles.count("hyperframes"), 1u);
    EXPECT_TRUE(meta->profiles["hyperframes"].active);
    EXPECT_EQ(meta->profiles["hyperframes"].settings, json::parse(R"({"a":[1],"fps":30})"));
    EXPECT_EQ(read_file(ws / ".corvane/workspace.json"), on_disk);

    write_file(ws / "hyperframes.json", "{not json");
    EXPECT_TRUE(workspace_meta_read(ws.path())->profiles.empty());

    auto with_profile = record_named("x");
    with_profile.profiles["hyperframes"] = ProfileEntry{false, json("mine")};
    ASSERT_TRUE(workspace_meta_write(ws.path(), with_profile));
    write_file(ws / "hyperframes.json", "42");
    auto kept = workspace_meta_read(ws.path());
    EXPECT_FALSE(kept->profiles["hyperframes"].active);
    EXPECT_EQ(kept->profiles["hyperframes"].settings, json("mine"));
}

TEST(WorkspaceMetaGitignore, WritesTheFixedTextOnceAndNeverOverwrites) {
    ASSERT_EQ(kGitignoreText.size(), 120u);
    TempDir ws("corvane-meta");
    ASSERT_TRUE(workspace_meta_ensure_gitignore(ws.path()));
    const auto path = ws / ".corvane/.gitignore";
    EXPECT_EQ(read_file(path),
              "# Corvane Pro \xE2\x80\x94 local cache. workspace.json itself is\n"
              "# safe to share across machines and is not ignored here.\n"
              "cache/\n");
    write_file(path, "mine\n");
    ASSERT_TRUE(workspace_meta_ensure_gitignore(ws.path()));
    EXPECT_EQ(read_file(path), "mine\n");

    TempDir other("corvane-meta");
    fs::create_directories(other / ".corvane/.gitignore");
    ASSERT_TRUE(workspace_meta_ensure_gitignore(other.path()));
    EXPECT_TRUE(fs::is_directory(other / ".corvane/.gitignore"));
    EXPECT_TRUE(fs::is_empty(other / ".corvane/.gitignore"));
}

}  // namespace
}  // namespace corvane::workspace
