#include "features/clipboard/clipboard.h"

#include "core/process.h"
#include "core/time.h"
#include "features/clipboard/png.h"
#include "tests/support/requires.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// A 2×1 BMP (24 bits, one red and one blue pixel): an image type other than PNG.
std::string tiny_bmp() {
    const unsigned char bytes[] = {
        'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,                        // file header
        40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 8, 0, 0, 0,  // info header
        0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 255, 255, 0, 0, 0, 0,                                              // red, blue, padding
    };
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A private X server for the test, so the clipboard starts empty and nothing else touches it.
class PrivateDisplay {
public:
    PrivateDisplay() {
        ProcessOptions options;
        options.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "64x64x24"};
        auto child = ChildProcess::spawn(options, false, true, true);
        if (!child) return;
        server_.emplace(std::move(*child));
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{server_->stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(server_->stdout_fd(), &c, 1) != 1) break;
            if (c == '\n') {
                display_ = ":" + number;
                env_.set("DISPLAY", display_);
                return;
            }
            number += c;
        }
    }
    bool ready() const { return !display_.empty(); }

private:
    std::optional<ChildProcess> server_;  // ends with the fixture, taking every clipboard owner with it
    std::string display_;
    ScopedEnv env_;
};

class Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANE_NEEDS("Xvfb", "xclip");
        display_.emplace();
        if (!display_->ready()) CORVANE_MACHINE_SKIP("x-server");
    }

    // Puts `bytes` on the clipboard under one target, the way another application would.
    static void offer(const std::string& target, const std::string& bytes) {
        corvane::testing::TempDir dir("corvane-clip-offer");
        write_file(dir / "data", bytes);
        ProcessOptions options;
        // The background owner must not hold our pipes, or the run would wait for it.
        options.argv = {"sh", "-c", "xclip -selection clipboard -i -t \"$1\" <\"$2\" >/dev/null 2>&1", "sh", target,
                        (dir / "data").string()};
        options.timeout = 10s;
        auto run = run_process(options);
        ASSERT_TRUE(run && run->success()) << target;
        // xclip takes the selection in a background copy after the command above has returned,
        // so until then the previous owner still answers.
        const std::string targets = "TARGETS\n" + target + "\n";
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (served("TARGETS") != targets || served(target) != bytes) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the new owner never took the clipboard: " << target;
            std::this_thread::sleep_for(20ms);
        }
    }

    // What the clipboard owner serves for one target, read with xclip directly.
    static std::string served(const std::string& target) {
        ProcessOptions options;
        options.argv = {"xclip", "-selection", "clipboard", "-o", "-t", target};
        options.timeout = 10s;
        auto run = run_process(options);
        return run && run->success() ? run->out : "<nothing>";
    }

    TempDir temp{"corvane-clip"};

private:
    std::optional<PrivateDisplay> display_;
};

TEST_F(Clipboard, AnEmptyClipboardHoldsNothing) {
    EXPECT_EQ(clipboard_has_files_blocking(), false);
    EXPECT_EQ(clipboard_read_files_blocking(), std::vector<std::string>());
    EXPECT_EQ(clipboard_has_image_native_blocking(), false);
    EXPECT_EQ(clipboard_read_text_native_blocking(), "");
    auto saved = clipboard_save_image_native_blocking((temp / "new/inbox").string());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "no image in clipboard");
    EXPECT_TRUE(fs::is_directory(temp / "new/inbox")) << "the folder is made first and stays";
    EXPECT_TRUE(fs::is_empty(temp / "new/inbox"));
}

TEST_F(Clipboard, WrittenFilesComeBackUnchanged) {
    const std::string base = temp.path().string();
    const std::vector<std::string> paths = {
        base + "/plain.md",
        base + "/with space.txt",
        base + "/quote\" and back\\slash",
        base + "/line\nfeed and carriage\rreturn",
        base + "/\ud55c\uae00 \u00e9t\u00e9.md",
        base + "/%41 literal percent & ?#",
        base + "/ leading and trailing ",
        base + "/dir/",
    };
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut" : "copy");
        ASSERT_TRUE(clipboard_write_files_blocking(paths, cut));
        EXPECT_EQ(clipboard_has_files_blocking(), true);
        EXPECT_EQ(clipboard_read_files_blocking(), paths);
        EXPECT_EQ(clipboard_has_image_native_blocking(), false);
    }
    // What other applications see: file URLs, percent-encoded, CRLF after each.
    ASSERT_TRUE(clipboard_write_files_blocking({base + "/a b\"c.txt", "/tmp/\u00e9"}, false));
    // xclip takes the selection in a background copy after the write has returned; until then
    // the previous list, of the same type, is still served.
    const std::string expected = "file://" + base + "/a%20b%22c.txt\r\nfile:///tmp/%C3%A9\r\n";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (served("text/uri-list") != expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(served("text/uri-list"), expected);
    EXPECT_EQ(served("TARGETS"), "TARGETS\ntext/uri-list\n");
}

