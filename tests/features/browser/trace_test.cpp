#include "features/browser/trace.h"

#include "core/json_strict.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace corvane::browser {
namespace {

struct TraceFiles : ::testing::Test {
    void SetUp() override {
        char pattern[] = "/tmp/corvane-trace-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        home = root / "home";
        fs::create_directories(home);
        if (const char* old = std::getenv("HOME")) saved_home = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        if (saved_home)
            ::setenv("HOME", saved_home->c_str(), 1);
        else
            ::unsetenv("HOME");
        fs::remove_all(root);
    }
    static std::vector<json> lines(const fs::path& file) {
        std::ifstream in(file);
        std::vector<json> out;
        for (std::string line; std::getline(in, line);) out.push_back(*parse_strict(line));
        return out;
    }
    fs::path root, home;
    std::optional<std::string> saved_home;
};

TEST_F(TraceFiles, AWorkspaceKeyWritesIntoItsOwnFolderOtherKeysIntoTheHomeFolder) {
    fs::path ws = root / "ws";
    fs::create_directories(ws);
    EXPECT_EQ(trace_file(ws.string()), ws / ".corvane" / "browser-trace.jsonl");
    for (std::string key : {std::string(), "remote:" + ws.string(), (root / "missing").string()})
        EXPECT_EQ(trace_file(key), home / ".corvane" / "browser-trace.jsonl") << key;
}

TEST_F(TraceFiles, ALineCarriesTsAndOpOverTheCallersAndTheFileIsPrivate) {
    fs::path ws = root / "ws";
    fs::create_directories(ws);
    record(ws.string(), "navigate", json{{"op", "wrong"}, {"ts", "wrong"}, {"url", "https://a.test/p?q=1&token=abc&x=2"}});
    record(ws.string(), "back", json::object());
    fs::path file = ws / ".corvane" / "browser-trace.jsonl";
    auto written = lines(file);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["op"], "navigate");
    EXPECT_TRUE(written[0]["ts"].is_number_unsigned());
    EXPECT_EQ(written[0]["url"], "https://a.test/p?q=1&token=&x=2");
    EXPECT_EQ(written[1]["op"], "back");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Keys in byte order: the line is compact and sorted.
    std::ifstream in(file);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.rfind("{\"op\":\"navigate\",\"ts\":", 0), 0u) << first;
}

TEST_F(TraceFiles, ALinkPlantedAtTheFileIsNotFollowed) {
    fs::path ws = root / "ws";
    fs::create_directories(ws / ".corvane");
    fs::path elsewhere = root / "elsewhere.txt";
    std::ofstream(elsewhere) << "keep";
    fs::create_symlink(elsewhere, ws / ".corvane" / "browser-trace.jsonl");
    record(ws.string(), "reload", json::object());
    std::ifstream in(elsewhere);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "keep");
}

TEST(IsSecret, MasksByKindAutocompleteAndCardShape) {
    struct Case {
        std::string_view kind, ac, value;
        bool secret;
    };
    const Case cases[] = {
        {"password", "", "hunter2", true},
        {"PASSWORD", "", "x", true},
        {"text", "new-password", "x", true},
        {"text", "current-password", "x", true},
        {"text", "CC-Number", "x", true},
        {"text", "shipping one-time-code", "x", true},
        {"text", " cc-number", "x", false},
        {"text", "username new-password", "x", false},
        {"text", "", "4111 1111 1111 1111", true},
        {"text", "", "4111-1111-1111-1111", true},
        {"text", "", "12345", false},
        {"text", "", "12345678901234567890", false},
        {"text", "", "4111 1111 1111 1111a", false},
        {"text", "", "４１１１１１１１１１１１１１１１", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_secret(c.kind, c.ac, c.value), c.secret) << c.kind << "|" << c.ac << "|" << c.value;
}

TEST(SecretNames, MentionsOfSecretsAndTokenShapedValues) {
    EXPECT_TRUE(names_secret("API Key"));
    EXPECT_TRUE(names_secret("user-pin"));
    EXPECT_TRUE(names_secret("#otp"));
    EXPECT_FALSE(names_secret("Shipping address"));
    EXPECT_FALSE(names_secret("Search"));
    EXPECT_TRUE(looks_like_token("ghp1234567890abcdefXYZ"));
    EXPECT_FALSE(looks_like_token("averylongwordwithoutdigits"));
    EXPECT_FALSE(looks_like_token("short1a"));
    EXPECT_FALSE(looks_like_token("words and 12345 numbers together"));
}

TEST_F(TraceFiles, TypedSecretsAreWrittenAsNull) {
    trace_typed(json{{"sel", "#pw"}, {"kind", "text"}, {"ac", ""}, {"label", "Password"}}, "hunter2");
    trace_typed(json{{"sel", "#q"}, {"kind", "text"}, {"ac", ""}, {"label", "Search"}}, "한국어");
    auto written = lines(*trace_file(trace_key()));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["value"], nullptr);
    EXPECT_EQ(written[0]["secret"], true);
    EXPECT_EQ(written[1]["value"], "한국어");
    EXPECT_EQ(written[1]["secret"], false);
    EXPECT_EQ(written[1]["sel"], "#q");
}

TEST(ScrubUrl, DropsOnlyTheValuesOfSecretParameters) {
    EXPECT_EQ(scrub_url("https://a.test/"), "https://a.test/");
    EXPECT_EQ(scrub_url("https://a.test/?code=1&page=2#frag"), "https://a.test/?code=&page=2#frag");
    EXPECT_EQ(scrub_url("https://a.test/?X-Amz-Signature=zz&sessionid=9"), "https://a.test/?X-Amz-Signature=&sessionid=");
}

}  // namespace
}  // namespace corvane::browser
