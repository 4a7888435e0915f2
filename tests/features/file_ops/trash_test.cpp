// GLib reads HOME and XDG_DATA_HOME once per process, so every case that reaches the trash runs
// in a fresh process of this test binary (a "threadsafe" death test re-executes it), with both
// pointing into a new temporary folder. A case reports its problems on standard error and ends
// with status 0 only when there were none.
#include "fixture.h"

#include <cstdio>
#include <iostream>

namespace corvane::file_ops::testing {
namespace {

// Gathers failures as text, because the child process reports to the parent through its exit
// status and its standard error, not through gtest assertions.
class Checks {
public:
    void expect(bool condition, const std::string& what) {
        // One line for each problem; an empty string means that all went well, which run_in_child
        // turns into status 0.
        if (!condition) problems_ += what + "\n";
    }
    std::string problems() const { return problems_; }

private:
    std::string problems_;
};

// The order of the members matters, since work and data are built from root. An instance has to
// exist before the first call that reaches GLib, which would otherwise keep the user's real
// folders for the rest of the process.
struct TrashHome {
    TempDir root;
    fs::path work = root / "work";
    fs::path data = root / "data";

    explicit TrashHome(bool trash_usable) {
        fs::create_directories(root / "home");
        fs::create_directories(work);
        // A data folder that is a plain file leaves the trash no place to be created.
        if (trash_usable) fs::create_directories(data);
        else write_file(data, "not a folder");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    }
};

// Writes a path as a trashinfo file does: bytes other than ASCII letters, digits and -._~/ become
// % and two upper-case hex digits. A space gives %20, and 한, three bytes in UTF-8, gives
// %ED%95%9C.
std::string percent_encoded(const std::string& path) {
    std::string out;
    // Bytes above 0x7F must be unsigned: isalnum is undefined for negative values, and the hex
    // format would print a minus sign.
    for (unsigned char ch : path) {
        if (std::isalnum(ch) || std::string_view("-._~/").find(static_cast<char>(ch)) != std::string_view::npos) out += static_cast<char>(ch);
        else out += fmt::format("%{:02X}", ch);
    }
    return out;
}

std::string trash_case() {
    Checks checks;
    TrashHome home(true);
    write_file(home.work / "a b 한글.txt", "text");
    write_file(home.work / "사진 폴더/inner.jpg", "jpg");
    write_file(home.work / "target.txt", "target");
    fs::create_symlink("target.txt", home.work / "link");
    Commands commands;

    for (const std::string name : {"a b 한글.txt", "사진 폴더", "link"}) {
        auto result = commands.call("delete_file", {{"path", (home.work / name).string()}});
        checks.expect(result && *result == json(nullptr), name + ": " + error_of(result));
        checks.expect(!exists_itself(home.work / name), name + " is still in place");
        checks.expect(exists_itself(home.data / "Trash/files" / name), name + " is not in Trash/files");
        std::string info = read_file(home.data / "Trash/info" / (name + ".trashinfo"));
        // The searched text runs from the section header through the newline after the path, so
        // Path must be the first key and its value must match to the end of the line.
        checks.expect(info.find("[Trash Info]\nPath=" + percent_encoded((home.work / name).string()) + "\n") != std::string::npos,
                      name + " trashinfo: " + info);
    }
    checks.expect(read_file(home.data / "Trash/files/a b 한글.txt") == "text", "contents changed");
    checks.expect(read_file(home.data / "Trash/files/사진 폴더/inner.jpg") == "jpg", "folder contents changed");
    checks.expect(fs::is_symlink(home.data / "Trash/files/link"), "the link itself was not trashed");
    checks.expect(read_file(home.work / "target.txt") == "target", "the link's target was touched");
    return checks.problems();
}

// With no usable trash the command still succeeds and deletes the item for good, whether it is a
// file, a folder with contents or a link to a folder.
std::string refused_case() {
    Checks checks;
    TrashHome home(false);
    write_file(home.work / "file.txt", "x");
    write_file(home.work / "tree/deep/er.txt", "y");
    write_file(home.work / "kept/keep.txt", "keep");
    // A recursive removal that followed this link would take kept/keep.txt with it.
    fs::create_directory_symlink("kept", home.work / "dir-link");
    Commands commands;

    for (const std::string name : {"file.txt", "tree", "dir-link"}) {
        auto result = commands.call("delete_file", {{"path", (home.work / name).string()}});
        checks.expect(result && *result == json(nullptr), name + ": " + error_of(result));
        checks.expect(!exists_itself(home.work / name), name + " was not removed");
    }
    checks.expect(read_file(home.work / "kept/keep.txt") == "keep", "removing a link removed what it points to");
    return checks.problems();
}

// Runs in the fresh process; the temporary folders are gone before it ends.
[[noreturn]] void run_in_child(std::string (*check)()) {
    // The case returns before the process ends, so the destructor of its TrashHome has already run
    // by then.
    std::string problems = check();
    std::cerr << problems << std::flush;
    // _Exit runs no destructors or exit handlers, so whatever needs cleaning up must end inside
    // check().
    std::_Exit(problems.empty() ? 0 : 1);
}

TEST(FileOpsDelete, MovesItemsToTheTrashUnderXdgDataHome) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any output, so the exit status alone decides; when it is wrong,
    // gtest shows what the child wrote to standard error.
    EXPECT_EXIT(run_in_child(trash_case), ::testing::ExitedWithCode(0), "");
}

TEST(FileOpsDelete, DeletesPermanentlyWhenTheTrashRefuses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_in_child(refused_case), ::testing::ExitedWithCode(0), "");
}

TEST(FileOpsDelete, ReportsAMissingItem) {
    TempDir dir;
    // The link itself exists but leads nowhere, and it is reported like a missing file. Both paths
    // fail before the trash is reached, so this test needs no process of its own.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    Commands commands;
    for (const auto& path : {dir / "missing.txt", dir / "dangling"})
        EXPECT_EQ(error_of(commands.call("delete_file", {{"path", path.string()}})), "File not found: " + path.string());
    EXPECT_EQ(error_of(commands.call("delete_file", json::object())), "command delete_file missing required key path");
}

}  // namespace
}  // namespace corvane::file_ops::testing
