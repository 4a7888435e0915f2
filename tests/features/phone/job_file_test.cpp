#include "features/phone/phone.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::phone {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::read_file;
using corvane::testing::write_file;

TEST(PhoneJobPath, NamesAHiddenJobFileAndRefusesStemsThatLeaveTheFolder) {
    EXPECT_EQ(phone_job_path("/inbox", "abc").value(), std::filesystem::path("/inbox/.abc.job.json"));
    EXPECT_EQ(claim_path("/inbox", "abc").value(), std::filesystem::path("/inbox/.abc.claim.json"));
    for (std::string stem : {std::string(), std::string("a/b"), std::string("a\\b"), std::string("..x"),
                             std::string("a\0b", 3), std::string("..")}) {
        auto path = phone_job_path("/inbox", stem);
        ASSERT_FALSE(path) << stem;
        EXPECT_EQ(path.error(), "invalid or missing stem");
        EXPECT_EQ(claim_path("/inbox", stem).error(), "invalid or missing stem");
    }
}

TEST(PhoneJobPatch, MergesTopLevelMembersIntoWhatTheFileHolds) {
    TempDir inbox("corvane-phone-patch");
    const auto file = inbox / ".s.job.json";
    struct Case {
        const char* what;
        std::optional<std::string> before;  // nullopt: no file
        json patch;
        std::string after;
    };
    const Case cases[] = {
        {"no file: only the patch", std::nullopt, json{{"status", "done"}}, "{\n  \"status\": \"done\"\n}"},
        {"members replaced whole", R"({"extra":{"b":2},"stem":"s"})", json{{"status", "done"}, {"extra", {{"a", 1}}}},
         "{\n  \"extra\": {\n    \"a\": 1\n  },\n  \"status\": \"done\",\n  \"stem\": \"s\"\n}"},
        {"a patch that is no object only re-lays the file", R"({"b":1,"a":[]})", json("x"),
         "{\n  \"a\": [],\n  \"b\": 1\n}"},
        {"an array patch", R"({"a":1})", json::array({1}), "{\n  \"a\": 1\n}"},
        {"damage is replaced", "{", json(nullptr), "{}"},
        {"a file that is no object", "[1,2]", json{{"k", true}}, "{\n  \"k\": true\n}"},
        {"not UTF-8", "{\"a\":\"\xff\"}", json{{"k", 1}}, "{\n  \"k\": 1\n}"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        if (c.before) write_file(file, *c.before);
        ASSERT_TRUE(phone_job_patch(inbox.path(), "s", c.patch)) << c.what;
        EXPECT_EQ(read_file(file), c.after) << c.what;
    }
    EXPECT_EQ(phone_job_patch(inbox.path(), "../s", json::object()).error(), "invalid or missing stem");
}

TEST(PhoneJobPatch, NeverWritesThroughALink) {
    TempDir inbox("corvane-phone-link");
    write_file(inbox / "victim", "keep");
    std::filesystem::create_symlink(inbox / "victim", inbox / ".s.job.json");
    EXPECT_FALSE(phone_job_patch(inbox.path(), "s", json{{"status", "done"}}));
    EXPECT_EQ(read_file(inbox / "victim"), "keep");
}

TEST(PhoneJobCreate, WritesTheNineKeysInByteOrderAndReplacesAnEarlierJob) {
    TempDir inbox("corvane-phone-create");
    ScopedEnv env("CORVANE_NODE_ID", "desk-a");
    ASSERT_TRUE(phone_job_create(inbox.path(), "cap", "scan", "/first.jpg", "/ws", "desk-b"));
    ASSERT_TRUE(phone_job_create(inbox.path(), "cap", "recording", "/in/cap.m4a", "/ws", "desk-c"));
    EXPECT_EQ(read_file(inbox / ".cap.job.json"),
              "{\n  \"hub\": \"desk-c\",\n  \"kind\": \"corvane-job\",\n  \"op\": \"recording\",\n"
              "  \"requester\": \"desk-a\",\n  \"sourceFile\": \"/in/cap.m4a\",\n  \"status\": \"pending\",\n"
              "  \"stem\": \"cap\",\n  \"targetWorkspace\": \"/ws\",\n  \"v\": 1\n}");
}

TEST(PhoneJobRead, AnswersAnyValueAndOneTextForEveryFailure) {
    TempDir inbox("corvane-phone-read");
    write_file(inbox / ".arr.job.json", "[1,2]");
    EXPECT_EQ(phone_job_read(inbox.path(), "arr").value(), json::array({1, 2}));
    write_file(inbox / ".bad.job.json", "{");
    write_file(inbox / ".twice.job.json", R"({"a":1,"a":2})");
    for (const char* stem : {"bad", "twice", "missing"})
        EXPECT_EQ(phone_job_read(inbox.path(), stem).error(), "job not found") << stem;
}

TEST(PhoneJobRemove, DeletesOnlyTheJobAndNeverFails) {
    TempDir inbox("corvane-phone-remove");
    write_file(inbox / ".gone.job.json", "{}");
    write_file(inbox / "x.job.json", "{}");
    phone_job_remove(inbox.path(), "gone");
    phone_job_remove(inbox.path(), "missing");
    phone_job_remove(inbox.path(), "../x");
    EXPECT_FALSE(std::filesystem::exists(inbox / ".gone.job.json"));
    EXPECT_TRUE(std::filesystem::exists(inbox / "x.job.json"));
}

}  // namespace
}  // namespace corvane::phone
