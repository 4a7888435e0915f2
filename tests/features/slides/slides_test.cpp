#include "features/slides/slides.h"

#include "core/json.h"
#include "features/slides/blake3.h"
#include "features/slides/internal.h"
#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"
#include "tests/support/outliving.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace corvane::slides {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::keep_for_the_run;
using corvane::testing::lines_of;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Stands in for soffice: records its arguments and, unless told otherwise, writes
// "PDF of <deck name>" as "<stem>.pdf" into the --outdir folder. The deck named in
// $FAKE_SOFFICE_WRITE_EARLY gets its file at once and the process lingers a second.
constexpr const char* kFakeSoffice = R"(#!/bin/sh
[ -n "$FAKE_SOFFICE_LOG" ] && printf '%s\n' "$@" > "$FAKE_SOFFICE_LOG"
outdir=""; prev=""
for a in "$@"; do [ "$prev" = "--outdir" ] && outdir="$a"; prev="$a"; input="$a"; done
name=$(basename "$input"); stem="${name%.*}"
if [ "$name" = "$FAKE_SOFFICE_WRITE_EARLY" ]; then
  printf 'PDF of %s' "$name" > "$outdir/$stem.pdf"; sleep 1; exit 0
fi
case "$FAKE_SOFFICE_MODE" in
  sleep) sleep 60 ;;
  fail) exit 3 ;;
  nopdf) exit 0 ;;
esac
[ -n "$FAKE_SOFFICE_DELAY" ] && sleep "$FAKE_SOFFICE_DELAY"
printf 'PDF of %s' "$name" > "$outdir/$stem.pdf"
)";

// A home folder whose name holds a space (profile URLs must survive it), a fake soffice, and a
// headless shell that records the progress events.
struct Pipeline {
    TempDir home{"corvane home"};
    TempDir work{"corvane-slides"};
    ScopedEnv env;
    shell::HeadlessShell* shell = keep_for_the_run(new shell::HeadlessShell({.stdio_driver = false}));  // outlives late emits
    ManagedState states;
    AppHandle app{shell, &states};
    ConvertOptions options;
    fs::path soffice_log = work / "soffice-args.txt";

    Pipeline() {
        env.set("HOME", home.path().string());
        env.set("XDG_CACHE_HOME", std::nullopt);
        env.set("FAKE_SOFFICE_LOG", soffice_log.string());
        env.set("FAKE_SOFFICE_MODE", "ok");
        env.set("FAKE_SOFFICE_DELAY", std::nullopt);
        env.set("FAKE_SOFFICE_WRITE_EARLY", std::nullopt);
        fs::path fake = work / "bin" / "soffice";
        write_file(fake, kFakeSoffice);
        fs::permissions(fake, fs::perms::owner_all);
        options.locate_soffice = [fake] { return std::optional<std::string>(fake.string()); };
        options.poll = 20ms;
    }

    fs::path deck(const std::string& name, const std::string& bytes) {
        fs::path path = work / "decks" / name;
        write_file(path, bytes);
        return path;
    }

    std::vector<std::string> progress() const {
        std::vector<std::string> out;
        for (const auto& e : shell->event_log())
            if (e.name == "pptx-progress") out.push_back(e.payload.get<std::string>());
        return out;
    }

    fs::path profile_root() const { return home / ".cache" / "Corvane" / "lo-profiles"; }
};

std::string key_of(const std::string& bytes) {
    Blake3 h;
    h.update(bytes);
    return h.hex().substr(0, 16);
}

bool empty_folder(const fs::path& dir) {
    std::error_code ec;
    return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
}

