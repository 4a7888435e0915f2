#include "features/walk/walk.h"
#include "tests/features/confine/bridge_app.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::walk {
namespace {

using corvane::testing::answer_err;
using corvane::testing::answer_ok;
using corvane::testing::BridgeApp;
using corvane::testing::TempDir;
using corvane::testing::write_file;

std::vector<std::string> paths_of(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
    std::vector<std::string> out;
    for (auto& [path, size] : files) out.push_back(path);
    return out;
}

TEST(WalkFiles, BreadthFirstFoldersFirstCaseInsensitivelyWithoutSkippedNames) {
    TempDir tmp("walk");
    auto root = tmp.path();
    for (auto name : {"b.md", "B2.md", "a.md", "C.md", ".env", ".DS_Store", "build", "Zed/z.txt", "sub/x.md",
                      "sub/deep/y.md", "node_modules/m.js", ".git/HEAD", ".corvane/links.json", "dist/d.js",
                      "Target/t.txt", "\xC3\x89t\xC3\xA9.md", "\xC3\xA9" "a.md"})
        write_file(root / name, "12345");
    fs::create_directories(root / "empty");
    auto files = walk_files(root, 4, 100);
    EXPECT_EQ(paths_of(files), (std::vector<std::string>{
                                   ".env", "a.md", "b.md", "B2.md", "C.md", "\xC3\xA9" "a.md", "\xC3\x89t\xC3\xA9.md",
                                   ".corvane/links.json", "sub/x.md", "Target/t.txt", "Zed/z.txt", "sub/deep/y.md"}));
    EXPECT_EQ(files[0].second, 5u);

    EXPECT_TRUE(walk_files(root, 4, 0).empty());
    EXPECT_EQ(walk_files(root, 4, 3).size(), 3u);
    EXPECT_EQ(paths_of(walk_files(root, 0, 100)).size(), 7u) << "depth 0: the root's own files";
    EXPECT_EQ(paths_of(walk_files(root, 1, 100)).back(), "Zed/z.txt");
}

TEST(WalkFiles, LinkedFoldersAreEnteredOnceAndOnlyInsideTheRoot) {
    TempDir tmp("walk-links");
    auto root = tmp / "ws";
    write_file(root / "in" / "f.md", "x");
    write_file(tmp / "outside" / "secret.txt", "s");
    fs::create_directory_symlink(root / "in", root / "alias");
    fs::create_directory_symlink(tmp / "outside", root / "out-link");
    fs::create_directory_symlink(".", root / "a");
    fs::create_directory_symlink(".", root / "b");
    fs::create_symlink(root / "missing", root / "broken");
    auto files = paths_of(walk_files(root, 64, 100000));
    // "in" and its alias are one folder: whichever comes first in the order lists it.
    EXPECT_EQ(files, (std::vector<std::string>{"broken", "alias/f.md"}));

    auto tree = walk_tree(root, 64, 100000);
    std::vector<std::string> listed;
    for (auto& e : tree) listed.push_back(e.path + (e.is_dir ? "/" : "") + (e.size ? "" : "!"));
    EXPECT_EQ(listed, (std::vector<std::string>{"a/!", "alias/!", "b/!", "in/!", "out-link/!", "broken!", "alias/f.md"}));
}

// Many folders, listed ahead by several threads: the order is still the breadth-first order that
// a plain walk gives, and a bound stops it anywhere.
TEST(WalkFiles, ManyFoldersComeOutInTheSameOrderAsAPlainWalk) {
    TempDir tmp("walk-many");
    auto root = tmp.path();
    for (int a = 0; a < 12; ++a)
        for (int b = 0; b < 30; ++b)
            for (int f = 0; f < 3; ++f)
                write_file(root / fmt::format("D{:02}", a) / fmt::format("s{:02}", 29 - b) / fmt::format("F{}.txt", f), "x");
    std::vector<std::string> expected;
    std::vector<std::string> level{""};
    while (!level.empty()) {
        std::vector<std::string> next;
        for (const auto& folder : level) {
            std::vector<std::string> dirs, files;
            for (auto& e : fs::directory_iterator(root / folder)) {
                std::string rel = folder.empty() ? e.path().filename().string() : folder + "/" + e.path().filename().string();
                (e.is_directory() ? dirs : files).push_back(rel);
            }
            auto by_lower = [](const std::string& a, const std::string& b) {
                std::string x = a, y = b;
                for (auto& c : x) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                for (auto& c : y) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return x < y;
            };
            std::sort(dirs.begin(), dirs.end(), by_lower);
            std::sort(files.begin(), files.end(), by_lower);
            expected.insert(expected.end(), files.begin(), files.end());
            next.insert(next.end(), dirs.begin(), dirs.end());
        }
        level = next;
    }
    ASSERT_EQ(expected.size(), 12u * 30 * 3);
    EXPECT_EQ(paths_of(walk_files(root, 64, 100000)), expected);
    for (std::size_t bound : {1u, 7u, 500u}) {
        auto cut = paths_of(walk_files(root, 64, bound));
        EXPECT_EQ(cut, std::vector<std::string>(expected.begin(), expected.begin() + bound)) << bound;
    }
    EXPECT_EQ(walk_tree(root, 64, 20).size(), 20u);
}

TEST(WalkTree, ListsFoldersWithoutSizeAndStopsAtTheBound) {
    TempDir tmp("walk-tree");
    auto root = tmp.path();
    write_file(root / "a.txt", "abc");
    write_file(root / "C.md", "");
    write_file(root / "B" / "inner.md", "1");
    auto tree = walk_tree(root, 4, 400);
    ASSERT_EQ(tree.size(), 4u);
    EXPECT_EQ(tree[0].path, "B");
    EXPECT_TRUE(tree[0].is_dir);
    EXPECT_EQ(tree[0].size, std::nullopt);
    EXPECT_EQ(tree[1].path, "a.txt");
    EXPECT_EQ(tree[1].size, 3u);
    EXPECT_EQ(tree[2].path, "C.md");
    EXPECT_EQ(tree[3].path, "B/inner.md");
    EXPECT_EQ(walk_tree(root, 0, 400).size(), 3u);
    EXPECT_TRUE(walk_tree(root, 4, 0).empty());
    EXPECT_TRUE(walk_tree(root / "missing", 4, 10).empty());
}

struct Hyperframes : ::testing::Test {
    TempDir tmp{"hyperframes"};
    fs::path root = fs::canonical(tmp.path());
};

TEST_F(Hyperframes, PairsCompositionsWithRendersByStem) {
    auto project = root / "video" / "promo";
    write_file(project / "hyperframes.json", "{}");
    write_file(project / "index.html", "<html>");
    write_file(project / "compositions" / "intro.html", "");
    write_file(project / "compositions" / "outro.HTM", "");
    write_file(project / "compositions" / "notes.txt", "");
    write_file(project / "renders" / "intro.mp4", "");
    write_file(project / "renders" / "index.MOV", "");
    write_file(project / "renders" / "index.mp4", "");
    write_file(project / "renders" / "teaser.webm", "");
    auto got = detect_hyperframes(root);
    ASSERT_TRUE(got);
    auto p = [&](const std::string& rel) { return (project / rel).string(); };
    EXPECT_EQ(*got, (json{{"compositions_dir", p("compositions")},
                         {"detected", true},
                         {"main_composition", p("index.html")},
                         {"orphan_compositions", {p("compositions/outro.HTM")}},
                         {"orphan_outputs", {p("renders/teaser.webm")}},
                         {"pairs",
                          {{{"composition", p("index.html")}, {"output", p("renders/index.mp4")}, {"stem", "index"}},
                           {{"composition", p("compositions/intro.html")}, {"output", p("renders/intro.mp4")}, {"stem", "intro"}}}},
                         {"project_root", project.string()},
                         {"renders_dir", p("renders")},
                         {"stats", {{"compositions", 3}, {"outputs", 4}, {"paired", 2}}}}));
}

TEST_F(Hyperframes, SearchesTwoLevelsOutsideSkippedAndHiddenFolders) {
    auto not_found = json{{"detected", false}, {"reason", "no hyperframes.json found within 2 directory levels of workspace root"}};
    write_file(root / "a" / "b" / "c" / "hyperframes.json", "{}");
    write_file(root / ".hidden" / "hyperframes.json", "{}");
    write_file(root / "node_modules" / "hyperframes.json", "{}");
    write_file(root / "x" / "hyperframes.json" / "not-a-file", "");
    EXPECT_EQ(*detect_hyperframes(root), not_found);

    write_file(root / "a" / "b" / "hyperframes.json", "{}");
    auto two = detect_hyperframes(root);
    EXPECT_EQ((*two)["project_root"], (root / "a" / "b").string());
    EXPECT_EQ((*two)["main_composition"], nullptr);
    EXPECT_EQ((*two)["stats"], (json{{"compositions", 0}, {"outputs", 0}, {"paired", 0}}));

    write_file(root / "hyperframes.json", "{}");
    EXPECT_EQ((*detect_hyperframes(root))["project_root"], root.string()) << "the root wins";
}

TEST_F(Hyperframes, LinkedFoldersOutsideTheWorkspaceAreNotSearchedAndUnlistableFoldersFail) {
    TempDir elsewhere("hyperframes-outside");
    write_file(elsewhere / "proj" / "hyperframes.json", "{}");
    fs::create_directory_symlink(elsewhere / "proj", root / "linked");
    EXPECT_EQ((*detect_hyperframes(root))["detected"], false);

    write_file(root / "p" / "hyperframes.json", "{}");
    write_file(root / "p" / "renders", "a file, not a folder");
    fs::create_directories(root / "p" / "compositions");
    write_file(root / "p" / "compositions" / "a.html", "");
    auto got = detect_hyperframes(root);
    EXPECT_EQ((*got)["orphan_compositions"].size(), 1u) << "no renders folder: every composition is an orphan";
    EXPECT_EQ((*got)["stats"]["outputs"], 0);

    EXPECT_EQ(list_files_with_ext(root / "nope", {"mp4"}).error(),
              "read " + (root / "nope").string() + ": No such file or directory");
}

struct WalkKinds : ::testing::Test {
    TempDir tmp{"walk-kinds"};
    fs::path ws = fs::canonical(tmp.path()) / "ws";
    BridgeApp app;
    void SetUp() override {
        register_kind_handlers();
        fs::create_directories(ws);
        ASSERT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", ws.string()}}));
    }
};

TEST_F(WalkKinds, TreeAnswersEntriesAndTruncation) {
    write_file(ws / "node_modules" / "x.js", "");
    write_file(ws / ".git" / "HEAD", "");
    write_file(ws / "build", "");
    write_file(ws / "a.txt", "hey");
    write_file(ws / "C.md", "");
    fs::create_directories(ws / "B");
    EXPECT_EQ(app.ask("workspace_tree"),
              answer_ok({{"entries",
                          {{{"path", "B"}, {"size", nullptr}, {"type", "dir"}},
                           {{"path", "a.txt"}, {"size", 3}, {"type", "file"}},
                           {{"path", "C.md"}, {"size", 0}, {"type", "file"}}}},
                         {"root", ws.string()},
                         {"truncated", false}}));
    EXPECT_EQ(app.ask("workspace_tree", {{"max_entries", 3}})["data"]["truncated"], true) << "exactly the bound";
    EXPECT_EQ(app.ask("workspace_tree", {{"max_entries", 0}})["data"],
              (json{{"entries", json::array()}, {"root", ws.string()}, {"truncated", true}}));
}

TEST_F(WalkKinds, RootsNamedByTheAgentPassThePathGuard) {
    TempDir other("walk-other");
    write_file(other / "id_rsa", "secret");
    write_file(ws / "sub" / "f.md", "");
    write_file(ws / "file.md", "");
    auto refused = "refused: " + fs::canonical(other.path()).string() +
                   " is outside the current workspace. Open the file in Corvane Pro first or pass a path under the "
                   "workspace root.";
    for (auto kind : {"workspace_tree", "workspace_files", "hyperframes"})
        EXPECT_EQ(app.ask(kind, {{"root", other.path().string()}}), answer_err(refused)) << kind;
    EXPECT_EQ(app.ask("workspace_tree", {{"root", (ws / "sub").string()}})["data"]["entries"][0]["path"], "f.md");
    EXPECT_EQ(app.ask("workspace_tree", {{"root", (ws / "file.md").string()}}),
              answer_err("not a directory: " + (ws / "file.md").string()));
    EXPECT_EQ(app.ask("workspace_files", {{"root", (ws / "gone").string()}}),
              answer_err("canonicalize " + (ws / "gone").string() + ": No such file or directory"));
    EXPECT_EQ(app.ask("workspace_tree", {{"root", nullptr}})["data"]["root"], ws.string()) << "null: the window's";

    // No window workspace and no launch folder.
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", nullptr}}));
    app.state->launch_cwd.erase("main");
    EXPECT_EQ(app.ask("workspace_tree"), answer_err("no workspace root (open a folder in Corvane Pro or pass `root`)"));
    EXPECT_EQ(app.ask("workspace_files"), answer_err("no workspace root (open a folder in Corvane Pro or pass `root`)"));
    EXPECT_EQ(app.ask("hyperframes"), answer_err("no workspace root (open a folder first or pass `root`)"));
}

TEST_F(WalkKinds, FilesAreGroupedAndFiltered) {
    for (auto name : {"notes.MD", "a.html", "pic.PNG", "song.mp3", "archive.tar.gz", "Makefile", "deck.pptx",
                      "docs/guide.md", "docs/draft/old.md", ".env"})
        write_file(ws / name, "xy");
    auto all = app.ask("workspace_files");
    ASSERT_EQ(all["ok"], true) << all;
    EXPECT_EQ(all["data"]["counts"], (json{{"html", 1}, {"image", 1}, {"md", 3}, {"pptx", 1}, {"text", 4}}));
    EXPECT_EQ(all["data"]["by_kind"]["md"],
              (json{{{"path", "notes.MD"}, {"size", 2}}, {{"path", "docs/guide.md"}, {"size", 2}},
                    {{"path", "docs/draft/old.md"}, {"size", 2}}}));
    EXPECT_EQ(all["data"]["total_files"], 10);
    EXPECT_EQ(all["data"]["matching_files"], 10);
    EXPECT_EQ(all["data"]["truncated"], false);

    auto md = app.ask("workspace_files", {{"kinds", {"MD"}}})["data"];
    EXPECT_EQ(md["counts"], (json{{"md", 3}}));
    auto audio = app.ask("workspace_files", {{"kinds", {"audio"}}})["data"];
    EXPECT_EQ(audio["by_kind"], json::object());
    EXPECT_EQ(audio["matching_files"], 0);
    auto docs = app.ask("workspace_files", {{"path_contains", "DOCS/"}, {"path_excludes", {"draft"}}})["data"];
    EXPECT_EQ(docs["counts"], (json{{"md", 1}}));
    EXPECT_EQ(app.ask("workspace_files", {{"path_excludes", {""}}})["data"]["matching_files"], 0);
    EXPECT_EQ(app.ask("workspace_files", {{"path_contains", ""}})["data"]["matching_files"], 10);
    auto none = app.ask("workspace_files", {{"max_entries", 0}})["data"];
    EXPECT_EQ(none["total_files"], 0);
    EXPECT_EQ(none["truncated"], true);
}

TEST_F(WalkKinds, AFilteredListingWalksFurtherThanItAnswers) {
    for (int i = 0; i < 300; ++i) write_file(ws / fmt::format("n{:03}.md", i), "");
    auto got = app.ask("workspace_files", {{"kinds", {"md"}}, {"max_entries", 5}})["data"];
    EXPECT_EQ(got["total_files"], 5);
    EXPECT_EQ(got["matching_files"], 300);
    EXPECT_EQ(got["truncated"], true);
    auto unfiltered = app.ask("workspace_files", {{"max_entries", 5}})["data"];
    EXPECT_EQ(unfiltered["matching_files"], 5) << "unfiltered: the walk stops at the bound";
}

TEST_F(WalkKinds, SelfLinksAnswerPromptly) {
    write_file(ws / "f.md", "");
    fs::create_directory_symlink(".", ws / "a");
    fs::create_directory_symlink(".", ws / "b");
    auto got = app.ask("workspace_tree", {{"max_depth", 1000000}, {"max_entries", 100000000}});
    ASSERT_EQ(got["ok"], true);
    EXPECT_EQ(got["data"]["entries"].size(), 3u);
    EXPECT_EQ(app.ask("workspace_files", {{"max_depth", 1000000}})["data"]["total_files"], 1);
}

TEST_F(WalkKinds, HyperframesCommandAndKindAgree) {
    write_file(ws / "hyperframes.json", "{}");
    auto kind = app.ask("hyperframes");
    ASSERT_EQ(kind["ok"], true) << kind;
    auto command = app.call("main", "mcp_bridge_detect_hyperframes", {{"root", ws.string()}});
    ASSERT_TRUE(command);
    EXPECT_EQ(json(*command), kind["data"]);
    EXPECT_EQ(json(*app.call("main", "mcp_bridge_detect_hyperframes", {{"root", (ws / "none").string()}}))["detected"], false);

    // A compositions folder that cannot be listed: the kind fails, the command says why.
    fs::create_directories(ws / "compositions");
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(ws.c_str(), 0755);
    ::chmod((ws / "compositions").c_str(), 0);
    std::string reason = corvane::testing::run_unprivileged([&] {
        auto found = detect_hyperframes(ws);
        return found ? std::string("listed") : found.error();
    });
    ::chmod((ws / "compositions").c_str(), 0755);
    EXPECT_EQ(reason, "read " + (ws / "compositions").string() + ": Permission denied");
}

}  // namespace
}  // namespace corvane::walk
