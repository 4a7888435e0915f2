/*
 * Checks the small JSON files kept in a hidden .corvane folder beside a document, and the commands
 * that read and write them. The path tests fix where the current and the legacy file of a document
 * lie, and the content tests fix which texts count as empty and how the rest is printed. The
 * command tests combine the two: a read prefers the current file and otherwise moves a legacy one
 * into place, while a write stores or deletes the current file and then removes the legacy one.
 * Most of them run over kKinds, so the three command pairs are held to the same rules. The last
 * ones cover failed writes, bad input and linked folders.
 */
#include "features/sidecars/sidecars.h"

#include "tests/features/sidecars/test_support.h"

#include <gtest/gtest.h>

namespace corvane::sidecars {
namespace {

using namespace testing;
using commands::Mode;

// The three command pairs and what each one addresses beside a document.
struct KindCase {
    const char* read;
    const char* write;
    const char* path_key;
    const char* document;  // file name inside the test folder
    const char* sidecar;   // relative to the test folder
    const char* legacy;
};
// Legacy names follow two patterns: for videos the suffix replaces the extension, while for
// annotations it is added to the full file name.
const KindCase kKinds[] = {
    {"read_video_bookmarks", "write_video_bookmarks", "videoPath", "talk.mp4", ".corvane/bookmarks/talk.mp4.json",
     "talk.bookmarks.json"},
    {"read_video_clips", "write_video_clips", "videoPath", "talk.mp4", ".corvane/clips/talk.mp4.json",
     "talk.clips.json"},
    {"read_pdf_annotations", "write_pdf_annotations", "pdfPath", "paper.pdf", ".corvane/annotations/paper.pdf.json",
     "paper.pdf.annotations.json"},
};

TEST(SidecarPaths, NewAndLegacyPlaces) {
    struct Case {
        std::string document;
        Kind kind;
        std::optional<std::string> sidecar;
    };
    // A trailing slash is dropped before the name is taken. There is no path when the document has
    // no folder ("talk.mp4"), no usable file name ("/" and "/w/..") or a name that is not valid
    // UTF-8.
    const Case cases[] = {
        {"/w/talk.mp4", Kind::bookmarks, "/w/.corvane/bookmarks/talk.mp4.json"},
        {"/w/paper.pdf", Kind::annotations, "/w/.corvane/annotations/paper.pdf.json"},
        {"/w/sub/clip", Kind::clips, "/w/sub/.corvane/clips/clip.json"},
        {"/w/talk.mp4/", Kind::bookmarks, "/w/.corvane/bookmarks/talk.mp4.json"},
        {"/talk.mp4", Kind::segments, "/.corvane/segments/talk.mp4.json"},
        // A decomposed name (e + combining acute) addresses the composed name's file.
        {"/w/caf\x65\xCC\x81.mp4", Kind::bookmarks, "/w/.corvane/bookmarks/caf\xC3\xA9.mp4.json"},
        {"talk.mp4", Kind::bookmarks, std::nullopt},
        {"/", Kind::bookmarks, std::nullopt},
        {"/w/..", Kind::bookmarks, std::nullopt},
        {"/w/bad\xFF.mp4", Kind::bookmarks, std::nullopt},
    };
    for (const auto& c : cases) {
        auto path = sidecar_new_path(c.document, c.kind);
        // The path is turned into a string first so that the comparison is on exact text;
        // comparing paths would treat a doubled slash as equal.
        EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.sidecar) << c.document;
    }

