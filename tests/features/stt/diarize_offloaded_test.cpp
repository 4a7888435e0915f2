#include "features/stt/diarize_offloaded.h"

#include "core/fs_write.h"
#include "features/stt/commands.h"
#include "features/stt/meeting_jobs.h"
#include "platform/commands/command_table.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvane::meeting_minutes::offloaded {
namespace {

namespace fs = std::filesystem;
using transcribe::CancelFlag;
using transcribe::SinkPtr;

constexpr std::uint64_t kJob = 5150;

constexpr std::string_view kThreeCues =
    "1\n00:00:01,000 --> 00:00:04,000\nshall we start\n\n"
    "2\n00:00:05,000 --> 00:00:06,000\nyes\n\n"
    "3\n00:00:07,000 --> 00:00:12,000\nthe budget is done\n";

std::string read_text(const fs::path& path) { return read_file_bytes(path).value_or("<missing>"); }

// A recording beside which the minutes land, and the command as the page's dispatcher calls it.
struct Offload {
    testing::TempDir dir{"corvane-offload"};
    fs::path audio = dir / "standup.wav";
    commands::CommandTable table;

    // The build's own diarizer when none is given.
    explicit Offload(std::optional<MeetingSteps::Diarize> diarize = std::nullopt) {
        EXPECT_TRUE(write_file_atomic(audio, "not really audio"));
        if (diarize)
            register_meeting_diarize_offloaded_command(table, *diarize);
        else
            stt::register_commands(table);
    }
    fs::path minutes() const { return dir / "standup.minutes.md"; }
    json args(std::string_view srt = kThreeCues) const {
        return {{"jobId", kJob}, {"audioPath", audio.string()}, {"srtText", srt}, {"sourceName", "standup (Tuesday)"}};
    }
    Result<ordered_json> call(json arguments) {
        const auto* command = table.find("meeting_diarize_offloaded");
        EXPECT_NE(command, nullptr);
        if (!command) return fail("no command");
        EXPECT_EQ(command->mode, commands::Mode::async);
        return command->sync(commands::Args("meeting_diarize_offloaded", std::move(arguments)),
                             commands::CallContext{"main", {}});
    }
};

// A diarizer stand-in that answers fixed turns and remembers how it was called.
struct Diarizer {
    Result<std::vector<DiarTurn>> answer = std::vector<DiarTurn>{};
    int calls = 0;
    int jobs_seen = -1;
    CancelFlag flag;
    fs::path media;
    bool cancel_own_job = false;

    MeetingSteps::Diarize fn() {
        return [this](const fs::path& m, std::optional<std::uint32_t> speakers, std::optional<float> threshold,
                      CancelFlag cancel, std::uint64_t job, SinkPtr sink) -> Result<std::vector<DiarTurn>> {
            ++calls;
            media = m;
            jobs_seen = stt::meeting_jobs_active();
            flag = cancel;
            EXPECT_FALSE(speakers);
            EXPECT_FALSE(threshold);
            EXPECT_EQ(job, kJob);
            EXPECT_NE(sink, nullptr);
            if (cancel_own_job) {
                // The cancel command reaches this job only while it is registered.
                transcribe::cancel(kJob);
                if (transcribe::cancelled(cancel)) return fail(transcribe::kCancelled);
                return fail("the job was not registered for cancelling");
            }
            return answer;
        };
    }
};

TEST(DiarizeOffloaded, WritesSpeakerMinutesWithTheTurnsAsGiven) {
    struct Case {
        const char* name;
        std::vector<DiarTurn> turns;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"two speakers; the one who says only yes is not folded into the other",
         {{0.0, 4.5, 3}, {4.5, 6.5, 8}, {6.5, 13.0, 3}},
         "**화자 1** `[00:01]`\n\nshall we start\n\n**화자 2** `[00:05]`\n\nyes\n\n**화자 1** `[00:07]`\n\nthe budget is done\n\n"},
        {"one speaker throughout",
         {{0.0, 13.0, 0}},
         "**화자 1** `[00:01]`\n\nshall we start yes the budget is done\n\n"},
    };
    for (const auto& c : cases) {
        Diarizer diarizer;
        diarizer.answer = c.turns;
        Offload offload(diarizer.fn());
        int before = stt::meeting_jobs_active();
        auto answer = offload.call(offload.args());
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ(answer->get<std::string>(), offload.minutes().string()) << c.name;
        EXPECT_EQ(read_text(offload.minutes()), "# 회의록\n\n> standup (Tuesday)\n\n" + c.body) << c.name;
        EXPECT_EQ(diarizer.media, offload.audio) << c.name;
        EXPECT_EQ(diarizer.jobs_seen, before + 1) << c.name;
        EXPECT_EQ(stt::meeting_jobs_active(), before) << c.name;
    }
}

