// The guarded file operations of the desktop's control table on real folders, real links and a
// real git repository: what a paired device may read, list and write, and what it leaves behind.
#include "core/process.h"
#include "core/text.h"
#include "features/assistant/assistant.h"
#include "features/live/commands.h"
#include "features/live_client/live_client.h"
#include "features/live/desktop_control.h"
#include "features/live/fs_guard.h"
#include "features/live/devices.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace corvane::live {
namespace desktop_files_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempHome;
using corvane::testing::write_file;

std::string run(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.argv = argv;
    options.timeout = std::chrono::seconds(120);
    auto out = run_process(options);
    if (!out || out->exit_code != 0) return "<failed>";
    return out->out;
}

void git(const fs::path& repo, std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-C", repo.string(), "-c", "user.email=t@example.com", "-c", "user.name=T"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_NE(run(argv), "<failed>") << args[0];
}

std::string error_of(const Result<json>& result) { return result ? "<ok> " + result->dump() : result.error(); }

class DesktopFiles : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = std::make_unique<TempHome>();
        ws_ = fs::canonical(home_->path()) / "ws";
        fs::create_directories(ws_);
        outside_ = fs::canonical(home_->path()) / "outside";
        fs::create_directories(outside_);
        served_ = {ws_.string()};
        env_.set("GIT_AUTHOR_NAME", "Tester");
        env_.set("GIT_AUTHOR_EMAIL", "tester@example.org");
        env_.set("GIT_COMMITTER_NAME", "Tester");
        env_.set("GIT_COMMITTER_EMAIL", "tester@example.org");
        env_.set("GIT_CONFIG_NOSYSTEM", "1");
    }
    DesktopControl control() {
        DesktopHooks hooks;
        hooks.served = [this] { return served_; };
        return DesktopControl{AppHandle{&shell_, &states_}, hooks};
    }
    Result<json> op(const std::string& name, json args) { return control().execute(name, std::move(args), Caller{}); }
    std::vector<shell::HeadlessShell::EmittedEvent> events(const std::string& name) {
        std::vector<shell::HeadlessShell::EmittedEvent> out;
        for (auto& event : shell_.event_log())
            if (event.name == name) out.push_back(event);
        return out;
    }

    shell::HeadlessShell shell_{{.stdio_driver = false}};
    ManagedState states_;
    corvane::testing::ScopedEnv env_;
    std::unique_ptr<TempHome> home_;
    fs::path ws_;
    fs::path outside_;
    std::vector<std::string> served_;
};

TEST(RemoteSecretNames, WholeComponentsLowerCasedOnEveryComponent) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/w/id_rsa.pub", true},        {"/w/.env.local", true},      {"/w/server.KEY", true},
        {"/w/my.ssh", false},           {"/w/credentials.json", false}, {"/w/.ssh/config", true},
        {"/home/u/.AWS/w/notes.txt", true}, {"/w/.ENV", true},         {"/w/notes.txt", false},
        {"/w/Keychains", true},         {"/w/cert.pem.txt", false},   {"/w/.env", true},
        {"/w/env", false},              {"/w/a/../.netrc", true},     {"/w/login.keychain-db", true},
        {"relative/id_ed25519", true},  {"/w/.envrc", false},         {"/", false},
    };
    for (const auto& [path, sensitive] : cases) EXPECT_EQ(fs_guard::is_sensitive(path), sensitive) << path;
}

