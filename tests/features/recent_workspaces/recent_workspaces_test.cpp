#include "features/recent_workspaces/recent_workspaces.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::recent_workspaces {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempHome;
using corvane::testing::write_file;

TEST(RecentWorkspaces, ReadsTheListInFileOrderOrNothing) {
    TempHome home("corvane-recent-read");
    const auto file = home / ".corvane" / "recent.json";
    EXPECT_EQ(recent_file(), file);
    EXPECT_TRUE(recent_workspaces_read().empty());

    write_file(file, R"([{"name":"B","path":"/b","tabCount":2,"x":1},{"path":"/a","name":"A","lastAccessedAt":null}])");
    EXPECT_EQ(recent_workspaces_read(),
              (std::vector<RecentEntry>{{"B", "/b", std::nullopt, 2u}, {"A", "/a", std::nullopt, std::nullopt}}));

    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"one entry without a path", R"([{"name":"B","path":"/b"},{"name":"A"}])"},
        {"a key given twice", R"([{"name":"B","path":"/b","path":"/c"}])"},
        {"not a list", R"({"name":"B","path":"/b"})"},
        {"not UTF-8", "[{\"name\":\"\xff\",\"path\":\"/b\"}]"},
        {"not JSON", "[{"},
    };
    for (const auto& c : cases) {
        write_file(file, c.bytes);
        EXPECT_TRUE(recent_workspaces_read().empty()) << c.what;
    }

    ScopedEnv no_home;
    no_home.set("HOME", std::nullopt);
    no_home.set("USERPROFILE", std::nullopt);
    EXPECT_EQ(recent_file(), std::nullopt);
    EXPECT_TRUE(recent_workspaces_read().empty());
}

}  // namespace
}  // namespace corvane::recent_workspaces
