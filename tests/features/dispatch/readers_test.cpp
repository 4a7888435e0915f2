#include "features/dispatch/dispatch.h"
#include "features/active_doc/active_doc.h"
#include "tests/features/dispatch/dispatch_fixture.h"

#include <gtest/gtest.h>

namespace corvane::dispatch {
namespace {

using testing_support::RecordingSink;

std::string delta_line(const std::string& text) {
    json line = {{"type", "stream_event"},
                 {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}};
    return line.dump() + "\n";
}

TEST(DispatchReaders, ClaudeLinesSplitAcrossReadsAreParsedOnceWhole) {
    auto sink = std::make_shared<RecordingSink>();
    OutputReader reader(9, sink, true, true);
    std::string stream = R"({"type":"system","subtype":"init"})"
                         "\n" +
                         delta_line("Hel") +
                         R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}}})"
                         "\n" +
                         delta_line("lo") + "not json\n" + R"({"type":"result","result":"Hello!"})" "\n";
    // Feed in awkward pieces, splitting lines anywhere.
    for (size_t i = 0; i < stream.size(); i += 7) reader.feed(std::string_view(stream).substr(i, 7));
    EXPECT_EQ(reader.finish(), "Hello!");
    auto events = sink->taken();
    ASSERT_EQ(events.size(), 1u);  // under 256 bytes: only the closing event
    EXPECT_EQ(events[0].first, "dispatch:progress");
    EXPECT_EQ(events[0].second, (json{{"dispatchId", 9}, {"bytes", 5}, {"tail", "Hello"}}));
}

TEST(DispatchReaders, ClaudeWithoutResultAnswersTheDeltaTextAndReportsEvery256Bytes) {
    auto sink = std::make_shared<RecordingSink>();
    OutputReader reader(3, sink, true, true);
    std::string piece(100, 'a');
    for (int i = 0; i < 6; ++i) reader.feed(delta_line(piece));
    // An incomplete last line is never parsed.
    reader.feed(R"({"type":"result","result":"cut off"})");
    EXPECT_EQ(reader.finish(), std::string(600, 'a'));
    auto events = sink->taken();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].second["bytes"], 300);
    EXPECT_EQ(events[1].second["bytes"], 600);
    EXPECT_EQ(events[2].second["bytes"], 600);  // the closing event, even with nothing new
    EXPECT_EQ(events[2].second["tail"].get<std::string>().size(), 220u);
}

TEST(DispatchReaders, GeminiReportsRawGrowthOf512Bytes) {
    for (size_t size : {511u, 512u}) {
        auto sink = std::make_shared<RecordingSink>();
        OutputReader reader(1, sink, false, true);
        reader.feed(std::string(size, 'x'));
        EXPECT_EQ(reader.finish(), std::string(size, 'x'));
        EXPECT_EQ(sink->taken().size(), size == 512 ? 1u : 0u) << size;
    }
    auto sink = std::make_shared<RecordingSink>();
    OutputReader codex(1, sink, false, false);
    codex.feed(std::string(5000, 'x'));
    EXPECT_EQ(codex.finish().size(), 5000u);
    EXPECT_TRUE(sink->taken().empty());
}

TEST(DispatchReaders, TailNeverCutsACharacter) {
    std::string text = "ab";
    for (int i = 0; i < 230; ++i) text += "é";
    auto payload = progress_payload(1, text.size(), text);
    std::string tail = payload["tail"];
    EXPECT_EQ(tail.size(), 440u);  // 220 two-byte characters
    EXPECT_EQ(progress_payload(1, 2, "ab")["tail"], "ab");
}

TEST(DispatchSinks, ProgressIsReadLeniently) {
    struct Case {
        json payload;
        uint64_t bytes;
        std::string tail;
    };
    const Case cases[] = {
        {{{"bytes", 12}, {"tail", "xy"}}, 12, "xy"},
        {{{"bytes", -4}, {"tail", 5}}, 0, ""},
        {{{"bytes", 2.5}}, 0, ""},
        {json::array(), 0, ""},
    };
    for (const auto& c : cases) {
        auto [bytes, tail] = progress_of(c.payload);
        EXPECT_EQ(bytes, c.bytes) << c.payload;
        EXPECT_EQ(tail, c.tail) << c.payload;
    }
}

}  // namespace
}  // namespace corvane::dispatch

namespace corvane::dispatch {
namespace {

TEST(DispatchSinks, PadEchoRecordsProgressOnTheBusyTaskOnly) {
    active_doc::reset();
    PadEchoSink sink(AppHandle{});  // no shell: the window half has nowhere to go
    sink.emit("dispatch:progress", json{{"dispatchId", 1}, {"bytes", 40}, {"tail", "abc"}});
    EXPECT_FALSE(active_doc::active_doc_get().busy);  // no busy task: nothing recorded
    active_doc::busy_start("claude");
    sink.emit("dispatch:progress", json{{"dispatchId", 1}, {"bytes", 40}, {"tail", "abc"}});
    sink.emit("other:event", json{{"bytes", 99}, {"tail", "zzz"}});
    auto busy = active_doc::active_doc_get().busy;
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->bytes, 40u);
    EXPECT_EQ(busy->tail, "abc");
    sink.emit("dispatch:progress", json{{"dispatchId", 1}, {"bytes", -3}, {"tail", 7}});
    busy = active_doc::active_doc_get().busy;
    EXPECT_EQ(busy->bytes, 0u);
    EXPECT_EQ(busy->tail, "");
    active_doc::reset();
}

}  // namespace
}  // namespace corvane::dispatch
