/*
 * Checks how this desktop describes itself in the phone's inbox and reads the other devices there.
 * An entry is built from the device's own values, its workspaces and its sessions, written to the
 * device's own file, and then gathered with the others into roster.request.json, with stale ones
 * dropped. The sessions per window and the last built entry live in the process and not in the
 * inbox, so they outlast a test; tests clear the windows they use or publish anew first.
 */
#include "features/phone/phone.h"

#include "core/time.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::phone {
namespace {

using corvane::testing::TempDir;
using corvane::testing::read_file;
using corvane::testing::write_file;

json entry(const std::string& id, int64_t last_seen, json extra = json::object()) {
    json value{{"id", id}, {"lastSeen", last_seen}};
    // Extra keys are set last, so they can also replace id or lastSeen.
    for (auto& [k, v] : extra.items()) value[k] = v;
    return value;
}

TEST(DeviceFileName, ReplacesEachOtherCharacterByOneUnderscore) {
    struct Case {
        std::string id, name;
    };
    // Characters are counted, not bytes: "é" takes two bytes in UTF-8 and gives one underscore,
    // and the two characters of the fourth case give two. ASCII letters, digits, "-" and "_" stay,
    // a dot does not, and an empty id leaves two dots in a row.
    const Case cases[] = {{"Désk 1", "roster.D_sk_1.json"},
                          {"Mac Book.local", "roster.Mac_Book_local.json"},
                          {"a-b_c", "roster.a-b_c.json"},
                          {"日本", "roster.__.json"},
                          {"", "roster..json"}};
    for (const auto& c : cases) EXPECT_EQ(device_file_name(c.id), c.name) << c.id;
}

TEST(BuildEntry, FillsTheDefaults) {
    // The name falls back to the id. As the whole object is compared, this also shows that
    // liveAddr is left out when there is no address.
    EXPECT_EQ(build_entry(json{{"id", "a"}}, json::array(), json::array(), std::nullopt),
              json({{"designated", false},
                    {"id", "a"},
                    {"lastSeen", 0},
                    {"name", "a"},
                    {"platform", "linux"},
                    {"sessions", json::array()},
                    {"vision", false},
                    {"whisper", false},
                    {"workspaces", json::array()}}));
    // Values of the wrong kind fall back one by one and do not spoil the entry: the string "true"
    // becomes false and the negative lastSeen becomes 0. The workspaces go in as given, even as an
    // object.
    const json full = build_entry(json{{"id", "a"},
                                       {"name", "Desk"},
                                       {"platform", "other"},
                                       {"designated", "true"},
                                       {"vision", true},
                                       {"lastSeen", -5}},
                                  json{{"x", 1}}, json::array({1}), std::string("100.64.0.1:8788"));
    EXPECT_EQ(full["name"], "Desk");
    EXPECT_EQ(full["platform"], "other");
    EXPECT_EQ(full["designated"], false) << "a string is no boolean";
    EXPECT_EQ(full["vision"], true);
    EXPECT_EQ(full["lastSeen"], 0);
    EXPECT_EQ(full["workspaces"], json({{"x", 1}}));
    EXPECT_EQ(full["liveAddr"], "100.64.0.1:8788");
}

TEST(RosterMergedSessions, KeepsOneSessionPerIdAcrossWindows) {
    // The sessions are kept per window for the whole process, so anything left under these names
    // would join the counts below.
    roster_forget_window("w1");
    roster_forget_window("w2");
    roster_merged_sessions("w1", json::array({{{"id", 1}}, {{"id", 2}, {"title", "first"}}}));
    // Seven entries go in and five come out. The id 2 of w2 gives way to the one w1 gave earlier;
    // one more is folded away among the 3, the "3" and the two without an id.
    json merged = roster_merged_sessions("w2", json::array({{{"id", 2}, {"title", "second"}}, {{"id", 3}},
                                                            {{"id", "3"}}, {{"title", "no id"}}, {{"title", "nor"}}}));
    ASSERT_EQ(merged.size(), 5u) << merged.dump();
    EXPECT_EQ(merged[1]["title"], "first");
    roster_forget_window("w1");
    // A call replaces what the window gave before. With w1 forgotten and the old list of w2 gone,
    // only id 9 is left.
    merged = roster_merged_sessions("w2", json::array({{{"id", 9}}}));
    EXPECT_EQ(merged, json::array({{{"id", 9}}}));
    // A window's value that is no array contributes nothing.
    EXPECT_EQ(roster_merged_sessions("w2", json("x")), json::array());
    roster_forget_window("w2");
}

TEST(ReadDevicesAt, KeepsFreshEntriesInTheirPlacesAndDeletesStaleFiles) {
    TempDir inbox("corvane-roster-read");
    // The time is passed in, so the limit can be tested to the millisecond: 1'800'000 ms, or 30
    // minutes, is still fresh and 1'800'001 is stale.
    const int64_t now = 10'000'000;
    write_file(inbox / "roster.request.json",
               json{{"devices", json::array({entry("b", now - 1000), entry("a", now - 5), entry("gone", now - 1'800'001),
                                             entry("kept", now - 100)})},
                    {"kind", "corvane-roster"},
                    {"v", 1}}
                   .dump());
    // Seen 1 ms ago against 5 ms in the shared list, so this entry wins, but it keeps the place
    // that "a" has there.
    write_file(inbox / "roster.a.json", entry("a", now - 1, {{"name", "newer"}}).dump());
    // The shared list has "b" as seen a second ago, yet "b" is missing from the result: its own
    // stale file decides.
    write_file(inbox / "roster.b.json", entry("b", now - 1'800'001).dump());
    write_file(inbox / "roster.c.json", entry("c", now - 1'800'000).dump());
    // The file name does not belong to the id inside, so the entry is ignored, and the file stays
    // because it is not known to be a stale one.
    write_file(inbox / "roster.x.json", entry("y", now).dump());
    write_file(inbox / "roster.bad.json", "{");
    write_file(inbox / "roster.d.json", entry("d", now + 5000).dump());
    auto list = read_devices_at(inbox.path(), now);
    std::vector<std::string> ids;
    for (auto& e : list) ids.push_back(e["id"]);
    // First the survivors of the shared list in its order, then the devices known from their own
    // files alone. "d" lies 5 seconds in the future and counts as fresh.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "kept", "c", "d"}));
    EXPECT_EQ(list[0]["name"], "newer");
    EXPECT_FALSE(std::filesystem::exists(inbox / "roster.b.json")) << "stale: deleted";
    EXPECT_TRUE(std::filesystem::exists(inbox / "roster.x.json")) << "misnamed: left alone";
    EXPECT_TRUE(std::filesystem::exists(inbox / "roster.bad.json"));
    EXPECT_TRUE(read_devices_at(inbox / "missing", now).empty());
}

TEST(IsFresh, CountsOnlyPositiveIntegersWithinThirtyMinutes) {
    const int64_t now = 5'000'000;
    struct Case {
        json seen;
        bool fresh;
    };
    // The limit itself still counts, and so does a time ahead of now, as from a device whose clock
    // runs fast. Fractions and strings are refused whatever their value.
    const Case cases[] = {{now - 1'800'000, true}, {now - 1'800'001, false}, {0, false},   {-1, false},
                          {1.5, false},            {"12", false},            {now + 9, true}};
    for (const auto& c : cases) EXPECT_EQ(is_fresh(json{{"lastSeen", c.seen}}, now), c.fresh) << c.seen;
    EXPECT_FALSE(is_fresh(json{{"id", "x"}}, now));
}

TEST(PhoneRosterPublish, WritesOnlyWhereTheRequestFileExistsAndOnlyChangedBytes) {
    TempDir inbox("corvane-roster-pub");
    // Publishing takes no time argument, so the entry needs the real clock to count as fresh.
    const int64_t now = unix_millis_now();
    const json device{{"id", "Désk 1"}, {"lastSeen", now}, {"designated", true}};
    EXPECT_EQ(phone_roster_publish_sync(inbox.path(), device, json::array(), json::array()).value(), false);
    EXPECT_TRUE(std::filesystem::is_empty(inbox.path())) << "no request file: nothing written";
    // The entry is remembered even when there was no request file and nothing was written.
    ASSERT_TRUE(roster_self_read());
    EXPECT_EQ((*roster_self_read())["id"], "Désk 1");

    write_file(inbox / "roster.request.json", "{}");
    // The answer is true when the request file was changed. Its "{}" has no devices, and that is
    // taken as an empty list.
    EXPECT_EQ(phone_roster_publish_sync(inbox.path(), device, json::array(), json::array()).value(), true);
    const std::string shared = read_file(inbox / "roster.request.json");
    EXPECT_TRUE(shared.starts_with("{\n  \"devices\": [\n")) << shared;
    EXPECT_FALSE(shared.ends_with("\n"));
    const json list = json::parse(shared);
    EXPECT_EQ(list["kind"], "corvane-roster");
    EXPECT_EQ(list["v"], 1);
    ASSERT_EQ(list["devices"].size(), 1u);
    EXPECT_EQ(json::parse(read_file(inbox / "roster.D_sk_1.json")), list["devices"][0]);

    // Removed to show that the answer speaks of the request file alone: the next call writes this
    // file again and still returns false, as lastSeen and so the shared bytes are the same.
    std::filesystem::remove(inbox / "roster.D_sk_1.json");
    EXPECT_EQ(phone_roster_publish_sync(inbox.path(), device, json::array(), json::array()).value(), false)
        << "the same bytes are not written again";
    EXPECT_TRUE(std::filesystem::exists(inbox / "roster.D_sk_1.json")) << "the device file is rewritten every time";
    EXPECT_EQ(read_file(inbox / "roster.request.json"), shared);
}

TEST(PhoneRosterPublish, AStaleOrNamelessEntry) {
    TempDir inbox("corvane-roster-stale");
    write_file(inbox / "roster.request.json", "{}");
    // lastSeen 0: written, then deleted by the refresh that follows.
    EXPECT_EQ(phone_roster_publish_sync(inbox.path(), json{{"id", "a"}}, json::array(), json::array()).value(), true);
    EXPECT_FALSE(std::filesystem::exists(inbox / "roster.a.json"));
    EXPECT_EQ(json::parse(read_file(inbox / "roster.request.json"))["devices"], json::array());
    // A name does not stand in for an id, since the device's file is named after the id.
    auto nameless = phone_roster_publish_sync(inbox.path(), json{{"name", "x"}}, json::array(), json::array());
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error(), "roster entry needs an id");
}

TEST(WriteRetry, GivesUpAfterFourTriesWithTheLastError) {
    TempDir dir("corvane-roster-retry");
    // The parent folder does not exist and is not created, so trying again cannot help, and the
    // system's own error text comes back.
    auto answer = write_retry(dir / "missing" / "f.json", "x");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("No such file or directory"), std::string::npos) << answer.error();
    ASSERT_TRUE(write_retry(dir / "f.json", "abc"));
    EXPECT_EQ(read_file(dir / "f.json"), "abc");
}

TEST(RosterOffersSession, LooksAtTheLastBuiltEntry) {
    TempDir inbox("corvane-roster-sessions");
    // There is no request file here, so nothing is written; building the entry is enough for the
    // lookups below.
    ASSERT_TRUE(phone_roster_publish_sync(inbox.path(), json{{"id", "me"}}, json::array(),
                                          json::array({{{"id", 4}}, {{"id", "5"}}})));
    EXPECT_TRUE(roster_offers_session(4));
    EXPECT_FALSE(roster_offers_session(5)) << "a string id is no session number";
    EXPECT_FALSE(roster_offers_session(6));
}

}  // namespace
}  // namespace corvane::phone
