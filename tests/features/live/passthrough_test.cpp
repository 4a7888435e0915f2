// "invoke" over the real control route on loopback: the allowlist, the argument readers, the two
// path readers against real folders, the window events, the desktop commands it reaches through
// a command table built from the features' own registrations, and printing to PDF with a real
// browser.
#include "core/http/http.h"
#include "core/process.h"
#include "core/text.h"
#include "features/browser/control.h"
#include "features/browser/library.h"
#include "features/browser/panel_commands.h"
#include "features/browser/session.h"
#include "features/chat/chat.h"
#include "features/files/commands.h"
#include "features/live/commands.h"
#include "features/live/desktop_control.h"
#include "features/live/live.h"
#include "features/live/passthrough.h"
#include "features/live/routes.h"
#include "features/memo/memo.h"
#include "features/presence/presence.h"
#include "features/recordings/commands.h"
#include "features/workspace/commands.h"
#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvane::live {
namespace passthrough_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempHome;
using corvane::testing::write_file;

const std::string kOwner = std::string(64, 'd');
const std::string kReadOnly = "this workspace is read-only over live (owner has not enabled iPad writes)";

struct Reply {
    long status = 0;
    json body;
};

class Passthrough : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = std::make_unique<TempHome>();
        const fs::path home = fs::canonical(home_->path());
        env_.set("XDG_DATA_HOME", (home / "data").string());
        env_.set("XDG_CONFIG_HOME", (home / "config").string());
        ro_ = home / "ro";
        rw_ = home / "rw";
        outside_ = home / "outside";
        for (const auto& dir : {ro_, rw_, outside_}) fs::create_directories(dir);
        ASSERT_TRUE(writable_set(rw_, true));
        served_ = {ro_.string(), rw_.string()};

        auto table = std::make_shared<commands::CommandTable>();
        files::register_commands(*table);
        memo::register_commands(*table);
        workspace::register_commands(*table);
        chat::register_commands(*table);
        browser::register_library_commands(*table);
        browser::register_panel_commands(*table);
        recordings::register_commands(*table);
        passthrough::set_command_table(table);
        passthrough::set_tray_busy_hook([this](bool start) {
            std::lock_guard lock(mutex_);
            tray_.push_back(start);
        });

        DesktopHooks hooks;
        hooks.served = [this] { return served_; };
        LiveConfig config;
        config.node_id = "desk";
        config.tokens = {kOwner};
        config.allow_control = true;
        config.control = std::make_shared<DesktopControl>(AppHandle{&shell_, &states_}, hooks);
        auto server = web::Server::bind("127.0.0.1", 0, router(std::make_shared<const LiveConfig>(std::move(config))));
        ASSERT_TRUE(server) << server.error();
        server_ = *server;
        thread_ = std::thread([server = server_] { (void)server->run(); });
    }
    void TearDown() override {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        passthrough::set_command_table(nullptr);
        passthrough::set_tray_busy_hook({});
    }

    Reply invoke(const json& inner) {
        http::Request request;
        request.method = "POST";
        request.url = fmt::format("http://127.0.0.1:{}/live/control", server_->port());
        request.headers = {{"Authorization", "Bearer " + kOwner}, {"Content-Type", "application/json"}};
        request.body = json{{"args", inner}, {"cmd", "invoke"}}.dump();
        request.timeouts.total = std::chrono::minutes(3);
        auto response = http::send(request);
        if (!response) return {};
        return {response->status, json::parse(response->body, nullptr, false)};
    }
    // The command's value on success, else its error text as a JSON string prefixed "error: ".
    json outcome(const json& inner) {
        auto reply = invoke(inner);
        if (reply.status == 200 && reply.body.value("ok", false)) return reply.body["result"];
        if (reply.status == 422) return "error: " + reply.body.value("error", std::string("?"));
        return "status " + std::to_string(reply.status) + " " + reply.body.dump();
    }
    std::vector<json> events(const std::string& name) {
        std::vector<json> out;
        for (auto& event : shell_.event_log())
            if (event.name == name) out.push_back(event.payload);
        return out;
    }
    std::vector<bool> tray() {
        std::lock_guard lock(mutex_);
        return tray_;
    }

    shell::HeadlessShell shell_{{.stdio_driver = false}};
    ManagedState states_;
    corvane::testing::ScopedEnv env_;
    std::unique_ptr<TempHome> home_;
    fs::path ro_, rw_, outside_;
    std::vector<std::string> served_;
    std::shared_ptr<web::Server> server_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<bool> tray_;
};