TEST(SlidesPipeline, ConvertsOnceThenAnswersFromTheCache) {
    Pipeline p;
    auto deck = p.deck("talk.pptx", "deck bytes one");
    const fs::path root = deck.parent_path() / ".corvane-pptx-cache";
    const fs::path cache_file = root / (key_of("deck bytes one") + ".pdf");

    auto first = soffice_pptx_to_pdf_sync(deck.string(), p.app, p.options);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->pdf_path, cache_file.string());
    EXPECT_FALSE(first->cached);
    EXPECT_EQ(read_file(cache_file), "PDF of talk.pptx");
    auto stages = p.progress();
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages[0], "starting");
    EXPECT_EQ(stages[1], "hashing");

    // Only the cache file stays: no lock, no output folder, no probe, no profile.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{cache_file.filename().string()});
    EXPECT_TRUE(empty_folder(p.profile_root()));

    // The profile is a file URL, percent-encoded: the home folder's name has a space.
    auto args = lines_of(read_file(p.soffice_log));
    ASSERT_EQ(args.size(), 9u);
    EXPECT_TRUE(args[0].starts_with("-env:UserInstallation=file://")) << args[0];
    EXPECT_NE(args[0].find("corvane%20home-"), std::string::npos) << args[0];
    EXPECT_EQ(args[0].find(' '), std::string::npos) << args[0];
    const std::vector<std::string> middle(args.begin() + 1, args.begin() + 7);
    EXPECT_EQ(middle, (std::vector<std::string>{
                          "--headless", "--norestore", "--nolockcheck", "--convert-to",
                          R"(pdf:impress_pdf_Export:{"EmbedStandardFonts":{"type":"boolean","value":"true"}})",
                          "--outdir"}));
    EXPECT_EQ(middle[4].size(), 79u);
    EXPECT_EQ(args[8], deck.string());

    auto before = p.progress().size();
    auto second = soffice_pptx_to_pdf_sync(deck.string(), p.app, p.options);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->pdf_path, first->pdf_path);
    EXPECT_TRUE(second->cached);
    auto all = p.progress();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              (std::vector<std::string>{"starting", "hashing", "cached"}));
}

TEST(SlidesPipeline, DecksSharingAStemNeverTakeEachOthersPdf) {
    // "deck.ppt" and "deck.pptx" make soffice write "deck.pdf" both times; converting them at
    // once must still cache each deck's own PDF under its own key. The first deck's file is
    // written before, and collected after, the second deck's.
    Pipeline p;
    p.env.set("FAKE_SOFFICE_DELAY", "0.5");
    p.env.set("FAKE_SOFFICE_WRITE_EARLY", "deck.ppt");
    p.env.set("FAKE_SOFFICE_LOG", std::nullopt);
    auto a = p.deck("deck.ppt", "old format deck");
    auto b = p.deck("deck.pptx", "new format deck");
    auto first = std::async(std::launch::async, [&] { return soffice_pptx_to_pdf_sync(a.string(), p.app, p.options); });
    auto second = std::async(std::launch::async, [&] { return soffice_pptx_to_pdf_sync(b.string(), p.app, p.options); });
    auto ra = first.get();
    auto rb = second.get();
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_EQ(read_file(ra->pdf_path), "PDF of deck.ppt");
    EXPECT_EQ(read_file(rb->pdf_path), "PDF of deck.pptx");
}

TEST(SlidesPipeline, SameDeckAtOnceConvertsOnce) {
    Pipeline p;
    p.env.set("FAKE_SOFFICE_DELAY", "0.5");
    auto deck = p.deck("same.pptx", "shared content");
    auto first = std::async(std::launch::async, [&] { return soffice_pptx_to_pdf_sync(deck.string(), p.app, p.options); });
    auto second = std::async(std::launch::async, [&] { return soffice_pptx_to_pdf_sync(deck.string(), p.app, p.options); });
    auto r1 = first.get();
    auto r2 = second.get();
    ASSERT_TRUE(r1) << r1.error();
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ(r1->pdf_path, r2->pdf_path);
    EXPECT_NE(r1->cached, r2->cached) << "one converts, the other finds its result";
}

TEST(SlidesPipeline, FallsBackToTheUserCacheWhenTheDeckFolderIsNotWritable) {
    Pipeline p;
    auto deck = p.deck("ro.pptx", "read only deck");
    // The local cache folder cannot be made: its name is taken by a file.
    write_file(deck.parent_path() / ".corvane-pptx-cache", "not a folder");
    auto converted = soffice_pptx_to_pdf_sync(deck.string(), p.app, p.options);
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->pdf_path,
              (p.home / ".cache" / "Corvane" / "pptx-pdf" / (key_of("read only deck") + ".pdf")).string());

    // Permission checks only bite for an ordinary user.
    TempDir ro{"corvane-ro"};
    fs::permissions(ro.path(), fs::perms::owner_all | fs::perms::others_all);
    auto ro_deck = ro / "locked";
    fs::create_directories(ro_deck);
    fs::permissions(ro_deck, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
    std::string verdict = corvane::testing::run_unprivileged(
        [&] { return cache_root_local((ro_deck / "x.pptx").string()) ? std::string("local") : std::string("none"); });
    EXPECT_EQ(verdict, "none");
    EXPECT_EQ(cache_root_local((p.work / "open" / "x.pptx").string()), p.work / "open" / ".corvane-pptx-cache");
}

