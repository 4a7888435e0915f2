#include "features/profiles/profile_install.h"

#include "core/http/http.h"
#include "core/process.h"
#include "tests/support/python_server.h"
#include "tests/support/source_dir.h"
#include "tests/support/tarballs.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::profiles {
namespace profile_install_test {

namespace fs = std::filesystem;
using corvane::testing::git_tarball;
using corvane::testing::python_tarball;
using corvane::testing::read_file;
using corvane::testing::RepoServer;
using corvane::testing::source_dir;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// ---- the address parser ----

struct UrlCase {
    const char* url;
    std::optional<ParsedUrl> parsed;
    const char* error;
};

TEST(ParseGithubUrl, FollowsTheStepsOnEveryShapeOfAddress) {
    const std::vector<UrlCase> cases = {
        {"https://github.com/o/r", ParsedUrl{"o", "r", std::nullopt}, ""},
        {"http://github.com/o/r", ParsedUrl{"o", "r", std::nullopt}, ""},
        {"  https://github.com/o/r.git \n", ParsedUrl{"o", "r", std::nullopt}, ""},
        {"https://github.com/o/r///", ParsedUrl{"o", "r", std::nullopt}, ""},
        {"https://github.com/o/r.git.git", ParsedUrl{"o", "r", std::nullopt}, ""},
        {"https://github.com/o/r/tree/dev", ParsedUrl{"o", "r", "dev"}, ""},
        {"https://github.com/o/r/tree/feature/x", ParsedUrl{"o", "r", "feature"}, ""},
        {"https://github.com/o/r/blob/main", ParsedUrl{"o", "r", std::nullopt}, ""},
        {"https://github.com/o/r/tree", ParsedUrl{"o", "r", std::nullopt}, ""},
        {"https://github.com/o/r?tab=readme", ParsedUrl{"o", "r?tab=readme", std::nullopt}, ""},
        {"https://github.com/o/r/tree/dev?x=1#top", ParsedUrl{"o", "r", "dev?x=1#top"}, ""},
        {"github.com/o/r", std::nullopt, "INVALID_URL: scheme must be http(s)"},
        {"HTTPS://github.com/o/r", std::nullopt, "INVALID_URL: scheme must be http(s)"},
        {"   ", std::nullopt, "INVALID_URL: scheme must be http(s)"},
        {"https://gitlab.com/o/r", std::nullopt, "INVALID_URL: must be github.com"},
        {"https://www.github.com/o/r", std::nullopt, "INVALID_URL: must be github.com"},
        {"https://GitHub.com/o/r", std::nullopt, "INVALID_URL: must be github.com"},
        {"https://github.com/", std::nullopt, "INVALID_URL: must be github.com"},
        {"https://github.com/o", std::nullopt, "INVALID_URL: expected /owner/repo"},
        {"https://github.com//r", std::nullopt, "INVALID_URL: empty owner or repo"},
        {"https://github.com/o//r", std::nullopt, "INVALID_URL: empty owner or repo"},
        {"https://github.com/o/.git", std::nullopt, "INVALID_URL: empty owner or repo"},
        {"https://github.com/o/.git.git/", std::nullopt, "INVALID_URL: empty owner or repo"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_github_url(c.url);
        if (c.parsed) {
            ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.parsed) << c.url;
        } else {
            ASSERT_FALSE(parsed) << c.url;
            EXPECT_EQ(parsed.error(), c.error) << c.url;
        }
    }
}

TEST(TarballUrl, EncodesEachPieceSoOutsideTextStaysInItsPlace) {
    EXPECT_EQ(tarball_url("https://api.github.com", "o", "r", "HEAD"), "https://api.github.com/repos/o/r/tarball/HEAD");
    EXPECT_EQ(tarball_url("http://h", "o", "r?x=1", "feat/x#y"), "http://h/repos/o/r%3Fx%3D1/tarball/feat%2Fx%23y");
    EXPECT_EQ(tarball_url("http://h", "o", "r", "%2e%2e"), "http://h/repos/o/r/tarball/%252e%252e");
    EXPECT_EQ(tarball_url("http://h", "..", "r", "."), "http://h/repos/%2E%2E/r/tarball/%2E");
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(599), "599");
}

TEST(CommitShaFromEtag, DropsTheQuotesAndRefusesControlBytes) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"\"abc123\"", "abc123"},
        {"abc123", "abc123"},
        {"W/\"abc\"", "W/\"abc"},
        {"\"\"x\"\"", "x"},
        {"a\tb", "a\tb"},
        {std::string("a\x01" "b"), std::nullopt},
        {std::string("caf\xc3\xa9"), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [etag, sha] : cases) EXPECT_EQ(commit_sha_from_etag(etag ? &*etag : nullptr), sha) << etag.value_or("(none)");
}