json err(const std::string& text) { return "error: " + text; }

TEST_F(Passthrough, AllowlistReadersAndPathGuards) {
    write_file(ro_ / "doc.pdf", "%PDF-ro");
    write_file(rw_ / "doc.pdf", "%PDF-rw");
    write_file(outside_ / "secret.txt", "outside");
    fs::create_symlink(outside_ / "secret.txt", rw_ / "escape.txt");
    struct Case {
        json inner;
        json expect;  // the value, or err(text)
    };
    const std::vector<Case> cases = {
        {{{"name", "Ink_push"}}, err("passthrough: `Ink_push` is not on the allowlist")},
        {{{"name", "ink_push "}}, err("passthrough: `ink_push ` is not on the allowlist")},
        {{{"name", 7}}, err("passthrough: `` is not on the allowlist")},
        {json::object(), err("passthrough: `` is not on the allowlist")},
        {{{"name", "read_file"}}, err("passthrough: `read_file` is not on the allowlist")},
        {{{"name", "ink_push"}}, err("path required")},
        {{{"name", "ink_push"}, {"args", "not an object"}}, err("path required")},
        {{{"name", "ink_push"}, {"args", {{"path", (ro_ / "doc.pdf").string()}}}}, err(kReadOnly)},
        {{{"name", "ink_push"}, {"args", {{"path", (rw_ / "escape.txt").string()}}}},
         err("path is not within any served workspace")},
        {{{"name", "ink_push"}, {"args", {{"path", (rw_ / "missing.pdf").string()}}}},
         err("resolve failed: No such file or directory")},
        {{{"name", "annot_erase"}, {"args", {{"path", (ro_ / "doc.pdf").string()}}}}, err(kReadOnly)},
        {{{"name", "workspace_memo_get"}, {"args", {{"workspaceRoot", ro_.string()}}}},
         {{"current", ""}, {"editSeq", 0}, {"editedAt", 0}, {"history", json::array()}, {"readAt", 0}, {"readSeq", 0}}},
        {{{"name", "workspace_memo_set"}, {"args", {{"workspaceRoot", ro_.string()}, {"text", "x"}}}}, err(kReadOnly)},
        {{{"name", "workspace_memo_archive"}, {"args", {{"workspaceRoot", ro_.string()}}}}, err(kReadOnly)},
        {{{"name", "workspace_meta_read"}, {"args", {{"workspaceRoot", rw_.string()}}}}, nullptr},
        {{{"name", "workspace_meta_read"}, {"args", {{"workspaceRoot", outside_.string()}}}},
         err("path is not within any served workspace")},
        // The scope is judged before the path: a wrong case fails even with no path at all.
        {{{"name", "llm_permissions_grant"}, {"args", {{"scope", "Global"}, {"tool", "t"}}}},
         err("scope: unknown variant `Global`, expected `workspace` or `global`")},
        {{{"name", "llm_permissions_grant"}, {"args", {{"tool", "t"}}}},
         err("scope: invalid type: null, expected `workspace` or `global`")},
        {{{"name", "llm_permissions_grant"}, {"args", {{"scope", "workspace"}, {"tool", "t"}, {"workspaceRoot", ro_.string()}}}},
         err(kReadOnly)},
        {{{"name", "llm_chat_threads_save"}, {"args", {{"threads", "x"}}}},
         err("threads: invalid type: string \"x\", expected a sequence")},
        {{{"name", "llm_chat_threads_save"}, {"args", {{"workspaceRoot", rw_.string()}}}}, nullptr},
        {{{"name", "llm_chat_threads_save"}, {"args", {{"workspaceRoot", ro_.string()}}}}, err(kReadOnly)},
        {{{"name", "browser_bookmark_add"}, {"args", {{"url", "https://example.org/"}, {"title", "Ex"}}}}, true},
        {{{"name", "browser_relay_input"}, {"args", {{"kind", "dblclick"}}}}, err("unknown browser input kind: dblclick")},
        {{{"name", "browser_relay_input"}}, err("unknown browser input kind: ")},
        // Commands whose module is not in this table.
        {{{"name", "workspace_map_list"}, {"args", {{"workspacePath", rw_.string()}}}},
         err("workspace_map_list: not available in this build")},
        {{{"name", "workspace_map_list"}, {"args", {{"workspacePath", outside_.string()}}}},
         err("path is not within any served workspace")},
        {{{"name", "active_doc_get"}}, err("active_doc_get: not available in this build")},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.inner), c.expect) << c.inner.dump();

    // The memo written to the writable workspace is there, and the bookmark was added.
    auto memo = outcome({{"name", "workspace_memo_set"}, {"args", {{"workspaceRoot", rw_.string()}, {"text", "from pad"}}}});
    EXPECT_EQ(memo["current"], "from pad") << memo.dump();
    auto bookmarks = outcome({{"name", "browser_bookmarks_list"}});
    ASSERT_TRUE(bookmarks.is_array()) << bookmarks.dump();
    ASSERT_EQ(bookmarks.size(), 1u);
    EXPECT_EQ(bookmarks[0]["url"], "https://example.org/");
    EXPECT_EQ(outcome({{"name", "browser_bookmark_remove"}, {"args", {{"url", "https://example.org/"}}}}), true);
    EXPECT_EQ(outcome({{"name", "browser_bookmarks_list"}}), json::array());
    auto granted = outcome({{"name", "llm_permissions_grant"},
                            {"args", {{"scope", "workspace"}, {"tool", "fs_read"}, {"workspaceRoot", rw_.string()}}}});
    EXPECT_NE(granted.dump().find("fs_read"), std::string::npos) << granted.dump();
}