TEST(SlidesPipeline, FailuresLeaveNothingUnderTheKey) {
    struct Case {
        std::string mode;      // fake soffice behaviour; "missing" = no soffice at all
        std::string expected;  // error text, or its start for the dependency record
    };
    const Case cases[] = {
        {"fail", "soffice exit 3"},
        {"nopdf", "soffice reported success but no PDF found"},
        {"missing", R"(DEPENDENCY_MISSING:{"dep_id":"soffice","dep_label":"LibreOffice","purpose":"PPTX → PDF 변환",)"},
    };
    for (const auto& c : cases) {
        Pipeline p;
        p.env.set("FAKE_SOFFICE_MODE", c.mode);
        if (c.mode == "missing") p.options.locate_soffice = [] { return std::optional<std::string>(); };
        auto deck = p.deck("broken.pptx", "bytes for " + c.mode);
        auto converted = soffice_pptx_to_pdf_sync(deck.string(), p.app, p.options);
        ASSERT_FALSE(converted) << c.mode;
        EXPECT_TRUE(converted.error().starts_with(c.expected)) << c.mode << ": " << converted.error();
        const fs::path root = deck.parent_path() / ".corvane-pptx-cache";
        EXPECT_TRUE(empty_folder(root)) << c.mode;
        EXPECT_TRUE(empty_folder(p.profile_root())) << c.mode;
        EXPECT_FALSE(cancel_convert(deck.string())) << c.mode << ": registration left behind";
        bool dependency_event = false;
        for (const auto& e : p.shell->event_log())
            if (e.name == "corvane:dependency-missing") {
                dependency_event = true;
                EXPECT_EQ(e.payload["dep_id"], "soffice");
                EXPECT_EQ(e.payload["brew_present"], false);
            }
        EXPECT_EQ(dependency_event, c.mode == "missing") << c.mode;
    }
}

TEST(SlidesPipeline, RefusesWhatIsNotADeckFile) {
    Pipeline p;
    for (const std::string& input : {(p.work / "nothing.pptx").string(), p.work.path().string()}) {
        auto converted = soffice_pptx_to_pdf_sync(input, p.app, p.options);
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error(), "input is not a file: " + input);
    }
    EXPECT_EQ(p.progress(), (std::vector<std::string>{"starting", "starting"}));
}

TEST(SlidesPipeline, ADeckNameThatIsNotUtf8FailsAfterConverting) {
    Pipeline p;
    auto deck = p.deck("\xff\xfe.pptx", "odd name");
    auto converted = soffice_pptx_to_pdf_sync(deck.string(), p.app, p.options);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(), "bad input stem");
    EXPECT_TRUE(empty_folder(deck.parent_path() / ".corvane-pptx-cache"));
}

TEST(SlidesPipeline, CancelStopsSofficePromptly) {
    Pipeline p;
    p.env.set("FAKE_SOFFICE_MODE", "sleep");
    auto deck = p.deck("long.pptx", "a long deck");
    auto running = std::async(std::launch::async, [&] { return soffice_pptx_to_pdf_sync(deck.string(), p.app, p.options); });

    // Another spelling of the same deck is not the registered path.
    const std::string other = (p.work / "decks" / "." / "long.pptx").string();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!cancel_convert(deck.string())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the conversion never registered";
        std::this_thread::sleep_for(10ms);
    }
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_FALSE(cancel_convert(other));
    auto result = running.get();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s) << "the stand-in would run for a minute";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled by user");
    EXPECT_EQ(p.progress().back(), "cancelled");
    EXPECT_TRUE(empty_folder(deck.parent_path() / ".corvane-pptx-cache"));
    EXPECT_TRUE(empty_folder(p.profile_root()));
    EXPECT_FALSE(cancel_convert(deck.string()));
}

TEST(SlidesPipeline, SofficeThatRunsTooLongIsKilled) {
    Pipeline p;
    p.env.set("FAKE_SOFFICE_MODE", "sleep");
    p.options.soffice_timeout = 1500ms;
    auto deck = p.deck("slow.pptx", "a slow deck");
    const auto start = std::chrono::steady_clock::now();
    auto converted = soffice_pptx_to_pdf_sync(deck.string(), p.app, p.options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(), "soffice timeout after 1s");
    auto stages = p.progress();
    EXPECT_NE(std::find(stages.begin(), stages.end(), "converting:1"), stages.end());
    EXPECT_TRUE(empty_folder(deck.parent_path() / ".corvane-pptx-cache"));
}

