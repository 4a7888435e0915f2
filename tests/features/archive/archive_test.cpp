/*
 * Builds real zip files, mostly with short Python scripts, and checks how listing, reading one
 * entry and extracting treat names, links, sizes and damage. Results are compared with the files
 * left on disk, with exact error texts and, for one listing, with the output of unzip. Extraction
 * works through the entries in archive order: some failures are found before anything is created,
 * others stop it midway and leave the earlier files in place, and the tests tell the two apart.
 * The last test reaches the same functions through the command table with JSON arguments.
 */
#include "features/archive/archive.h"

#include "core/paths.h"
#include "core/process.h"
#include "platform/commands/command_table.h"
#include "tests/support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace corvane::archive {
namespace {

namespace fs = std::filesystem;
using corvane::testing::lines_of;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Runs a Python script (Debian's interpreter, standard library only) that writes an archive.
// `names_fixup` replaces placeholder names by raw bytes in both headers, for names Python would
// never store without the UTF-8 flag.
void python_zip(const fs::path& out, const std::string& body) {
    const std::string script = R"(
import sys, zipfile
out = sys.argv[1]
def fixup(pairs):
    data = open(out, 'rb').read()
    for placeholder, raw in pairs:
        assert len(placeholder) == len(raw) and data.count(placeholder) == 2
        data = data.replace(placeholder, raw)
    open(out, 'wb').write(data)
)" + body;
    auto done = run_process({.argv = {"/usr/bin/python3", "-c", script, out.string()},
                             .timeout = std::chrono::seconds(120)});
    // A fatal assertion returns only from this helper. The calling test goes on and then fails
    // again on the archive that was not written.
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(done->success()) << done->err;
}

std::vector<std::string> names(const std::vector<ArchiveEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.name);
    return out;
}

// Every file below `root`, as relative paths.
std::vector<std::string> files_below(const fs::path& root) {
    // Folders get a trailing slash, as in zip names, which tells an empty folder from a file.
    // Links to folders are listed but not entered, and the result is sorted because directory
    // order is unspecified.
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

class Archive : public ::testing::Test {
protected:
    TempDir dir_{"corvane-zip"};
};

TEST_F(Archive, ListsWhatUnzipListsWithoutTheMacLitter) {
    const fs::path zip = dir_ / "mac.zip";
    // Four of the twelve names are litter: the two under __MACOSX/, docs/._a.txt and a bare ._
    // file. The others come close but must stay, such as a folder named ._, a lower-case __macosx
    // and a name that only begins with __MACOSX.
    python_zip(zip, R"(
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('docs/', '')
    z.writestr('docs/a.txt', 'alpha')
    z.writestr('docs/b/c.md', '# c\n' * 1000)
    z.writestr('__MACOSX/', '')
    z.writestr('__MACOSX/docs/._a.txt', 'fork')
    z.writestr('docs/._a.txt', 'fork')
    z.writestr('._', 'fork')
    z.writestr('a/._/', '')
    z.writestr('a/_x', 'not litter')
    z.writestr('__macosx/kept', 'case matters')
    z.writestr('__MACOSXdir/kept', 'no slash')
    z.writestr('r\u00e9sum\u00e9 \u00fc.txt', 'utf-8 flag set by Python')
)");
    auto listed = archive_list(zip.string());
    ASSERT_TRUE(listed) << listed.error();

    // unzip gives one name per line and serves as an independent reference for both the names and
    // their order.
    auto unzip = run_process({.argv = {"unzip", "-Z1", zip.string()}, .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(unzip && unzip->success());
    std::vector<std::string> expected;
    for (const auto& name : lines_of(unzip->out))
        if (!name.starts_with("__MACOSX/") && name != "docs/._a.txt" && name != "._") expected.push_back(name);
    EXPECT_EQ(names(*listed), expected);
    // Guards the comparison itself: 12 entries less 4 litter names leave 8. Without it, two lists
    // that were both too short would still agree.
    EXPECT_EQ(expected.size(), 8u);

    EXPECT_EQ((*listed)[0], (ArchiveEntry{"docs/", 0, true}));
    // The size is the uncompressed one: 4 bytes for the line, 1000 times.
    EXPECT_EQ((*listed)[2], (ArchiveEntry{"docs/b/c.md", 4000, false}));
    EXPECT_EQ((*listed)[3], (ArchiveEntry{"a/._/", 0, true}));
    // Pins the order of the keys as well as their values.
    EXPECT_EQ(dump_record((*listed)[1]), R"({"name":"docs/a.txt","size":5,"is_dir":false})");

    // The litter is only hidden, not gone: it can still be opened by name.
    auto fork = archive_read_entry(zip.string(), "__MACOSX/docs/._a.txt");
    ASSERT_TRUE(fork) << fork.error();
    EXPECT_EQ(read_file(*fork), "fork");
}

TEST_F(Archive, NamesAreTheirBytesWhenThoseAreUtf8ElseCodePage437) {
    const fs::path zip = dir_ / "names.zip";
    // The raw names must be as long as the placeholders, or the offsets inside the archive would
    // shift. PLACEHOLDER1.txt has 16 bytes and its replacement 11, so five underscores fill it up
    // and appear again in the expected name. The second pair has 10 bytes on both sides, because é
    // takes two in UTF-8.
    python_zip(zip, R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('PLACEHOLDER1.txt', 'a')
    z.writestr('PLACE2.txt', 'b')
    z.writestr('flagged-\u00e9.txt', 'c')
fixup([(b'PLACEHOLDER1.txt', b'caf\x82 \x9c\xe1.txt'.ljust(16, b'_')),
       (b'PLACE2.txt', 'h\u00e9llo.txt'.encode('utf-8'))])
)");
    auto listed = archive_list(zip.string());
    ASSERT_TRUE(listed) << listed.error();
    // 0x82 is é, 0x9C is £ and 0xE1 is ß in code page 437; the second name is stored without the
    // UTF-8 flag, but its bytes are UTF-8, so they are taken as they are.
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"caf\u00e9 \u00a3\u00df.txt_____", "h\u00e9llo.txt",
                                                        "flagged-\u00e9.txt"}));
    // The decoded name from the listing is also the key for opening the entry, even though the
    // archive stores other bytes.
    auto copy = archive_read_entry(zip.string(), "caf\u00e9 \u00a3\u00df.txt_____");
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(read_file(*copy), "a");

    struct Case {
        std::string raw, reader, decoded;
    };
    // The second argument is the name as the zip reader decoded it. It is used only when the raw
    // bytes are not valid UTF-8, as with the lone 0x82 in the last case.
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"h\xc3\xa9llo", "h\xe2\x94\x9c\xc2\xaello", "h\xc3\xa9llo"},  // valid UTF-8 wins over the reader
        {"caf\x82", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_zip_name(c.raw, c.reader), c.decoded) << c.raw;
}