TEST_F(DesktopFiles, ReadsOnlyInsideServedWorkspacesAndNeverSecrets) {
    write_file(ws_ / "a.txt", "hello\n");
    write_file(ws_ / ".env.local", "KEY=1");
    write_file(ws_ / "sub" / "server.pem", "pem");
    write_file(ws_ / "id_ed25519.pub", "ssh-ed25519 AAAA");
    write_file(ws_ / ".ENV", "x");
    write_file(outside_ / "secret.txt", "outside");
    fs::create_symlink(outside_ / "secret.txt", ws_ / "link.txt");
    fs::create_symlink(ws_ / "a.txt", ws_ / "inner-link.txt");
    struct Case {
        std::string path;
        std::string error;  // empty: read succeeds
    };
    const std::vector<Case> cases = {
        {(ws_ / "a.txt").string(), ""},
        {(ws_ / "inner-link.txt").string(), ""},
        {(ws_ / "sub" / ".." / "a.txt").string(), ""},
        {(ws_ / ".env.local").string(), "refused: path looks like secrets/credentials"},
        {(ws_ / "sub" / "server.pem").string(), "refused: path looks like secrets/credentials"},
        {(ws_ / "id_ed25519.pub").string(), "refused: path looks like secrets/credentials"},
        {(ws_ / ".ENV").string(), "refused: path looks like secrets/credentials"},
        {(ws_ / "link.txt").string(), "path is not within any served workspace"},
        {(ws_ / ".." / "outside" / "secret.txt").string(), "path is not within any served workspace"},
        {(ws_ / "a.txt ").string(), "resolve failed: No such file or directory"},
        {(ws_ / "%2e%2e" / "outside").string(), "resolve failed: No such file or directory"},
        {"", "path required"},
        {"  \t", "path required"},
        {(ws_ / "sub").string(), "io error: Is a directory (os error 21)"},
    };
    const std::string sha = run({"sha256sum", (ws_ / "a.txt").string()}).substr(0, 64);
    for (const auto& c : cases) {
        auto answer = op("fs_read", json{{"path", c.path}});
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << c.path << ": " << answer.error();
            EXPECT_EQ(*answer, (json{{"base64", base64_encode("hello\n")}, {"sha", sha}, {"size", 6}})) << c.path;
        } else {
            EXPECT_EQ(error_of(answer), c.error) << c.path;
        }
    }
}

TEST_F(DesktopFiles, TheLiveChannelsOwnFoldersAreRefusedEvenWhenHomeIsServed) {
    const fs::path home = fs::canonical(home_->path());
    write_file(home / ".corvane" / "live.token", std::string(64, 'a'));
    write_file(home / ".corvane-backup" / "k" / "a.txt.predisk", "old");
    write_file(home / "notes.txt", "mine");
    served_ = {"/", home.string()};
    EXPECT_EQ(error_of(op("fs_read", json{{"path", (home / ".corvane" / "live.token").string()}})),
              "refused: path looks like secrets/credentials");
    EXPECT_EQ(error_of(op("fs_read", json{{"path", (home / ".corvane-backup" / "k" / "a.txt.predisk").string()}})),
              "refused: path looks like secrets/credentials");
    EXPECT_EQ(error_of(op("fs_list", json{{"path", (home / ".corvane").string()}})),
              "refused: path looks like secrets/credentials");
    EXPECT_TRUE(op("fs_read", json{{"path", (home / "notes.txt").string()}}));
    // "/" in the recent list serves nothing.
    EXPECT_EQ(error_of(op("fs_read", json{{"path", "/etc/hostname"}})), "path is not within any served workspace");
    auto listing = op("fs_list", json{{"path", home.string()}});
    ASSERT_TRUE(listing) << listing.error();
    for (const auto& entry : (*listing)["entries"]) {
        EXPECT_NE(entry["name"], ".corvane");
        EXPECT_NE(entry["name"], ".corvane-backup");
    }
}

