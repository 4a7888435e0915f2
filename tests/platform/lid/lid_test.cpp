#include "platform/lid/lid.h"

#include "tests/support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace corvane::lid {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;

struct Connector {
    const char* name;  // "card0-eDP-1"
    const char* status;
    const char* enabled;  // nullptr: no such file
};

struct Case {
    const char* name;
    std::vector<const char*> lids;  // the "state" lines of each lid
    std::optional<std::vector<Connector>> connectors;  // none: no DRM folder at all
    bool clamshell;
};

TEST(Clamshell, FromLidAndDisplays) {
    const std::vector<Connector> external_on = {{"card0-eDP-1", "connected", "disabled"},
                                                {"card0-HDMI-A-1", "connected", "enabled"}};
    const Case cases[] = {
        {"lid closed, external display lit", {"state:      closed\n"}, external_on, true},
        {"lid open, external display lit", {"state:      open\n"}, external_on, false},
        {"lid closed, no display", {"state:      closed\n"}, std::vector<Connector>{}, false},
        {"lid closed, display list unreadable", {"state:      closed\n"}, std::nullopt, true},
        {"lid closed, external switched off",
         {"state:      closed\n"},
         std::vector<Connector>{{"card0-eDP-1", "connected", "disabled"}, {"card0-DP-2", "connected", "disabled"}},
         false},
        {"lid closed, external unplugged",
         {"state:      closed\n"},
         std::vector<Connector>{{"card0-eDP-1", "connected", "enabled"}, {"card0-DP-2", "disconnected", "disabled"}},
         false},
        {"one of two lids closed", {"state:      open\n", "state:      closed\n"}, external_on, true},
        {"lid closed, external on the second card",
         {"state: closed"},
         std::vector<Connector>{{"card0-LVDS-1", "connected", "enabled"}, {"card1-DP-1", "connected", "enabled"}},
         true},
        {"no lid: panel dark, external lit", {}, external_on, true},
        {"no lid: panel lit", {}, std::vector<Connector>{{"card0-eDP-1", "connected", "enabled"}, {"card0-DP-1", "connected", "enabled"}}, false},
        {"no lid: desktop without panel", {}, std::vector<Connector>{{"card0-DP-1", "connected", "enabled"}}, false},
        {"no lid: DSI panel dark", {}, std::vector<Connector>{{"card0-DSI-1", "connected", "disabled"}, {"card0-HDMI-A-1", "connected", nullptr}}, true},
        {"no lid, no displays", {}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        TempDir root("corvane-lid");
        for (size_t i = 0; i < c.lids.size(); ++i)
            write_file(root / "proc/acpi/button/lid" / fmt::format("LID{}", i) / "state", c.lids[i]);
        if (c.connectors) {
            fs::create_directories(root / "sys/class/drm");
            write_file(root / "sys/class/drm/card0/dev", "226:0\n");  // the device itself is no display
            write_file(root / "sys/class/drm/version", "drm 1.1.0\n");
            for (const auto& k : *c.connectors) {
                write_file(root / "sys/class/drm" / k.name / "status", std::string(k.status) + "\n");
                if (k.enabled) write_file(root / "sys/class/drm" / k.name / "enabled", std::string(k.enabled) + "\n");
            }
        }
        EXPECT_EQ(is_clamshell_at(root.path()), c.clamshell) << c.name;
    }
}

}  // namespace
}  // namespace corvane::lid
