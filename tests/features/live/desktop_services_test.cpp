// The control ops that hand a paired device to other services of the desktop: the push
// registry, the recent session pings, the recordings list and this desktop's roster entry.
#include "core/text.h"
#include "features/live/desktop_control.h"
#include "features/phone/phone.h"
#include "features/presence/presence.h"
#include "features/push/push.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvane::live {
namespace desktop_services_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempHome;
using corvane::testing::write_file;

// Folds both outcomes into one string so a single EXPECT_EQ covers either. The "<ok> " prefix
// keeps a success from matching an expected error text, and the dump shows what was answered
// instead.
std::string error_of(const Result<json>& result) { return result ? "<ok> " + result->dump() : result.error(); }

// GoogleTest builds a new fixture object per test, so each test starts with its own home, shell,
// managed state and served list. Anything held by free functions in the presence or phone
// namespaces is outside the fixture and can carry over between tests in one process.
class DesktopServices : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = std::make_unique<TempHome>();
        // Only the home is canonicalised, because fs::canonical throws on a path that does not
        // exist and "ws" is created on the next line. Resolving symlinks first keeps the served
        // path in its real form.
        ws_ = fs::canonical(home_->path()) / "ws";
        fs::create_directories(ws_);
        served_ = {ws_.string()};
    }
    // Builds a new DesktopControl for every call, so whatever one op leaves for the next must live
    // outside that object, for example in the registry file. The hook captures this and reads
    // served_ when it is invoked.
    Result<json> op(const std::string& name, json args) {
        DesktopHooks hooks;
        hooks.served = [this] { return served_; };
        return DesktopControl{AppHandle{&shell_, &states_}, hooks}.execute(name, std::move(args), Caller{});
    }
    fs::path registry() const { return fs::canonical(home_->path()) / ".corvane" / "push-tokens.json"; }

    shell::HeadlessShell shell_{{.stdio_driver = false}};
    ManagedState states_;
    std::unique_ptr<TempHome> home_;
    fs::path ws_;
    std::vector<std::string> served_;
};

