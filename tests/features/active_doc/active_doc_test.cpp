#include "features/active_doc/active_doc.h"

#include "platform/commands/command_table.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::active_doc {
namespace {

namespace fs = std::filesystem;
using commands::Args;
using commands::CallContext;
using commands::CommandTable;
using commands::Mode;
using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::write_file;

constexpr const char* kEmpty =
    R"({"path":null,"outside":false,"at":0,"scroll":null,"scroll_seq":0,"handoff_seq":0,"annot_seq":0,"busy":null})";

// A home whose recent list names the given folders.
class ActiveDocTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    void recent(const std::vector<std::string>& paths) {
        json list = json::array();
        for (const auto& path : paths) list.push_back({{"name", "w"}, {"path", path}});
        write_file(home_ / ".corvane" / "recent.json", list.dump());
    }

    TempHome home_{"corvane-active"};
    TempDir files_{"corvane-active-files"};
};

std::string dumped() { return dump_record(active_doc_get()); }

TEST_F(ActiveDocTest, StartsEmptyAndDropsReportsBeforeTheFirstDocument) {
    EXPECT_EQ(dumped(), kEmpty);
    active_doc_scroll(0.5);
    active_doc_annot_touch();
    busy_progress(10, "ignored");
    EXPECT_EQ(dumped(), kEmpty);
}

TEST_F(ActiveDocTest, DocumentsInsideAKnownWorkspaceKeepTheirPath) {
    const fs::path ws = files_ / "ws";
    write_file(ws / "notes" / "a.md", "x");
    recent({"remote-recent:host:/srv", (files_ / "gone").string(), ws.string() + "/"});

    const std::string inside = (ws / "notes" / "a.md").string();
    active_doc_set(inside);
    auto doc = active_doc_get();
    EXPECT_EQ(doc.path, inside);  // as reported, not resolved
    EXPECT_FALSE(doc.outside);
    EXPECT_GT(doc.at, 1'600'000'000'000u);

    active_doc_scroll(1.7);
    EXPECT_EQ(active_doc_get().scroll, 1.0);
    active_doc_scroll(-0.2);
    EXPECT_EQ(active_doc_get().scroll, 0.0);
    active_doc_scroll(0.25);
    active_doc_annot_touch();
    doc = active_doc_get();
    EXPECT_EQ(doc.scroll, 0.25);
    EXPECT_EQ(doc.scroll_seq, 3u);
    EXPECT_EQ(doc.annot_seq, 1u);

    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> kept;
        bool outside;
    };
    const Case cases[] = {
        {"/etc/hostname", std::nullopt, true},
        {(ws / "notes" / "missing.md").string(), std::nullopt, true},  // no longer on disk
        {"", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
        {inside, inside, false},
    };
    for (const auto& c : cases) {
        active_doc_set(c.path);
        doc = active_doc_get();
        EXPECT_EQ(doc.path, c.kept) << c.path.value_or("(none)");
        EXPECT_EQ(doc.outside, c.outside) << c.path.value_or("(none)");
        // A new document: no scroll yet, but the counters go on.
        EXPECT_EQ(doc.scroll, std::nullopt);
        EXPECT_EQ(doc.scroll_seq, 3u);
        EXPECT_EQ(doc.annot_seq, 1u);
    }
    EXPECT_EQ(dump_record(active_doc_get()).substr(0, 9 + inside.size() + 2), "{\"path\":\"" + inside + "\",");
}

TEST_F(ActiveDocTest, WorkspacesContainWholeComponentsAfterLinksAreResolved) {
    write_file(files_ / "w" / "a" / "doc.md", "x");
    write_file(files_ / "w" / "ab" / "file.md", "x");
    write_file(files_ / "elsewhere" / "x.md", "x");
    fs::create_directory_symlink(files_ / "w" / "a", files_ / "link-to-a");
    fs::create_symlink(files_ / "elsewhere" / "x.md", files_ / "w" / "a" / "escape.md");
    recent({(files_ / "link-to-a").string()});

    struct Case {
        fs::path path;
        bool inside;
    };
    const Case cases[] = {
        {files_ / "w" / "a" / "doc.md", true},
        {files_ / "w" / "a", true},  // the workspace folder itself
        {files_ / "link-to-a" / "doc.md", true},
        {files_ / "w" / "a" / ".." / "a" / "doc.md", true},
        {files_ / "w" / "ab" / "file.md", false},
        {files_ / "w" / "a" / "escape.md", false},  // a link out of the workspace
        {files_ / "w", false},
        {"relative.md", false},
    };
    for (const auto& c : cases) EXPECT_EQ(within_a_workspace(c.path.string()), c.inside) << c.path;

    recent({});
    EXPECT_FALSE(within_a_workspace((files_ / "w" / "a" / "doc.md").string()));
    fs::remove(home_ / ".corvane" / "recent.json");
    EXPECT_FALSE(within_a_workspace((files_ / "w" / "a" / "doc.md").string()));
    recent({"/"});
    EXPECT_TRUE(within_a_workspace((files_ / "w" / "a" / "doc.md").string()));
}

