/*
 * Checks how a path becomes a file URL and how the user's cache folder is chosen from environment
 * variables. The cache test changes one variable at a time in one scoped environment, so each
 * expectation builds on the settings left by the steps before it.
 */
#include "features/desktop_places/desktop_places.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::desktop_places {
namespace {

using corvane::testing::ScopedEnv;

TEST(DesktopPlaces, FileUrlsEscapeWhatWouldChangeTheirMeaning) {
    // The percent sign is escaped too: in /a%20b/#1?q it becomes %25, giving %2520, so a literal
    // %20 in a name is not later read as a space.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/ann/notes.html", "file:///home/ann/notes.html"},
        {"/home/ann b/x", "file:///home/ann%20b/x"},
        {"/a%20b/#1?q", "file:///a%2520b/%231%3Fq"},
        {"/Täst/ü", "file:///T%C3%A4st/%C3%BC"},
        {std::string("/raw\xff"), "file:///raw%FF"},
        {"/keep-._~/AZaz09", "file:///keep-._~/AZaz09"},
    };
    for (const auto& [path, url] : cases) EXPECT_EQ(file_url(path), url) << path;
}

TEST(DesktopPlaces, CacheFolderFollowsTheBaseDirectoryRules) {
    ScopedEnv env;
    env.set("HOME", "/home/ann");
    env.set("USERPROFILE", std::nullopt);
    env.set("XDG_CACHE_HOME", "/var/cache/ann");
    EXPECT_EQ(user_cache_dir(), std::filesystem::path("/var/cache/ann"));
    env.set("XDG_CACHE_HOME", "relative/cache");  // not absolute: ignored
    EXPECT_EQ(user_cache_dir(), std::filesystem::path("/home/ann/.cache"));
    // An empty value counts as unset, so HOME still decides.
    env.set("XDG_CACHE_HOME", "");
    EXPECT_EQ(user_cache_dir(), std::filesystem::path("/home/ann/.cache"));
    env.set("HOME", std::nullopt);
    EXPECT_EQ(user_cache_dir(), std::nullopt);
}

}  // namespace
}  // namespace corvane::desktop_places
