/*
 * Checks which lines of a Linux mountinfo table count as network mounts and how paths are then
 * looked up among them. Single lines go through the parser first, then a whole table, then a table
 * read from disk; the set itself is tested alone for path comparison. Unusable input, from a
 * broken line to an unreadable file, is expected to add nothing and not to raise an error.
 */
#include "features/files/mounts.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvane::files {
namespace {

namespace fs = std::filesystem;

TEST(ParseMountinfo, KeepsOnlyNetworkFileSystems) {
    struct Case {
        std::string line;
        std::string network_mount;  // empty: the line adds nothing
    };
    // The optional fields before the lone dash vary in number: one in the first row, two in the
    // second, none in the third. The type can therefore only be found after the dash, not at a
    // fixed position. It is compared exactly and with case, which is why "NFS", "nfsd" and
    // "fuse.rclone" add nothing.
    const Case cases[] = {
        {"36 35 98:0 / /mnt/nfs rw,noatime master:1 - nfs server:/export rw,vers=3", "/mnt/nfs"},
        {"37 35 0:50 / /mnt/nfs4 rw shared:7 master:2 - nfs4 server:/ rw", "/mnt/nfs4"},
        {"38 35 0:51 / /mnt/win rw - cifs //server/share rw", "/mnt/win"},
        {"39 35 0:52 / /mnt/smb3 rw - smb3 //server/s rw", "/mnt/smb3"},
        {"40 35 0:53 / /mnt/smbfs rw - smbfs //s/x rw", "/mnt/smbfs"},
        {"41 35 0:54 / /mnt/afp rw - afpfs afp://s rw", "/mnt/afp"},
        {"42 35 0:55 / /mnt/dav rw - webdav http://s rw", "/mnt/dav"},
        {"43 35 0:56 / /mnt/davfs rw - davfs http://s rw", "/mnt/davfs"},
        {"44 35 0:57 / /mnt/davfs2 rw - fuse.davfs2 http://s rw", "/mnt/davfs2"},
        {"45 35 0:58 / /home/me/remote rw,nosuid - fuse.sshfs me@host:/ rw", "/home/me/remote"},
        // Octal escapes in the mount point: space, tab, backslash.
        {"46 35 0:59 / /mnt/My\\040Share rw - cifs //s/x rw", "/mnt/My Share"},
        {"47 35 0:60 / /mnt/a\\011b\\134c rw - nfs s:/ rw", "/mnt/a\tb\\c"},
        {"48 35 0:61 / /mnt/nfs-cr rw - nfs s:/ rw\r", "/mnt/nfs-cr"},
        // Local, virtual and look-alike types.
        {"21 27 0:20 / /proc rw,relatime - proc proc rw", ""},
        {"27 1 8:1 / / rw,relatime - ext4 /dev/vda rw", ""},
        {"50 35 0:62 / /mnt/fuse rw - fuse.rclone remote: rw", ""},
        {"51 35 0:63 / /mnt/upper rw - NFS s:/ rw", ""},
        {"52 35 0:64 / /mnt/nfsd rw - nfsd nfsd rw", ""},
        // Malformed lines are skipped, never half-read.
        {"53 35 0:65 / /mnt/nosep rw nfs s:/ rw", ""},
        {"54 35 0:66 / /mnt/tail rw -", ""},
        {"garbage", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto set = parse_mountinfo(c.line);
        if (c.network_mount.empty()) {
            EXPECT_TRUE(set.empty()) << c.line;
        } else {
            // The size check shows that the line added one mount point and no second spelling of
            // it, such as the still escaped form.
            EXPECT_EQ(set.size(), 1u) << c.line;
            EXPECT_TRUE(set.contains(c.network_mount)) << c.line;
        }
    }
}

TEST(ParseMountinfo, ReadsEveryLineOfATable) {
    // Mixes both line endings and leaves the last line open, so neither a stray carriage return
    // nor a missing line break may lose an entry. Two of the four rows are network types.
    const std::string table =
        "27 1 8:1 / / rw,relatime - ext4 /dev/vda rw\n"
        "36 27 0:50 / /mnt/a rw - nfs s:/a rw\r\n"
        "37 27 0:51 / /mnt/b rw - tmpfs tmpfs rw\n"
        "38 27 0:52 / /mnt/c rw shared:1 - cifs //s/c rw";  // no final line break
    auto set = parse_mountinfo(table);
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains("/mnt/a"));
    EXPECT_TRUE(set.contains("/mnt/c"));
    EXPECT_FALSE(set.contains("/mnt/b"));
}

TEST(MountPointSet, ComparesComponentByComponent) {
    MountPointSet set;
    set.insert("/Volumes/share");
    struct Case {
        std::string_view path;
        bool member;
    };
    // Repeated slashes, "." parts and a trailing slash do not matter, but each component must
    // match in full: "shar" and "share2" both fail. Parents and children of a mount point are not
    // members, nor is the relative spelling.
    const Case cases[] = {
        {"/Volumes/share", true},   {"/Volumes/share/", true},  {"/Volumes//share", true},
        {"/Volumes/./share", true}, {"/Volumes/shar", false},   {"/Volumes/share2", false},
        {"/Volumes", false},        {"/Volumes/share/x", false}, {"Volumes/share", false},
    };
    for (const auto& c : cases) EXPECT_EQ(set.contains(c.path), c.member) << c.path;
    EXPECT_FALSE(MountPointSet{}.contains("/"));
}

TEST(NetworkMountPoints, ReadsTheGivenTableAndGivesNothingWhenItIsMissing) {
    corvane::testing::TempDir dir("corvane-mounts");
    // The stream is a temporary that closes at the end of the statement, so the table is on disk
    // before it is read.
    std::ofstream(dir / "mountinfo") << "27 1 8:1 / / rw - ext4 /dev/vda rw\n"
                                        "36 27 0:50 / /srv/remote rw - fuse.sshfs me@h:/ rw\n";
    auto set = network_mount_points(dir / "mountinfo");
    EXPECT_EQ(set.size(), 1u);
    // Looked up with a trailing slash although the table has none.
    EXPECT_TRUE(set.contains("/srv/remote/"));

    EXPECT_TRUE(network_mount_points(dir / "missing").empty());
    EXPECT_TRUE(network_mount_points(dir.path()).empty());  // a folder cannot be read as a table
}

}  // namespace
}  // namespace corvane::files