TEST_F(Passthrough, EveryAllowlistedNameRunsAndNoOtherDoes) {
    const auto& names = passthrough::allowlist();
    ASSERT_EQ(names.size(), 32u);
    const std::string miss = "is not on the allowlist";
    for (auto name : names) {
        const std::string text(name);
        auto answer = outcome({{"name", text}});
        EXPECT_EQ(answer.dump().find(miss), std::string::npos) << text << " " << answer.dump();
        std::string upper = text;
        upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
        for (const std::string& variant : {upper, text + " ", " " + text, text.substr(0, text.size() - 1)})
            EXPECT_EQ(outcome({{"name", variant}}), err("passthrough: `" + variant + "` is not on the allowlist"));
    }
}

TEST_F(Passthrough, WindowEventsCarryTheirExactPayloads) {
    write_file(rw_ / "doc.pdf", "%PDF");
    const std::string doc = (rw_ / "doc.pdf").string();
    struct Case {
        json inner;
        std::string event;
        json payload;
    };
    const std::vector<Case> cases = {
        {{{"name", "ink_push"}, {"args", {{"path", doc}, {"page", 2.5}, {"blob", "b"}, {"png", "p"}, {"strokes", "s"}}}},
         "corvane:live-ink",
         {{"blob", "b"}, {"page", 1}, {"path", doc}, {"png", "p"}, {"strokes", "s"}}},
        {{{"name", "ink_push"}, {"args", {{"path", doc}, {"page", -1}, {"blob", 3}}}},
         "corvane:live-ink",
         {{"blob", ""}, {"page", -1}, {"path", doc}, {"png", ""}, {"strokes", ""}}},
        {{{"name", "ink_push"}, {"args", {{"path", doc}, {"page", json(-9223372036854775807LL - 1)}}}},
         "corvane:live-ink",
         {{"blob", ""}, {"page", -9223372036854775807LL - 1}, {"path", doc}, {"png", ""}, {"strokes", ""}}},
        {{{"name", "annot_erase"}, {"args", {{"path", doc}, {"removed", {"a1", "a2"}}, {"added", "[]"}}}},
         "corvane:live-annot",
         {{"added", "[]"}, {"path", doc}, {"removed", {"a1", "a2"}}}},
        {{{"name", "annot_erase"}, {"args", {{"path", doc}}}}, "corvane:live-annot",
         {{"added", ""}, {"path", doc}, {"removed", nullptr}}},
        {{{"name", "scroll_push"}, {"args", {{"ratio", 1.7}}}}, "corvane:live-scroll", {{"ratio", 1.0}}},
        {{{"name", "scroll_push"}, {"args", {{"ratio", -0.2}}}}, "corvane:live-scroll", {{"ratio", 0.0}}},
        {{{"name", "scroll_push"}, {"args", {{"ratio", 0.25}}}}, "corvane:live-scroll", {{"ratio", 0.25}}},
        {{{"name", "scroll_push"}}, "corvane:live-scroll", {{"ratio", 0.0}}},
        {{{"name", "scroll_push"}, {"args", {{"ratio", "0.5"}}}}, "corvane:live-scroll", {{"ratio", 0.0}}},
        {{{"name", "settings_open"}, {"args", {{"ignored", true}}}}, "settings:open", json::object()},
    };
    for (const auto& c : cases) {
        const size_t before = events(c.event).size();
        EXPECT_EQ(outcome(c.inner), true) << c.inner.dump();
        auto seen = events(c.event);
        ASSERT_EQ(seen.size(), before + 1) << c.inner.dump();
        EXPECT_EQ(seen.back(), c.payload) << c.inner.dump();
    }
    // A refused path emits nothing.
    const size_t before = events("corvane:live-ink").size();
    EXPECT_EQ(outcome({{"name", "ink_push"}, {"args", {{"path", (outside_).string()}}}}),
              err("path is not within any served workspace"));
    EXPECT_EQ(events("corvane:live-ink").size(), before);
}