TEST_F(Archive, HiddenEntries) {
    struct Case {
        const char* name;
        bool hidden;
    };
    // Two rules are covered. A name is hidden if it starts with __MACOSX/, in that case and with
    // the slash, and not when that folder sits deeper. It is also hidden if its last component
    // starts with "._", unless a trailing slash marks it as a folder, so a/._b is hidden and a/._/
    // is not.
    const Case cases[] = {
        {"__MACOSX/", true}, {"__MACOSX/a", true},  {"__MACOSX", false}, {"__macosx/a", false},
        {"a/._b", true},     {"._", true},          {"._b", true},       {"a/._/", false},
        {"a/.b", false},     {"a._b", false},       {"_", false},        {"x/__MACOSX/y", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_hidden(c.name), c.hidden) << c.name;
}

TEST_F(Archive, AnEncryptedEntryFailsTheListingAndStopsTheExtraction) {
    write_file(dir_ / "src" / "a.txt", "first");
    write_file(dir_ / "src" / "secret.txt", "hidden words");
    const fs::path plain = dir_ / "plain.zip";
    const fs::path zip = dir_ / "enc.zip";
    // The zip tool runs inside src, so the stored names carry no folder part.
    auto make = [&](std::vector<std::string> argv) {
        auto done = run_process({.argv = std::move(argv), .cwd = dir_ / "src", .timeout = std::chrono::seconds(60)});
        ASSERT_TRUE(done && done->success()) << (done ? done->err : done.error());
    };
    // The plain entry goes in first and the second call adds the encrypted one to the same
    // archive. That order makes the partly finished extraction below predictable.
    make({"zip", "-q", zip.string(), "a.txt"});
    make({"zip", "-q", "-e", "-P", "pw", zip.string(), "secret.txt"});

    auto listed = archive_list(zip.string());
    // One encrypted entry is enough to fail the whole listing; the readable a.txt is not returned
    // on its own.
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "No password provided");
    EXPECT_EQ(archive_read_entry(zip.string(), "secret.txt").error(), "No password provided");

    auto extracted = archive_extract(zip.string(), (dir_ / "out").string());
    EXPECT_EQ(extracted.error(), "No password provided");
    EXPECT_EQ(files_below(dir_ / "out"), std::vector<std::string>{"a.txt"});  // what came first stays
    EXPECT_EQ(read_file(dir_ / "out" / "a.txt"), "first");
}

