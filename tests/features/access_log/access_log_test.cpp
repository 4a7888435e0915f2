#include "features/access_log/access_log.h"

#include "tests/support/test_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <tuple>
#include <thread>

namespace corvane::access_log {
namespace {

namespace fs = std::filesystem;
using corvane::testing::lines_of;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempHome;
using corvane::testing::write_file;

// A fresh log under a temporary home, with a clock the test moves and two paired devices.
class AccessLog : public ::testing::Test {
protected:
    void SetUp() override {
        drop_sessions();
        set_clock([this] { return now_.load(); });
        set_device_names([](const std::string& id) -> std::string {
            if (id == "pad") return "Ada's iPad";
            if (id == "phone") return "Phone";
            return "";
        });
    }
    void TearDown() override {
        drop_sessions();
        set_clock(nullptr);
        set_device_names(nullptr);
    }

    fs::path file() const { return home_ / ".corvane" / "access.jsonl"; }
    std::vector<std::string> lines() const { return lines_of(read_file(file())); }
    void at(uint64_t seconds) { now_ = seconds; }

    TempHome home_{"corvane-access"};
    std::atomic<uint64_t> now_{1000};
};

std::string session(uint64_t at, const std::string& cmd, const std::string& device, const std::string& ip, uint64_t n,
                    const std::string& name, uint64_t until) {
    return fmt::format(R"({{"at":{},"cmd":"{}","deviceId":"{}","ip":"{}","n":{},"name":"{}","ok":true,"until":{}}})", at,
                       cmd, device, ip, n, name, until);
}

TEST_F(AccessLog, SessionLineIsWrittenOnOpenAndRefreshedAtMostOnceAMinute) {
    record_request("pad", "10.0.0.2", "fs_list", true);
    at(1010);
    record_request("pad", "10.0.0.2", "fs_read", true);
    at(1020);
    record_request("pad", "10.0.0.2", "fs_read", true);
    // Three requests, one line, still as it was opened.
    EXPECT_EQ(lines(), (std::vector<std::string>{session(1000, "fs_list", "pad", "10.0.0.2", 1, "Ada's iPad", 1000)}));

    at(1059);
    record_request("pad", "10.0.0.2", "status", true);
    EXPECT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], session(1000, "fs_list", "pad", "10.0.0.2", 1, "Ada's iPad", 1000));
    at(1060);  // a minute after the last write
    record_request("pad", "10.0.0.2", "status", true);
    EXPECT_EQ(lines(), (std::vector<std::string>{session(1000, "status", "pad", "10.0.0.2", 5, "Ada's iPad", 1060)}));

    at(1361);  // idle for 301 s: the same caller starts a new session; the old line keeps its values
    record_request("pad", "10.0.0.2", "fs_list", true);
    EXPECT_EQ(lines(), (std::vector<std::string>{session(1000, "status", "pad", "10.0.0.2", 5, "Ada's iPad", 1060),
                                                 session(1361, "fs_list", "pad", "10.0.0.2", 1, "Ada's iPad", 1361)}));

    // The same device from a second address is a session of its own.
    record_request("pad", "10.0.0.3", "fs_list", true);
    EXPECT_EQ(lines().size(), 3u);
    EXPECT_EQ(lines()[2], session(1361, "fs_list", "pad", "10.0.0.3", 1, "Ada's iPad", 1361));
    EXPECT_EQ(open_sessions().size(), 2u);
}

