#pragma once
// A release service on loopback (fake_release_server.py) with packages signed by a key pair
// the real minisign makes for the test: what the update tests check, download and install.
#include "core/process.h"
#include "core/text.h"
#include "tests/support/python_server.h"
#include "tests/support/test_support.h"

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::testing {

// A minisign key pair without a password, in a folder of its own.
class MinisignKey {
public:
    MinisignKey() : dir_("minisign-key") {
        run({"minisign", "-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
    }

    // As the settings carry it: the Base64 of the two-line public-key file.
    std::string public_key() const { return base64_encode(read_file(dir_ / "key.pub")); }

    // The Base64 of the signature file of `file` (prehashed by default, as minisign makes it).
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& comment = "timestamp:1766880000\tfile:package") const {
        const auto out = dir_ / "out.minisig";
        std::vector<std::string> argv{"minisign", "-S", "-W", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                      "-x", out.string(), "-t", comment};
        if (legacy) argv.push_back("-l");
        run(argv);
        return base64_encode(read_file(out));
    }

    static void run(const std::vector<std::string>& argv) {
        ProcessOptions options;
        options.argv = argv;
        options.timeout = std::chrono::seconds(120);
        auto out = run_process(options);
        if (!out || !out->success()) throw std::runtime_error(argv[0] + " failed: " + (out ? out->err : out.error()));
    }

private:
    TempDir dir_;
};

// The files of an app folder: name → content (each made executable when its name says so).
using AppFiles = std::map<std::string, std::string>;

inline AppFiles app_files(const std::string& tag) {
    return {{"corvane", "#!/bin/sh\necho corvane " + tag + "\n"},
            {"libcorvane-app.so", "app module " + tag},
            {"libcorvane-gtk.so", "gtk module " + tag},
            {"corvane-doc-crop", "crop helper " + tag}};
}

inline void write_app(const std::filesystem::path& dir, const AppFiles& files) {
    for (const auto& [name, content] : files) {
        write_file(dir / name, content);
        std::filesystem::permissions(dir / name, name.find('.') == std::string::npos ? std::filesystem::perms(0755)
                                                                                      : std::filesystem::perms(0644));
    }
}

// What an app folder holds now, to compare before and after.
inline AppFiles read_app(const std::filesystem::path& dir) {
    AppFiles out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out[entry.path().filename().string()] = read_file(entry.path());
    return out;
}

// A gzip-compressed tar of `files` (in that order) made by GNU tar, at `package`.
inline void make_package(const std::filesystem::path& package, const AppFiles& files,
                         const std::vector<std::string>& order = {}) {
    TempDir source("package-source");
    write_app(source.path(), files);
    std::vector<std::string> argv{"tar", "-czf", package.string(), "-C", source.path().string()};
    if (order.empty())
        for (const auto& [name, content] : files) argv.push_back(name);
    else
        argv.insert(argv.end(), order.begin(), order.end());
    MinisignKey::run(argv);
}

class ReleaseServer {
public:
    ReleaseServer() : dir_("release-server"), server_("fake_release_server.py", {dir_.path().string()}, "release server") {}

    std::string url(const std::string& path) const { return server_.origin() + "/" + path; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    void put(const std::string& name, const std::string& bytes) const { write_file(dir_ / name, bytes); }
    std::vector<json> requests() const { return json_lines(dir_ / "requests.jsonl"); }

private:
    TempDir dir_;
    PythonServer server_;
};

}  // namespace corvane::testing
