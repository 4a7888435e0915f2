#include "features/phone/phone.h"

#include "core/fs_write.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace corvane::phone {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::read_file;
using corvane::testing::write_file;

// A folder first on PATH whose `hostname` and `hostnamectl` answer as told (nullopt: the
// program fails).
class FakePrograms {
public:
    FakePrograms(std::optional<std::string> hostname, std::optional<std::string> pretty) {
        put("hostname", hostname);
        put("hostnamectl", pretty);
        const char* path = std::getenv("PATH");
        env_.set("PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

private:
    void put(const std::string& name, const std::optional<std::string>& answer) {
        const auto file = dir_ / name;
        write_file(file, answer ? "#!/bin/sh\nprintf '%s\\n' '" + *answer + "'\n" : "#!/bin/sh\nexit 1\n");
        ::chmod(file.c_str(), 0755);
    }
    TempDir dir_{"corvane-phone-bin"};
    ScopedEnv env_;
};

struct IdentityEnv {
    IdentityEnv() {
        env.set("CORVANE_NODE_ID", std::nullopt);
        env.set("CORVANE_NODE_NAME", std::nullopt);
        env.set("COMPUTERNAME", std::nullopt);
        env.set("XDG_CONFIG_HOME", config.path().string());
    }
    ScopedEnv env;
    TempDir config{"corvane-phone-config"};
};

TEST(SystemDeviceName, TakesTheSourcesInOrder) {
    struct Case {
        const char* what;
        std::optional<std::string> node_id, node_name, computer_name;
        std::optional<std::string> hostname, pretty;
        std::string id, name;
    };
    const Case cases[] = {
        {"the variable wins, trimmed, and names itself", "  studio-a \t", std::nullopt, "Ignored", "host", "Pretty",
         "studio-a", "studio-a"},
        {"with its own name", "n1", " Desk ", "Ignored", "host", "Pretty", "n1", "Desk"},
        {"a blank variable is no id", "   ", std::nullopt, std::nullopt, "studio.local", "Pretty", "studio", "Pretty"},
        {"a name without an id is ignored", std::nullopt, "Alone", std::nullopt, "box", std::nullopt, "box", "box"},
        {"every trailing .local goes", std::nullopt, std::nullopt, "Office PC", "mac.local.local", "Pretty", "mac",
         "Office PC"},
    };
    for (const auto& c : cases) {
        IdentityEnv base;
        FakePrograms programs(c.hostname, c.pretty);
        base.env.set("CORVANE_NODE_ID", c.node_id);
        base.env.set("CORVANE_NODE_NAME", c.node_name);
        base.env.set("COMPUTERNAME", c.computer_name);
        EXPECT_EQ(system_device_name(), std::make_pair(c.id, c.name)) << c.what;
    }
}

TEST(SystemDeviceName, SharedHostNamesFallThroughToTheDeviceIdFile) {
    // Also a name that is not UTF-8: such an answer does not count.
    for (std::string host : {".local", "localhost", "localhost.localdomain", "localhost.local", "bad\xffname"}) {
        IdentityEnv base;
        FakePrograms programs(host, std::nullopt);
        const auto file = device_id_file();
        EXPECT_EQ(file, base.config / "corvane" / "device-id");
        const auto [id, name] = system_device_name();
        EXPECT_TRUE(id.starts_with("device-")) << host << " gave " << id;
        EXPECT_EQ(name, id);
        EXPECT_EQ(read_file(file), id) << "written without a newline";
        EXPECT_EQ(system_device_name().first, id) << "the file keeps the id stable";
    }
}

TEST(SystemDeviceName, ReadsTrimsAndReplacesTheDeviceIdFile) {
    IdentityEnv base;
    FakePrograms programs(std::nullopt, "Studio Desk");
    const auto file = device_id_file();
    std::filesystem::create_directories(file.parent_path());
    write_file(file, "  kept-id \n");
    EXPECT_EQ(system_device_name(), std::make_pair(std::string("kept-id"), std::string("Studio Desk")));

    write_file(file, " \n");
    const auto generated = system_device_name().first;
    EXPECT_TRUE(generated.starts_with("device-")) << generated;
    EXPECT_EQ(read_file(file), generated);
}

TEST(DeviceIdFile, FollowsTheConfigurationBase) {
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", "  ");
    env.set("HOME", "/home/someone");
    EXPECT_EQ(device_id_file(), std::filesystem::path("/home/someone/.config/corvane/device-id"));
    env.set("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(device_id_file(), std::filesystem::path("/cfg/corvane/device-id"));
}

TEST(DeviceIdentity, AnswersIdNameAndPlatform) {
    ScopedEnv env("CORVANE_NODE_ID", "node-7");
    env.set("CORVANE_NODE_NAME", "Seven");
    EXPECT_EQ(device_identity(), json({{"id", "node-7"}, {"defaultName", "Seven"}, {"platform", "linux"}}));
}

}  // namespace
}  // namespace corvane::phone