TEST_F(AccessLog, IdleSessionsAreWrittenOutByAnotherCallersRequestAndAtExit) {
    record_request("phone", "10.0.0.7", "a", true);
    at(1050);
    record_request("phone", "10.0.0.7", "b", true);  // n 2, not written yet
    at(1349);
    record_request("", "10.0.0.9", "c", true);  // phone idle for 299 s: stays open
    EXPECT_EQ(lines()[0], session(1000, "a", "phone", "10.0.0.7", 1, "Phone", 1000));
    EXPECT_EQ(open_sessions().size(), 2u);

    at(1350);
    record_request("", "10.0.0.9", "d", true);  // phone idle for 300 s: written and closed
    EXPECT_EQ(lines()[0], session(1000, "b", "phone", "10.0.0.7", 2, "Phone", 1050));
    ASSERT_EQ(open_sessions().size(), 1u);
    EXPECT_EQ(open_sessions()[0].n, 2u);

    note_control("", "10.0.0.9", "tap");
    note_control("nobody", "10.0.0.9", "ignored");  // no such session: nothing happens
    at(1355);
    record_request("", "10.0.0.9", "e", true);
    EXPECT_EQ(lines()[1], session(1349, "c", "", "10.0.0.9", 1, "", 1349));  // noted, not yet written
    flush_all();
    EXPECT_EQ(lines(), (std::vector<std::string>{session(1000, "b", "phone", "10.0.0.7", 2, "Phone", 1050),
                                                 session(1349, "control:tap", "", "10.0.0.9", 3, "", 1355)}));
    flush_all();  // writing again changes nothing
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(AccessLog, RefusalsAreOneLineEachAndListedNewestFirst) {
    record_request("pad", "10.0.0.2", "fs_write", false);
    at(1001);
    record_request("", "192.168.1.4", "pair", false);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  R"({"at":1000,"cmd":"fs_write","deviceId":"pad","ip":"10.0.0.2","name":"Ada's iPad","ok":false})",
                  R"({"at":1001,"cmd":"pair","deviceId":"","ip":"192.168.1.4","name":"","ok":false})"}));
    EXPECT_TRUE(open_sessions().empty());

    auto refusals = recent_refusals(20);
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0]["cmd"], "pair");
    EXPECT_EQ(refusals[1]["cmd"], "fs_write");
    EXPECT_EQ(recent_refusals(1).size(), 1u);
    EXPECT_EQ(recent_refusals(1)[0]["at"], 1001);
}

TEST_F(AccessLog, FileIsPrivateAndReplacedWhole) {
    record_request("pad", "10.0.0.2", "x", false);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the log is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"access.jsonl"});
    // An existing world-readable file becomes private on the next write.
    fs::permissions(file(), fs::perms(0644));
    record_request("pad", "10.0.0.2", "y", false);
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccessLog, KeepsTheNewestFiveThousandLinesAndDropsBlankOnes) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += fmt::format("{{\"i\":{}}}\r\n", i) + (i == 10 ? " \t\n\n" : "");
    write_file(file(), text);
    EXPECT_EQ(read_lines().size(), 5000u);
    EXPECT_EQ(read_lines().front(), R"({"i":0})");  // line ends go, CR included

    record_request("", "1.2.3.4", "late", false);
    auto now = lines();
    ASSERT_EQ(now.size(), 5000u);
    EXPECT_EQ(now.front(), R"({"i":1})");
    EXPECT_EQ(now[4998], R"({"i":4999})");
    EXPECT_EQ(now.back(), R"({"at":1000,"cmd":"late","deviceId":"","ip":"1.2.3.4","name":"","ok":false})");
}

TEST_F(AccessLog, SessionLinesAreFoundByTheirFieldsNotByText) {
    // Two sessions opened in the same second. The second caller's id is built to look, inside a
    // line, like the first one's device and address.
    const std::string crafted = R"(pad","ip":"10.0.0.2)";
    record_request("pad", "10.0.0.2", "first", true);
    record_request(crafted, "10.0.0.2", "second", true);
    // And a line that starts at 10000 ("at":1000 is a prefix of it) for the same device.
    write_file(file(), read_file(file()) + session(10000, "old", "pad", "10.0.0.2", 9, "", 10001) + "\n");

    at(1060);
    record_request(crafted, "10.0.0.2", "again", true);
    record_request("pad", "10.0.0.2", "again", true);
    flush_all();

    auto now = lines();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0], session(1000, "again", "pad", "10.0.0.2", 2, "Ada's iPad", 1060));
    auto second = json::parse(now[1]);
    EXPECT_EQ(second["deviceId"], crafted);
    EXPECT_EQ(second["cmd"], "again");
    EXPECT_EQ(second["n"], 2);
    EXPECT_EQ(now[2], session(10000, "old", "pad", "10.0.0.2", 9, "", 10001));
}

