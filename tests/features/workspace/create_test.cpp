#include "features/workspace/create.h"

#include "features/workspace/meta.h"
#include "tests/features/workspace/workspace_test_support.h"

#include <gtest/gtest.h>

namespace corvane::workspace {
namespace {

using namespace testing;

TEST(CreateWorkspace, RefusesBadInputWithCodedTexts) {
    TempDir parent("corvane-create");
    write_file(parent / "taken", "x");
    const std::string missing = (parent / "nope").string();
    struct Case {
        std::string parent_dir, name, error;
    };
    const Case cases[] = {
        {missing, "", "NOT_FOUND: parent_dir is not a directory: " + missing},  // before the name
        {(parent / "taken").string(), "a", "NOT_FOUND: parent_dir is not a directory: " + (parent / "taken").string()},
        {parent.path().string(), "   ", "INVALID_NAME: name must not be empty"},
        {parent.path().string(), "\t\xE3\x80\x80\n", "INVALID_NAME: name must not be empty"},
        {parent.path().string(), "a/b", "INVALID_NAME: name must not contain path separators"},
        {parent.path().string(), "a\\b", "INVALID_NAME: name must not contain path separators"},
        {parent.path().string(), " taken ",
         "ALREADY_EXISTS: " + (parent / "taken").string() + " exists but is not a directory"},
    };
    for (const auto& c : cases) {
        auto created = create_workspace(c.parent_dir, c.name);
        ASSERT_FALSE(created) << c.name;
        EXPECT_EQ(created.error(), c.error);
    }
    EXPECT_EQ(read_file(parent / "taken"), "x");
    EXPECT_FALSE(fs::exists(parent / "a"));
}

TEST(CreateWorkspace, TrimsTheNameAndWritesAFreshRecordAndGitignore) {
    TempDir parent("corvane-create");
    auto before = now_iso8601();
    auto created = create_workspace(parent.path().string(), " \xC2\xA0My Thesis\t");
    ASSERT_TRUE(created) << created.error();
    const auto root = parent / "My Thesis";
    EXPECT_EQ(to_json(*created).dump(), fmt::format(R"({{"workspace_root":{},"workspace_json_path":{},"already_existed":false}})",
                                                    json(root.string()).dump(),
                                                    json((root / ".corvane/workspace.json").string()).dump()));
    auto meta = parse_meta_str(read_file(root / ".corvane/workspace.json"));
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->name, "My Thesis");
    ASSERT_TRUE(meta->created_at);
    EXPECT_GE(*meta->created_at, before);
    EXPECT_LE(*meta->created_at, now_iso8601());
    // Everything else keeps its default.
    WorkspaceMeta expected;
    expected.schema_version = 1;
    expected.name = "My Thesis";
    expected.created_at = meta->created_at;
    EXPECT_EQ(read_file(root / ".corvane/workspace.json"), serialize_meta(expected));
    EXPECT_EQ(read_file(root / ".corvane/.gitignore"), std::string(kGitignoreText));
}

TEST(CreateWorkspace, AdoptsAnExistingFolder) {
    TempDir parent("corvane-create");
    // With metadata: the file stays byte for byte, a missing .gitignore is still written.
    write_file(parent / "old/.corvane/workspace.json", "not even json");
    auto adopted = create_workspace(parent.path().string(), "old");
    ASSERT_TRUE(adopted) << adopted.error();
    EXPECT_TRUE(adopted->already_existed);
    EXPECT_EQ(read_file(parent / "old/.corvane/workspace.json"), "not even json");
    EXPECT_EQ(read_file(parent / "old/.corvane/.gitignore"), std::string(kGitignoreText));

    // Without metadata: a fresh record named after the trimmed name.
    fs::create_directories(parent / "bare");
    auto bare = create_workspace(parent.path().string(), "bare ");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_TRUE(bare->already_existed);
    EXPECT_EQ(workspace_meta_read(parent / "bare")->name, "bare");

    // Twice with the same arguments: same paths, only the flag differs.
    auto first = create_workspace(parent.path().string(), "twice");
    auto second = create_workspace(parent.path().string(), "twice");
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->already_existed);
    EXPECT_TRUE(second->already_existed);
    EXPECT_EQ(first->workspace_root, second->workspace_root);
    EXPECT_EQ(first->workspace_json_path, second->workspace_json_path);
}

TEST(CreateWorkspace, GitignoreFailureDoesNotFailTheCall) {
    TempDir parent("corvane-create");
    fs::create_directories(parent / "ws/.corvane");
    fs::create_symlink(parent / "nowhere/x", parent / "ws/.corvane/.gitignore");  // dangling: left alone
    auto created = create_workspace(parent.path().string(), "ws");
    ASSERT_TRUE(created) << created.error();
    EXPECT_TRUE(fs::is_symlink(parent / "ws/.corvane/.gitignore"));
    EXPECT_FALSE(fs::exists(parent / "nowhere"));
}

TEST(CreateWorkspace, PermissionDeniedIsReadOnly) {
    TempDir parent("corvane-create");
    fs::permissions(parent.path(), fs::perms(0755));
    auto error = run_as_nobody([&] {
        auto created = create_workspace(parent.path().string(), "ws");
        return created ? std::string("ok") : created.error();
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("READ_ONLY: create workspace dir (" + (parent / "ws").string() + "): ", 0), 0u) << *error;
    EXPECT_FALSE(fs::exists(parent / "ws"));
}

TEST(CreateWorkspace, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x83 a b \xE2\x80\xA8"), "a b");
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode_whitespace("  "), "");
}

}  // namespace
}  // namespace corvane::workspace