TEST_F(DesktopServices, PushTokenRegisterCountsDevicesAndKeepsTheFilePrivate) {
    struct Step {
        json args;
        std::string expect;  // the answer's dump, or the error text
    };
    // The steps share one registry and must run in this order, since the counts accumulate. Step
    // one is stored under the trimmed key "phone-1", so step three finds it and the count stays 2.
    // A blank token, a missing id and non-object arguments all get the same refusal.
    const Step steps[] = {
        {{{"deviceId", " phone-1 "}, {"token", " tok-a "}, {"platform", " ios "}, {"name", " Pad "}},
         R"({"registered":1,"senderConfigured":false})"},
        {{{"deviceId", "phone-2"}, {"token", "tok-b"}}, R"({"registered":2,"senderConfigured":false})"},
        // The same device again replaces its entry: the count stays.
        {{{"deviceId", "phone-1"}, {"token", "tok-c"}}, R"({"registered":2,"senderConfigured":false})"},
        {{{"deviceId", "phone-3"}, {"token", "   "}}, "device_id and token are required"},
        {{{"token", "tok-d"}}, "device_id and token are required"},
        {json::array({"phone-4", "tok"}), "device_id and token are required"},
    };
    for (const auto& step : steps) {
        auto answer = op("push_token_register", step.args);
        EXPECT_EQ(answer ? answer->dump() : answer.error(), step.expect) << step.args.dump();
    }
    struct stat info{};
    ASSERT_EQ(::stat(registry().c_str(), &info), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const json stored = json::parse(read_file(registry()));
    EXPECT_EQ(stored["devices"]["phone-1"]["token"], "tok-c");
    // The first registration gave "ios", the later one no platform. The empty value shows that an
    // entry is replaced whole, not merged with the old one.
    EXPECT_EQ(stored["devices"]["phone-1"]["platform"], "");
    EXPECT_EQ(stored["devices"]["phone-2"]["token"], "tok-b");
    EXPECT_GT(stored["devices"]["phone-2"]["updated_at"].get<int64_t>(), 0);
    {
        // The registry is loaded with its lock held, and the inner block releases the lock before
        // the next op runs.
        std::lock_guard lock(push::registry_lock());
        EXPECT_EQ(push::load_registry().devices.size(), 2u);
    }

    // With a sender credential present the answer says so.
    write_file(registry().parent_path() / "fcm-service-account.json", "{}");
    // An empty JSON object is enough to turn senderConfigured true. Phone-2 is already known, so
    // the count stays 2.
    EXPECT_EQ(error_of(op("push_token_register", {{"deviceId", "phone-2"}, {"token", "tok-e"}})),
              R"(<ok> {"registered":2,"senderConfigured":true})");
}

TEST_F(DesktopServices, PushTokenRegisterLeavesAnUnreadableRegistryAsItIs) {
    const std::vector<std::string> unreadable = {
        "not json",
        R"({"devices":{"a":{"platform":"ios"}}})",            // no token
        R"({"devices":{"a":{"token":"t","updated_at":1.5}}})",  // a fraction
        R"({"devices":{"a":{"token":"t","token":"u"}}})",       // a member twice
    };
    for (const auto& text : unreadable) {
        write_file(registry(), text);
        auto answer = op("push_token_register", {{"deviceId", "phone-1"}, {"token", "tok"}});
        ASSERT_FALSE(answer) << text;
        EXPECT_TRUE(answer.error().starts_with("push registry unreadable: ")) << answer.error();
        // The text must survive exactly: starting over with a fresh registry would drop the
        // devices already recorded in it.
        EXPECT_EQ(read_file(registry()), text);
    }
    // An entry without the optional members reads, and extra members are ignored.
    write_file(registry(), R"({"devices":{"a":{"token":"t","extra":1}}})");
    EXPECT_EQ(error_of(op("push_token_register", {{"deviceId", "b"}, {"token", "u"}})),
              R"(<ok> {"registered":2,"senderConfigured":false})");
}

// The ring is reached through free functions and may already hold pings from other tests, so only
// the last two entries are checked by content.
TEST_F(DesktopServices, PollPingsAnswersTheRingOldestFirst) {
    presence::push_ping(json{{"seq", 900001}, {"situation", "first"}});
    presence::push_ping(json{{"seq", 900002}, {"situation", "second"}});
    for (const json& args : {json(nullptr), json::object(), json::array()}) {
        auto answer = op("poll_pings", args);
        ASSERT_TRUE(answer) << answer.error();
        const json& pings = (*answer)["pings"];
        ASSERT_TRUE(pings.is_array());
        // Must stop the test when it fails: with one ping, size() - 2 would wrap around to a huge
        // unsigned index.
        ASSERT_GE(pings.size(), 2u);
        EXPECT_EQ(pings[pings.size() - 2]["situation"], "first");
        EXPECT_EQ(pings[pings.size() - 1]["situation"], "second");
        EXPECT_EQ(pings, json(presence::recent_session_pings()));
    }
}

TEST_F(DesktopServices, RecordingsListsTheWorkspaceThroughTheGuard) {
    write_file(ws_ / "docs" / "report.pdf", "%PDF");
    // The content is not audio, so the listing cannot depend on decoding it. The expected label
    // "report" is the part of the name after the date and time, without the extension.
    write_file(ws_ / "docs" / ".corvane-voice" / "2025-03-02_14-05_report.m4a", "not really audio");
    // Created for real, so the refusals below are about where the folder lies and not about a
    // missing path.
    fs::create_directories(home_->path() / "elsewhere");
    struct Case {
        std::string path;
        std::string expect;  // error text, or "" for a list
    };
    // The last path begins with the served workspace's own text yet leads out of it through "..",
    // so a plain string prefix check would wrongly accept it.
    const Case cases[] = {
        {ws_.string(), ""},
        {"", "path required"},
        {(home_->path() / "elsewhere").string(), "path is not within any served workspace"},
        {(ws_ / ".." / "elsewhere").string(), "path is not within any served workspace"},
    };
    for (const auto& c : cases) {
        auto answer = op("recordings", {{"workspacePath", c.path}});
        if (!c.expect.empty()) {
            EXPECT_EQ(error_of(answer), c.expect) << c.path;
            continue;
        }
        ASSERT_TRUE(answer) << answer.error();
        // Exactly one entry: report.pdf in the same tree is not listed as a recording.
        ASSERT_EQ(answer->size(), 1u) << answer->dump();
        EXPECT_EQ((*answer)[0]["filename"], "2025-03-02_14-05_report.m4a");
        EXPECT_EQ((*answer)[0]["label"], "report");
        EXPECT_EQ((*answer)[0]["status"], "raw");
    }
    // The scan rewrote the workspace's index, which is why the op counts as side-effectful.
    EXPECT_TRUE(fs::exists(ws_ / ".corvane" / "recordings.index.json"));
    // An empty AppHandle is enough here, as the question is answered from the op's name without
    // running it.
    EXPECT_TRUE(DesktopControl(AppHandle{}).is_side_effectful("recordings"));
}

TEST_F(DesktopServices, RosterSelfAnswersTheLastPublishedEntry) {
    // Before any publish the entry is null; afterwards it is the entry built then.
    auto before = op("roster_self", json(nullptr));
    ASSERT_TRUE(before) << before.error();
    // Only the key is checked, not a null value, because the published entry is not part of the
    // fixture and an earlier test in the process may have set it.
    ASSERT_TRUE(before->contains("device"));
    const fs::path inbox = home_->path() / "inbox";
    fs::create_directories(inbox);
    // Publishing takes neither the shell nor states_, so the op below can only see this entry
    // through state shared beyond the fixture.
    auto published = phone::phone_roster_publish_sync(inbox, json{{"id", "desk-7"}, {"name", "Desk"}},
                                                      json::array(), json::array());
    ASSERT_TRUE(published) << published.error();
    auto after = op("roster_self", json::object());
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ((*after)["device"], *phone::roster_self_read());
    EXPECT_EQ((*after)["device"]["id"], "desk-7");
}

}  // namespace
}  // namespace desktop_services_test
}  // namespace corvane::live
