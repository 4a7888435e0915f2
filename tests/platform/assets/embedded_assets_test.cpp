// The table that the build embeds from the real front-end output.
#include "platform/assets/assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace corvane::assets {
namespace {

TEST(EmbeddedAssets, KeysAreSortedUniqueAndEveryEntryDecompresses) {
    const auto& table = embedded_assets();
    // Without this check an empty table would pass, because the loop below would have nothing to
    // test.
    ASSERT_FALSE(table.entries.empty());
    for (size_t i = 0; i < table.entries.size(); ++i) {
        const auto& entry = table.entries[i];
        EXPECT_TRUE(entry.key.starts_with('/')) << entry.key;
        // Keys are matched exactly against request paths, which use "/", so a key with a backslash
        // from a file system path would not be found.
        EXPECT_EQ(entry.key.find('\\'), std::string_view::npos) << entry.key;
        if (i > 0) {
            // A strict comparison of neighbours proves order and uniqueness at once, since two
            // equal keys fail it. string_view compares chars as unsigned, so bytes above 0x7F sort
            // after ASCII.
            EXPECT_LT(table.entries[i - 1].key, entry.key);
        }
        // The lookup has to find the key and decompress its data, so this covers both for the
        // whole table.
        EXPECT_TRUE(lookup_asset(table, entry.key)) << entry.key;
    }
}

TEST(EmbeddedAssets, EveryWindowPageIsThereWithItsEntryModuleAndFirstPaintColours) {
    struct Page {
        std::string key, entry, title, viewport;
        std::vector<std::string> colours;
    };
    // The viewport is searched together with its closing quote, so this short value does not match
    // the longer one of the main page.
    const std::string plain = "width=device-width, initial-scale=1.0";
    const Page pages[] = {
        {"/index.html", "main", "Corvane",
         "width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no, viewport-fit=cover",
         {"oklch(0.145 0.008 260)", "oklch(0.92 0.008 260)", "oklch(0.98 0.005 260)", "oklch(0.15 0.008 260)"}},
        {"/aside.html", "aside", "Aside — Corvane", plain,
         {"oklch(0.245 0.006 262)", "oklch(0.94 0.005 262)", "oklch(0.985 0.001 255)", "oklch(0.2 0.012 260)"}},
        {"/browser-window.html", "browser", "Corvane — AI Browser", plain, {"#141019", "#ece3d3"}},
        {"/rec-puck.html", "recPuck", "Corvane", plain, {"transparent"}},
        {"/tray-popover.html", "trayPopover", "Corvane", plain,
         {"oklch(0.285 0.006 262)", "oklch(0.975 0.003 255)"}},
    };
    const auto& table = embedded_assets();
    // Captures src and href values that start with "/", up to the closing quote: href="/icon.svg"
    // gives "/icon.svg". Relative links and full addresses are passed over.
    const std::regex linked(R"re((?:src|href)="(/[^"]*)")re");
    for (const auto& page : pages) {
        auto resolved = resolve_request(table, page.key);
        ASSERT_TRUE(resolved) << page.key;
        // Being resolved is not enough, because a missing page would fall back to "/index.html"
        // and still succeed.
        ASSERT_EQ(resolved->key, page.key);
        EXPECT_EQ(resolved->content_type, "text/html");
        const std::string& html = resolved->bytes;
        EXPECT_NE(html.find("<html lang=\"ko\">"), std::string::npos) << page.key;
        EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos) << page.key;
        EXPECT_NE(html.find("<title>" + page.title + "</title>"), std::string::npos) << page.key;
        EXPECT_NE(html.find("name=\"viewport\" content=\"" + page.viewport + "\""), std::string::npos) << page.key;
        EXPECT_NE(html.find("href=\"/icon.svg\""), std::string::npos) << page.key;
        for (const auto& colour : page.colours)
            EXPECT_NE(html.find(colour), std::string::npos) << page.key << " " << colour;

        // The entry module: "/assets/<name>-<8-character hash>.js", loaded as a module script.
        const std::regex entry("<script type=\"module\"[^>]* src=\"(/assets/" + page.entry +
                               "-[A-Za-z0-9_-]{8}\\.js)\"");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(html, match, entry)) << page.key;
        // lookup_asset has no fallback, so this proves that the module itself is stored.
        EXPECT_TRUE(lookup_asset(table, match[1].str())) << match[1];

        // Everything the page links by address is in the table too.
        for (auto it = std::sregex_iterator(html.begin(), html.end(), linked); it != std::sregex_iterator(); ++it) {
            auto resolved_link = resolve_request(table, (*it)[1].str());
            ASSERT_TRUE(resolved_link);
            // Comparing the key catches dead links, which would otherwise resolve to the main
            // page.
            EXPECT_EQ(resolved_link->key, (*it)[1].str()) << page.key;
        }
    }
}

TEST(EmbeddedAssets, ServesTheIconAndModulesWithTheirTypes) {
    const auto& table = embedded_assets();
    auto icon = resolve_request(table, "/icon.svg");
    ASSERT_TRUE(icon);
    // A missing icon would get the main page's bytes but still be typed by its ".svg" name, so the
    // key and the content are checked along with the type.
    EXPECT_EQ(icon->key, "/icon.svg");
    EXPECT_EQ(icon->content_type, "image/svg+xml");
    EXPECT_NE(icon->bytes.find("<svg"), std::string::npos);

    // Collects the types of everything under "/assets/". Scripts and styles must both occur, while
    // further types are allowed.
    std::set<std::string> types;
    for (const auto& entry : table.entries)
        if (entry.key.starts_with("/assets/")) types.insert(resolve_request(table, entry.key)->content_type);
    EXPECT_TRUE(types.contains("text/javascript"));
    EXPECT_TRUE(types.contains("text/css"));
}

}  // namespace
}  // namespace corvane::assets