TEST_F(Passthrough, NestedWorkspacesTakeTheWriteSwitchOfTheFirstListedRoot) {
    const fs::path inner = ro_ / "inner";
    write_file(inner / "doc.pdf", "%PDF");
    ASSERT_TRUE(writable_set(inner, true));
    const json ink = {{"name", "ink_push"}, {"args", {{"path", (inner / "doc.pdf").string()}}}};
    served_ = {ro_.string(), inner.string()};
    EXPECT_EQ(outcome(ink), err(kReadOnly));
    served_ = {inner.string(), ro_.string()};
    EXPECT_EQ(outcome(ink), true);
    // A root that cannot be canonicalised is skipped, not taken as the match.
    served_ = {(ro_ / "gone").string(), inner.string()};
    EXPECT_EQ(outcome(ink), true);
}

TEST_F(Passthrough, ReadFileHeadDefaultsAndItsCeiling) {
    std::string big(3u << 20, 'a');
    big[0] = 'h';
    write_file(rw_ / "big.txt", big);
    write_file(rw_ / "hello.txt", "hello world");
    const std::string path = (rw_ / "big.txt").string();
    struct Case {
        json bytes;  // null: not sent
        size_t length;
    };
    const Case cases[] = {
        {nullptr, 4096},
        {-5, 4096},
        {2.5, 4096},
        {"100", 4096},
        {0, 0},
        {7, 7},
        {json(uint64_t{1} << 40), passthrough::kFileHeadLimit},
        {json(UINT64_MAX), passthrough::kFileHeadLimit},
    };
    for (const auto& c : cases) {
        json args = {{"path", path}};
        if (!c.bytes.is_null()) args["bytes"] = c.bytes;
        auto head = outcome({{"name", "read_file_head"}, {"args", args}});
        ASSERT_TRUE(head.is_string()) << c.bytes.dump() << " " << head.dump();
        EXPECT_EQ(head.get<std::string>().size(), c.length) << c.bytes.dump();
    }
    EXPECT_EQ(outcome({{"name", "read_file_head"}, {"args", {{"path", (rw_ / "hello.txt").string()}, {"bytes", 5}}}}),
              "hello");
    EXPECT_EQ(outcome({{"name", "read_file_head"}, {"args", {{"bytes", 5}}}}), err("path required"));
}