TEST_F(Clipboard, WriteLimitsAndNoOps) {
    offer("UTF8_STRING", "keep me");
    ASSERT_TRUE(clipboard_write_files_blocking({}, false)) << "no paths: nothing runs";
    EXPECT_EQ(clipboard_read_text_native_blocking(), "keep me");

    std::vector<std::string> too_many;
    for (int i = 0; i < 201; ++i) too_many.push_back(fmt::format("/tmp/f{}", i));
    auto refused = clipboard_write_files_blocking(too_many, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Too many files (201). Maximum 200 per clipboard write.");
    EXPECT_EQ(clipboard_read_text_native_blocking(), "keep me") << "a refused write leaves the clipboard alone";

    too_many.pop_back();
    ASSERT_TRUE(clipboard_write_files_blocking(too_many, false));
    EXPECT_EQ(clipboard_read_files_blocking(), too_many);
}

TEST_F(Clipboard, FileListsFromOtherApplications) {
    struct Case {
        std::string what, target, content;
        bool has_files;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"comments, blank lines, localhost and other URLs", "text/uri-list",
         "# copied\r\nfile:///srv/a%20b\r\n\r\n  file://localhost/srv/c  \r\nhttps://example.com/x\r\nfile://otherhost/d\r\n"
         "FILE://LOCALHOST/srv/e\r\n",
         true, {"/srv/a b", "/srv/c", "/srv/e"}},
        {"a web address first", "text/uri-list", "https://example.com/\r\nfile:///srv/a\r\n", false, {"/srv/a"}},
        {"a GNOME file manager's copy", "x-special/gnome-copied-files", "copy\nfile:///srv/g%C3%A9\nfile:///srv/h", true,
         {"/srv/g\u00e9", "/srv/h"}},
        {"plain text that looks like a URL", "UTF8_STRING", "file:///srv/a", false, {}},
        {"an image", "image/png", "\x89PNG\r\n\x1a\n", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        offer(c.target, c.content);
        EXPECT_EQ(clipboard_has_files_blocking(), c.has_files);
        EXPECT_EQ(clipboard_read_files_blocking(), c.files);
    }
}

TEST_F(Clipboard, TextComesBackAsItIs) {
    struct Case {
        std::string what, target, content, text;
    };
    const Case cases[] = {
        {"UTF-8 with surrounding white space", "UTF8_STRING", "  h\u00e9llo\n\n", "  h\u00e9llo\n\n"},
        {"invalid bytes", "UTF8_STRING", "a\xff" "b", "a\uFFFD" "b"},
        {"only the generic text type", "text/plain;charset=utf-8", "generic", "generic"},
        {"an image only", "image/png", "\x89PNG\r\n\x1a\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        offer(c.target, c.content);
        EXPECT_EQ(clipboard_read_text_native_blocking(), c.text);
    }
}

// Stands in for xclip and passes every run on to it, but another application takes the
// clipboard (with the type `$NEXT_TARGET` and the bytes of `$NEXT_FILE`) just before a content
// read: before the first one, or before every one when `$EVERY_READ` is set, each time with
// "-{n}" added to the bytes. The targets were then read from the owner that has just left.
constexpr char kSwitchingXclip[] = R"sh(#!/bin/sh
case "$*" in
  *"-o -t TARGETS"*) ;;
  *"-o -t "*)
    if [ -n "$EVERY_READ" ] || [ ! -e "$COUNTER" ]; then
      count=$(( $(cat "$COUNTER" 2>/dev/null || echo 0) + 1 )); echo $count >"$COUNTER"
      next="$NEXT_FILE"
      if [ -n "$EVERY_READ" ]; then
        next="$NEXT_FILE.$count"; { cat "$NEXT_FILE"; printf -- '-%s' "$count"; } >"$next"
      fi
      xclip -selection clipboard -i -t "$NEXT_TARGET" <"$next" >/dev/null 2>&1
      i=0
      until xclip -selection clipboard -o -t TARGETS 2>/dev/null | grep -qx "$NEXT_TARGET" &&
            [ "$(xclip -selection clipboard -o -t "$NEXT_TARGET" 2>/dev/null)" = "$(cat "$next")" ]; do
        i=$((i + 1)); [ $i -gt 400 ] && exit 7
        sleep 0.05
      done
    fi ;;
esac
exec xclip "$@"
)sh";