TEST_F(DesktopFiles, ListingsPutFoldersFirstThenNamesByteWiseWithoutSecrets) {
    fs::create_directories(ws_ / "Zeta");
    fs::create_directories(ws_ / "beta");
    fs::create_directories(ws_ / ".ssh");
    write_file(ws_ / "alpha.txt", "1234");
    write_file(ws_ / "B.txt", "");
    write_file(ws_ / "a.txt", "");
    write_file(ws_ / ".env", "");
    write_file(ws_ / "server.pem", "");
    fs::create_symlink("alpha.txt", ws_ / "c-link");
    auto listing = op("fs_list", json{{"path", ws_.string()}});
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ((*listing)["path"], ws_.string());
    std::vector<std::string> names;
    for (const auto& entry : (*listing)["entries"]) names.push_back(entry["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "beta", "B.txt", "a.txt", "alpha.txt", "c-link"}));
    const auto& entries = (*listing)["entries"];
    EXPECT_EQ(entries[0]["kind"], "dir");
    EXPECT_EQ(entries[0]["size"], 0);
    EXPECT_EQ(entries[4]["kind"], "file");
    EXPECT_EQ(entries[4]["size"], 4);
    EXPECT_GT(entries[4]["mtime"].get<int64_t>(), 0);
    EXPECT_EQ(entries[5]["kind"], "symlink");
    EXPECT_EQ(error_of(op("fs_list", json{{"path", (ws_ / "alpha.txt").string()}})), "read dir: Not a directory");
}

TEST_F(DesktopFiles, ReadLimitIsCheckedBeforeTheFileIsRead) {
    const fs::path big = ws_ / "big.bin";
    {
        std::ofstream(big, std::ios::binary).put('x');
    }
    fs::resize_file(big, kRemoteReadLimit + 1);
    EXPECT_EQ(error_of(op("fs_read", json{{"path", big.string()}})), "file too large to open remotely (67108865 bytes)");
    fs::resize_file(big, kRemoteReadLimit);
    auto exact = op("fs_read", json{{"path", big.string()}});
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ((*exact)["size"], kRemoteReadLimit);
}

TEST_F(DesktopFiles, WritesNeedTheSwitchAndAskTheOwner) {
    write_file(ws_ / "a.txt", "old");
    const json write = {{"path", (ws_ / "a.txt").string()}, {"contents_b64", base64_encode("new")}};
    EXPECT_EQ(error_of(op("fs_write", write)), std::string(kReadOnlyText));
    EXPECT_EQ(read_file(ws_ / "a.txt"), "old");
    EXPECT_TRUE(events("live:wrote").empty());
    auto asked = op("write_permission_ask", json{{"path", (ws_ / "a.txt").string()}});
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(*asked, (json{{"asked", true}}));
    auto requests = events("corvane:live-write-request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].payload, (json{{"name", "ws"}, {"root", ws_.string()}}));

    ASSERT_TRUE(writable_set(ws_, true));
    EXPECT_EQ(*op("write_permission_ask", json{{"path", (ws_ / "a.txt").string()}}), (json{{"already", true}}));
    EXPECT_EQ(events("corvane:live-write-request").size(), 1u);
    auto written = op("fs_write", write);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(ws_ / "a.txt"), "new");
}

TEST_F(DesktopFiles, AWriteChecksTheBaseKeepsABackupReplacesAtomicallyAndSnapshots) {
    git(ws_, {"init", "-q"});
    write_file(ws_ / "a.txt", "old");
    git(ws_, {"add", "-A"});
    git(ws_, {"commit", "-q", "-m", "first"});
    ASSERT_TRUE(writable_set(ws_, true));
    // A repository whose own configuration names a monitor command: the snapshot must not run it.
    const fs::path marker = outside_ / "monitor-ran";
    write_file(outside_ / "monitor.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    fs::permissions(outside_ / "monitor.sh", fs::perms::owner_all);
    git(ws_, {"config", "core.fsmonitor", (outside_ / "monitor.sh").string()});
    const fs::path target = ws_ / "a.txt";
    const std::string old_sha = sha256_hex("old");

    // A stale base answers the conflict as a success and leaves the file.
    auto stale = op("fs_write", json{{"path", target.string()}, {"contents_b64", base64_encode("x")}, {"base_sha", "00"}});
    ASSERT_TRUE(stale) << stale.error();
    EXPECT_EQ(*stale, (json{{"conflict", true}, {"currentSha", old_sha}}));
    EXPECT_EQ(read_file(target), "old");
    auto missing = op("fs_write", json{{"path", (ws_ / "none.txt").string()}, {"contents_b64", ""}, {"base_sha", old_sha}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, (json{{"conflict", true}, {"currentSha", nullptr}}));
    EXPECT_FALSE(fs::exists(ws_ / "none.txt"));
    EXPECT_TRUE(events("live:wrote").empty());

    auto written = op("fs_write", json{{"path", target.string()}, {"contents_b64", base64_encode("new text")}, {"base_sha", old_sha}});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, (json{{"ok", true}, {"sha", sha256_hex("new text")}, {"size", 8}}));
    EXPECT_EQ(read_file(target), "new text");
    EXPECT_FALSE(fs::exists(ws_ / ".a.txt.corvane-tmp"));
    auto wrote = events("live:wrote");
    ASSERT_EQ(wrote.size(), 1u);
    EXPECT_EQ(wrote[0].payload, (json{{"path", target.string()}}));

    // The backup: ~/.corvane-backup/{8 hex of the parent's SHA-256}/a.txt.{local time}Z.predisk.
    const fs::path folder = fs::path(home_->path()) / ".corvane-backup" / sha256_hex(ws_.string()).substr(0, 8);
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(folder)) copies.push_back(entry.path());
    ASSERT_EQ(copies.size(), 1u);
    const std::string name = copies[0].filename().string();
    EXPECT_TRUE(name.starts_with("a.txt.") && name.ends_with("Z.predisk")) << name;
    EXPECT_EQ(name.size(), std::string("a.txt.2026-12-19T22-15-03-123Z.predisk").size()) << name;
    EXPECT_EQ(read_file(copies[0]), "old");

    EXPECT_NE(run({"git", "-C", ws_.string(), "log", "refs/corvane/backup", "--format=%s"}).find("ipad live write"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(marker));

    // An empty or missing base overwrites without a check; the second backup gets its own name.
    auto again = op("fs_write", json{{"path", target.string()}, {"contents_b64", ""}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_file(target), "");
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) count += entry.is_regular_file();
    EXPECT_GE(count, 1u);
}

TEST_F(DesktopFiles, WriteRefusalsLeaveTheTargetAsItWas) {
    ASSERT_TRUE(writable_set(ws_, true));
    write_file(ws_ / "a.txt", "keep");
    write_file(outside_ / "o.txt", "outside");
    fs::create_symlink(outside_ / "o.txt", ws_ / "link.txt");
    fs::create_directories(ws_ / ".git");
    write_file(ws_ / ".git" / "config", "[core]\n");
    fs::create_directories(ws_ / ".Git");
    write_file(ws_ / ".a.txt.corvane-tmp" / "blocker", "");
    const std::string b64 = base64_encode("changed");
    struct Case {
        std::string path;
        json contents;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", b64, "path required"},
        {"a.txt", b64, "write path needs a parent directory"},
        {(ws_ / "").string(), b64, "write path needs a file name"},
        {(ws_ / "sub" / "..").string(), b64, "write path needs a file name"},
        {(ws_ / "nope" / "x.txt").string(), b64, "parent dir must exist: No such file or directory"},
        {(ws_ / "link.txt").string(), b64, "refused: target is a symlink"},
        {(ws_ / "server.pem").string(), b64, "refused: path looks like secrets/credentials"},
        {(ws_ / ".git" / "config").string(), b64, "refused: paired devices may not write inside a .git folder"},
        {(ws_ / ".Git" / "hooks").string(), b64, "refused: paired devices may not write inside a .git folder"},
        {(outside_ / "o.txt").string(), b64, "path is not within any of this desktop's workspaces"},
        {(ws_ / "a.txt").string(), nullptr, "contents_b64 required"},
        {(ws_ / "a.txt").string(), 12, "contents_b64 required"},
        {(ws_ / "a.txt").string(), "abc", "bad base64: Invalid padding"},
        {(ws_ / "a.txt").string(), b64, "write failed: File exists"},
    };
    for (const auto& c : cases) {
        json args = {{"path", c.path}};
        if (!c.contents.is_null()) args["contents_b64"] = c.contents;
        EXPECT_EQ(error_of(op("fs_write", args)), c.error) << c.path;
    }
    EXPECT_EQ(read_file(ws_ / "a.txt"), "keep");
    EXPECT_EQ(read_file(outside_ / "o.txt"), "outside");
    EXPECT_EQ(read_file(ws_ / ".git" / "config"), "[core]\n");
}

TEST_F(DesktopFiles, WriteLimitAcceptsTheLimitItself) {
    ASSERT_TRUE(writable_set(ws_, true));
    const fs::path target = ws_ / "big.bin";
    EXPECT_EQ(error_of(op("fs_write", json{{"path", target.string()},
                                           {"contents_b64", base64_encode(std::string(kRemoteWriteLimit + 1, 'x'))}})),
              "file too large to write remotely (33554433 bytes)");
    EXPECT_FALSE(fs::exists(target));
    auto exact = op("fs_write", json{{"path", target.string()}, {"contents_b64", base64_encode(std::string(kRemoteWriteLimit, 'x'))}});
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(fs::file_size(target), kRemoteWriteLimit);
}

TEST_F(DesktopFiles, EnsureDirCreatesOnlyTheAppsOwnFolders) {
    EXPECT_EQ(error_of(op("fs_ensure_dir", json{{"path", (ws_ / "captures").string()}})), std::string(kReadOnlyText));
    ASSERT_TRUE(writable_set(ws_, true));  // makes ws/.corvane
    fs::create_directories(ws_ / "sub");
    struct Case {
        fs::path path;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {ws_ / "captures", R"({"created":true,"ok":true})"},
        {ws_ / "captures", R"({"created":false,"ok":true})"},
        {ws_ / ".corvane-voice", R"({"created":true,"ok":true})"},
        {ws_ / ".corvane" / "annotations", R"({"created":true,"ok":true})"},
        {ws_ / "docs", "refused: `docs` is not a directory the pad may create"},
        {ws_ / "sub" / "captures", "refused: only a directory the app owns, at most one level inside the workspace"},
        {ws_ / ".git", "refused: paired devices may not write inside a .git folder"},
        {outside_ / "captures", "path is not within any of this desktop's workspaces"},
    };
    for (const auto& c : cases) {
        auto answer = op("fs_ensure_dir", json{{"path", c.path.string()}});
        EXPECT_EQ(answer ? answer->dump() : answer.error(), c.answer) << c.path;
    }
    EXPECT_TRUE(fs::is_directory(ws_ / ".corvane" / "annotations"));
    EXPECT_FALSE(fs::exists(ws_ / "docs"));
}

TEST_F(DesktopFiles, UndoAndRedoStayInsideWritableServedWorkspaces) {
    git(ws_, {"init", "-q"});
    write_file(ws_ / "a.txt", "x");
    git(ws_, {"add", "-A"});
    git(ws_, {"commit", "-q", "-m", "first"});
    EXPECT_EQ(error_of(op("redo", json{{"workspaceRoot", "  "}})), "undo/redo requires workspaceRoot");
    EXPECT_EQ(error_of(op("undo", json::array())), "undo/redo requires workspaceRoot");
    EXPECT_EQ(error_of(op("undo", json{{"workspaceRoot", outside_.string()}})), "path is not within any served workspace");
    EXPECT_EQ(error_of(op("undo", json{{"workspaceRoot", ws_.string()}})), std::string(kReadOnlyText));
    ASSERT_TRUE(writable_set(ws_, true));
    EXPECT_EQ(error_of(op("undo", json{{"workspaceRoot", ws_.string()}})), "nothing to undo");
    EXPECT_EQ(error_of(op("redo", json{{"workspaceRoot", ws_.string()}})), "nothing to redo");
}

}  // namespace
}  // namespace desktop_files_test
}  // namespace corvane::live

