#include "app/plugin_commands.h"

#include "app/config.h"
#include "features/updater/minisign.h"

#include "features/updater/updater.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/requires.h"
#include "tests/support/update_release.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

using corvane::testing::ScopedEnv;

// The updater's commands as the main page calls them, against the loopback release service.
struct UpdaterWorld {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    AppHandle app{&shell, &states};
    std::shared_ptr<commands::CommandTable> table = plugins::build_plugin_table();
    testing::MinisignKey key;
    testing::ReleaseServer server;
    ScopedEnv env;

    UpdaterWorld() {
        shell::WindowSpec spec;
        spec.label = "main";
        EXPECT_TRUE(shell.create_window(spec));
        testing::make_package(server.dir() / "corvane.tar.gz", testing::app_files("9.0.0"));
        env.set("CORVANE_UPDATE_ENDPOINT", server.url("latest.json"));
        env.set("CORVANE_UPDATE_PUBKEY", key.public_key());
    }

    void describe(const std::string& version, const std::string& signature) {
        json description = {{"version", version},
                            {"notes", "Notes"},
                            {"pub_date", "2026-12-01T10:00:00Z"},
                            {"platforms", {{"linux-" + updater::processor_word(), {{"url", server.url("corvane.tar.gz")}, {"signature", signature}}}}}};
        server.put("latest.json", description.dump());
    }

    Result<json> call(const std::string& name, json args = json::object()) {
        const commands::Command* command = table->find(name);
        if (!command) return fail("Command {} not found", name);
        auto answer = command->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", app});
        if (!answer) return Failure(answer.error());
        return json::parse(answer->dump());
    }
};

TEST(UpdaterCommands, CheckAnswersTheUpdateAndDownloadReportsItsProgressToTheCaller) {
    CORVANE_NEEDS("minisign", "tar");
    UpdaterWorld world;
    world.describe("9.0.0", world.key.sign(world.server.dir() / "corvane.tar.gz"));
    auto found = world.call("plugin:updater|check");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->is_object()) << found->dump();
    EXPECT_EQ((*found)["currentVersion"], "1.1.6");
    EXPECT_EQ((*found)["version"], "9.0.0");
    EXPECT_EQ((*found)["body"], "Notes");
    EXPECT_EQ((*found)["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ((*found)["rawJson"]["version"], "9.0.0");
    const auto rid = (*found)["rid"];

    auto stale = world.call("plugin:updater|download", {{"rid", rid.get<uint64_t>() + 1}});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), fmt::format("no such update: {}", rid.get<uint64_t>() + 1));
    auto early = world.call("plugin:updater|install", {{"rid", rid}});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "the update has not been downloaded");

    auto downloaded = world.call("plugin:updater|download", {{"rid", rid}});
    ASSERT_TRUE(downloaded) << downloaded.error();
    std::vector<json> events;
    for (const auto& e : world.shell.event_log())
        if (e.name == "updater:download") {
            EXPECT_EQ(e.target, "main");
            events.push_back(e.payload);
        }
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.back()["event"], "Finished");
    uint64_t sum = 0;
    for (const auto& e : events)
        if (e["event"] == "Progress") sum += e["data"]["chunkLength"].get<uint64_t>();
    EXPECT_EQ(events.front()["data"]["contentLength"], sum);
    EXPECT_EQ(sum, std::filesystem::file_size(world.server.dir() / "corvane.tar.gz"));
}

TEST(UpdaterCommands, NothingNewerAnswersNullAndABadSignatureIsRefusedBeforeInstalling) {
    CORVANE_NEEDS("minisign", "tar");
    UpdaterWorld world;
    world.describe("1.1.6", world.key.sign(world.server.dir() / "corvane.tar.gz"));
    auto none = world.call("plugin:updater|check");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null());

    testing::MinisignKey other;
    world.describe("1.2.0", other.sign(world.server.dir() / "corvane.tar.gz"));
    auto found = world.call("plugin:updater|check");
    ASSERT_TRUE(found && found->is_object());
    auto refused = world.call("plugin:updater|download_and_install", {{"rid", (*found)["rid"]}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the signature was made with another key");
    auto install = world.call("plugin:updater|install", {{"rid", (*found)["rid"]}});
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error(), "the update has not been downloaded");
}

TEST(UpdaterSettings, TheBuiltInConfigurationCarriesOneHttpsEndpointAndTheSigningKey) {
    const AppConfig config = make_builtin_config();
    ASSERT_EQ(config.updater.endpoints.size(), 1u);
    const std::string& endpoint = config.updater.endpoints.front();
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u) << endpoint;
    EXPECT_EQ(endpoint.substr(endpoint.size() - std::string_view("/pro/latest.json").size()), "/pro/latest.json");
    // The Base64 of minisign's two-line public-key text.
    EXPECT_EQ(config.updater.public_key.size(), 152u);
    auto text = base64_decode(config.updater.public_key);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("untrusted comment: minisign public key ", 0), 0u) << *text;
    EXPECT_TRUE(updater::parse_public_key(config.updater.public_key));
}

}  // namespace
}  // namespace corvane::app