TEST_F(ActiveDocTest, BusyTaskIsReplacedNeverAdded) {
    busy_start("claude");
    auto busy = active_doc_get().busy;
    ASSERT_TRUE(busy);
    EXPECT_EQ((std::tuple{busy->cli, busy->bytes, busy->tail}), (std::tuple{std::string("claude"), 0u, std::string()}));
    busy_progress(5000, "first");
    busy_progress(100, "second");
    busy = active_doc_get().busy;
    EXPECT_EQ((std::tuple{busy->bytes, busy->tail}), (std::tuple{100u, std::string("second")}));

    busy_start("codex");  // a second start replaces the running task
    busy = active_doc_get().busy;
    EXPECT_EQ((std::tuple{busy->cli, busy->bytes, busy->tail}), (std::tuple{std::string("codex"), 0u, std::string()}));
    EXPECT_EQ(dump_record(*busy).substr(0, 27), R"({"cli":"codex","elapsedMs":)");

    busy_end();
    EXPECT_EQ(active_doc_get().busy, std::nullopt);
    busy_progress(1, "after the end");
    EXPECT_EQ(active_doc_get().busy, std::nullopt);
}

TEST(ActiveDocElapsed, CountsWholeMilliseconds) {
    using namespace std::chrono;
    struct Case {
        steady_clock::duration elapsed;
        uint64_t ms;
    };
    const Case cases[] = {
        {microseconds(1'999'999), 1999},
        {microseconds(999), 0},
        {seconds(3) + nanoseconds(1'000'000), 3001},
        {-seconds(1), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_millis(c.elapsed), c.ms) << c.elapsed.count();
}

struct Commands {
    CommandTable table;
    Commands() { register_commands(table); }
    Result<ordered_json> call(const std::string& name, json args) const {
        const auto* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        return command->sync(Args(name, std::move(args)), CallContext{"main", {}});
    }
};

TEST_F(ActiveDocTest, CommandsHaveTheirModesAndRefuseBadArguments) {
    Commands c;
    const std::map<std::string, Mode> modes = {{"active_doc_annot_touch", Mode::sync},
                                               {"active_doc_get", Mode::sync},
                                               {"active_doc_scroll", Mode::sync},
                                               {"active_doc_set", Mode::async}};
    EXPECT_EQ(c.table.modes(), modes);

    struct Case {
        const char* name;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"active_doc_scroll", json::object(), "command active_doc_scroll missing required key ratio"},
        {"active_doc_scroll", {{"ratio", "high"}},
         "invalid args `ratio` for command `active_doc_scroll`: invalid type: string \"high\", expected f64"},
        {"active_doc_set", {{"path", 5}},
         "invalid args `path` for command `active_doc_set`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& bad : cases) {
        auto answer = c.call(bad.name, bad.args);
        ASSERT_FALSE(answer) << bad.name;
        EXPECT_EQ(answer.error(), bad.error);
    }
    EXPECT_EQ(dumped(), kEmpty);

    EXPECT_EQ(*c.call("active_doc_set", {{"path", "/etc/hostname"}}), ordered_json(nullptr));
    EXPECT_EQ(*c.call("active_doc_scroll", {{"ratio", 1.7}}), ordered_json(nullptr));
    EXPECT_EQ(*c.call("active_doc_annot_touch", json::object()), ordered_json(nullptr));
    auto got = *c.call("active_doc_get", json::object());
    EXPECT_EQ(got["path"], nullptr);
    EXPECT_EQ(got["outside"], true);
    EXPECT_EQ(got["scroll"].dump(), "1.0");
    EXPECT_EQ(got["scroll_seq"], 1);
    EXPECT_EQ(got["annot_seq"], 1);
    EXPECT_EQ(*c.call("active_doc_set", json::object()), ordered_json(nullptr));
    EXPECT_EQ(c.call("active_doc_get", json::object())->at("outside"), false);
}

}  // namespace
}  // namespace corvane::active_doc

namespace corvane::active_doc {
namespace {

TEST(ActiveDocHandoff, AnswersTheNumberOfTheInstalledSource) {
    reset();
    EXPECT_EQ(active_doc_get().handoff_seq, 0u) << "no source: no handoff";
    uint64_t current = 0;
    set_handoff_seq_source([&current] { return current; });
    current = 4;
    EXPECT_EQ(active_doc_get().handoff_seq, 4u);
    active_doc_set(std::nullopt);
    current = 5;
    EXPECT_EQ(active_doc_get().handoff_seq, 5u) << "read afresh on every answer";
    set_handoff_seq_source(nullptr);
    EXPECT_EQ(active_doc_get().handoff_seq, 0u);
    reset();
}

}  // namespace
}  // namespace corvane::active_doc
