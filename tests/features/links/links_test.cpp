/*
 * Drives link requests through the bridge app and checks both the answers and the links.json that
 * ends up in the workspace. The fixture builds a temporary workspace, registers the handlers and
 * sets the workspace root for "main"; the tests then send `link` to add an entry and `links` to
 * read the entries back. What the two requests share is the file under .corvane, so several tests
 * write it by hand first, or read it afterwards, to pin its format, permissions and behaviour when
 * damaged.
 */
#include "features/confine/confine.h"
#include "features/links/links.h"
#include "tests/features/confine/bridge_app.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

namespace corvane::links {
namespace {

using corvane::testing::answer_err;
using corvane::testing::answer_ok;
using corvane::testing::BridgeApp;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

struct Links : ::testing::Test {
    TempDir tmp{"links"};
    // canonical() needs an existing path, so it is applied to the temporary directory and not to
    // ws, which SetUp creates later. It also resolves symlinks, so the absolute paths compared
    // below have one spelling. `file` is built from ws and must stay declared after it.
    fs::path ws = fs::canonical(tmp.path()) / "ws";
    fs::path file = ws / ".corvane" / "links.json";
    BridgeApp app;

    void SetUp() override {
        register_kind_handlers();
        fs::create_directories(ws / "docs");
        write_file(ws / "docs" / "a.md", "a");
        ASSERT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", ws.string()}}));
    }
    // A null label is left out of the request altogether, so calls without one exercise the absent
    // key and not an explicit null.
    json link(json from, json to, json label = nullptr) {
        json fields{{"from", std::move(from)}, {"to", std::move(to)}};
        if (!label.is_null()) fields["label"] = std::move(label);
        return app.ask("link", std::move(fields));
    }
};

TEST_F(Links, AFirstLinkCreatesTheFileAndReadsBack) {
    // Before the first link there is no file, and that is an empty list, not an error; the answer
    // then carries no writer key.
    EXPECT_EQ(app.ask("links"), answer_ok({{"items", json::array()}, {"total", 0}, {"updated_at", 0}}));
    // The target is an absolute path to a file that does not exist. It still comes back as
    // docs/new.md, because its folder does exist inside the workspace.
    auto got = link({{"path", "docs/a.md"}, {"anchor", "Intro"}}, {{"path", (ws / "docs" / "new.md").string()}}, "supports");
    ASSERT_EQ(got["ok"], true) << got;
    EXPECT_EQ(got["data"]["path"], file.string());
    EXPECT_EQ(got["data"]["total"], 1);
    std::string id = got["data"]["id"];
    EXPECT_TRUE(id.starts_with("ln_")) << id;

    auto stored = json::parse(read_file(file));
    // ordered_json keeps the order found in the file, so this comparison pins the two-space indent
    // and the lack of a trailing newline. The key order itself is pinned by the prefix check at
    // the end.
    EXPECT_EQ(read_file(file), ordered_json::parse(read_file(file)).dump(2)) << "indented, in declared key order";
    std::int64_t when = stored["updated_at"];
    // The id is ln_, the write time in hex, then a suffix after the last underscore: a time of 255
    // would give ln_ff_ and the suffix. One timestamp serves the id, created_at and updated_at.
    EXPECT_EQ(id.substr(0, id.rfind('_')), fmt::format("ln_{:x}", when));
    auto listed = app.ask("links");
    EXPECT_EQ(listed, answer_ok({{"items",
                                  {{{"created_at", when},
                                    {"from", {{"anchor", "Intro"}, {"path", "docs/a.md"}}},
                                    {"id", id},
                                    {"label", "supports"},
                                    {"to", {{"anchor", nullptr}, {"path", "docs/new.md"}}}}}},
                                 {"total", 1},
                                 {"updated_at", when},
                                 {"writer", "corvane_link"}}));
    auto text = read_file(file);
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"kind\": \"links\",\n  \"source\": \"corvane_pro\",\n"
                                 "  \"writer\": \"corvane_link\",\n  \"updated_at\": "))
        << text;
}

TEST_F(Links, EndpointsAreStoredRelativeOnlyWhenInsideTheWorkspace) {
    TempDir other("links-outside");
    // An absolute path is shortened when its parent folder exists inside the workspace, even if
    // the file does not; the workspace itself becomes the empty string. Paths that are already
    // relative pass through untouched, including one that climbs out with "..". The anchor is
    // carried along unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {(ws / "docs" / "a.md").string(), "docs/a.md"},
        {(ws / "docs" / ".." / "docs" / "a.md").string(), "docs/a.md"},
        {ws.string(), ""},
        {(ws / "later" / "x.md").string(), (ws / "later" / "x.md").string()},  // its folder does not exist either
        {(ws / "docs" / "later.md").string(), "docs/later.md"},
        {(other / "x.md").string(), (other / "x.md").string()},
        {"../outside.md", "../outside.md"},
        {"docs/a.md", "docs/a.md"},
    };
    for (const auto& [given, stored] : cases)
        EXPECT_EQ(relativize_link_ref({given, "#h"}, ws), (bridge::LinkRef{stored, "#h"})) << given;
}