namespace corvane::live {
namespace desktop_helpers_test {
namespace {

using corvane::testing::TempHome;

class DesktopHelpers : public ::testing::Test {
protected:
    Result<json> op(const std::string& name, json args) {
        return DesktopControl{AppHandle{&shell_, &states_}}.execute(name, std::move(args), Caller{});
    }
    std::string error_of(const Result<json>& result) { return result ? "<ok> " + result->dump() : result.error(); }
    shell::HeadlessShell shell_{{.stdio_driver = false}};
    ManagedState states_;
    TempHome home_;
};

TEST_F(DesktopHelpers, CaptureResultDeliversTheWholeArgumentsOnlyWithAStem) {
    const std::vector<json> refused = {json::object(), json{{"stem", ""}}, json{{"stem", 3}}, json::array({"stem"}),
                                       json(nullptr)};
    for (const auto& args : refused) EXPECT_EQ(error_of(op("capture_result", args)), "capture_result needs stem") << args;
    const json args = {{"stem", "clip1"}, {"text", "seen"}, {"extra", {{"n", 1}}}};
    auto delivered = op("capture_result", args);
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(*delivered, (json{{"delivered", true}}));
    std::vector<json> payloads;
    for (const auto& event : shell_.event_log())
        if (event.name == "capture:result") payloads.push_back(event.payload);
    EXPECT_EQ(payloads, std::vector<json>{args});
}

TEST_F(DesktopHelpers, TerminalInputNeedsANonNegativeIntegerSession) {
    const std::vector<json> refused = {json::object(),           json{{"sessionId", "3"}}, json{{"sessionId", -1}},
                                       json{{"sessionId", 1.5}}, json{{"sessionId", true}}, json::array()};
    for (const auto& args : refused)
        EXPECT_EQ(error_of(op("terminal_input", args)), "terminal_input requires sessionId") << args;
    // A well-formed id reaches the terminal, whose own refusal of an unknown session is the answer.
    auto unknown = op("terminal_input", json{{"sessionId", 987654}, {"text", "ls"}});
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error(), "terminal_input requires sessionId");
}

TEST_F(DesktopHelpers, AssistantResultNeedsATaskId) {
    const std::vector<json> refused = {json::object(), json{{"taskId", ""}}, json{{"taskId", 7}}, json("taskId")};
    for (const auto& args : refused)
        EXPECT_EQ(error_of(op("assistant_result", args)), "assistant_result needs taskId") << args;
}

}  // namespace
}  // namespace desktop_helpers_test
}  // namespace corvane::live