std::set<std::string> snapshot(const fs::path& root);

TEST(CopyTree, CopiesFilesAndFoldersAndLeavesLinksBehind) {
    TempDir src("copy-src");
    TempDir dst("copy-dst");
    TempDir outside("copy-outside");
    write_file(outside / "secret.txt", "secret");
    write_file(src / "a.txt", "a");
    write_file(src / "sub" / "deeper" / "b.txt", "b");
    fs::create_directories(src / "empty");
    fs::create_symlink(outside / "secret.txt", src / "sub" / "key");
    fs::create_symlink(outside.path(), src / "dirlink");
    fs::create_symlink(src / "missing", src / "dangling");

    ASSERT_TRUE(copy_tree(src.path(), dst / "into" / "pkg"));
    EXPECT_EQ(snapshot(dst / "into" / "pkg"),
              (std::set<std::string>{"a.txt = a", "empty/", "sub/", "sub/deeper/", "sub/deeper/b.txt = b"}));

    auto missing = copy_tree(src / "nope", dst / "other");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("read_dir: ")) << missing.error();
}

TEST(FirstSubdir, TakesADirectoryNeverALinkOrAFile) {
    TempDir dir("first-subdir");
    EXPECT_EQ(first_subdir(dir.path()), std::nullopt);
    write_file(dir / "file", "x");
    fs::create_directory_symlink(dir.path(), dir / "link");
    EXPECT_EQ(first_subdir(dir.path()), std::nullopt);
    fs::create_directories(dir / "pkg");
    EXPECT_EQ(first_subdir(dir.path()), dir / "pkg");
    EXPECT_EQ(first_subdir(dir / "missing"), std::nullopt);
}

TEST(PlacePackage, AFailedMoveAndCopyPutsTheOldPackageBack) {
    TempDir dir("place-package");
    fs::path dest = dir / "profiles" / "demo";
    write_file(dest / "old.txt", "old");
    auto before = snapshot(dir / "profiles");

    // A package root that cannot be moved or read: the copy fails at once.
    auto failed = place_package(dir / "gone", dest, true);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("install rename: read_dir: ")) << failed.error();
    EXPECT_EQ(snapshot(dir / "profiles"), before);

    write_file(dir / "new" / "new.txt", "new");
    auto placed = place_package(dir / "new", dest, true);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_TRUE(*placed);
    EXPECT_EQ(snapshot(dir / "profiles"), (std::set<std::string>{"demo/", "demo/new.txt = new"}));

    write_file(dir / "newer" / "x.txt", "x");
    auto refused = place_package(dir / "newer", dest, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "ALREADY_INSTALLED: id 'demo' (re-run with overwrite=true)");
    auto fresh = place_package(dir / "newer", dir / "profiles" / "other", false);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_FALSE(*fresh);
}

// ---- installs against a loopback stand-in of the API ----

const char* kManifest = R"({"schema": "corvane-profile/v1", "id": "demo", "name": "Demo"})";

// Every path below `root`, with the kind and content of files, so that a refusal can be shown
// to change nothing.
std::set<std::string> snapshot(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) out.insert(rel + " -> link");
        else if (it->is_regular_file()) out.insert(rel + " = " + read_file(it->path()));
        else out.insert(rel + "/");
    }
    return out;
}

class ProfileInstall : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", home.path().string());
        env.set("USERPROFILE", std::nullopt);
        env.set("CORVANE_GITHUB_API_BASE", server.base() + "/");
    }
    fs::path root() const { return home.path() / ".corvane" / "profiles"; }
    Result<ProfileInstallResult> install(const std::string& url, std::optional<std::string> branch = std::nullopt,
                                         bool overwrite = false) {
        return profile_install_from_url(InstallRequest{url, std::move(branch), overwrite});
    }

    TempDir home{"corvane-install-home"};
    TempDir work{"corvane-install-work"};
    ScopedEnv env;
    RepoServer server;
};