TEST(DiarizeOffloaded, FailuresWriteNothingAndKeepEarlierMinutes) {
    struct Case {
        const char* name;
        std::string srt;
        Result<std::vector<DiarTurn>> answer;
        bool reaches_diarizer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no cue at all", "", std::vector<DiarTurn>{{0, 1, 0}}, false, "offloaded transcript had no segments to diarize"},
        {"blocks without a timing line", "1\nno timing here\n\n2\nnor here\n", std::vector<DiarTurn>{{0, 1, 0}}, false,
         "offloaded transcript had no segments to diarize"},
        {"no turns", std::string(kThreeCues), std::vector<DiarTurn>{}, true, "diarization produced no speaker turns"},
        {"the diarizer's error unchanged", std::string(kThreeCues), fail("diarizer exited 3"), true, "diarizer exited 3"},
        {"cancelled by the diarizer", std::string(kThreeCues), fail("cancelled"), true, "cancelled"},
    };
    for (const auto& c : cases) {
        Diarizer diarizer;
        diarizer.answer = c.answer;
        Offload offload(diarizer.fn());
        ASSERT_TRUE(write_file_atomic(offload.minutes(), "earlier minutes"));
        int before = stt::meeting_jobs_active();
        auto answer = offload.call(offload.args(c.srt));
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), c.error) << c.name;
        EXPECT_EQ(diarizer.calls, c.reaches_diarizer ? 1 : 0) << c.name;
        EXPECT_EQ(read_text(offload.minutes()), "earlier minutes") << c.name;
        EXPECT_EQ(stt::meeting_jobs_active(), before) << c.name;
    }
}

TEST(DiarizeOffloaded, TheJobIsCancellableWhileItRunsAndNotAfter) {
    Diarizer diarizer;
    diarizer.cancel_own_job = true;
    Offload offload(diarizer.fn());
    auto answer = offload.call(offload.args());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "cancelled");
    EXPECT_FALSE(fs::exists(offload.minutes()));

    // Once the call is over the id is gone from the registry: cancelling it reaches nothing.
    Diarizer later;
    later.answer = std::vector<DiarTurn>{{0, 13, 1}};
    Offload again(later.fn());
    ASSERT_TRUE(again.call(again.args()));
    ASSERT_NE(later.flag, nullptr);
    transcribe::cancel(kJob);
    EXPECT_FALSE(transcribe::cancelled(later.flag));
}

TEST(DiarizeOffloaded, AThrowingTaskIsReportedAndStillUncounted) {
    int before = stt::meeting_jobs_active();
    Offload offload([](const fs::path&, std::optional<std::uint32_t>, std::optional<float>, CancelFlag, std::uint64_t,
                       SinkPtr) -> Result<std::vector<DiarTurn>> { throw std::runtime_error("bad turn index"); });
    auto answer = offload.call(offload.args());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "diarize task panicked: bad turn index");
    EXPECT_EQ(stt::meeting_jobs_active(), before);
    EXPECT_FALSE(fs::exists(offload.minutes()));
}

TEST(DiarizeOffloaded, AMinutesPathThatCannotBeWrittenIsReported) {
    Diarizer diarizer;
    diarizer.answer = std::vector<DiarTurn>{{0, 13, 0}};
    Offload offload(diarizer.fn());
    fs::create_directory(offload.minutes());
    auto answer = offload.call(offload.args());
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("write minutes: ")) << answer.error();
    EXPECT_TRUE(fs::is_directory(offload.minutes()));
}

TEST(DiarizeOffloaded, TheRegisteredCommandChecksItsArgumentsFirst) {
    Offload offload;
    struct Case {
        const char* name;
        json args;
        std::string error;
    };
    json no_srt = offload.args();
    no_srt.erase("srtText");
    json no_source = offload.args();
    no_source.erase("sourceName");
    json bad_job = offload.args();
    bad_job["jobId"] = "seven";
    json bad_path = offload.args();
    bad_path["audioPath"] = 12;
    const std::vector<Case> cases = {
        {"missing srtText", no_srt, "command meeting_diarize_offloaded missing required key srtText"},
        {"missing sourceName", no_source, "command meeting_diarize_offloaded missing required key sourceName"},
        {"job id as text", bad_job, "invalid args `jobId` for command `meeting_diarize_offloaded`: "},
        {"path as a number", bad_path, "invalid args `audioPath` for command `meeting_diarize_offloaded`: "},
        {"a transcript without cues is refused before the recording is looked at", offload.args("  \n"),
         "offloaded transcript had no segments to diarize"},
    };
    int before = stt::meeting_jobs_active();
    for (const auto& c : cases) {
        auto answer = offload.call(c.args);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_TRUE(answer.error().starts_with(c.error)) << c.name << ": " << answer.error();
        EXPECT_EQ(stt::meeting_jobs_active(), before) << c.name;
    }
    EXPECT_FALSE(fs::exists(offload.minutes()));
}

}  // namespace
}  // namespace corvane::meeting_minutes::offloaded
