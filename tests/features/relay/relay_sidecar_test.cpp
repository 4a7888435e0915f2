#include "features/relay/relay.h"

#include "core/process.h"
#include "features/sync_crypto/sync_crypto.h"
#include "tests/support/fake_relay.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <sstream>

namespace corvane::relay {
namespace {

namespace fs = std::filesystem;
using testing::FakeRelay;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using testing::write_file;

std::string run(std::vector<std::string> argv, const std::optional<fs::path>& cwd = std::nullopt) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.cwd = cwd;
    options.timeout = std::chrono::seconds(60);
    auto out = run_process(options);
    if (!out || !out->success()) return "failed: " + (out ? out->err : out.error());
    return out->out;
}

void set_mtime(const fs::path& path, std::int64_t secs) {
    struct utimbuf times{static_cast<time_t>(secs), static_cast<time_t>(secs)};
    ::utime(path.c_str(), &times);
}

std::vector<std::string> names_of(const std::vector<SidecarEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

std::vector<std::string> sorted_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RelaySidecarNames, OnlyStateFilesTravel) {
    struct Case {
        const char* name;
        bool carried;
        bool plain;
    };
    const Case cases[] = {
        {"chat-current.json", true, true},
        {"log.jsonl", true, true},
        {"relay-id", false, true},
        {"sync.key", false, true},
        {"relay-id.bak", true, true},
        {"notes.json.conflict-17", false, true},
        {"trash/x", false, false},
        {"removebg-cut.png", false, true},
        {"state.tmp", false, true},
        {"cw/state.json", true, false},
        {"a\\b", true, false},
        {"..", true, false},
        {".", true, false},
        {"", true, false},
        {"/etc/passwd", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sidecar_carries(c.name), c.carried) << c.name;
        EXPECT_EQ(plain_file_name(c.name), c.plain) << c.name;
    }
}

TEST(RelaySidecarArchive, GnuTarAndBsdtarListWhatWePack) {
    const std::string long_name = std::string(120, 'n') + ".json";
    std::vector<SidecarEntry> entries = {
        {"chat-current.json", "{\"a\":1}", 1'700'000'000},
        {long_name, std::string(1000, 'x'), 1'600'000'000},
        {"empty.jsonl", "", 0},
        {std::string(100, 'h'), "exactly a full name field", 5},
    };
    auto archive = pack(entries);
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->size() % 512, 0u);
    EXPECT_EQ(archive->substr(archive->size() - 1024), std::string(1024, '\0'));
    TempDir dir;
    write_file(dir / "s.tar", *archive);
    auto listing = run({"tar", "--numeric-owner", "-tvf", (dir / "s.tar").string()});
    EXPECT_NE(listing.find("-rw------- 0/0               7 2023-11-14"), std::string::npos) << listing;
    EXPECT_NE(listing.find(long_name), std::string::npos) << listing;
    EXPECT_EQ(run({"tar", "-tf", (dir / "s.tar").string()}),
              "chat-current.json\n" + long_name + "\nempty.jsonl\n" + std::string(100, 'h') + "\n");
    EXPECT_EQ(run({"bsdtar", "-tf", (dir / "s.tar").string()}),
              "chat-current.json\n" + long_name + "\nempty.jsonl\n" + std::string(100, 'h') + "\n");
    run({"tar", "-xf", (dir / "s.tar").string()}, dir.path());
    EXPECT_EQ(read_file(dir / long_name), std::string(1000, 'x'));

    auto back = unpack(*archive);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ((*back)[i].name, entries[i].name);
        EXPECT_EQ((*back)[i].bytes, entries[i].bytes);
        EXPECT_EQ((*back)[i].mtime, entries[i].mtime);
    }
}

TEST(RelaySidecarArchive, ReadsGnuTarsOwnArchivesAndSkipsWhatMustNotLand) {
    TempDir dir;
    auto src = dir / "src";
    fs::create_directories(src / "cw");
    const std::string long_name = std::string(150, 'L') + ".jsonl";
    write_file(src / long_name, "{\"id\":1}\n");
    write_file(src / "keep.json", "kept");
    write_file(src / "cw/state.json", "would replace the checkpoints");
    write_file(src / "relay-id", "abc");
    write_file(src / "x.tmp", "temp");
    set_mtime(src / "keep.json", 1'234'567'890);
    // A hard link is stored without its bytes and a symbolic link has none: neither is a file here.
    fs::create_hard_link(src / "keep.json", src / "hard.json");
    fs::create_symlink("keep.json", src / "soft.json");
    run({"tar", "--format=gnu", "-cf", (dir / "g.tar").string(), "-C", src.string(), long_name, "keep.json", "cw/state.json",
         "relay-id", "x.tmp", "cw", "hard.json", "soft.json"});
    // Names that climb out or start at the root, written by hand with GNU tar's transform.
    run({"tar", "--format=gnu", "-rf", (dir / "g.tar").string(), "-C", src.string(), "--transform=s,^keep.json$,../escape.json,",
         "-P", "keep.json"});
    run({"tar", "--format=gnu", "-rf", (dir / "g.tar").string(), "-C", src.string(), "--transform=s,^keep.json$,/abs.json,", "-P",
         "keep.json"});
    auto got = unpack(read_file(dir / "g.tar"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(names_of(*got), (std::vector<std::string>{long_name, "keep.json"}));
    EXPECT_EQ((*got)[1].bytes, "kept");
    EXPECT_EQ((*got)[1].mtime, 1'234'567'890u);

    auto broken = unpack(std::string(600, 'q'));
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("unpack")) << broken.error();
}

class SidecarFolderMerge : public ::testing::Test {
protected:
    fs::path side() const { return ws_ / ".corvane"; }
    void local(const std::string& name, const std::string& bytes, std::int64_t mtime) {
        fs::create_directories(side());
        write_file(side() / name, bytes);
        set_mtime(side() / name, mtime);
    }
    TempDir ws_{"corvane-sidecar-ws"};
};

TEST_F(SidecarFolderMerge, NewerSideWinsTheOtherIsKeptBesideIt) {
    local("notes.json", "local notes", 2000);
    local("older.json", "local older", 1000);
    local("tie.json", "local tie", 1500);
    local("same.json", "same", 1000);
    local("only-here.json", "mine", 1000);
    local("relay-id", "abc", 1000);
    std::vector<SidecarEntry> incoming = {
        {"notes.json", "remote notes", 1000},
        {"older.json", "remote older", 2000},
        {"tie.json", "remote tie", 1500},
        {"same.json", "same", 3000},
        {"new.json", "theirs", 900},
        {"new.json", "second copy of a name", 901},
        {"cw/state.json", "nested", 1},
        {"sync.key", "never", 1},
    };
    auto outcome = apply_merge(ws_.path(), incoming);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(read_file(side() / "notes.json"), "local notes");
    EXPECT_EQ(read_file(side() / "older.json"), "remote older");
    EXPECT_EQ(read_file(side() / "tie.json"), "local tie");
    EXPECT_EQ(read_file(side() / "new.json"), "theirs");
    EXPECT_EQ(outcome->updated, 2u) << "older.json and new.json";
    ASSERT_EQ(outcome->conflicts.size(), 3u);
    std::vector<std::string> conflicts = outcome->conflicts;
    std::sort(conflicts.begin(), conflicts.end());
    const std::vector<std::pair<std::string, std::string>> copies = {
        {"notes.json", "remote notes"}, {"older.json", "local older"}, {"tie.json", "remote tie"}};
    for (std::size_t i = 0; i < copies.size(); ++i) {
        EXPECT_TRUE(conflicts[i].starts_with(copies[i].first + ".conflict-")) << conflicts[i];
        EXPECT_EQ(read_file(side() / conflicts[i]), copies[i].second);
    }
    EXPECT_FALSE(fs::exists(side() / "cw"));
    EXPECT_EQ(read_file(side() / "relay-id"), "abc");
    auto names = names_of(outcome->merged);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"new.json", "notes.json", "older.json", "only-here.json", "same.json", "tie.json"}));

    // In step now: a second pass with what it pushed writes nothing.
    auto before = sorted_files(side());
    auto again = apply_merge(ws_.path(), outcome->merged);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->updated, 0u);
    EXPECT_TRUE(again->conflicts.empty());
    EXPECT_EQ(sorted_files(side()), before);
}