TEST_F(Passthrough, AccountAndHandoffAreTheDesktopsOwnRecords) {
    account_set(true, std::string("Ann"));
    auto account = outcome({{"name", "account_get"}});
    EXPECT_EQ(account["signed_in"], true) << account.dump();
    EXPECT_EQ(account["name"], "Ann");
    EXPECT_GT(account["at"].get<uint64_t>(), 0u);
    presence::pad_handoff::reset_for_tests();
    presence::pad_handoff::pad_handoff_set("data:image/png;base64,AAAA", std::string("page 3"));
    auto handoff = outcome({{"name", "pad_handoff_get"}});
    EXPECT_EQ(handoff["png"], "data:image/png;base64,AAAA") << handoff.dump();
    EXPECT_EQ(handoff["source"], "page 3");
    EXPECT_GE(handoff["seq"].get<uint64_t>(), 1u);
    presence::pad_handoff::reset_for_tests();
}

TEST_F(Passthrough, BrowserInputTakesTheBrowserOnlyForThePersonsKinds) {
    auto& arbiter = browser::arbiter();
    const AppHandle app{&shell_, &states_};
    struct Case {
        std::string kind;
        bool takes;
    };
    const Case cases[] = {
        {"dblclick", false}, {"back", false}, {"forward", false}, {"reload", false}, {"resize", false},
        {"click", true},     {"down", true},  {"key", true},      {"scroll", true}, {"navigate", true},
    };
    for (const auto& c : cases) {
        arbiter.human_release(app);
        ASSERT_EQ(arbiter.ai_acquire(app, "agent task"), 0) << c.kind;
        auto answer = outcome({{"name", "browser_relay_input"}, {"args", {{"kind", c.kind}}}});
        // No browser session runs here: a known kind fails with the session's text or does nothing.
        if (c.kind == "dblclick") {
            EXPECT_EQ(answer, err("unknown browser input kind: dblclick"));
        } else {
            EXPECT_TRUE((answer == json{{"ok", true}}) || (answer.is_string() && answer.get<std::string>().starts_with("error: ")))
                << c.kind << answer.dump();
        }
        EXPECT_EQ(arbiter.get().owner == browser::ControlOwner::human, c.takes) << c.kind;
    }
    arbiter.human_release(app);
    arbiter.ai_release(app);
}

