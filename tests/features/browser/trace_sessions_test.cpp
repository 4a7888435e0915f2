#include "features/browser/trace_sessions.h"

#include "features/browser/trace.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace fs = std::filesystem;

namespace corvane::browser {
namespace {

using testing::read_file;
using testing::write_file;

// A home folder and a workspace folder, and a trace file written line by line.
struct TraceRuns : ::testing::Test {
    testing::TempHome home{"corvane-runs"};
    fs::path workspace = home.path() / "ws";
    fs::path trace = workspace / ".corvane" / "browser-trace.jsonl";
    fs::path names = workspace / ".corvane" / "browser-trace-names.json";

    void SetUp() override { fs::create_directories(workspace); }
    void write_trace(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        write_file(trace, text);
    }
    std::string key() const { return workspace.string(); }
};

std::string line(std::int64_t ts, const std::string& op, const std::string& rest = "") {
    return "{\"op\":\"" + op + "\",\"ts\":" + std::to_string(ts) + (rest.empty() ? "" : "," + rest) + "}";
}

TEST(TraceRunSite, HostWithoutLeadingWwwAndWithItsPort) {
    struct Case {
        std::string_view url, site;
    };
    const Case cases[] = {
        {"https://www.shop.test/items?q=1", "shop.test"},
        {"https://www.www.shop.test/", "shop.test"},
        {"http://shop.test:8080/a", "shop.test:8080"},
        {"https://user@shop.test/", "user@shop.test"},
        {"shop.test/path", "shop.test"},
        {"a://b.test/x://c.test/y", "b.test"},
        {"about:blank", "about:blank"},
        {"https://", ""},
        {"", ""},
        {"https://wwwx.test/", "wwwx.test"},
    };
    for (const auto& c : cases) EXPECT_EQ(site_of(c.url), c.site) << c.url;
}

TEST(TraceRunStops, CombinedBookingRuleThenTheTableInOrder) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> why;
    };
    const Case cases[] = {
        {"Buy Now", "money leaves the account"},
        {"BUY NOW", "money leaves the account"},
        {"예약 완료", "예약이 확정됩니다"},
        {"예약 결제하기", "예약이 확정됩니다"},  // the combined rule stands ahead of "결제"
        {"예약", std::nullopt},
        {"결제하기", "돈이 나갑니다"},
        {"주문 확정", "주문이 들어갑니다"},  // "주문" is found before "확정"
        {"Repayment plan", "money leaves the account"},  // "pay" inside a longer word
        {"Place Order", "the order is submitted"},
        {"Book now", "the booking is made"},
        {"Delete Account", "the account is gone"},
        {"Permanently delete", "it cannot be undone"},
        {"영구 삭제", "되돌릴 수 없습니다"},
        {"회원 탈퇴", "계정이 사라집니다"},
        {"Add to cart", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto why = stop_reason(c.text);
        if (c.why) {
            EXPECT_EQ(why, std::string(*c.why)) << c.text;
        } else {
            EXPECT_FALSE(why) << c.text;
        }
    }
}

TEST_F(TraceRuns, CutAtGapsAboveTwentyMinutesNewestFirst) {
    struct Case {
        std::int64_t gap;
        std::size_t runs;
    };
    for (auto c : {Case{1200, 1}, Case{1201, 2}}) {
        write_trace({line(1000, "navigate", R"("url":"https://www.a.test/x")"),
                     line(1000 + c.gap, "navigate", R"("url":"https://b.test/")")});
        auto runs = list_trace_sessions(key());
        ASSERT_EQ(runs.size(), c.runs) << c.gap;
        if (c.runs == 2) {
            EXPECT_EQ(runs[0].start, 1000 + c.gap);
            EXPECT_EQ(runs[0].title, "b.test");
            EXPECT_EQ(runs[1].start, 1000);
            EXPECT_EQ(runs[1].end, 1000);
            EXPECT_EQ(runs[1].title, "a.test");
        } else {
            EXPECT_EQ(runs[0].end, 1000 + c.gap);
            EXPECT_EQ(runs[0].steps, 2u);
        }
    }
}

TEST_F(TraceRuns, LinesWithoutATimeJoinTheRunBeforeThemAndBadLinesAreSkipped) {
    write_trace({line(5000, "navigate", R"("url":"https://a.test/")"), "not json", "   ",
                 R"({"op":"back"})",                                   // time 0: joins the run before it
                 line(1100, "reload", R"("url":"https://a.test/")"),  // 1100 - 0 > 1200 is false: joins too
                 line(2301, "navigate", R"("url":"https://b.test/")"), R"({"op":"forward","ts":1.5})"});
    auto runs = list_trace_sessions(key());
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].start, 5000);
    EXPECT_EQ(runs[1].end, 1100);
    EXPECT_EQ(runs[1].steps, 3u);
    EXPECT_EQ(runs[0].start, 2301);
    EXPECT_EQ(runs[0].end, 2301) << "a last line without a usable time ends at the start";
    EXPECT_EQ(runs[0].steps, 2u);
}

TEST_F(TraceRuns, TitleFromTheFirstSiteAndTheFirstRecordedValue) {
    struct Case {
        std::vector<std::string> lines;
        std::string title;
    };
    const Case cases[] = {
        {{line(1, "navigate", R"("url":"https://www.shop.test/items")"),
          line(2, "type", R"("sel":"#q","label":"Search","value":"abc","secret":false)")},
         "shop.test — abc"},
        {{line(1, "navigate", R"("url":"https://shop.test/")"),
          line(2, "type", R"("sel":"#pw","label":null,"value":null,"secret":true)"),
          line(3, "type", R"("sel":"#q","value":"next")")},
         "shop.test — next"},
        {{line(1, "navigate", R"("url":"https://shop.test/")"), line(2, "type", R"("sel":"#q","value":"")"),
          line(3, "type", R"("sel":"#r","value":"later")")},
         "shop.test"},
        {{line(1, "back"), line(2, "type", R"("sel":"#q","value":"x","secret":true)")}, "browser"},
    };
    for (const auto& c : cases) {
        write_trace(c.lines);
        auto runs = list_trace_sessions(key());
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].title, c.title);
    }
}

TEST_F(TraceRuns, SessionRecordKeepsItsMemberOrderAndCollectsSitesValuesStopsAndTheLastPage) {
    write_trace({
        line(100, "navigate", R"("url":"https://www.shop.test/")"),
        line(101, "navigate", R"("url":"http://shop.test/b")"),
        line(102, "navigate", R"("url":"https://shop.test:8443/c")"),
        line(103, "page", R"("url":"https://shop.test/1","results":[])"),
        line(104, "type", R"("sel":"#pw","label":"Password","value":null,"secret":true)"),
        line(105, "click", R"("hit":{"text":"Buy Now","sel":"#b"},"x":1.5,"y":2)"),
        line(106, "click", R"("hit":null,"x":1,"y":2)"),
        line(107, "page", R"("url":"https://shop.test/2","title":"T")"),
    });
    auto runs = list_trace_sessions(key());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(write_record(runs[0]).dump(),
              R"({"start":100,"end":107,"sites":["shop.test","shop.test:8443"],"steps":8,)"
              R"("variables":[{"field":"#pw","label":"Password","value":null}],)"
              R"("last_page":{"op":"page","title":"T","ts":107,"url":"https://shop.test/2"},)"
              R"("stops":[{"at":105,"what":"Buy Now","why":"money leaves the account"}],"title":"shop.test"})");
}

TEST(TraceRunBrief, EveryPartOfTheBriefInItsOrder) {
    Session run;
    run.title = "shop.test — abc";
    run.sites = {"shop.test", "pay.test"};
    run.steps = 9;
    run.variables = {{"#q", "Search", "abc"}, {"#pw", "", std::nullopt}, {"#city", "", "Seoul"}};
    run.last_page = json{{"url", "https://shop.test/r"},
                         {"results", json::array({json{{"itemSel", ".item"}, {"count", 10}, {"sample", "Lamp"}},
                                                  json{{"count", 2.5}, {"sample", 3}},
                                                  json{{"itemSel", "li"}, {"count", 4}, {"sample", "x"}},
                                                  json{{"itemSel", "tr"}, {"count", 1}, {"sample", "y"}},
                                                  json{{"itemSel", "td"}, {"count", 1}, {"sample", "z"}}})}};
    run.stops = {{105, "Buy Now", "money leaves the account"}};
    const std::string expected =
        "# 시범: shop.test — abc\n"
        "사이트: shop.test, pay.test\n"
        "단계 수: 9\n"
        "\n"
        "## 그때 입력한 것\n"
        "- Search: \"abc\" → 이번에는 \" def \"\n"
        "- #pw: (비밀번호 등 — 적지 않았습니다. 이 자리에서 사람이 필요할 수 있습니다)\n"
        "- #city: \"Seoul\" (그대로)\n"
        "\n"
        "## 시범이 끝난 화면\n"
        "- 주소: https://shop.test/r\n"
        "- 목록 후보: .item × 10 — 예: Lamp\n"
        "- 목록 후보: ? × 0 — 예: \n"
        "- 목록 후보: li × 4 — 예: x\n"
        "이 화면과 **같은 종류**에 도달하면 성공입니다 (§2.2).\n"
        "\n"
        "## 규칙\n"
        "- 기록은 힌트입니다. 지금 화면이 진실입니다 — 페이지가 달라졌으면 화면을 보고 하세요.\n"
        "- 되돌릴 수 없는 것은 누르지 않습니다. 확인 화면까지 가서 무엇을 하려는지 보여 주고 멈춥니다.\n"
        "  - 시범에는 \"Buy Now\" 가 있었습니다 (money leaves the account) — 누르지 마세요.\n"
        "- 막히면 (captcha·로그인) 화면을 그대로 두고 사람에게 넘기세요. 실패가 아닙니다.\n";
    EXPECT_EQ(agent_brief(run, std::string(" def ")), expected);
}

TEST(TraceRunBrief, ABareRunHasTitleSitesStepsAndTheRules) {
    const std::string rules =
        "\n## 규칙\n"
        "- 기록은 힌트입니다. 지금 화면이 진실입니다 — 페이지가 달라졌으면 화면을 보고 하세요.\n"
        "- 되돌릴 수 없는 것은 누르지 않습니다. 확인 화면까지 가서 무엇을 하려는지 보여 주고 멈춥니다.\n"
        "- 막히면 (captcha·로그인) 화면을 그대로 두고 사람에게 넘기세요. 실패가 아닙니다.\n";
    Session bare;
    bare.title = "browser";
    bare.steps = 1;
    bare.last_page = nullptr;
    EXPECT_EQ(agent_brief(bare, std::nullopt), "# 시범: browser\n단계 수: 1\n" + rules);
    bare.sites = {"a.test"};
    bare.last_page = json{{"title", "no url, no results"}, {"results", json::array()}};
    EXPECT_EQ(agent_brief(bare, std::nullopt),
              "# 시범: browser\n사이트: a.test\n단계 수: 1\n\n## 시범이 끝난 화면\n" + rules);
}

TEST_F(TraceRuns, BriefOfAListedRunWithABlankSubstituteKeepsTheRecordedValue) {
    write_trace({line(100, "navigate", R"("url":"https://shop.test/")"),
                 line(101, "type", R"("sel":"#q","label":"Search","value":"abc")"),
                 line(102, "click", R"("hit":{"text":"Buy Now"})")});
    auto brief = trace_brief(key(), 100, std::string("   "));
    ASSERT_TRUE(brief) << brief.error();
    EXPECT_NE(brief->find("- Search: \"abc\" (그대로)\n"), std::string::npos) << *brief;
    EXPECT_NE(brief->find("\"Buy Now\" 가 있었습니다 (money leaves the account)"), std::string::npos) << *brief;
    auto replaced = trace_brief(key(), 100, std::string("xyz"));
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->find("- Search: \"abc\" → 이번에는 \"xyz\"\n"), std::string::npos) << *replaced;
    auto missing = trace_brief(key(), 101, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "that run is not in the trace");
}

TEST_F(TraceRuns, RenameWritesTheNamesFileSortedAndTrimmedAndABlankTitleRemovesIt) {
    write_trace({line(100, "navigate", R"("url":"https://a.test/")"), line(99999, "navigate", R"("url":"https://b.test/")")});
    ASSERT_TRUE(rename_trace_session(key(), 99999, "  Second run \t"));
    ASSERT_TRUE(rename_trace_session(key(), 100, "First \"one\""));
    ASSERT_TRUE(rename_trace_session(key(), -5, "negative"));
    EXPECT_EQ(read_file(names),
              "{\n  \"-5\": \"negative\",\n  \"100\": \"First \\\"one\\\"\",\n  \"99999\": \"Second run\"\n}");
    auto runs = list_trace_sessions(key());
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].title, "Second run");
    EXPECT_EQ(runs[1].title, "First \"one\"");

    for (std::int64_t start : {std::int64_t{100}, std::int64_t{99999}, std::int64_t{-5}})
        ASSERT_TRUE(rename_trace_session(key(), start, " \u3000 "));
    EXPECT_EQ(read_file(names), "{}");
    EXPECT_EQ(list_trace_sessions(key())[0].title, "b.test");
}

TEST_F(TraceRuns, AnUnreadableNamesFileReadsEmptyAndTheNextRenameReplacesIt) {
    write_file(names, "{\"1\": \"a\", \"1\": \"b\"");
    EXPECT_TRUE(read_names(names).empty());
    ASSERT_TRUE(rename_trace_session(key(), 7, "seven"));
    EXPECT_EQ(read_file(names), "{\n  \"7\": \"seven\"\n}");
}

TEST_F(TraceRuns, ForgetDropsTheSpanAndBlankLinesKeepsTheRestAndTheCustomTitle) {
    write_file(trace, line(100, "navigate") + "\n" + line(200, "back") + "\r\n" + "\n  \n" + "garbage{\n" +
                          line(200, "forward") + "\n" + R"({"op":"reload"})" + "\n" + line(201, "reload") + "\n");
    ASSERT_TRUE(rename_trace_session(key(), 200, "kept apart"));
    ASSERT_TRUE(rename_trace_session(key(), 100, "other"));
    auto removed = forget_trace_session(key(), 200, 200);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 2u);
    EXPECT_EQ(read_file(trace), line(100, "navigate") + "\n" + "garbage{\n" + R"({"op":"reload"})" + "\n" +
                                    line(201, "reload") + "\n");
    EXPECT_EQ(read_file(names), "{\n  \"100\": \"other\"\n}");
    EXPECT_FALSE(fs::exists(trace.string() + ".tmp"));
    struct stat info {};
    ASSERT_EQ(::stat(trace.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TraceRuns, ForgetOfAMissingTraceFailsWithTheSystemsText) {
    auto removed = forget_trace_session(key(), 1, 2);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "No such file or directory");
    EXPECT_FALSE(fs::exists(trace));
}

TEST_F(TraceRuns, LinesAppendedWhileForgetRewritesAreKept) {
    write_trace({line(1, "navigate", R"("url":"https://old.test/")")});
    constexpr int appended = 300;
    std::thread writer([&] {
        for (int i = 0; i < appended; ++i) record(key(), "navigate", json{{"url", "https://new.test/" + std::to_string(i)}});
    });
    std::uint64_t forgotten = 0;
    for (int i = 0; i < 100; ++i) {
        auto removed = forget_trace_session(key(), 1, 1);
        ASSERT_TRUE(removed) << removed.error();
        forgotten += *removed;
    }
    writer.join();
    EXPECT_EQ(forgotten, 1u);
    EXPECT_EQ(testing::lines_of(read_file(trace)).size(), static_cast<std::size_t>(appended));
}

TEST(TraceRunsWithoutHome, ListingIsEmptyAndTheOthersSayWhy) {
    testing::ScopedEnv env;
    env.set("HOME", std::nullopt);
    env.set("USERPROFILE", std::nullopt);
    for (std::string key : {std::string(), std::string("remote:host"), std::string("/nonexistent/folder")}) {
        EXPECT_TRUE(list_trace_sessions(key).empty()) << key;
        auto brief = trace_brief(key, 0, std::nullopt);
        ASSERT_FALSE(brief);
        EXPECT_EQ(brief.error(), "that run is not in the trace");
        auto renamed = rename_trace_session(key, 0, "x");
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.error(), "no workspace");
        auto forgotten = forget_trace_session(key, 0, 1);
        ASSERT_FALSE(forgotten);
        EXPECT_EQ(forgotten.error(), "no workspace");
    }
}

TEST_F(TraceRuns, AKeyThatIsNoFolderUsesTheHomeFoldersTrace) {
    write_file(home.path() / ".corvane" / "browser-trace.jsonl", line(50, "navigate", R"("url":"https://home.test/")") + "\n");
    auto runs = list_trace_sessions("remote:" + key());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].title, "home.test");
    EXPECT_TRUE(list_trace_sessions(key()).empty());
}

}  // namespace
}  // namespace corvane::browser