TEST_F(SidecarFolderMerge, LogsAreMergedRecordByRecord) {
    local("events.jsonl", "{\"id\":\"a\",\"ts\":1}\n", 5000);
    auto outcome = apply_merge(ws_.path(), {{"events.jsonl", "{\"id\":\"b\",\"ts\":2}\n", 100}});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(read_file(side() / "events.jsonl"), "{\"id\":\"a\",\"ts\":1}\n{\"id\":\"b\",\"ts\":2}\n");
    EXPECT_EQ(outcome->updated, 1u);
    EXPECT_TRUE(outcome->conflicts.empty());
}

TEST_F(SidecarFolderMerge, NeverWritesThroughALinkOrOverAFolder) {
    TempDir outside;
    write_file(outside / "target.json", "outside");
    fs::create_directories(side() / "a-folder.json");
    fs::create_symlink(outside / "target.json", side() / "linked.json");
    auto outcome = apply_merge(ws_.path(), {{"linked.json", "incoming", 10}, {"a-folder.json", "incoming", 10}});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(read_file(outside / "target.json"), "outside");
    EXPECT_TRUE(fs::is_symlink(side() / "linked.json"));
    EXPECT_TRUE(fs::is_directory(side() / "a-folder.json"));
    EXPECT_EQ(outcome->updated, 0u);
    EXPECT_EQ(names_of(outcome->merged), (std::vector<std::string>{"linked.json", "a-folder.json"})) << "kept in the snapshot";
}

