/*
 * Checks how two versions of one file, local and remote, are settled by merge_file, which picks
 * its method from the file name. Names ending in .jsonl are merged line by line, chat-current.json
 * is merged by threads and messages, and other names go whole to the newer side, with the older
 * text returned as the conflict. Equal or one-sided input skips merging and keeps its bytes. A
 * chat file that cannot be merged falls back to the newer-side rule. Most tests are tables whose
 * rows are compared with the complete result, so a row states both the merged text and the
 * conflict.
 */
#include "features/sidecar_merge/sidecar_merge.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::sidecar_merge {
namespace {

using Bytes = std::optional<std::string>;

// Builds the result for a merge that loses nothing: the conflict is absent, which is not the same
// as an empty conflict text.
MergeResult merged_only(std::string text) { return MergeResult{std::move(text), std::nullopt}; }

TEST(SidecarMerge, SettlesSidesThatNeedNoMerge) {
    struct Case {
        const char* what;
        const char* name;
        Bytes local, remote;
        bool local_newer;
        MergeResult expected;
    };
    // In the rows with one side missing, the other side's text comes back with its line ends and
    // trailing blanks, though a .jsonl merge would tidy them. With both sides missing the result
    // is empty text. Where the sides differ and no merge applies, local_newer alone decides which
    // text is merged and which is the conflict.
    const Case cases[] = {
        {"neither side", "a.jsonl", std::nullopt, std::nullopt, true, merged_only("")},
        {"remote only, unchanged", "notes.json", std::nullopt, "{ \"x\" : 1 }\r\n", false, merged_only("{ \"x\" : 1 }\r\n")},
        {"local only, unchanged", "log.jsonl", "b  \r\na\n", std::nullopt, true, merged_only("b  \r\na\n")},
        // Equal bytes are never normalised, even where a merge would rewrite them.
        {"equal jsonl", "log.jsonl", "b  \r\n\n{\"ts\":1}", "b  \r\n\n{\"ts\":1}", false,
         merged_only("b  \r\n\n{\"ts\":1}")},
        {"equal chat", "chat-current.json", "{\"threads\":[]}", "{\"threads\":[]}", false,
         merged_only("{\"threads\":[]}")},
        {"other file, local newer", "state.json", "L", "R", true, MergeResult{"L", "R"}},
        {"other file, remote newer", "state.json", "L", "R", false, MergeResult{"R", "L"}},
        // The suffix is case-sensitive: ".JSONL" is any other file.
        {"upper-case suffix", "log.JSONL", "a\n", "b\n", true, MergeResult{"a\n", "b\n"}},
        {"chat name only when exact", "old-chat-current.json", "{\"threads\":[]}", "{\"threads\":[1]}", false,
         MergeResult{"{\"threads\":[1]}", "{\"threads\":[]}"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(merge_file(c.name, c.local, c.remote, c.local_newer), c.expected) << c.what;
}

TEST(SidecarMerge, JsonLinesKeepEveryLocalLineAndNewRemoteOnes) {
    struct Case {
        const char* what;
        std::string local, remote;
        std::string expected;
    };
    // An entry is keyed by its id if that is a string or a 64-bit signed integer, otherwise by its
    // trimmed text. Local lines go in first, then remote lines with new keys, and a stable sort by
    // ts follows. In "times sort all lines", local 30 and 10 plus remote 20 come out as 10, 20,
    // 30. In "equal times keep their order", d with 1 moves to the front while b, a, c, all at 5,
    // stay in the order they were added.
    const Case cases[] = {
        {"text lines", "a\nb\n", "b\nc\n", "a\nb\nc\n"},
        {"same id, other content: local wins", "{\"id\":\"x\",\"v\":1}\n", "{\"id\":\"x\",\"v\":2,\"ts\":0}\n",
         "{\"id\":\"x\",\"v\":1}\n"},
        {"7 and \"7\" are one entry", "{\"id\":7,\"v\":\"l\"}\n", "{\"id\":\"7\",\"v\":\"r\"}\n",
         "{\"id\":7,\"v\":\"l\"}\n"},
        {"negative integer id", "{\"id\":-3}\n", "{\"id\":\"-3\"}\n{\"id\":3}\n", "{\"id\":-3}\n{\"id\":3}\n"},
        // A float or an integer beyond i64 is no id: the line is keyed by its text.
        {"float id is no id", "{\"id\":7.0}\n", "{\"id\":7}\n{\"id\":7.0}\n", "{\"id\":7.0}\n{\"id\":7}\n"},
        {"u64 id is no id", "{\"id\":18446744073709551615}\n", "{\"id\":\"18446744073709551615\"}\n",
         "{\"id\":18446744073709551615}\n{\"id\":\"18446744073709551615\"}\n"},
        {"times sort all lines", "{\"id\":1,\"ts\":30}\n{\"id\":2,\"ts\":10}\n", "{\"id\":3,\"ts\":20}\n",
         "{\"id\":2,\"ts\":10}\n{\"id\":3,\"ts\":20}\n{\"id\":1,\"ts\":30}\n"},
        {"equal times keep their order", "{\"id\":\"b\",\"ts\":5}\n{\"id\":\"a\",\"ts\":5}\n",
         "{\"id\":\"c\",\"ts\":5}\n{\"id\":\"d\",\"ts\":1}\n",
         "{\"id\":\"d\",\"ts\":1}\n{\"id\":\"b\",\"ts\":5}\n{\"id\":\"a\",\"ts\":5}\n{\"id\":\"c\",\"ts\":5}\n"},
        // The chosen order: untimed lines first (local, then new remote), then the timed ones.
        {"untimed lines before timed ones", "{\"id\":1,\"ts\":2}\nplain\n", "{\"id\":2,\"ts\":1}\n{\"id\":3,\"ts\":\"x\"}\n",
         "plain\n{\"id\":3,\"ts\":\"x\"}\n{\"id\":2,\"ts\":1}\n{\"id\":1,\"ts\":2}\n"},
        {"windows line ends and trailing blanks", "a \r\nb\t\r\n", "c\r\n", "a\nb\nc\n"},
        {"unicode trailing space goes, leading space stays", "  x\u00a0\u3000\n", "y\u2029\n", "  x\ny\n"},
        // Keys are the trimmed text, so a line indented differently is the same entry.
        {"text key is trimmed", "  x\n", "x\n", "  x\n"},
        {"blank lines are dropped", "\n \n\t\r\na\n", "\n\n", "a\n"},
        {"duplicates within one side collapse", "a\na\n{\"id\":1}\n{\"id\":1,\"z\":0}\n", "a\nb\n",
         "a\n{\"id\":1}\nb\n"},
        // An id never stands for a text line, nor a text line for an id.
        {"id text and plain text stay apart", "{\"id\":\"~a\"}\n", "~a\n{\"id\":\"a\"}\na\n",
         "{\"id\":\"~a\"}\n~a\n{\"id\":\"a\"}\na\n"},
        {"invalid UTF-8 is replaced", std::string("a\xff\n"), "b\n", "a\xef\xbf\xbd\nb\n"},
        {"nothing left", "\n", " \n", ""},
        {"no final newline on input", "a", "b", "a\nb\n"},
    };
    for (const auto& c : cases) {
        // The flag says the remote side is newer, yet the local content still wins for a shared
        // id: line merges do not depend on which side is newer, and they leave no conflict.
        auto result = merge_file("events.jsonl", c.local, c.remote, false);
        EXPECT_EQ(result.merged, c.expected) << c.what;
        EXPECT_EQ(result.conflict, std::nullopt) << c.what;
    }
}

TEST(SidecarMerge, ChatFileGainsRemoteThreadsAndMessages) {
    // The local side covers three shapes a merge has to live with: a thread with a numeric message
    // id, one whose messages are not a list, and one without an id.
    const std::string local = R"({
  "version": 2,
  "threads": [
    {"id": "t1", "title": "mine", "messages": [{"id": "m1", "text": "hi"}, {"id": 5}]},
    {"id": "t3", "messages": "not a list"},
    {"title": "no id", "messages": []}
  ]
})";
    // The remote side repeats m3 within one thread and t2 as a whole thread, since the two kinds
    // of repeat are treated differently.
    const std::string remote = R"({"version": 9, "extra": true, "threads": [
    {"id": "t1", "title": "theirs", "messages": [{"id": "m1", "text": "changed"}, {"id": "m2"}, {"id": "m3"},
                                                  {"id": "m3", "dup": true}, {"id": ""}, {"text": "no id"}, {"id": 5}]},
    {"id": "t2", "messages": [{"id": "a"}]},
    {"id": "t2", "messages": [{"id": "a"}, {"id": "b"}]},
    {"id": "t3", "messages": [{"id": "z"}]},
    {"messages": [{"id": "lost"}]},
    "not an object"
]})";
    auto result = merge_file("chat-current.json", local, remote, false);
    EXPECT_EQ(result.conflict, std::nullopt);
    // Top-level fields stay local: version remains 2 and "extra" is not taken over. In t1 the
    // known m1 keeps its local text, and the remote messages not matched by a local string id are
    // appended, so both m3 and a second numeric 5 appear. The second t2 is merged into the first,
    // which adds only b. Remote messages for t3 are dropped because the local value is no list,
    // and remote threads without an id or that are not objects are left out.
    const json expected = json::parse(R"({
  "version": 2,
  "threads": [
    {"id": "t1", "title": "mine", "messages": [{"id": "m1", "text": "hi"}, {"id": 5}, {"id": "m2"}, {"id": "m3"},
                                               {"id": "m3", "dup": true}, {"id": ""}, {"text": "no id"}, {"id": 5}]},
    {"id": "t3", "messages": "not a list"},
    {"title": "no id", "messages": []},
    {"id": "t2", "messages": [{"id": "a"}, {"id": "b"}]}
  ]
})");
    EXPECT_EQ(result.merged, expected.dump(2));  // pretty, keys sorted at every level, no final newline
    EXPECT_NE(result.merged.back(), '\n');
    // Pins the layout itself: "id" comes first in the thread because keys are sorted and
    // "messages" and "title" follow it.
    EXPECT_NE(result.merged.find("\n  \"threads\": [\n    {\n      \"id\": \"t1\","), std::string::npos);
}