TEST_F(Passthrough, BrowserInputKindsReachTheirOperationWithTheirArguments) {
    // Stand-ins for the browser operations record what each kind asks for; the arguments are
    // the ones the route read, defaults and the low 32 bits of sizes included.
    auto table = std::make_shared<commands::CommandTable>();
    auto seen = std::make_shared<std::vector<std::pair<std::string, json>>>();
    auto lock = std::make_shared<std::mutex>();
    for (const char* name : {"agent_browser_mouse", "agent_browser_click", "agent_browser_scroll", "agent_browser_key",
                             "agent_browser_type", "agent_browser_navigate", "agent_browser_back", "agent_browser_forward",
                             "agent_browser_reload", "agent_browser_resize", "agent_browser_start"}) {
        table->blocking(name, [name, seen, lock](const commands::Args& args, const commands::CallContext&) -> Result<ordered_json> {
            std::lock_guard hold(*lock);
            seen->emplace_back(name, args.raw());
            if (args.raw().value("url", std::string()) == "fail://") return fail("no active browser session");
            return ordered_json(nullptr);
        });
    }
    passthrough::set_command_table(table);
    const std::string key = browser::current_active_key();
    struct Case {
        json args;
        std::string operation;
        json sent;
    };
    const std::vector<Case> cases = {
        {{{"kind", "down"}, {"x", 3.5}, {"y", 4}}, "agent_browser_mouse", {{"kind", "down"}, {"x", 3.5}, {"y", 4.0}}},
        {{{"kind", "move"}, {"x", "1"}}, "agent_browser_mouse", {{"kind", "move"}, {"x", 0.0}, {"y", 0.0}}},
        {{{"kind", "click"}, {"x", 10}, {"y", 20}}, "agent_browser_click", {{"x", 10.0}, {"y", 20.0}}},
        {{{"kind", "scroll"}, {"dy", -120}}, "agent_browser_scroll",
         {{"dx", 0.0}, {"dy", -120.0}, {"modifiers", 0}, {"x", 0.0}, {"y", 0.0}}},
        {{{"kind", "key"}, {"key", "Enter"}}, "agent_browser_key", {{"key", "Enter"}}},
        {{{"kind", "text"}, {"text", "héllo"}}, "agent_browser_type", {{"text", "héllo"}}},
        {{{"kind", "navigate"}, {"url", "https://example.org/"}}, "agent_browser_navigate", {{"url", "https://example.org/"}}},
        {{{"kind", "back"}}, "agent_browser_back", json::object()},
        {{{"kind", "reload"}}, "agent_browser_reload", json::object()},
        {{{"kind", "resize"}, {"width", 4294967297ull}}, "agent_browser_resize", {{"height", 900}, {"width", 1}}},
        {{{"kind", "resize"}, {"width", -5}, {"height", 700}}, "agent_browser_resize", {{"height", 700}, {"width", 1280}}},
        {{{"kind", "start"}, {"url", ""}}, "agent_browser_start",
         {{"height", 900}, {"key", key}, {"url", "about:blank"}, {"width", 1280}}},
        {{{"kind", "start"}, {"url", "https://a.example/"}, {"width", 800}, {"height", 600}}, "agent_browser_start",
         {{"height", 600}, {"key", key}, {"url", "https://a.example/"}, {"width", 800}}},
    };
    for (const auto& c : cases) {
        seen->clear();
        EXPECT_EQ(outcome({{"name", "browser_relay_input"}, {"args", c.args}}), (json{{"ok", true}})) << c.args.dump();
        ASSERT_EQ(seen->size(), 1u) << c.args.dump();
        EXPECT_EQ(seen->front().first, c.operation) << c.args.dump();
        EXPECT_EQ(seen->front().second, c.sent) << c.args.dump();
    }
    // The operation's failure is the answer.
    EXPECT_EQ(outcome({{"name", "browser_relay_input"}, {"args", {{"kind", "navigate"}, {"url", "fail://"}}}}),
              err("no active browser session"));
    browser::arbiter().human_release(AppHandle{&shell_, &states_});
}

TEST_F(Passthrough, TranscriptionAnnouncesStartAndDoneAroundAFailure) {
    write_file(rw_ / "memo.m4a", "not audio");
    write_file(ro_ / "memo.m4a", "not audio");
    // Refused before anything is announced.
    EXPECT_EQ(outcome({{"name", "meeting_transcribe"}, {"args", {{"audioPath", (ro_ / "memo.m4a").string()}}}}),
              err(kReadOnly));
    EXPECT_TRUE(events("live:working").empty());
    EXPECT_TRUE(tray().empty());
    // The transcription module is not in this table, so the call fails: done is still announced.
    EXPECT_EQ(outcome({{"name", "meeting_transcribe"}, {"args", {{"audioPath", (rw_ / "memo.m4a").string()}}}}),
              err("meeting_transcribe: not available in this build"));
    const std::vector<json> expected = {{{"name", "memo.m4a"}, {"op", "transcribe"}, {"state", "start"}},
                                        {{"name", "memo.m4a"}, {"op", "transcribe"}, {"state", "done"}}};
    EXPECT_EQ(events("live:working"), expected);
    EXPECT_EQ(tray(), (std::vector<bool>{true, false}));
}