    struct LegacyCase {
        std::string document, suffix, legacy;
    };
    // For "/w/talk.final.mp4" only ".mp4" is cut, which leaves "/w/talk.final" to take the suffix.
    // Without a dot nothing is cut and the suffix is simply added.
    const LegacyCase legacy_cases[] = {
        {"/w/talk.mp4", ".bookmarks.json", "/w/talk.bookmarks.json"},
        {"/w/talk.mp4", ".clips.json", "/w/talk.clips.json"},
        {"/w/talk.final.mp4", ".clips.json", "/w/talk.final.clips.json"},
        // The cut is at the last "." of the whole path, even in a folder name.
        {"/w/My.Folder/clip", ".bookmarks.json", "/w/My.bookmarks.json"},
        {"/w/clip", ".bookmarks.json", "/w/clip.bookmarks.json"},
    };
    for (const auto& c : legacy_cases)
        EXPECT_EQ(legacy_stem_path(c.document, c.suffix).string(), c.legacy) << c.document;
    EXPECT_EQ(legacy_annotations_path("/w/paper.pdf").string(), "/w/paper.pdf.annotations.json");
}

TEST(SidecarContent, EmptyDocumentsAndStoredForm) {
    struct Case {
        const char* text;
        bool empty;
    };
    // An empty document is an empty list, or an object whose fields other than "version" are all
    // null or empty lists. The value of "version" does not matter, even if it is an object. An
    // empty object as a field, a bare null or an empty string do count as content. Text that does
    // not parse is not empty either, so a write of it stores it and does not delete the sidecar.
    const Case cases[] = {
        {"[]", true},
        {"{}", true},
        {R"({"version":1,"highlights":[],"shapes":[]})", true},
        {R"({"version":{"x":1},"a":null})", true},
        {" [ ] ", true},
        {"[0]", false},
        {"null", false},
        {"0", false},
        {R"("")", false},
        {"false", false},
        {"not json", false},
        {"", false},
        {R"({"a":{}})", false},
        {R"({"version":1,"highlights":[{"p":1}],"shapes":[]})", false},
        // An envelope with no items still carries its kind, source and time.
        {R"({"version":1,"kind":"bookmarks","items":[]})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_empty_document(c.text), c.empty) << c.text;

    struct Stored {
        const char* text;
        const char* stored;
    };
    const Stored stored[] = {
        {R"({"version":1,"kind":"bookmarks","source":{"video_path":"/w/t.mp4"},"updated_at":"T","items":[]})",
         "{\n  \"items\": [],\n  \"kind\": \"bookmarks\",\n  \"source\": {\n    \"video_path\": \"/w/t.mp4\"\n  },\n"
         "  \"updated_at\": \"T\",\n  \"version\": 1\n}"},
        // Keys in byte order (upper case before lower case, multi-byte last); numbers re-printed.
        {R"({"b":1.50,"\u00e9":2,"B":[1,2],"a":1E2})",
         "{\n  \"B\": [\n    1,\n    2\n  ],\n  \"a\": 100.0,\n  \"b\": 1.5,\n  \"\xC3\xA9\": 2\n}"},
        {"not json", "not json"},
        {"{\"a\":1", "{\"a\":1"},
    };
    for (const auto& c : stored) EXPECT_EQ(stored_form(c.text), c.stored) << c.text;
}

TEST(SidecarContent, TextNestedTooDeepIsKeptAsItIs) {
    // The page hands over any text. Re-printing a value nested this deep would recurse once per
    // level and overflow the stack; it is kept as it is instead, like any text that is not JSON.
    for (const std::string& deep : {std::string(1'000'000, '[') + std::string(1'000'000, ']'),
                                    "{\"items\":" + std::string(600, '[') + std::string(600, ']') + "}"}) {
        // Both checks have to cope with such text, since a write first asks whether the document
        // is empty and then asks for its stored form.
        EXPECT_FALSE(is_empty_document(deep));
        EXPECT_EQ(stored_form(deep), deep);
    }
    // Nesting a document really has is re-printed as before.
    const std::string nested = std::string(100, '[') + std::string(100, ']');
    // A depth of 100 must still be printed anew, while the 601 levels of the second text above
    // must not, so the limit has to stay between the two.
    const std::string printed = stored_form(nested);
    EXPECT_NE(printed, nested);
    EXPECT_EQ(json::parse(printed), json::parse(nested));
}

TEST(SidecarCommands, RegisteredWithTheirModes) {
    Commands commands;
    const std::map<std::string, Mode> expected = {
        {"read_pdf_annotations", Mode::sync},  {"read_video_bookmarks", Mode::sync},
        {"read_video_clips", Mode::sync},      {"write_pdf_annotations", Mode::sync},
        {"write_video_bookmarks", Mode::sync}, {"write_video_clips", Mode::sync},
        {"save_video_frame", Mode::sync},      {"migrate_workspace_sidecars", Mode::async},
        {"backup_file_copy", Mode::async},
    };
    // The whole map is compared, so a command that is added, removed or given another mode fails
    // here until the list is updated.
    EXPECT_EQ(commands.table().modes(), expected);
}

TEST(SidecarCommands, WriteThenReadAtomicallyInTheHiddenFolder) {
    Commands commands;
    for (const auto& k : kKinds) {
        // A new folder for each kind keeps the size check on .corvane below from counting the
        // files of another kind.
        TempDir dir;
        const std::string document = (dir / k.document).string();
        auto read = commands.call(k.read, {{k.path_key, document}});
        ASSERT_TRUE(read) << read.error();
        // A document without a sidecar is no error: the answer is a successful empty string, which
        // the caller has to tell apart from stored JSON.
        EXPECT_EQ(*read, json("")) << k.read << ": nothing yet";

        auto written = commands.call(k.write, {{k.path_key, document}, {"json", R"({"version":1,"z":[1]})"}});
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(*written, json(nullptr));
        const std::string stored = "{\n  \"version\": 1,\n  \"z\": [\n    1\n  ]\n}";
        EXPECT_EQ(read_file(dir / k.sidecar), stored) << k.write;

        // A second write replaces the first and leaves no temporary file behind.
        ASSERT_TRUE(commands.call(k.write, {{k.path_key, document}, {"json", "not json"}}));
        // The count covers folders too: the folder of the kind and the one file in it. A leftover
        // temporary file would make it three.
        EXPECT_EQ(tree_of(dir / ".corvane").size(), 2u) << k.write << ": the kind folder and one file";
        EXPECT_EQ(*commands.call(k.read, {{k.path_key, document}}), json("not json")) << k.read;
    }
}

TEST(SidecarCommands, LegacyFileIsReadOnceThenMovedIntoPlace) {
    Commands commands;
    for (const auto& k : kKinds) {
        TempDir dir;
        const std::string document = (dir / k.document).string();
        // The text is compact on purpose. Had the move passed it through the stored form it would
        // come out over several lines, and the comparison below would notice.
        write_file(dir / k.legacy, "[{\"t\":1}]");

        // The read itself does the move, so reading changes the disk: afterwards the legacy file
        // is gone and the sidecar exists.
        EXPECT_EQ(*commands.call(k.read, {{k.path_key, document}}), json("[{\"t\":1}]")) << k.read;
        EXPECT_FALSE(fs::exists(dir / k.legacy)) << k.read << ": moved";
        EXPECT_EQ(read_file(dir / k.sidecar), "[{\"t\":1}]") << k.read << ": moved unchanged";

        // The next read finds it in its new place.
        EXPECT_EQ(*commands.call(k.read, {{k.path_key, document}}), json("[{\"t\":1}]")) << k.read;
    }
}

TEST(SidecarCommands, CurrentSidecarWinsAndLeavesTheLegacyFileAlone) {
    Commands commands;
    for (const auto& k : kKinds) {
        TempDir dir;
        write_file(dir / k.legacy, "old");
        write_file(dir / k.sidecar, "new");
        // With both files present the legacy one is neither merged nor deleted by a read; a later
        // write removes it.
        EXPECT_EQ(*commands.call(k.read, {{k.path_key, (dir / k.document).string()}}), json("new")) << k.read;
        EXPECT_EQ(read_file(dir / k.legacy), "old") << k.read;
    }
}

TEST(SidecarCommands, WritesRemoveTheLegacyFileOnlyOnceTheDataIsSafe) {
    Commands commands;
    struct Case {
        const char* json_text;
        bool sidecar_kept;
    };
    // The first three texts count as empty and delete the sidecar. The last has an empty item list
    // but also a "kind", which makes it content, so it replaces the sidecar.
    const Case cases[] = {
        {"[]", false},
        {"{}", false},
        {R"({"version":1,"highlights":[],"shapes":[]})", false},
        {R"({"version":1,"kind":"clips","items":[]})", true},
    };
    for (const auto& k : kKinds) {
        for (const auto& c : cases) {
            TempDir dir;
            write_file(dir / k.legacy, "legacy");
            write_file(dir / k.sidecar, "current");
            auto result = commands.call(k.write, {{k.path_key, (dir / k.document).string()}, {"json", c.json_text}});
            ASSERT_TRUE(result) << k.write << " " << c.json_text << ": " << result.error();
            // The legacy file has to go in the empty case as well. If it stayed, the next read
            // would find no sidecar, move the old data into place and bring back what the user had
            // cleared.
            EXPECT_FALSE(fs::exists(dir / k.legacy)) << k.write << " " << c.json_text;
            EXPECT_EQ(fs::exists(dir / k.sidecar), c.sidecar_kept) << k.write << " " << c.json_text;
        }
        // An empty document where nothing exists creates nothing.
        TempDir dir;
        ASSERT_TRUE(commands.call(k.write, {{k.path_key, (dir / k.document).string()}, {"json", "[]"}}));
        // Not even the hidden folder may appear, so the test for an empty document has to come
        // before any folder is created.
        EXPECT_TRUE(tree_of(dir.path()).empty()) << k.write;
    }
}

TEST(SidecarCommands, FailedWritesKeepTheLegacyFileAndLeaveNoTemporaryFile) {
    Commands commands;
    const auto& k = kKinds[0];

    {   // A file where the hidden folder belongs.
        TempDir dir;
        write_file(dir / k.legacy, "legacy");
        // A regular file named .corvane makes creating the folder fail before any data is written,
        // so the legacy file is still the one copy of the data and must survive.
        write_file(dir / ".corvane", "");
        auto result = commands.call(k.write, {{k.path_key, (dir / k.document).string()}, {"json", "[1]"}});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "create dir: Not a directory");
        EXPECT_EQ(read_file(dir / k.legacy), "legacy");
    }
    {   // A folder where the sidecar file belongs: the publishing rename fails.
        TempDir dir;
        write_file(dir / k.legacy, "legacy");
        // Writing "x" below the sidecar's path makes that path a folder. A rename cannot put a
        // file over a folder, so the write fails at its last step, after the temporary file was
        // made.
        write_file(dir / k.sidecar / "x", "");
        auto result = commands.call(k.write, {{k.path_key, (dir / k.document).string()}, {"json", "[1]"}});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "atomic rename: Is a directory");
        EXPECT_EQ(read_file(dir / k.legacy), "legacy");
        // The listing proves the clean-up: the temporary file is gone and the folder in the way is
        // untouched.
        EXPECT_EQ(tree_of(dir / ".corvane/bookmarks"),
                  (std::set<std::string>{"talk.mp4.json/", "talk.mp4.json/x"}));
    }
    {   // No folder to put it in.
        // A bare file name has no folder part, and the command reports this instead of writing to
        // the current working folder.
        auto result = commands.call(k.write, {{k.path_key, "talk.mp4"}, {"json", "[1]"}});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "no parent dir");
    }
}