TEST(SidecarMerge, ChatFileThatCannotBeMergedIsSettledWhole) {
    const std::string good = R"({"threads":[{"id":"t","messages":[]}]})";
    struct Case {
        const char* what;
        std::string local, remote;
    };
    // One bad side is enough to rule out a merge, whichever side it is. A repeated key counts as
    // bad too, although many JSON parsers would silently keep one of the two values.
    const Case cases[] = {
        {"local not JSON", "{\"threads\":[", good},
        {"remote not JSON", good, "nope"},
        {"no threads", good, "{\"thread\":[]}"},
        {"threads not a list", "{\"threads\":{}}", good},
        {"not an object", good, "[1,2]"},
        {"a key given twice", good, R"({"threads":[],"threads":[]})"},
    };
    for (const auto& c : cases) {
        // Both directions are tried so that the newer text wins even when it is the one that does
        // not parse; the other text is kept unchanged as the conflict.
        EXPECT_EQ(merge_file("chat-current.json", c.local, c.remote, true), (MergeResult{c.local, c.remote})) << c.what;
        EXPECT_EQ(merge_file("chat-current.json", c.local, c.remote, false), (MergeResult{c.remote, c.local})) << c.what;
    }
}

}  // namespace
}  // namespace corvane::sidecar_merge
