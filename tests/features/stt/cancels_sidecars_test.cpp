#include "features/stt/cancels.h"
#include "features/stt/sidecars.h"

#include <gtest/gtest.h>

namespace corvane::transcribe {
namespace {

TEST(CancelRegistry, FreshFlagsAndIgnoredUnknownIds) {
    auto first = register_cancel(41);
    cancel(41);
    EXPECT_TRUE(cancelled(first));
    // A reused id starts out uncancelled; the old holder keeps its set flag.
    auto second = register_cancel(41);
    EXPECT_FALSE(cancelled(second));
    EXPECT_TRUE(cancelled(first));

    cancel(9'999'999);  // no such job: nothing happens
    clear_cancel(41);
    cancel(41);         // cleared: the flag is no longer reachable
    EXPECT_FALSE(cancelled(second));
    clear_cancel(41);   // clearing twice is harmless
}

}  // namespace
}  // namespace corvane::transcribe

namespace corvane::meeting_minutes {
namespace {

TEST(SidecarPaths, BesideTheRecordingUnderItsStem) {
    struct Case {
        std::filesystem::path input;
        std::string minutes, summary, digest;
    };
    const Case cases[] = {
        {"/rec/talk.m4a", "/rec/talk.minutes.md", "/rec/talk.summary.md", "/rec/talk.digest.json"},
        {"/rec/talk.minutes.md", "/rec/talk.minutes.minutes.md", "/rec/talk.summary.md", "/rec/talk.digest.json"},
        {"talk.m4a", "talk.minutes.md", "talk.summary.md", "talk.digest.json"},
        {"/rec/a.b.wav", "/rec/a.b.minutes.md", "/rec/a.b.summary.md", "/rec/a.b.digest.json"},
        {"/rec/\xff\xfe.m4a", "/rec/recording.minutes.md", "/rec/recording.summary.md", "/rec/recording.digest.json"},
        {"/rec/", "/rec/recording.minutes.md", "/rec/recording.summary.md", "/rec/recording.digest.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(minutes_sidecar_for(c.input).string(), c.minutes) << c.input;
        EXPECT_EQ(summary_sidecar_for(c.input).string(), c.summary) << c.input;
        EXPECT_EQ(meeting_digest::digest_sidecar_for(c.input).string(), c.digest) << c.input;
    }
}

}  // namespace
}  // namespace corvane::meeting_minutes