TEST(SidecarCommands, DecomposedAndComposedNamesShareOneSidecar) {
    Commands commands;
    TempDir dir;
    // The first name spells the letter as "e" plus the combining accent U+0301, the second as the
    // single character U+00E9. They look the same but differ in bytes, so without normalising they
    // would lead to two sidecars.
    const std::string decomposed = (dir / "caf\x65\xCC\x81.mp4").string();
    const std::string composed = (dir / "caf\xC3\xA9.mp4").string();
    ASSERT_TRUE(commands.call("write_video_bookmarks", {{"videoPath", decomposed}, {"json", "[1]"}}));
    EXPECT_EQ(*commands.call("read_video_bookmarks", {{"videoPath", composed}}), json("[\n  1\n]"));
    EXPECT_TRUE(fs::exists(dir / ".corvane/bookmarks/caf\xC3\xA9.mp4.json"));
}

TEST(SidecarCommands, ReadErrorsAndArgumentErrors) {
    Commands commands;
    TempDir dir;
    const std::string video = (dir / "talk.mp4").string();
    struct Case {
        const char* name;
        json args;
        const char* error;
    };
    // The bad bytes are placed so that two read steps fail separately: clips has a current file,
    // while bookmarks has just the legacy one, so its read goes on to that. A lone C3 is the start
    // of a two-byte character with the second byte missing.
    write_file(dir / ".corvane/clips/talk.mp4.json", "\xFF\xFE");
    write_file(dir / "talk.bookmarks.json", "\xC3");
    // The wording tells the steps apart, "read clips" for the current file and "read legacy
    // bookmarks" for the old one. The remaining rows fail on their arguments: a videoPath does not
    // serve for pdfPath, and a JSON object is not accepted where the document's text is expected.
    const Case cases[] = {
        {"read_video_clips", {{"videoPath", video}}, "read clips: stream did not contain valid UTF-8"},
        {"read_video_bookmarks", {{"videoPath", video}}, "read legacy bookmarks: stream did not contain valid UTF-8"},
        {"read_video_bookmarks", json::object(), "command read_video_bookmarks missing required key videoPath"},
        {"read_pdf_annotations", {{"videoPath", video}}, "command read_pdf_annotations missing required key pdfPath"},
        {"write_video_clips", {{"videoPath", video}}, "command write_video_clips missing required key json"},
        {"write_pdf_annotations",
         {{"pdfPath", video}, {"json", json::object()}},
         "invalid args `json` for command `write_pdf_annotations`: invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        auto result = commands.call(c.name, c.args);
        ASSERT_FALSE(result) << c.name << " " << c.args.dump();
        EXPECT_EQ(result.error(), c.error);
    }
    // A legacy file that could not be read stays where it is.
    EXPECT_TRUE(fs::exists(dir / "talk.bookmarks.json"));
}

TEST(SidecarCommands, NeverWriteThroughAHiddenFolderLinkedElsewhere) {
    Commands commands;
    TempDir outside;
    TempDir dir;
    // This is exactly the file a write would reach by following the link, so its content shows
    // whether the link was followed.
    write_file(outside / "bookmarks/talk.mp4.json", "someone else's");
    fs::create_directory_symlink(outside.path(), dir / ".corvane");
    const std::string video = (dir / "talk.mp4").string();

    write_file(dir / "talk.bookmarks.json", "legacy");
    auto result = commands.call("write_video_bookmarks", {{"videoPath", video}, {"json", "[1]"}});
    ASSERT_FALSE(result);
    // Finding the prefix at position 0 checks which step refused; the rest of the message is left
    // open.
    EXPECT_EQ(result.error().rfind("create dir: ", 0), 0u) << result.error();
    EXPECT_EQ(read_file(outside / "bookmarks/talk.mp4.json"), "someone else's");
    EXPECT_EQ(read_file(dir / "talk.bookmarks.json"), "legacy");

    // An empty document deletes nothing over there either.
    ASSERT_TRUE(commands.call("write_video_bookmarks", {{"videoPath", video}, {"json", "[]"}}));
    EXPECT_EQ(read_file(outside / "bookmarks/talk.mp4.json"), "someone else's");

    // Reading still answers; the legacy file is not moved out of the folder.
    write_file(dir / "talk.clips.json", "legacy clips");
    // The legacy text is returned although it cannot be moved: a failed move must not turn a
    // readable file into an error.
    EXPECT_EQ(*commands.call("read_video_clips", {{"videoPath", video}}), json("legacy clips"));
    EXPECT_TRUE(fs::exists(dir / "talk.clips.json"));
    // The clips read must not have created a clips folder behind the link either.
    EXPECT_EQ(tree_of(outside.path()), (std::set<std::string>{"bookmarks/", "bookmarks/talk.mp4.json"}));

    // A link that stays inside the document's folder is the user's own arrangement and works.
    TempDir inside;
    fs::create_directory(inside / "sidecars");
    // The target is relative, so it is resolved from the folder that holds the link and stays
    // inside it. This marks the line between the two cases: what matters is where the link leads,
    // not that it is a link.
    fs::create_directory_symlink("sidecars", inside / ".corvane");
    ASSERT_TRUE(commands.call("write_video_clips", {{"videoPath", (inside / "talk.mp4").string()}, {"json", "[1]"}}));
    EXPECT_TRUE(fs::exists(inside / "sidecars/clips/talk.mp4.json"));
}

}  // namespace
}  // namespace corvane::sidecars