TEST_F(Archive, ReadEntryCopiesIntoThePrivateScratchFolder) {
    const fs::path zip = dir_ / "r.zip";
    python_zip(zip, R"(
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('docs/', '')
    z.writestr('a/report.pdf', '%PDF-1.4 ' + 'x' * 70000)
    z.writestr('b/report.pdf', 'second')
    z.writestr('a/..', 'dots')
    z.writestr('nested/deeper/', '')
)");
    auto copy = archive_read_entry(zip.string(), "a/report.pdf");
    ASSERT_TRUE(copy) << copy.error();
    // The copy's folder carries the process id and the copy keeps only the last component of the
    // entry's name, so a/report.pdf ends up as report.pdf.
    const fs::path folder = *private_scratch_dir() / fmt::format("corvane-zip-{}", ::getpid());
    EXPECT_EQ(*copy, (folder / "report.pdf").string());
    EXPECT_EQ(read_file(*copy), "%PDF-1.4 " + std::string(70000, 'x'));
    struct stat st {};
    ASSERT_EQ(::stat(private_scratch_dir()->c_str(), &st), 0);
    // Only the owner may enter the scratch folder, since copies of archive contents are kept
    // there.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Equal last components replace each other; no partial copies are left behind.
    EXPECT_EQ(*archive_read_entry(zip.string(), "b/report.pdf"), *copy);
    EXPECT_EQ(read_file(*copy), "second");
    // The last component here is "..", which would point at the parent folder, so the fixed name
    // entry takes its place.
    EXPECT_EQ(*archive_read_entry(zip.string(), "a/.."), (folder / "entry").string());

    EXPECT_EQ(archive_read_entry(zip.string(), "docs/").error(), "entry is a directory");
    EXPECT_EQ(archive_read_entry(zip.string(), "nested/deeper/").error(), "entry is a directory");
    // Names are matched exactly. Different case is not found, and neither is docs without its
    // slash, although docs/ exists.
    EXPECT_EQ(archive_read_entry(zip.string(), "A/Report.pdf").error(), "entry A/Report.pdf: not found");
    EXPECT_EQ(archive_read_entry(zip.string(), "docs").error(), "entry docs: not found");
    // Names starting with .copy- are those of copies in progress; none may remain once the calls
    // have returned.
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".copy-")) << entry.path();
}

TEST_F(Archive, ExtractionSkipsNamesThatLeaveTheFolderAndCountsFiles) {
    const fs::path zip = dir_ / "evil.zip";
    // The first three names leave the destination: one step up, an absolute path, and a/../../b,
    // which goes down one level and up two. They are skipped without failing the extraction. The
    // name ./three/./x.txt only contains dots that go nowhere and is kept as three/x.txt.
    python_zip(zip, R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('../evil.txt', 'evil')
    z.writestr('/abs.txt', 'abs')
    z.writestr('a/../../b', 'up')
    z.writestr('ok/', '')
    z.writestr('ok/one.txt', 'one')
    z.writestr('two.txt', 'two')
    z.writestr('./three/./x.txt', 'three')
    z.writestr('__MACOSX/._two.txt', 'fork')
    z.writestr('ok/._one.txt', 'fork')
    z.writestr('empty/dir/', '')
)");
    const fs::path dest = dir_ / "deep" / "dest";
    auto count = archive_extract(zip.string(), dest.string());
    ASSERT_TRUE(count) << count.error();
    // The three are ok/one.txt, two.txt and three/x.txt. Skipped names and litter do not count
    // either.
    EXPECT_EQ(*count, 3u);  // folder entries are not counted
    EXPECT_EQ(files_below(dest), (std::vector<std::string>{"empty/", "empty/dir/", "ok/", "ok/one.txt", "three/",
                                                           "three/x.txt", "two.txt"}));
    // A name with one step up would land beside dest, so the parent folder is listed as well and
    // must hold nothing else.
    EXPECT_EQ(files_below(dir_ / "deep"), (std::vector<std::string>{"dest/", "dest/empty/", "dest/empty/dir/", "dest/ok/",
                                                                     "dest/ok/one.txt", "dest/three/", "dest/three/x.txt",
                                                                     "dest/two.txt"}));
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "b"));
    EXPECT_FALSE(fs::exists("/abs.txt"));

    // Extracting again overwrites the files.
    write_file(dest / "two.txt", "changed locally, much longer than before");
    EXPECT_EQ(*archive_extract(zip.string(), dest.string()), 3u);
    // The local text was longer, so this also shows that the old contents are cut off and not just
    // overwritten from the start.
    EXPECT_EQ(read_file(dest / "two.txt"), "two");
}