TEST_F(Clipboard, ReadsNeverMixTwoOwners) {
    const fs::path fake = temp / "xclip-switching";
    write_file(fake, kSwitchingXclip);
    fs::permissions(fake, fs::perms::owner_all);
    const Tool tool{fake.string(), 60s};
    const std::string png_signature = "\x89PNG\r\n\x1a\n";

    enum class Read { text, files };
    struct Case {
        std::string what;
        Read read;
        std::string first_target, first_content;
        std::string next_target, next_content;
        bool every_read;
        std::string answer;  // the text, or the file list as JSON
        int switches;
    };
    const Case cases[] = {
        {"text, then an image", Read::text, "UTF8_STRING", "words", "image/png", png_signature, false, "", 1},
        {"a file list, then text that reads as one", Read::files, "text/uri-list", "file:///srv/listed\r\n",
         "UTF8_STRING", "file:///srv/typed", false, "[]", 1},
        {"text, then other text", Read::text, "UTF8_STRING", "old", "UTF8_STRING", "new", false, "new", 1},
        {"an owner that changes before every read", Read::text, "UTF8_STRING", "first", "UTF8_STRING", "next", true,
         "", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        offer(c.first_target, c.first_content);
        write_file(temp / "next", c.next_content);
        fs::remove(temp / "switches");
        ScopedEnv env("NEXT_TARGET", c.next_target);
        env.set("NEXT_FILE", (temp / "next").string());
        env.set("EVERY_READ", c.every_read ? std::optional<std::string>("1") : std::nullopt);
        env.set("COUNTER", (temp / "switches").string());
        if (c.read == Read::text) {
            auto text = clipboard_read_text_native_blocking(tool);
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(*text, c.answer);
        } else {
            auto files = clipboard_read_files_blocking(tool);
            ASSERT_TRUE(files) << files.error();
            EXPECT_EQ(json(*files).dump(), c.answer);
        }
        // The owner really changed under the read, as often as the case says; after five
        // changes in a row the read gives up.
        EXPECT_EQ(read_file(temp / "switches"), fmt::format("{}\n", c.switches));
    }
}

TEST_F(Clipboard, ImagesAreSavedAsPng) {
    auto png = convert_to_png(tiny_bmp());
    ASSERT_TRUE(png && looks_like_png(*png));

    struct Case {
        std::string what, target, content;
        std::string dir;  // under the temporary folder
        bool png_as_is;
    };
    const Case cases[] = {
        {"a PNG", "image/png", *png, "shots", true},
        {"a BMP, converted", "image/bmp", tiny_bmp(), "a/b/c", false},
        {"a folder ending in a slash", "image/png", *png, "slash/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        offer(c.target, c.content);
        EXPECT_EQ(clipboard_has_image_native_blocking(), true);
        const std::string dir = (temp / c.dir).string();
        auto before = unix_millis_now();
        auto saved = clipboard_save_image_native_blocking(dir);
        auto after = unix_millis_now();
        ASSERT_TRUE(saved) << saved.error();
        ASSERT_TRUE(saved->starts_with(dir + "/paste-") && saved->ends_with(".png")) << *saved;
        auto stamp = std::stoll(saved->substr(dir.size() + 7, saved->size() - dir.size() - 11));
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        std::string written = read_file(*saved);
        if (c.png_as_is) {
            EXPECT_EQ(written, c.content);
        }
        EXPECT_TRUE(looks_like_png(written));
        EXPECT_TRUE(convert_to_png(written)) << "the file must be a readable image";
    }
}

TEST_F(Clipboard, SavingFailsClearlyWithoutAnImage) {
    struct Case {
        std::string what, target, content, error;
    };
    const Case cases[] = {
        {"text only", "UTF8_STRING", "not a picture", "no image in clipboard"},
        {"an image type whose bytes are no image", "image/png", "garbage", "no image in clipboard"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        offer(c.target, c.content);
        auto saved = clipboard_save_image_native_blocking(temp.path().string());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), c.error);
    }
    write_file(temp / "a-file", "x");
    auto saved = clipboard_save_image_native_blocking((temp / "a-file/sub").string());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("mkdir: ")) << saved.error();
    for (auto& entry : fs::directory_iterator(temp.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("paste-")) << "no partial PNG may remain";
}

// What each command answers when the clipboard program misbehaves; no X server needed.
TEST(ClipboardTool, FailuresAreReportedInEachCommandsWords) {
    TempDir dir("corvane-clip-tool");
    write_file(dir / "exits-3", "#!/bin/sh\ncat >/dev/null\necho 'Error: something' >&2\nexit 3\n");
    write_file(dir / "hangs", "#!/bin/sh\nexec sleep 30\n");
    for (auto name : {"exits-3", "hangs"}) fs::permissions(dir / name, fs::perms::owner_all);

    struct Expected {
        std::string has_files, read_files, write, has_image, read_text, save_image;
    };
    struct Case {
        std::string what;
        Tool tool;
        Expected expected;
    };
    const std::string missing = (dir / "missing-xclip").string();
    const Case cases[] = {
        {"program missing",
         {missing, 5s},
         {"Failed to spawn osascript: " + missing + ": No such file or directory",
          "Failed to spawn osascript JXA: " + missing + ": No such file or directory",
          "Failed to spawn osascript JXA: " + missing + ": No such file or directory",
          "osascript spawn: " + missing + ": No such file or directory",
          "pbpaste spawn: " + missing + ": No such file or directory",
          "osascript spawn: " + missing + ": No such file or directory"}},
        {"program fails",
         {(dir / "exits-3").string(), 5s},
         {"false", "[]", "osascript JXA exited with exit status: 3", "osascript exit 3", "pbpaste exit 3",
          "osascript exit 3"}},
        {"program hangs past the time-out",
         {(dir / "hangs").string(), 300ms},
         {"false", "[]", "osascript JXA exited with signal: 9 (SIGKILL)", "osascript exit -1", "pbpaste exit -1",
          "osascript exit -1"}},
    };
    auto text = [](const auto& result) -> std::string {
        if (!result) return result.error();
        if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, bool>) return *result ? "true" : "false";
        else return json(*result).dump();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(text(clipboard_has_files_blocking(c.tool)), c.expected.has_files);
        EXPECT_EQ(text(clipboard_read_files_blocking(c.tool)), c.expected.read_files);
        auto written = clipboard_write_files_blocking({"/tmp/x"}, false, c.tool);
        EXPECT_EQ(written ? std::string("null") : written.error(), c.expected.write);
        EXPECT_EQ(text(clipboard_has_image_native_blocking(c.tool)), c.expected.has_image);
        EXPECT_EQ(text(clipboard_read_text_native_blocking(c.tool)), c.expected.read_text);
        EXPECT_EQ(text(clipboard_save_image_native_blocking((dir / "out").string(), c.tool)), c.expected.save_image);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    }
}