TEST_F(ProfileInstall, FetchesThroughTheRedirectAndRecordsWhereThePackageCameFrom) {
    auto tarball = git_tarball(work.path(), {{"profile.json", kManifest}, {"SKILL.md", "# skill\n"}, {"seed/a.txt", "a\n"}});
    server.route("/repos/o/r/tarball/HEAD", tarball, "\"abc123\"");

    auto result = install(" https://github.com/o/r.git/ ");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(write_record(*result).dump(),
              ordered_json({{"profile_id", "demo"}, {"install_path", (root() / "demo").string()},
                            {"commit_sha", "abc123"}, {"already_existed", false}})
                  .dump());
    EXPECT_EQ(read_file(root() / "demo" / "seed" / "a.txt"), "a\n");
    EXPECT_EQ(read_file(root() / "demo" / "profile.json"), kManifest);

    auto meta = json::parse(read_file(root() / "demo" / ".install-meta.json"));
    std::vector<std::string> keys;
    for (auto it = meta.begin(); it != meta.end(); ++it) keys.push_back(it.key());
    auto text = read_file(root() / "demo" / ".install-meta.json");
    EXPECT_LT(text.find("\"origin_url\""), text.find("\"branch\""));
    EXPECT_LT(text.find("\"branch\""), text.find("\"commit_sha\""));
    EXPECT_LT(text.find("\"commit_sha\""), text.find("\"installed_at\""));
    EXPECT_EQ(meta["origin_url"], " https://github.com/o/r.git/ ");
    EXPECT_EQ(meta["branch"], "HEAD");
    EXPECT_EQ(meta["commit_sha"], "abc123");
    EXPECT_GT(meta["installed_at"].get<std::uint64_t>(), 1'700'000'000u);
    EXPECT_NE(text.find("\n  \"branch\": \"HEAD\""), std::string::npos) << text;

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/repos/o/r/tarball/HEAD");
    EXPECT_EQ(requests[1]["path"], "/dl/repos/o/r/tarball/HEAD");
    for (const auto& r : requests) EXPECT_EQ(r["user_agent"], "corvane-pro/1.0 (+https://corvane.app)");
}

TEST_F(ProfileInstall, TheRequestsBranchWinsOverTheAddresssAndNoEtagGivesNull) {
    auto tarball = git_tarball(work.path(), {{"profile.json", kManifest}});
    server.route("/repos/o/r/tarball/main", tarball);
    server.route("/repos/o/r/tarball/feat%2Fx", tarball);

    auto result = install("https://github.com/o/r/tree/dev", "main");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->commit_sha, std::nullopt);
    auto meta = json::parse(read_file(root() / "demo" / ".install-meta.json"));
    EXPECT_EQ(meta["branch"], "main");
    EXPECT_TRUE(meta["commit_sha"].is_null());

    ASSERT_TRUE(install("https://github.com/o/r", "feat/x", true));
    EXPECT_EQ(server.requests().back()["path"], "/dl/repos/o/r/tarball/feat%2Fx");
}

TEST_F(ProfileInstall, ASecondInstallNeedsOverwriteAndThenReplacesTheOldPackage) {
    auto tarball = git_tarball(work.path(), {{"profile.json", kManifest}, {"new.txt", "new\n"}});
    server.route("/repos/o/r/tarball/HEAD", tarball);
    write_file(root() / "demo" / "profile.json", "old");
    write_file(root() / "demo" / "old.txt", "old\n");
    auto before = snapshot(root());

    auto refused = install("https://github.com/o/r");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "ALREADY_INSTALLED: id 'demo' (re-run with overwrite=true)");
    EXPECT_EQ(snapshot(root()), before);

    auto replaced = install("https://github.com/o/r", std::nullopt, true);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_TRUE(replaced->already_existed);
    EXPECT_FALSE(fs::exists(root() / "demo" / "old.txt"));
    EXPECT_EQ(read_file(root() / "demo" / "new.txt"), "new\n");
    // Nothing of the old package is left beside the new one.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"demo"});
}

TEST_F(ProfileInstall, HostileMembersNeverReachTheDiskOutsideAndLinksAreNotKept) {
    fs::path outside = work.path() / "outside";
    write_file(outside / "secret.txt", "secret\n");
    const json base = json::array({{{"name", "o-r-1/"}, {"kind", "dir"}},
                                   {{"name", "o-r-1/profile.json"}, {"kind", "file"}, {"text", kManifest}}});
    struct Case {
        const char* what;
        json members;
    };
    const std::vector<Case> cases = {
        {"dot-dot", json::array({{{"name", "o-r-1/../../escaped.txt"}, {"kind", "file"}, {"text", "x"}}})},
        {"absolute", json::array({{{"name", (outside / "abs.txt").string()}, {"kind", "file"}, {"text", "x"}}})},
        {"symlink", json::array({{{"name", "o-r-1/seed/key"}, {"kind", "symlink"}, {"target", (outside / "secret.txt").string()}},
                                 {{"name", "o-r-1/dirlink"}, {"kind", "symlink"}, {"target", outside.string()}}})},
        {"hardlink", json::array({{{"name", "o-r-1/seed/hard"}, {"kind", "hardlink"}, {"target", (outside / "secret.txt").string()}}})},
        {"device", json::array({{{"name", "o-r-1/null"}, {"kind", "device"}}})},
    };
    server.route("/repos/o/r/tarball/HEAD", work.path() / "hostile.tar.gz");
    for (const auto& c : cases) {
        json members = base;
        for (const auto& m : c.members) members.push_back(m);
        python_tarball(work.path() / "hostile.tar.gz", members);
        auto before = snapshot(outside);

        auto result = install("https://github.com/o/r", std::nullopt, true);
        ASSERT_TRUE(result) << c.what << ": " << result.error();
        EXPECT_EQ(snapshot(outside), before) << c.what;
        EXPECT_EQ(snapshot(root() / "demo"),
                  (std::set<std::string>{"profile.json = " + std::string(kManifest),
                                         ".install-meta.json = " + read_file(root() / "demo" / ".install-meta.json")}))
            << c.what;
        EXPECT_FALSE(fs::exists(work.path() / "escaped.txt")) << c.what;
    }
}

