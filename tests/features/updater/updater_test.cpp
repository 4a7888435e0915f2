#include "features/updater/updater.h"

#include "features/updater/minisign.h"
#include "tests/support/requires.h"
#include "tests/support/update_release.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using testing::AppFiles;
using testing::MinisignKey;
using testing::ReleaseServer;
using testing::TempDir;

SemVer v(std::string_view text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    return parsed ? *parsed : SemVer{};
}

TEST(UpdateVersions, OrderIsSemanticNotTextual) {
    struct Case {
        std::string_view older, newer;
    };
    const Case cases[] = {
        {"1.1.9", "1.1.10"},          {"1.9.0", "1.10.0"},           {"9.0.0", "10.0.0"},
        {"1.2.0-beta", "1.2.0"},      {"1.2.0-alpha.2", "1.2.0-alpha.10"}, {"1.2.0-alpha", "1.2.0-alpha.1"},
        {"1.2.0-2", "1.2.0-alpha"},   {"1.1.6", "v1.1.7"},
    };
    for (const auto& c : cases) {
        EXPECT_LT(compare(v(c.older), v(c.newer)), 0) << c.older << " < " << c.newer;
        EXPECT_GT(compare(v(c.newer), v(c.older)), 0) << c.newer << " > " << c.older;
    }
    EXPECT_EQ(compare(v("1.2.0+build.5"), v("1.2.0")), 0);
    for (std::string_view bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "", "1..3"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateDescription, PicksTheTargetAndReadsEitherForm) {
    const std::vector<std::string> targets = target_names();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], "linux-" + processor_word() + "-tarball");
    EXPECT_EQ(targets[1], "linux-" + processor_word());
    const json both = {{"version", "2.0.0"},
                       {"notes", "Faster"},
                       {"pub_date", "2026-12-01T10:00:00Z"},
                       {"platforms",
                        {{"darwin-aarch64", {{"url", "https://x/mac"}, {"signature", "m"}}},
                         {targets[1], {{"url", "https://x/plain"}, {"signature", "p"}}},
                         {targets[0], {{"url", "https://x/kind"}, {"signature", "k"}}}}}};
    auto release = read_release(both.dump(), targets);
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->url, "https://x/kind");
    EXPECT_EQ(release->notes, "Faster");
    EXPECT_EQ(release->pub_date, "2026-12-01T10:00:00Z");

    json plain_only = both;
    plain_only["platforms"].erase(targets[0]);
    EXPECT_EQ(read_release(plain_only.dump(), targets)->url, "https://x/plain");

    const json top_level = {{"name", "v2.1.0"}, {"url", "https://x/any"}, {"signature", "s"}, {"notes", nullptr}};
    release = read_release(top_level.dump(), targets);
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version.text(), "2.1.0");
    EXPECT_EQ(release->url, "https://x/any");

    json mac_only = both;
    mac_only["platforms"].erase(targets[0]);
    mac_only["platforms"].erase(targets[1]);
    auto missing = read_release(mac_only.dump(), targets);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "the release description names no package for " + targets[0] + " or " + targets[1]);
    EXPECT_FALSE(read_release(R"({"notes":"no version","url":"https://x","signature":"s"})", targets));
    EXPECT_FALSE(read_release(R"({"version":"2.0.0"})", targets));
    EXPECT_FALSE(read_release("<html>", targets));
}

// The release service, a key pair and an app folder of the old version, for each test.
struct UpdateWorld {
    MinisignKey key;
    ReleaseServer server;
    TempDir app{"app-folder"};
    TempDir work{"update-work"};
    AppFiles old_files = testing::app_files("1.1.6");
    AppFiles new_files = testing::app_files("2.0.0");
    Settings settings;

    UpdateWorld() {
        testing::write_app(app.path(), old_files);
        testing::make_package(server.dir() / "corvane.tar.gz", new_files);
        settings.endpoints = {server.url("latest.json")};
        settings.public_key = key.public_key();
    }

    std::string signature(bool legacy = false) const { return key.sign(server.dir() / "corvane.tar.gz", legacy); }

    void describe(const std::string& version, const std::string& url, const std::string& signature,
                  const std::string& target = target_names()[0]) const {
        json description = {{"version", version},
                            {"notes", "What is new"},
                            {"pub_date", "2026-12-01T10:00:00Z"},
                            {"platforms", {{target, {{"url", url}, {"signature", signature}}}}}};
        server.put("latest.json", description.dump());
    }

    // Check, download and install, as the app does; the first failure is the answer.
    Result<bool> update(CheckOptions check_options = {}, DownloadOptions download_options = {}) {
        auto found = TRY(check(settings, v("1.1.6"), check_options));
        if (!found) return false;
        const fs::path package = work / "package.tar.gz";
        TRY(download(*found, settings, package, {}, download_options));
        TRY(install(package, app.path()));
        return true;
    }
};

TEST(UpdateService, InstallsASignedNewerPackageOverTheOldApp) {
    CORVANE_NEEDS("minisign", "tar");
    for (bool legacy : {false, true}) {
        UpdateWorld world;
        // 1.1.10 is newer than 1.1.6, though it sorts before it as text.
        world.describe("1.1.10", world.server.url("corvane.tar.gz"), world.signature(legacy));
        uint64_t announced = 0, received = 0;
        bool finished = false;
        DownloadEvents events{[&](std::optional<uint64_t> length) { announced = length.value_or(0); },
                              [&](uint64_t chunk) { received += chunk; }, [&] { finished = true; }};
        auto found = check(world.settings, v("1.1.6"));
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(*found);
        EXPECT_EQ((*found)->version.text(), "1.1.10");
        EXPECT_EQ((*found)->notes, "What is new");
        const fs::path package = world.work / "package.tar.gz";
        auto downloaded = download(**found, world.settings, package, events);
        ASSERT_TRUE(downloaded) << downloaded.error();
        EXPECT_EQ(announced, fs::file_size(world.server.dir() / "corvane.tar.gz"));
        EXPECT_EQ(received, announced);
        EXPECT_TRUE(finished);
        // What an install cut off by a crash left behind goes with the next one.
        testing::write_file(world.app / ".corvane-update-Ab12Cd" / "corvane", "half");
        auto installed = install(package, world.app.path());
        ASSERT_TRUE(installed) << installed.error();
        EXPECT_EQ(testing::read_app(world.app.path()), world.new_files) << "legacy " << legacy;
        // The executable stays executable, and nothing of the staging is left behind.
        EXPECT_EQ(fs::status(world.app / "corvane").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    }
}

TEST(UpdateService, RefusesEveryBadReleaseAndLeavesTheAppAsItWas) {
    CORVANE_NEEDS("minisign", "tar");
    struct Case {
        std::string name;
        std::function<void(UpdateWorld&)> prepare;
        std::string error_part;  // empty: no update found, without an error
        CheckOptions check{};
    };
    const Case cases[] = {
        {"signed by another key",
         [](UpdateWorld& w) {
             MinisignKey other;
             w.describe("2.0.0", w.server.url("corvane.tar.gz"), other.sign(w.server.dir() / "corvane.tar.gz"));
         },
         "the signature was made with another key"},
        {"the signature of another file",
         [](UpdateWorld& w) {
             w.server.put("other.bin", "not the package");
             w.describe("2.0.0", w.server.url("corvane.tar.gz"), w.key.sign(w.server.dir() / "other.bin"));
         },
         "the signature does not match the package"},
        {"a trusted comment swapped",
         [](UpdateWorld& w) {
             auto text = *base64_decode(w.signature());
             auto at = text.find("\ntrusted comment: ");
             text.insert(at + 18, "x");
             w.describe("2.0.0", w.server.url("corvane.tar.gz"), base64_encode(text));
         },
         "the signature's trusted comment does not verify"},
        {"a package cut short on the way",
         [](UpdateWorld& w) { w.describe("2.0.0", w.server.url("cut/corvane.tar.gz"), w.signature()); },
         "the download failed"},
        {"a package truncated at the source",
         [](UpdateWorld& w) {
             auto signature = w.signature();
             auto bytes = testing::read_file(w.server.dir() / "corvane.tar.gz");
             w.server.put("corvane.tar.gz", bytes.substr(0, bytes.size() / 2));
             w.describe("2.0.0", w.server.url("corvane.tar.gz"), signature);
         },
         "the signature does not match the package"},
        {"an older version",
         [](UpdateWorld& w) { w.describe("1.1.5", w.server.url("corvane.tar.gz"), w.signature()); }, ""},
        {"the same version",
         [](UpdateWorld& w) { w.describe("1.1.6", w.server.url("corvane.tar.gz"), w.signature()); }, ""},
        {"no package for this system",
         [](UpdateWorld& w) { w.describe("2.0.0", w.server.url("corvane.tar.gz"), w.signature(), "darwin-aarch64-app"); },
         "names no package for linux-"},
        {"a service that never answers",
         [](UpdateWorld& w) { w.settings.endpoints = {w.server.url("never/latest.json")}; },
         "the release service did not answer", CheckOptions{std::chrono::milliseconds(1500)}},
        {"a package missing a module",
         [](UpdateWorld& w) {
             auto files = w.new_files;
             files.erase("libcorvane-gtk.so");
             testing::make_package(w.server.dir() / "corvane.tar.gz", files);
             w.describe("2.0.0", w.server.url("corvane.tar.gz"), w.signature());
         },
         "the package lacks libcorvane-gtk.so"},
        {"a plain-http package from another host",
         [](UpdateWorld& w) { w.describe("2.0.0", "http://updates.invalid/corvane.tar.gz", w.signature()); },
         "the update address must be https"},
    };
    for (const auto& c : cases) {
        UpdateWorld world;
        c.prepare(world);
        auto result = world.update(c.check);
        if (c.error_part.empty()) {
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_FALSE(*result) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_NE(result.error().find(c.error_part), std::string::npos) << c.name << ": " << result.error();
        }
        EXPECT_EQ(testing::read_app(world.app.path()), world.old_files) << c.name;
    }
}

TEST(UpdateInstall, AFailureHalfWayPutsTheOldFilesBack) {
    CORVANE_NEEDS("tar");
    TempDir app("app-folder"), work("update-work");
    const AppFiles old_files = testing::app_files("old");
    testing::write_app(app.path(), old_files);
    // A folder where the package has a file: the last file cannot take its place, after the
    // three before it already did.
    fs::create_directories(app / "corvane-agent" / "inside");
    auto new_files = testing::app_files("new");
    new_files["corvane-agent"] = "agent new";
    new_files["corvane-extra"] = "a file the old app did not have";
    testing::make_package(work / "p.tar.gz", new_files,
                          {"corvane", "libcorvane-app.so", "corvane-extra", "libcorvane-gtk.so", "corvane-doc-crop",
                           "corvane-agent"});
    auto installed = install(work / "p.tar.gz", app.path());
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("cannot replace"), std::string::npos) << installed.error();
    AppFiles now;
    for (const auto& entry : fs::directory_iterator(app.path()))
        if (entry.is_regular_file()) now[entry.path().filename().string()] = testing::read_file(entry.path());
    EXPECT_EQ(now, old_files);
    EXPECT_TRUE(fs::is_directory(app / "corvane-agent" / "inside"));
    // Nothing of the staging is left in the app's folder.
    for (const auto& entry : fs::directory_iterator(app.path()))
        EXPECT_NE(entry.path().filename().string().rfind(".corvane-update-", 0), 0u) << entry.path();
}

TEST(UpdateInstall, AFolderThePersonCannotWriteIsNamedInTheFailure) {
    CORVANE_NEEDS("tar");
    TempDir app("app-folder"), work("update-work");
    const AppFiles old_files = testing::app_files("old");
    testing::write_app(app.path(), old_files);
    testing::make_package(work / "p.tar.gz", testing::app_files("new"));
    // Readable by anyone, writable only by its owner (when the tests run as root, the checks
    // run as another user).
    for (const auto& dir : {app.path(), work.path()}) fs::permissions(dir, fs::perms(0755));
    fs::permissions(work / "p.tar.gz", fs::perms(0644));
    if (::geteuid() != 0) fs::permissions(app.path(), fs::perms(0555));
    const std::string error = testing::run_unprivileged([&] {
        auto installed = install(work / "p.tar.gz", app.path());
        return installed ? std::string("installed") : installed.error();
    });
    if (::geteuid() != 0) fs::permissions(app.path(), fs::perms(0755));
    EXPECT_EQ(error, "cannot write the app's folder " + app.path().string() + ": Permission denied");
    EXPECT_EQ(testing::read_app(app.path()), old_files);
}

TEST(UpdateInstall, OneInstallAtATimePerAppFolder) {
    CORVANE_NEEDS("tar");
    TempDir app("app-folder"), work("update-work");
    const AppFiles old_files = testing::app_files("old");
    testing::write_app(app.path(), old_files);
    testing::make_package(work / "p.tar.gz", testing::app_files("new"));
    // Another running app in the middle of its own install holds the folder.
    const int held = ::open(app.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto installed = install(work / "p.tar.gz", app.path());
    ::close(held);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "another update of " + app.path().string() + " is under way");
    EXPECT_EQ(testing::read_app(app.path()), old_files);
    EXPECT_TRUE(install(work / "p.tar.gz", app.path()));
}

TEST(UpdateInstall, RefusesPackagesWithAnythingButTopLevelFiles) {
    CORVANE_NEEDS("tar");
    TempDir app("app-folder"), work("update-work"), source("package-source");
    const AppFiles old_files = testing::app_files("old");
    testing::write_app(app.path(), old_files);
    testing::write_app(source.path(), testing::app_files("new"));
    fs::create_directories(source / "sub");
    testing::write_file(source / "sub" / "file", "x");
    fs::create_symlink("/etc/passwd", source / "link");
    for (std::string extra : {"sub/file", "link"}) {
        MinisignKey::run({"tar", "-czf", (work / "p.tar.gz").string(), "-C", source.path().string(), "corvane",
                          "libcorvane-app.so", "libcorvane-gtk.so", extra});
        auto installed = install(work / "p.tar.gz", app.path());
        ASSERT_FALSE(installed) << extra;
        EXPECT_NE(installed.error().find("something other than the app's files"), std::string::npos) << installed.error();
        EXPECT_EQ(testing::read_app(app.path()), old_files) << extra;
    }
}

TEST(UpdateSettings, TheEnvironmentPointsTheServiceElsewhere) {
    Settings builtin{{"https://updates.example/pro/latest.json"}, "a2V5"};
    {
        testing::ScopedEnv env("CORVANE_UPDATE_ENDPOINT", std::nullopt);
        env.set("CORVANE_UPDATE_PUBKEY", std::nullopt);
        auto same = settings_from_environment(builtin);
        EXPECT_EQ(same.endpoints, builtin.endpoints);
        EXPECT_EQ(same.public_key, builtin.public_key);
    }
    testing::ScopedEnv env("CORVANE_UPDATE_ENDPOINT", "http://127.0.0.1:9/latest.json");
    env.set("CORVANE_UPDATE_PUBKEY", "b3RoZXI=");
    auto moved = settings_from_environment(builtin);
    EXPECT_EQ(moved.endpoints, std::vector<std::string>{"http://127.0.0.1:9/latest.json"});
    EXPECT_EQ(moved.public_key, "b3RoZXI=");
}

TEST(UpdateSignature, PublicKeyAndSignatureTextsAreRefusedWhenMalformed) {
    CORVANE_NEEDS("minisign");
    MinisignKey key;
    auto parsed = parse_public_key(key.public_key());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(key.public_key().size(), 152u);
    for (std::string_view bad : {"", "bm90IGEga2V5", "untrusted comment: x\nRWQ=\n", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"})
        EXPECT_FALSE(parse_public_key(bad)) << bad;
    for (std::string_view bad : {"", "c2ln", "untrusted comment: a\nRUQ=\ntrusted comment: b\nAAAA\n"})
        EXPECT_FALSE(parse_signature(bad)) << bad;
}

}  // namespace
}  // namespace corvane::updater