TEST(ClipboardTool, WithoutADisplayNothingIsOnTheClipboard) {
    CORVANE_NEEDS("xclip");
    ScopedEnv env("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_EQ(clipboard_has_files_blocking(), false);
    EXPECT_EQ(clipboard_read_files_blocking(), std::vector<std::string>());
    auto text = clipboard_read_text_native_blocking();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "pbpaste exit 1") << "the terminal then falls back to the webview's clipboard";
}

TEST(ClipboardUriList, EncodesAndDecodesPaths) {
    EXPECT_EQ(to_uri_list({"/a b/c\u00e9", "/x-y_z.~/%"}), "file:///a%20b/c%C3%A9\r\nfile:///x-y_z.~/%25\r\n");
    struct Case {
        std::string_view text;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"file:///a\nfile:///b", {"/a", "/b"}},
        {"FILE:///upper", {"/upper"}},
        {"file:/short/form\r\n", {"/short/form"}},
        {"file:///q?query#frag", {"/q"}},
        {"file:///nul%00byte\nfile:relative\nfile://\nfile:///", {"/"}},
        {"file:///bad%FFbyte", {"/bad\uFFFDbyte"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.text), c.paths) << c.text;
}

TEST(ClipboardCommands, AreAsyncAndBindTheirArguments) {
    commands::CommandTable table;
    register_commands(table);
    for (auto name : {"clipboard_has_files", "clipboard_read_files", "clipboard_write_files", "clipboard_has_image_native",
                      "clipboard_read_text_native", "clipboard_save_image_native"}) {
        auto* command = table.find(name);
        ASSERT_TRUE(command) << name;
        EXPECT_EQ(command->mode, commands::Mode::async) << name;
    }
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    std::vector<std::string> many(201, "/tmp/x");
    const Case cases[] = {
        {"clipboard_write_files", {{"paths", {"/a"}}}, "command clipboard_write_files missing required key cut"},
        {"clipboard_write_files", {{"cut", false}}, "command clipboard_write_files missing required key paths"},
        {"clipboard_write_files", {{"paths", "/a"}, {"cut", false}},
         "invalid args `paths` for command `clipboard_write_files`: invalid type: string \"/a\", expected a sequence"},
        {"clipboard_write_files", {{"paths", many}, {"cut", true}}, "Too many files (201). Maximum 200 per clipboard write."},
        {"clipboard_save_image_native", json::object(), "command clipboard_save_image_native missing required key dir"},
    };
    for (const auto& c : cases) {
        auto answer = table.find(c.command)->sync(commands::Args(c.command, c.args), commands::CallContext{"main", AppHandle{}});
        ASSERT_FALSE(answer) << c.args.dump();
        EXPECT_EQ(answer.error(), c.error);
    }
    auto none = table.find("clipboard_write_files")->sync(commands::Args("clipboard_write_files", {{"paths", json::array()}, {"cut", false}}),
                                                          commands::CallContext{"main", AppHandle{}});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->is_null());
}

}  // namespace
}  // namespace corvane::clipboard