TEST_F(ProfileInstall, RefusalsNameTheirCauseAndLeaveTheProfilesRootAlone) {
    write_file(root() / "other" / "profile.json", "{}");
    auto before = snapshot(root());
    auto manifest_tarball = [&](const std::string& name, const std::string& manifest) {
        return git_tarball(work.path() / name, {{"profile.json", manifest}});
    };
    write_file(work.path() / "junk.tar.gz", "not an archive at all");
    struct Case {
        const char* repo;
        std::optional<fs::path> tarball;
        std::string error;
    };
    const std::string base = server.base();
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "FETCH_FAILED: HTTP 404 Not Found for " + base + "/repos/o/missing/tarball/HEAD"},
        {"junk", work.path() / "junk.tar.gz", "unpack: "},
        {"empty", python_tarball(work.path() / "empty.tar.gz", json::array()), "INVALID_TARBALL: no top-level directory"},
        {"nomanifest", git_tarball(work.path() / "nm", {{"README.md", "x"}}), "INVALID_PROFILE: profile.json missing at repo root"},
        {"notjson", manifest_tarball("nj", "{"), "parse profile.json: "},
        {"noschema", manifest_tarball("ns", R"({"id": "demo"})"), "INVALID_PROFILE: unsupported schema ''"},
        {"badschema", manifest_tarball("bs", R"({"schema": "other/v1", "id": "demo"})"),
         "INVALID_PROFILE: unsupported schema 'other/v1'"},
        {"noid", manifest_tarball("ni", R"({"schema": "corvane-profile/v"})"), "INVALID_PROFILE: missing id"},
        {"dotdot", manifest_tarball("dd", R"({"schema": "corvane-profile/v1", "id": ".."})"), "INVALID_PROFILE: bad id '..'"},
        {"slash", manifest_tarball("sl", R"({"schema": "corvane-profile/v1", "id": "a/b"})"), "INVALID_PROFILE: bad id 'a/b'"},
        {"emptyid", manifest_tarball("ei", R"({"schema": "corvane-profile/v1", "id": ""})"), "INVALID_PROFILE: bad id ''"},
    };
    for (const auto& c : cases) {
        std::string path = std::string("/repos/o/") + c.repo + "/tarball/HEAD";
        if (c.tarball) server.route(path, *c.tarball);
        auto result = install(std::string("https://github.com/o/") + c.repo);
        ASSERT_FALSE(result) << c.repo;
        if (c.error.back() == ' ') {
            EXPECT_TRUE(result.error().starts_with(c.error)) << c.repo << ": " << result.error();
        } else {
            EXPECT_EQ(result.error(), c.error) << c.repo;
        }
        EXPECT_EQ(snapshot(root()), before) << c.repo;
    }
    auto bad_url = install("https://github.com/o");
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(bad_url.error(), "INVALID_URL: expected /owner/repo");
}

TEST_F(ProfileInstall, UninstallTrimsTheIdAndThenFindsNothing) {
    write_file(root() / "demo" / "profile.json", "{}");
    write_file(root() / "keep" / "profile.json", "{}");
    ASSERT_TRUE(profile_uninstall("  demo \t"));
    EXPECT_FALSE(fs::exists(root() / "demo"));
    EXPECT_TRUE(fs::exists(root() / "keep" / "profile.json"));

    auto again = profile_uninstall(" demo ");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "NOT_FOUND: demo");
    for (const char* id : {"", "   ", "..", ".", "a/b", "a\\b", "../keep"}) {
        auto refused = profile_uninstall(id);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error(), "INVALID: profile_id") << id;
    }
    EXPECT_TRUE(fs::exists(root() / "keep" / "profile.json"));
}

}  // namespace profile_install_test
}  // namespace corvane::profiles