TEST_F(Passthrough, PlacingATranscriptAnnouncesThePlacedFile) {
    write_file(rw_ / "notes.md", "doc");
    write_file(ro_ / "notes.md", "doc");
    const fs::path voice = rw_ / ".corvane-voice";
    write_file(voice / "2025-03-02_14-05_notes.m4a", "audio");
    write_file(voice / "2025-03-02_14-06_bare.m4a", "audio");
    write_file(voice / "2025-03-02_14-05_notes.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
    const std::string audio = (voice / "2025-03-02_14-05_notes.m4a").string();
    // Into a read-only workspace, and a recording without a transcript: no file, no event.
    EXPECT_EQ(outcome({{"name", "transcript_place_beside"}, {"args", {{"audioPath", audio}, {"docPath", (ro_ / "notes.md").string()}}}}),
              err(kReadOnly));
    EXPECT_EQ(outcome({{"name", "transcript_place_beside"},
                       {"args", {{"audioPath", (voice / "2025-03-02_14-06_bare.m4a").string()}, {"docPath", (rw_ / "notes.md").string()}}}}),
              err("this recording has not been transcribed yet"));
    EXPECT_TRUE(events("transcript:placed").empty());
    auto placed = outcome({{"name", "transcript_place_beside"}, {"args", {{"audioPath", audio}, {"docPath", (rw_ / "notes.md").string()}}}});
    ASSERT_TRUE(placed.is_object()) << placed.dump();
    EXPECT_EQ(placed["name"], "notes.전사.2025-03-02_14-05_notes.md");
    EXPECT_TRUE(fs::exists(rw_ / "notes.전사.2025-03-02_14-05_notes.md"));
    EXPECT_EQ(events("transcript:placed"), (std::vector<json>{{{"name", placed["name"]}, {"path", placed["path"]}}}));
}

TEST(PrintDocument, BaseAddressAndPolicy) {
    struct Case {
        std::string html;
        std::string expect;
    };
    const std::string policy =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"frame-src 'none'; child-src 'none'; "
        "object-src 'none'; script-src 'none'; base-uri 'self' file:\">";
    const Case cases[] = {
        {"<html><head><title>t</title></head></html>",
         "<html><head>" + policy + "<base href=\"file:///w/docs/\"><title>t</title></head></html>"},
        {"<head><base href=\"x/\"></head>", "<head>" + policy + "<base href=\"x/\"></head>"},
        {"<p>no head</p>", policy + "<p>no head</p>"},
        {"<head><head>", "<head>" + policy + "<base href=\"file:///w/docs/\"><head>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(passthrough::prepare_print_html(c.html, "/w/docs/page.html"), c.expect) << c.html;
}

TEST_F(Passthrough, PrintRendersThePdfWithoutFramesFromOutside) {
    CORVANE_NEEDS("pdftotext", "chromium");
    write_file(outside_ / "private.html", "<p>OUTSIDEMARKER private words</p>");
    write_file(rw_ / "print.html",
               "<html><head><title>p</title></head><body><p>PRINTMARKER visible text</p>"
               "<iframe src=\"file://" + (outside_ / "private.html").string() + "\" width=400 height=200></iframe>"
               "<iframe src=\"../outside/private.html\" width=400 height=200></iframe></body></html>");
    auto answer = outcome({{"name", "print_render_pdf"}, {"args", {{"path", (rw_ / "print.html").string()}}}});
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    auto pdf = base64_decode(answer["base64"].get<std::string>());
    ASSERT_TRUE(pdf);
    EXPECT_EQ(answer["size"], pdf->size());
    ASSERT_TRUE(pdf->starts_with("%PDF"));
    write_file(home_->path() / "out.pdf", *pdf);
    ProcessOptions options;
    options.argv = {"pdftotext", (home_->path() / "out.pdf").string(), "-"};
    options.timeout = std::chrono::seconds(60);
    auto text = run_process(options);
    ASSERT_TRUE(text && text->exit_code == 0);
    EXPECT_NE(text->out.find("PRINTMARKER"), std::string::npos) << text->out;
    EXPECT_EQ(text->out.find("OUTSIDEMARKER"), std::string::npos) << text->out;
    // Nothing is left in the shared temporary folder under the print's name.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("corvane_live_print_")) << entry.path();
    EXPECT_EQ(outcome({{"name", "print_render_pdf"}, {"args", {{"path", (outside_ / "private.html").string()}}}}),
              err("path is not within any served workspace"));
}

}  // namespace
}  // namespace passthrough_test
}  // namespace corvane::live
