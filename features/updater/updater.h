#pragma once
// The update service: asks the release service whether a newer version exists, downloads its
// package, checks the package's minisign signature against the key the app carries, and puts
// the new files in place of the running app's, all of them or none.
//
// The release description (JSON) at the endpoint:
//     {"version": "1.2.0", "notes": "…", "pub_date": "2026-12-01T10:00:00Z",
//      "platforms": {"linux-x86_64-tarball": {"url": "https://…", "signature": "…"}}}
// "name" stands in for a missing "version"; a top-level "url" and "signature" serve every
// target when there is no "platforms". The signature is the Base64 of the package's minisign
// signature file.
//
// A package is a gzip-compressed tar of the app's folder as it ships: only regular files at its
// top level (the executable "corvane", the modules it loads, "libcorvane-app.so" and
// "libcorvane-gtk.so", and the helper programs beside them); it must hold those three.
#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::updater {

// The built-in settings; CORVANE_UPDATE_ENDPOINT and CORVANE_UPDATE_PUBKEY replace them.
struct Settings {
    std::vector<std::string> endpoints;
    std::string public_key;  // Base64 of minisign's two-line public-key text
};
Settings settings_from_environment(Settings builtin);

// A semantic version: numbers, pre-release identifiers, build text (which takes no part in
// the order).
struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
    std::string build;
    std::string text() const;
};
// "1.2.3", "1.2.3-beta.2+7" (an initial "v" is allowed).
Result<SemVer> parse_version(std::string_view text);
// <0, 0, >0 by semantic-version precedence.
int compare(const SemVer& a, const SemVer& b);

// The names the description's "platforms" are looked up by, in order: the system, processor
// and package words joined by "-", then without the package word ("linux-x86_64-tarball",
// "linux-x86_64").
std::vector<std::string> target_names();
std::string processor_word();

struct Release {
    SemVer version;
    std::string notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // as the description carries it
    std::string raw_json;
};

// Reads a description and picks the entry of the first of `targets` it has. Fails naming what
// is wrong ("the release description names no package for linux-x86_64-tarball or …").
Result<Release> read_release(std::string_view text, const std::vector<std::string>& targets);

struct CheckOptions {
    std::chrono::milliseconds timeout{30'000};
};

// Asks the endpoints in turn; the first that answers a description decides. Answers nothing
// when that version is not newer than `current`.
Result<std::optional<Release>> check(const Settings& settings, const SemVer& current, const CheckOptions& options = {});

struct DownloadEvents {
    std::function<void(std::optional<uint64_t> content_length)> started;
    std::function<void(uint64_t chunk_length)> progress;
    std::function<void()> finished;
};

struct DownloadOptions {
    // The longest the server may stay silent; the whole download has no limit of its own.
    std::chrono::milliseconds silence{60'000};
    uint64_t max_bytes = uint64_t{1} << 30;
};

// Downloads the release's package to `into` (a file that appears only whole) and checks its
// signature against the settings' key; a package that does not verify is deleted.
Result<void> download(const Release& release, const Settings& settings, const std::filesystem::path& into,
                      const DownloadEvents& events = {}, const DownloadOptions& options = {});

// The file names a package must hold: they load one another and stay together.
const std::vector<std::string>& required_files();

// Replaces the files of `app_dir` with the package's: everything is unpacked into a folder
// beside them first, then each file is renamed over its old one, and when any step fails the
// files already replaced get their old ones back. A failure leaves the old app whole.
Result<void> install(const std::filesystem::path& package, const std::filesystem::path& app_dir);

// The folder of the running executable.
Result<std::filesystem::path> running_app_dir();

}  // namespace corvane::updater