class RelaySidecarSync : public ::testing::Test {
protected:
    RelaySidecarSync() {
        env_.set("CORVANE_RELAY_BASE", relay_.base());
        EXPECT_TRUE(sync_crypto::store_key(sync_crypto::Key{9, 9}));
    }
    TempHome home_;
    ScopedEnv env_;
    FakeRelay relay_;
    TempDir a_{"corvane-sidecar-a"};
    TempDir b_{"corvane-sidecar-b"};
};

TEST_F(RelaySidecarSync, TwoFoldersComeIntoStepThroughTheRelay) {
    fs::create_directories(a_ / ".corvane");
    write_file(a_ / ".corvane/chat-current.json", "{}");
    write_file(a_ / ".corvane/notes.json", "from a");
    write_file(a_ / ".corvane/x.tmp", "temp");
    write_file(a_ / ".corvane/removebg-1.png", "cut");
    write_file(a_ / ".corvane/old.json.conflict-5", "copy");
    std::vector<UploadProgress> events;
    auto first = sync_sidecar(a_.path(), relay_.token(), [&](const UploadProgress& p) { events.push_back(p); });
    ASSERT_TRUE(first) << first.error();
    auto id = first->workspaceId;
    EXPECT_EQ(first->updated, 0u);
    EXPECT_TRUE(first->conflicts.empty());
    auto sealed = relay_.blob(id, "sidecar", 1);
    EXPECT_EQ(first->pushedBytes, sealed.size());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, "sidecar");
    auto archive = sync_crypto::open(sealed);
    ASSERT_TRUE(archive);
    auto pushed = unpack(*archive);
    ASSERT_TRUE(pushed);
    auto names = names_of(*pushed);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"chat-current.json", "notes.json"}));

    ASSERT_TRUE(adopt_workspace(b_.path(), id));
    auto second = sync_sidecar(b_.path(), relay_.token(), {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->updated, 2u);
    EXPECT_EQ(read_file(b_ / ".corvane/notes.json"), "from a");
    auto again = sync_sidecar(b_.path(), relay_.token(), {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->updated, 0u) << "nothing changed in between";
    EXPECT_EQ(write_record(*again).dump().substr(0, 16), R"({"workspaceId":")");
}

// Two machines: two HOMEs that imported one phrase, one workspace id, each folder changed.
TEST(RelaySidecarTwoMachines, OnePhraseBringsTwoHomesIntoStep) {
    FakeRelay relay;
    ScopedEnv env("CORVANE_RELAY_BASE", relay.base());
    TempDir home_a{"corvane-home-a"};
    TempDir home_b{"corvane-home-b"};
    TempDir a{"corvane-sidecar-a"};
    TempDir b{"corvane-sidecar-b"};
    const std::string phrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
    for (const auto* home : {&home_a, &home_b}) {
        ScopedEnv as("HOME", home->path().string());
        auto key = sync_crypto::derive_key(*sync_crypto::entropy_from_phrase(phrase));
        ASSERT_TRUE(key && sync_crypto::store_key(*key));
    }
    fs::create_directories(a / ".corvane");
    fs::create_directories(b / ".corvane");
    auto put = [](const fs::path& path, const std::string& bytes, std::int64_t mtime) {
        write_file(path, bytes);
        set_mtime(path, mtime);
    };
    put(a / ".corvane/notes.json", "from a", 1'000);
    put(a / ".corvane/events.jsonl", "{\"id\":\"a1\",\"ts\":1}\n{\"id\":\"a3\",\"ts\":3}\n", 1'000);
    put(a / ".corvane/x.tmp", "temp", 1'000);
    put(b / ".corvane/notes.json", "from b", 2'000);
    put(b / ".corvane/events.jsonl", "{\"id\":\"b2\",\"ts\":2}\n{\"id\":\"b4\",\"ts\":4}\n", 900);
    put(b / ".corvane/sync.key", "not a key", 900);

    std::string id;
    {
        ScopedEnv as("HOME", home_a.path().string());
        auto first = sync_sidecar(a.path(), relay.token(), {});
        ASSERT_TRUE(first) << first.error();
        id = first->workspaceId;
    }
    ScopedEnv as("HOME", home_b.path().string());
    ASSERT_TRUE(adopt_workspace(b.path(), id));
    auto pass = sync_sidecar(b.path(), relay.token(), {});
    ASSERT_TRUE(pass) << pass.error();
    EXPECT_EQ(pass->workspaceId, id);
    // The newer local notes stay; the other machine's copy is kept beside them.
    EXPECT_EQ(read_file(b / ".corvane/notes.json"), "from b");
    ASSERT_EQ(pass->conflicts.size(), 1u);
    EXPECT_TRUE(pass->conflicts[0].starts_with("notes.json.conflict-")) << pass->conflicts[0];
    auto secs = pass->conflicts[0].substr(std::string("notes.json.conflict-").size());
    EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos) << secs;
    EXPECT_EQ(read_file(b / ".corvane" / pass->conflicts[0]), "from a");
    // The log is the union of both sides' lines in time order.
    EXPECT_EQ(read_file(b / ".corvane/events.jsonl"),
              "{\"id\":\"a1\",\"ts\":1}\n{\"id\":\"b2\",\"ts\":2}\n{\"id\":\"a3\",\"ts\":3}\n{\"id\":\"b4\",\"ts\":4}\n");
    EXPECT_FALSE(fs::exists(b / ".corvane/x.tmp"));
    EXPECT_EQ(read_file(b / ".corvane/sync.key"), "not a key");
    auto again = sync_sidecar(b.path(), relay.token(), {});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->updated, 0u);
    EXPECT_TRUE(again->conflicts.empty());

    // What went up lists with GNU tar and bsdtar: carried names only, each private.
    auto archive = sync_crypto::open(relay.blob(id, "sidecar", 3));
    ASSERT_TRUE(archive) << archive.error();
    TempDir dir;
    write_file(dir / "s.tar", *archive);
    for (const std::string tool : {"tar", "bsdtar"}) {
        auto listing = run({tool, "-tvf", (dir / "s.tar").string()});
        std::vector<std::string> names;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.starts_with("-rw------- ")) << tool << ": " << line;
            names.push_back(line.substr(line.rfind(' ') + 1));
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"events.jsonl", "notes.json"})) << tool << ":\n" << listing;
    }

    // The first machine's next pass takes the merged log and keeps its own older notes aside.
    ScopedEnv back("HOME", home_a.path().string());
    auto home_again = sync_sidecar(a.path(), relay.token(), {});
    ASSERT_TRUE(home_again) << home_again.error();
    EXPECT_EQ(read_file(a / ".corvane/events.jsonl"), read_file(b / ".corvane/events.jsonl"));
    EXPECT_EQ(read_file(a / ".corvane/notes.json"), "from b");
}