TEST_F(Archive, LinksInsideTheDestinationCarryNoWriteOutside) {
    const fs::path zip = dir_ / "links.zip";
    // The order matters: the entry behind the inner link is written first, and the file link then
    // ends the extraction.
    python_zip(zip, R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('inside/a.txt', 'through an inner link')
    z.writestr('file-link', 'overwrite?')
)");
    const fs::path dest = dir_ / "dest";
    const fs::path outside = dir_ / "outside";
    write_file(outside / "target.txt", "precious");
    fs::create_directories(dest / "real");
    fs::create_directory_symlink(dest / "real", dest / "inside");  // stays inside: followed
    // This link has the name of an entry and points outside. Writing through it would overwrite
    // target.txt.
    fs::create_symlink(outside / "target.txt", dest / "file-link");
    auto count = archive_extract(zip.string(), dest.string());
    ASSERT_FALSE(count);
    // This is the system's text for ELOOP, which opening a link gives when links must not be
    // followed.
    EXPECT_EQ(count.error(), "Too many levels of symbolic links");
    EXPECT_EQ(read_file(dest / "real" / "a.txt"), "through an inner link");
    EXPECT_EQ(read_file(outside / "target.txt"), "precious");

    // A folder link that leads out is refused before anything is written through it.
    const fs::path zip2 = dir_ / "links2.zip";
    python_zip(zip2, R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('escape/new.txt', 'outside?')
    z.writestr('escape/sub/', '')
)");
    // The link is made only after the first extraction, and the second archive needs it both for a
    // file and for a folder below it.
    fs::create_directory_symlink(outside, dest / "escape");
    count = archive_extract(zip2.string(), dest.string());
    ASSERT_FALSE(count);
    EXPECT_NE(count.error().find("a link that does not lead to a folder inside"), std::string::npos) << count.error();
    // Neither new.txt nor sub may appear, so creating folders is held to the same rule as writing
    // files.
    EXPECT_EQ(files_below(outside), std::vector<std::string>{"target.txt"});
}

TEST_F(Archive, SizesBeyondTheLimitOrTheDeclarationAreRefused) {
    const fs::path zip = dir_ / "bomb.zip";
    // The kept entries declare 4 and 5000 bytes. The third has the largest size but a name that
    // leaves the folder, so counting it would break the totals below.
    python_zip(zip, R"(
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('small.txt', 'tiny')
    z.writestr('big.bin', b'\0' * 5000)
    z.writestr('hidden/../../x', b'\0' * 100000)
)");
    // The limit is inclusive: 5000 bytes are refused at 4999 and accepted at 5000.
    EXPECT_EQ(archive_read_entry(zip.string(), "big.bin", 4999).error(),
              "entry big.bin declares 5000 bytes uncompressed, over the limit of 4999 bytes");
    EXPECT_TRUE(archive_read_entry(zip.string(), "big.bin", 5000));
    // The kept files' sizes add up (skipped names do not count); nothing is created.
    EXPECT_EQ(archive_extract(zip.string(), (dir_ / "out").string(), 5003).error(),
              "the archive declares 5004 bytes uncompressed, over the limit of 5003 bytes");
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    EXPECT_EQ(*archive_extract(zip.string(), (dir_ / "out").string(), 5004), 2u);

    // An entry whose data inflates beyond its declared size is stopped there.
    const fs::path liar = dir_ / "liar.zip";
    // The script walks the local and the central headers by their signatures, finds the one named
    // liar.bin in each and sets its uncompressed size to 100. Both are changed so that they agree
    // with each other while the data still inflates to 3000000 bytes.
    python_zip(liar, R"(
import struct
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('first.txt', 'ok')
    z.writestr('liar.bin', b'a' * 3000000)
data = bytearray(open(out, 'rb').read())
def declare(signature, name_length_at, name_at, size_at):
    at = data.find(signature)
    while at >= 0:
        length = struct.unpack_from('<H', data, at + name_length_at)[0]
        if data[at + name_at:at + name_at + length] == b'liar.bin':
            struct.pack_into('<I', data, at + size_at, 100)
            return
        at = data.find(signature, at + 4)
    raise AssertionError('no header')
declare(b'PK\x03\x04', 26, 30, 22)
declare(b'PK\x01\x02', 28, 46, 24)
open(out, 'wb').write(bytes(data))
)");
    auto listed = archive_list(liar.string());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    // Listing reports the declared size and does not inflate the data, so the mismatch only shows
    // when the entry is read.
    EXPECT_EQ((*listed)[1].size, 100u);
    auto read = archive_read_entry(liar.string(), "liar.bin");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "entry liar.bin: more data than its declared size of 100 bytes");
    const fs::path out = dir_ / "liar-out";
    auto extracted = archive_extract(liar.string(), out.string());
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error(), "entry liar.bin: more data than its declared size of 100 bytes");
    EXPECT_EQ(read_file(out / "first.txt"), "ok");
    // The unfinished file may stay, but with no more than the declared 100 bytes. file_size throws
    // if there is no file, so the test also relies on one being left.
    EXPECT_LE(fs::file_size(out / "liar.bin"), 100u);
}