TEST_F(Links, ReadingRulesAndTheFixedFieldsOfEveryWrite) {
    fs::create_directories(file.parent_path());
    // Reading is lenient here: a foreign version, negative times and unknown keys are accepted,
    // and an absent label or anchor reads as null. The next write puts back the fixed header
    // values and drops the unknown keys.
    write_file(file, R"({"version":7,"kind":"x","source":"y","writer":"other","updated_at":-5,"extra":true,
        "items":[{"id":"old","created_at":-1,"from":{"path":"p"},"to":{"path":"q","anchor":"t"},"more":1}]})");
    auto listed = app.ask("links");
    EXPECT_EQ(listed["data"]["items"][0]["label"], nullptr);
    EXPECT_EQ(listed["data"]["items"][0]["from"]["anchor"], nullptr);
    EXPECT_EQ(listed["data"]["writer"], "other");
    EXPECT_EQ(listed["data"]["updated_at"], -5);
    ASSERT_EQ(link({{"path", "p"}}, {{"path", "q"}})["data"]["total"], 2);
    ASSERT_EQ(link({{"path", "p"}}, {{"path", "q"}})["data"]["total"], 3) << "nothing is deduplicated";
    auto stored = json::parse(read_file(file));
    EXPECT_EQ(stored["version"], 1);
    EXPECT_EQ(stored["kind"], "links");
    EXPECT_EQ(stored["writer"], "corvane_link");
    EXPECT_FALSE(stored.contains("extra"));
    EXPECT_FALSE(stored["items"][0].contains("more"));
    // Both entries have the same endpoints and may fall on the same timestamp, so the suffix has
    // to keep their ids apart.
    EXPECT_NE(stored["items"][1]["id"], stored["items"][2]["id"]);
}

TEST_F(Links, ADamagedFileIsReportedAndLeftByteForByte) {
    fs::create_directories(file.parent_path());
    // In order: no writer, not JSON, a negative version (though 7 is accepted above), and a
    // duplicated items key.
    const std::string damaged[] = {
        R"({"version":1,"kind":"links","source":"corvane_pro","updated_at":0,"items":[]})",
        "{not json",
        R"({"version":-1,"kind":"links","source":"s","writer":"w","updated_at":0,"items":[]})",
        R"({"version":1,"kind":"links","source":"s","writer":"w","updated_at":0,"items":[],"items":[]})",
    };
    for (const auto& text : damaged) {
        write_file(file, text);
        auto listed = app.ask("links");
        ASSERT_EQ(listed["ok"], false) << text;
        std::string read_error = listed["error"];
        EXPECT_TRUE(read_error.starts_with("parse links.json: ")) << read_error;
        auto got = link({{"path", "a"}}, {{"path", "b"}});
        // The write refusal quotes the same reason as the read error, so the expected text is
        // built by cutting the read prefix off and putting the rest in the parentheses.
        EXPECT_EQ(got, answer_err("links.json exists but is not a valid envelope (" +
                                  read_error.substr(std::string("parse links.json: ").size()) + "); won't overwrite"));
        EXPECT_EQ(read_file(file), text);
    }
    write_file(file, R"({"version":1,"kind":"links","source":"s","updated_at":0,"items":[]})");
    EXPECT_NE(app.ask("links")["error"].get<std::string>().find("writer"), std::string::npos) << "names the missing key";
    std::error_code ec;
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path(), ec), fs::directory_iterator()), 1)
        << "no temporary file left";
}

TEST_F(Links, APrivateFileStaysPrivateAndConcurrentFirstLinksAllLand) {
    constexpr int threads = 6;
    std::vector<std::thread> workers;
    std::atomic<int> failed{0};
    // Neither the file nor its folder exists yet, so the six threads race to create them. An
    // update lost between reading and writing would leave fewer than six items.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            if (link({{"path", fmt::format("f{}", t)}}, {{"path", "b"}})["ok"] != true) ++failed;
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(json::parse(read_file(file))["items"].size(), std::size_t(threads));

    ::chmod(file.c_str(), 0600);
    // The rewrite has to carry the 0600 mode over; a replacement file created with default bits
    // would expose the links to other users.
    ASSERT_EQ(link({{"path", "x"}}, {{"path", "y"}})["ok"], true);
    EXPECT_EQ(confine::permission_bits(file), mode_t(0600));
}

TEST_F(Links, NoWorkspaceNoLinks) {
    ASSERT_TRUE(app.call("main", "mcp_bridge_set_workspace_root", {{"path", nullptr}}));
    // The launch directory entry is removed along with the root, so that neither can supply a
    // workspace.
    app.state->launch_cwd.erase("main");
    EXPECT_EQ(app.ask("links"), answer_err("no workspace root (open a folder first)"));
    EXPECT_EQ(link({{"path", "a"}}, {{"path", "b"}}), answer_err("no workspace root (open a folder first)"));
    // Parsed directly, without the app: a missing endpoint is rejected while the request is
    // decoded, before a workspace matters.
    auto missing_to = bridge::parse_bridge_request(R"({"kind":"link","from":{"path":"a"}})");
    ASSERT_FALSE(missing_to);
    EXPECT_EQ(missing_to.error(), "missing field `to`");
}

}  // namespace
}  // namespace corvane::links