TEST_F(RelaySidecarSync, ABadSnapshotEndsThePassBeforeAnythingChanges) {
    fs::create_directories(a_ / ".corvane");
    write_file(a_ / ".corvane/notes.json", "mine");
    auto id = *workspace_id(a_.path());
    struct Case {
        std::string blob;
        std::string error;
    };
    const Case cases[] = {
        {*sync_crypto::seal_with(sync_crypto::Key{1}, *pack({{"notes.json", "theirs", 9'999'999'999}})),
         std::string(sync_crypto::kCannotOpen)},
        {"", std::string(sync_crypto::kTooShort)},
        {*sync_crypto::seal("not a tar archive at all, but long enough to look at " + std::string(600, 'x')), "unpack"},
    };
    for (const auto& c : cases) {
        relay_.put_blob(id, "sidecar", 1, c.blob);
        auto before = relay_.requests().size();
        auto pass = sync_sidecar(a_.path(), relay_.token(), {});
        ASSERT_FALSE(pass);
        EXPECT_TRUE(pass.error().starts_with(c.error)) << pass.error();
        EXPECT_EQ(read_file(a_ / ".corvane/notes.json"), "mine");
        EXPECT_EQ(relay_.requests().size(), before + 1) << "the pull only, no upload";
    }
    relay_.force(json::array({{{"path", ".*/sidecar/latest"}, {"status", 500}, {"json", {{"detail", "oops"}}}}}));
    EXPECT_EQ(sync_sidecar(a_.path(), relay_.token(), {}).error(), "relay sidecar pull: HTTP 500 oops");
    ASSERT_TRUE(sync_crypto::forget_key());
    EXPECT_EQ(sync_sidecar(a_.path(), relay_.token(), {}).error(), kNoPhrase);
}

}  // namespace
}  // namespace corvane::relay