TEST_F(Archive, DamagedDataAndMissingFilesSayWhy) {
    const fs::path zip = dir_ / "crc.zip";
    // zipfile stores entries uncompressed by default, so the text can be found in the archive and
    // changed in place. The new text has the same length, which leaves the structure intact and
    // makes only the checksum wrong.
    python_zip(zip, R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('a.txt', 'first')
    z.writestr('b.txt', 'MARKERMARKER')
data = open(out, 'rb').read()
assert data.count(b'MARKERMARKER') == 1
open(out, 'wb').write(data.replace(b'MARKERMARKER', b'MARKERMARKEX'))
)");
    EXPECT_EQ(archive_read_entry(zip.string(), "b.txt").error(), "CRC error");
    EXPECT_EQ(archive_extract(zip.string(), (dir_ / "out").string()).error(), "CRC error");
    // The undamaged entry before the broken one has been written and is kept.
    EXPECT_EQ(read_file(dir_ / "out" / "a.txt"), "first");

    const std::string missing = (dir_ / "missing.zip").string();
    // A file that cannot be opened and one that is no archive give different errors, the first
    // with the path and the system's reason.
    EXPECT_EQ(archive_list(missing).error(), "open " + missing + ": No such file or directory");
    write_file(dir_ / "not.zip", "plain text, no archive here");
    EXPECT_EQ(archive_list((dir_ / "not.zip").string()).error(), "read zip: Not a zip archive");
    EXPECT_EQ(archive_extract((dir_ / "not.zip").string(), (dir_ / "o2").string()).error(),
              "read zip: Not a zip archive");
    // The archive is opened before the destination is created, so a bad archive leaves no empty
    // folder.
    EXPECT_FALSE(fs::exists(dir_ / "o2"));
}

TEST_F(Archive, CommandsAreSynchronousAndCheckTheirArguments) {
    commands::CommandTable table;
    register_commands(table);
    // The whole map is compared, so a command that is added, dropped or made asynchronous fails
    // here.
    const std::map<std::string, commands::Mode> modes = {{"archive_extract", commands::Mode::sync},
                                                         {"archive_list", commands::Mode::sync},
                                                         {"archive_read_entry", commands::Mode::sync}};
    EXPECT_EQ(table.modes(), modes);
    // The result of find is used at once, so this helper is only for names that were registered.
    auto call = [&](const std::string& name, json args) {
        return table.find(name)->sync(commands::Args(name, std::move(args)), {});
    };
    // The archive named here plays no part: the arguments are checked first, and the error
    // concerns the missing key.
    EXPECT_EQ(call("archive_extract", {{"path", "/x.zip"}}).error(), "command archive_extract missing required key destDir");
    EXPECT_EQ(call("archive_read_entry", {{"path", "/x.zip"}, {"entry", 1}}).error(),
              "invalid args `entry` for command `archive_read_entry`: invalid type: integer `1`, expected a string");

    const fs::path zip = dir_ / "c.zip";
    python_zip(zip, R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('d/', '')
    z.writestr('d/f.txt', 'f')
)");
    // The command's answer is pinned as text, including the order of the keys.
    EXPECT_EQ(call("archive_list", {{"path", zip.string()}})->dump(),
              R"([{"name":"d/","size":0,"is_dir":true},{"name":"d/f.txt","size":1,"is_dir":false}])");
    // The command answers with the number of files written; d/ is a folder and not counted.
    EXPECT_EQ(*call("archive_extract", {{"path", zip.string()}, {"destDir", (dir_ / "o").string()}}), 1);
    auto copy = call("archive_read_entry", {{"path", zip.string()}, {"entry", "d/f.txt"}});
    ASSERT_TRUE(copy) << copy.error();
    // The answer is the path of the copy, not the contents, so the file is read to check them.
    EXPECT_EQ(read_file(copy->get<std::string>()), "f");
}

}  // namespace
}  // namespace corvane::archive