TEST_F(AccessLog, QueriesReadTheFileAndTheOpenSessions) {
    write_file(file(), std::string() +
                           R"({"at":50,"cmd":"x","deviceId":"pad","ip":"1.1.1.1","n":1,"name":"","ok":true,"until":70})" "\n"
                           "not json at all\n"
                           R"({"at":90,"cmd":"y","deviceId":"pad","ip":"2.2.2.2","ok":true})" "\n"
                           R"({"at":60,"cmd":"z","deviceId":"phone","ip":5,"ok":true,"until":"soon"})" "\n"
                           R"({"at":80,"cmd":"r","deviceId":"phone","ip":"9.9.9.9","ok":false})" "\n"
                           R"({"at":40,"cmd":"u1","ip":"3.3.3.3","n":4,"ok":true,"until":45})" "\n"
                           R"({"at":41,"cmd":7,"deviceId":"","ip":"4.4.4.4","n":-1,"ok":true})" "\n"
                           R"({"at":30,"cmd":"u2","deviceId":"","ip":"3.3.3.3","n":2,"ok":true,"until":30})" "\n"
                           R"({"at":99,"deviceId":"","ip":7,"ok":true})" "\n"
                           R"({"ok":"true","deviceId":"fake","at":1})" "\n");
    const std::string before = read_file(file());

    auto seen = last_seen();
    EXPECT_EQ(seen, (std::map<std::string, LastSeen>{{"pad", {90, "2.2.2.2"}}, {"phone", {0, ""}}}));

    auto callers = unpaired_callers();
    ASSERT_EQ(callers.size(), 2u);
    EXPECT_EQ(dump_record(callers[0]), R"({"cmd":"u1","ip":"3.3.3.3","lastSeen":45,"n":4})");
    EXPECT_EQ(dump_record(callers[1]), R"({"cmd":"","ip":"4.4.4.4","lastSeen":41,"n":0})");

    // Open sessions count too, and win over the file.
    at(200);
    record_request("phone", "8.8.8.8", "live", true);
    record_request("", "4.4.4.4", "live", true);
    note_control("", "4.4.4.4", "scroll");
    drop_sessions();  // the lines just written stay; the sessions are gone
    at(300);
    record_request("phone", "8.8.8.9", "later", true);
    record_request("", "4.4.4.4", "later", true);
    note_control("", "4.4.4.4", "scroll");
    at(310);
    record_request("", "4.4.4.4", "later", true);  // n 2 in memory, 1 in the file
    seen = last_seen();
    EXPECT_EQ(seen["phone"], (LastSeen{300, "8.8.8.9"}));
    callers = unpaired_callers();
    ASSERT_EQ(callers.size(), 2u);
    EXPECT_EQ(dump_record(callers[0]), R"({"cmd":"control:scroll","ip":"4.4.4.4","lastSeen":310,"n":2})");

    // The queries never rewrite the file, bad lines included.
    EXPECT_NE(read_file(file()).find("not json at all\n"), std::string::npos);
    EXPECT_EQ(read_file(file()).substr(0, before.size()), before);
}

TEST_F(AccessLog, WithoutHomeNothingIsWrittenAndQueriesAnswerOnlyOpenSessions) {
    ScopedEnv env("HOME", std::nullopt);
    EXPECT_EQ(log_path(), std::nullopt);
    record_request("pad", "10.0.0.2", "x", false);
    record_request("pad", "10.0.0.2", "x", true);
    flush_all();
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(recent_refusals(20).empty());
    EXPECT_EQ(last_seen(), (std::map<std::string, LastSeen>{{"pad", {1000, "10.0.0.2"}}}));
    env.set("HOME", "  ");
    EXPECT_EQ(log_path(), std::nullopt);
}

TEST_F(AccessLog, ConcurrentRequestsLoseNoLineAndLeaveEveryLineParsable) {
    constexpr int kThreads = 6;
    constexpr int kRequests = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Quotes and backslashes in the values must come back out as they went in.
            const std::string device = fmt::format("dev\"{}\\", t);
            for (int i = 0; i < kRequests; ++i) {
                record_request(device, fmt::format("10.0.{}.{}", t, i % 3), fmt::format("cmd{}", i), i % 2 == 0);
                if (i % 10 == 0) flush_all();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    flush_all();

    size_t refusals = 0, sessions = 0;
    std::set<std::tuple<std::string, std::string>> session_keys;
    for (const auto& line : lines()) {
        json parsed;
        ASSERT_NO_THROW(parsed = json::parse(line)) << line;
        if (parsed["ok"] == false) {
            ++refusals;
        } else {
            ++sessions;
            session_keys.emplace(parsed["deviceId"], parsed["ip"]);
            EXPECT_EQ(parsed["n"], 5) << line;  // every session written with its final count
        }
    }
    EXPECT_EQ(refusals, static_cast<size_t>(kThreads * kRequests / 2));
    EXPECT_EQ(sessions, static_cast<size_t>(kThreads * 3));
    EXPECT_EQ(session_keys.size(), sessions);
    EXPECT_EQ(recent_refusals(1000).size(), refusals);
}

}  // namespace
}  // namespace corvane::access_log