TEST(SlidesCacheLock, TakesOverOnlyLocksOlderThanTenMinutes) {
    TempDir dir{"corvane-lock"};
    const fs::path lock = dir / "k.lock";
    auto age_lock = [&](int seconds) {
        write_file(lock, "pid=1\n");
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        struct timespec times[2] = {{now.count() - seconds, 0}, {now.count() - seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    };
    auto timed_take = [&](int attempts, std::chrono::milliseconds interval = 250ms) {
        auto start = std::chrono::steady_clock::now();
        auto taken = detail::take_cache_lock(lock, attempts, interval);
        return std::make_pair(taken.has_value(), std::chrono::steady_clock::now() - start);
    };

    age_lock(700);
    // One pause between attempts would take 2 s; taking the lock itself is far quicker, even on
    // a busy machine.
    auto [stale_taken, stale_wait] = timed_take(40, 2s);
    EXPECT_TRUE(stale_taken);
    EXPECT_LT(stale_wait, 1s) << "a stale lock is taken over without sleeping";
    EXPECT_FALSE(fs::exists(lock)) << "the lock goes with its holder";

    age_lock(600);
    auto [edge_taken, edge_wait] = timed_take(40);
    EXPECT_TRUE(edge_taken) << "it turns stale a second later";
    EXPECT_GE(edge_wait, 250ms) << "600 seconds exactly is not stale yet";

    age_lock(10);
    auto [busy_taken, busy_wait] = timed_take(3);
    EXPECT_FALSE(busy_taken);
    EXPECT_GE(busy_wait, 500ms);
    EXPECT_EQ(read_file(lock), "pid=1\n") << "a live lock is left alone";

    fs::remove(lock);
    {
        auto held = detail::take_cache_lock(lock);
        ASSERT_TRUE(held);
        EXPECT_EQ(read_file(lock), fmt::format("pid={}\n", ::getpid()));
    }
    EXPECT_FALSE(fs::exists(lock));
}

TEST(SlidesCancel, RegistrationIsByExactPathAndReplacesWithoutSetting) {
    auto first = register_cancel("/decks/a.pptx");
    auto second = register_cancel("/decks/a.pptx");
    EXPECT_FALSE(first->load());
    EXPECT_FALSE(cancel_convert("/decks/./a.pptx"));
    EXPECT_TRUE(cancel_convert("/decks/a.pptx"));
    EXPECT_TRUE(second->load());
    EXPECT_FALSE(first->load()) << "the replaced flag belongs to nobody now";
    unregister_cancel("/decks/a.pptx");
    EXPECT_FALSE(cancel_convert("/decks/a.pptx"));
}

TEST(SlidesCommands, RegistersEachNameWithItsModeAndBindsArguments) {
    commands::CommandTable table;
    register_commands(table);
    const std::map<std::string, commands::Mode> expected = {
        {"pptx_cancel_convert", commands::Mode::sync},
        {"soffice_available", commands::Mode::sync},
        {"soffice_pptx_to_pdf", commands::Mode::async},
    };
    EXPECT_EQ(table.modes(), expected);
    auto call = [&](const std::string& name, json args) {
        return table.find(name)->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", {}});
    };
    EXPECT_EQ(call("soffice_pptx_to_pdf", json::object()).error(), "command soffice_pptx_to_pdf missing required key inputPath");
    EXPECT_EQ(call("pptx_cancel_convert", {{"inputPath", 4}}).error(),
              "invalid args `inputPath` for command `pptx_cancel_convert`: invalid type: integer `4`, expected a string");
    EXPECT_EQ(*call("pptx_cancel_convert", {{"inputPath", "/not/converting.pptx"}}), false);
    EXPECT_EQ(*call("soffice_available", json::object()), find_soffice().has_value());

    TempDir dir{"corvane-slidecmd"};
    auto missing = call("soffice_pptx_to_pdf", {{"inputPath", (dir / "gone.pptx").string()}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "input is not a file: " + (dir / "gone.pptx").string());
}

TEST(SlidesSoffice, FoundOnPathFirst) {
    TempDir dir{"corvane-sofficepath"};
    write_file(dir / "soffice", "#!/bin/sh\n");
    fs::permissions(dir / "soffice", fs::perms::owner_all);
    write_file(dir / "plain" / "soffice", "not executable");
    ScopedEnv env("PATH", (dir / "plain").string() + ":" + dir.path().string());
    EXPECT_EQ(find_soffice(), (dir / "soffice").string());
}

}  // namespace
}  // namespace corvane::slides