namespace corvane::live {
namespace node_registration_test {
namespace {

using live_client::LiveNode;

LiveNode node(const std::string& id, const std::string& addr) {
    LiveNode n;
    n.id = id;
    n.live_addr = addr;
    n.is_node = true;
    return n;
}

class NodeRegistrations : public ::testing::Test {
protected:
    void SetUp() override {
        live_client::clear_registrations();
        live_client::NodeSources sources;
        sources.registered = live_client::registrations;
        live_client::set_node_sources(std::move(sources));
    }
    void TearDown() override {
        live_client::clear_registrations();
        live_client::set_node_sources({});
    }
    static std::vector<std::string> ids_at(int64_t now) {
        std::vector<std::string> out;
        // An empty folder reads nothing from disk: the registrations alone.
        for (const auto& n : live_client::discover_nodes("", now)) out.push_back(n.id + "@" + n.live_addr);
        return out;
    }
};

TEST_F(NodeRegistrations, FreshFor150SecondsAndReplacedInPlace) {
    live_client::register_node(node("a", "100.64.0.1:1"), 1000);
    live_client::register_node(node("b", "100.64.0.2:1"), 1010);
    struct Case {
        int64_t now;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {1000, {"a@100.64.0.1:1", "b@100.64.0.2:1"}},
        {1150, {"a@100.64.0.1:1", "b@100.64.0.2:1"}},
        {1151, {"b@100.64.0.2:1"}},
        {1160, {"b@100.64.0.2:1"}},
        {1161, {}},
        {900, {"a@100.64.0.1:1", "b@100.64.0.2:1"}},  // signed age: a time ahead still counts
    };
    for (const auto& c : cases) EXPECT_EQ(ids_at(c.now), c.ids) << c.now;
    // A new registration of "a" keeps its place ahead of "b".
    live_client::register_node(node("a", "100.64.0.9:2"), 1100);
    EXPECT_EQ(ids_at(1100), (std::vector<std::string>{"a@100.64.0.9:2", "b@100.64.0.2:1"}));
    EXPECT_EQ(ids_at(1250), (std::vector<std::string>{"a@100.64.0.9:2"}));
}

TEST_F(NodeRegistrations, TheOpTrimsAndAcceptsOnlyTheCallersOwnTailnetAddress) {
    DesktopControl control{AppHandle{}};
    const Caller caller{"node1", "node", "100.64.0.7"};
    struct Case {
        json args;
        std::string error;  // empty: registered
    };
    const std::vector<Case> cases = {
        {json{{"id", "  n1 "}, {"liveAddr", " 100.64.0.7:8788 "}, {"name", " Box "}, {"whisper", "yes"}, {"gpu", true}}, ""},
        {json{{"id", "n2"}, {"liveAddr", "http://100.64.0.7:8790"}}, ""},
        {json{{"id", "n3"}}, "register_node needs id and liveAddr"},
        {json{{"id", "n3"}, {"liveAddr", "   "}}, "register_node needs id and liveAddr"},
        {json{{"id", " "}, {"liveAddr", "100.64.0.7:1"}}, "register_node needs id and liveAddr"},
        {json{{"id", "n4"}, {"liveAddr", "100.64.0.8:8788"}}, "register_node: liveAddr must be the caller's own tailnet address"},
        {json{{"id", "n5"}, {"liveAddr", "10.0.0.7:8788"}}, "register_node: liveAddr must be the caller's own tailnet address"},
        {json::array(), "register_node needs id and liveAddr"},
    };
    for (const auto& c : cases) {
        auto answer = control.execute("register_node", c.args, caller);
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << c.args << ": " << answer.error();
            EXPECT_EQ(*answer, (json{{"registered", true}, {"ttlSecs", 150}}));
        } else {
            EXPECT_EQ(answer ? answer->dump() : answer.error(), c.error) << c.args;
        }
    }
    // A peer outside the tailnet cannot register the address it came from either.
    EXPECT_FALSE(control.execute("register_node", json{{"id", "x"}, {"liveAddr", "127.0.0.1:1"}}, Caller{"d", "node", "127.0.0.1"}));
    auto nodes = live_client::registrations(assistant::now_unix());
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].id, "n1");
    EXPECT_EQ(nodes[0].live_addr, "100.64.0.7:8788");
    EXPECT_EQ(nodes[0].name, "Box");
    EXPECT_FALSE(nodes[0].whisper);
    EXPECT_TRUE(nodes[0].gpu);
    EXPECT_TRUE(nodes[0].is_node);
    EXPECT_EQ(nodes[1].id, "n2");
}

}  // namespace
}  // namespace node_registration_test
}  // namespace corvane::live

