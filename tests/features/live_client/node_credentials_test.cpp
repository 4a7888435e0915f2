// The credentials nodes issued to this desktop: one per normalised address, private, and never
// replaced over a file that cannot be read.
#include "features/live_client/live_client.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace corvane::live_client {
namespace node_credentials_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempHome;
using corvane::testing::write_file;

TEST(NodeCredentials, OnePerAddressInAPrivateFile) {
    TempHome home;
    EXPECT_EQ(node_credential("100.64.0.5:8788"), std::nullopt);
    ASSERT_TRUE(record_node_credential("100.64.0.5:8788", "n1", "tok1"));
    ASSERT_TRUE(record_node_credential(" http://100.64.0.6:8788/ ", "n2", "tok2"));
    struct Case {
        std::string address;
        std::optional<std::string> token;
    };
    const std::vector<Case> cases = {
        {"100.64.0.5:8788", "tok1"},   {"http://100.64.0.5:8788/", "tok1"}, {"100.64.0.6:8788", "tok2"},
        {"100.64.0.5:8789", std::nullopt}, {"100.64.0.5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(node_credential(c.address), c.token) << c.address;
    // The same address again replaces its entry.
    ASSERT_TRUE(record_node_credential("http://100.64.0.5:8788", "n1", "tok3"));
    EXPECT_EQ(node_credential("100.64.0.5:8788"), "tok3");
    EXPECT_EQ(node_credential("100.64.0.6:8788"), "tok2");
    const fs::path file = home.path() / ".corvane" / "node-credentials.json";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(json::parse(read_file(file)).size(), 2u);
}

TEST(NodeCredentials, AnUnreadableFileIsLeftAsItIs) {
    TempHome home;
    const fs::path file = home.path() / ".corvane" / "node-credentials.json";
    for (const std::string broken : {"{not json", R"({"addr":"x"})", R"([{"addr":"a","addr":"b"}])"}) {
        write_file(file, broken);
        auto recorded = record_node_credential("100.64.0.5:8788", "n1", "tok1");
        ASSERT_FALSE(recorded) << broken;
        EXPECT_TRUE(recorded.error().starts_with("node credentials unreadable: ")) << recorded.error();
        EXPECT_EQ(read_file(file), broken);
        EXPECT_EQ(node_credential("100.64.0.5:8788"), std::nullopt);
    }
}

}  // namespace
}  // namespace node_credentials_test
}  // namespace corvane::live_client