namespace corvane::live {
namespace machines_test {
namespace {

using corvane::testing::HttpTestServer;
using corvane::testing::TempHome;

live_client::LiveNode node(const std::string& id, const std::string& addr, bool is_node = true) {
    live_client::LiveNode n;
    n.id = id;
    n.name = "Box " + id;
    n.live_addr = addr;
    n.is_node = is_node;
    return n;
}

class Machines : public ::testing::Test {
protected:
    void SetUp() override {
        live_client::clear_registrations();
        live_client::NodeSources sources;
        sources.registered = live_client::registrations;
        live_client::set_node_sources(std::move(sources));
        write_file_owner_token();
        PairedDevice phone{"phone-token", "phone1", "Phone", "ios", 1, "", {}};
        ASSERT_TRUE(save_paired_device(phone));
    }
    void TearDown() override {
        live_client::clear_registrations();
        live_client::set_node_sources({});
    }
    void write_file_owner_token() { corvane::testing::write_file(home_.path() / ".corvane" / "live.token", "owner-secret"); }
    Result<json> machines(const Caller& caller) { return DesktopControl{AppHandle{}}.execute("machines", json(nullptr), caller); }

    TempHome home_;
    const Caller phone_{"phone1", "", "100.64.0.9"};
};

TEST_F(Machines, RefusesCallersWithoutAStoredDevice) {
    const std::vector<std::pair<Caller, std::string>> cases = {
        {Caller{"", "", "100.64.0.9"}, "this credential is not tied to a device"},
        {Caller{"ghost", "", "100.64.0.9"}, "unknown device"},
    };
    for (const auto& [caller, error] : cases) {
        auto answer = machines(caller);
        EXPECT_EQ(answer ? answer->dump() : answer.error(), error) << caller.device_id;
    }
    EXPECT_EQ(*machines(phone_), (json{{"machines", json::array()}}));
}

TEST_F(Machines, IntroducesEachNodeWithItsOwnCredentialOnceAndReusesTheToken) {
    HttpTestServer node_server;
    // The recording server answers 200 on its echo path; the query swallows the client's route.
    const std::string addr = "127.0.0.1:" + std::to_string(node_server.port()) + "/echo?route=";
    const std::string refusing = "127.0.0.1:" + std::to_string(node_server.port()) + "/status?code=422&route=";
    ASSERT_TRUE(live_client::record_node_credential(addr, "n1", "issued-by-n1"));
    ASSERT_TRUE(live_client::record_node_credential(refusing, "n3", "issued-by-n3"));
    const int64_t now = assistant::now_unix();
    live_client::register_node(node("n1", addr), now);
    live_client::register_node(node("n2", "127.0.0.1:" + std::to_string(node_server.port()) + "/echo?uncredentialed="), now);
    live_client::register_node(node("n3", refusing), now);
    live_client::register_node(node("d1", addr, false), now);

    auto first = machines(phone_);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ((*first)["machines"].size(), 1u) << first->dump();
    const json entry = (*first)["machines"][0];
    EXPECT_EQ(entry["id"], "n1");
    EXPECT_EQ(entry["addr"], addr);
    EXPECT_EQ(entry["kind"], "node");
    EXPECT_EQ(entry["name"], "Box n1");
    const std::string token = entry["token"];
    EXPECT_EQ(token.size(), 64u);

    auto sent = node_server.requests();
    ASSERT_EQ(sent.size(), 2u);  // n1 and the refusing n3; n2 had no credential and d1 is no node
    for (const auto& request : sent) {
        EXPECT_NE(request["headers"]["Authorization"], "Bearer owner-secret");
        EXPECT_EQ(request.dump().find("owner-secret"), std::string::npos);
    }
    const auto& introduced = sent[0];
    EXPECT_EQ(introduced["headers"]["Authorization"], "Bearer issued-by-n1");
    // The server keeps the body's digest: the request is exactly the introduction of a viewer.
    const json args = {{"deviceId", "phone1"}, {"name", "Phone"}, {"platform", "ios"}, {"role", "viewer"}, {"token", token}};
    EXPECT_EQ(introduced["sha256"], sha256_hex(json{{"args", args}, {"cmd", "device_introduce"}}.dump()));

    // Stored with the device; the second call answers the same token without contacting n1.
    auto stored = paired_devices();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].node_tokens, (std::map<std::string, std::string>{{"n1", token}}));
    auto second = machines(phone_);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["machines"], (*first)["machines"]);
    EXPECT_EQ(node_server.requests().size(), 3u);  // only the refusing n3 was asked again
}

}  // namespace
}  // namespace machines_test
}  // namespace corvane::live
