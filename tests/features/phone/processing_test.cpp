/*
 * Runs phone_job_process on job files in a temporary inbox and checks what it writes back into
 * them. A test puts a pending job on disk, hands over lambdas from Fakes in place of the real
 * services, and then reads the job file again, so status, texts and errors are judged as the phone
 * would find them. Fakes also keeps the calls in order, which shows whether a job was stopped
 * before the work or after it. The last test leaves jobs aside and checks is_desktop_workspace
 * against a temporary home folder.
 */
#include "features/phone/phone.h"

#include "features/stt/cancels.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace corvane::phone {
namespace {

using corvane::testing::TempDir;
using corvane::testing::TempHome;
using corvane::testing::read_file;
using corvane::testing::write_file;

// Stand-ins for the services that record what they were asked and answer as told.
struct Fakes {
    TempDir inbox{"corvane-phone-proc"};
    // Service names in the order they ran. Tests compare the whole list, so an extra call or a
    // swapped order shows as well as a lacking one.
    std::vector<std::string> calls;
    std::optional<RecordingCall> recording;
    std::optional<CommandCall> command;
    bool transcribe_fails = false;
    std::string transcribe_error = "whisper exploded";
    bool summary_fails = false;
    // Noted during the call, because the cancel entry is cleared once the job is over.
    bool cancel_seen = false;

    // The lambdas hold this, so the Fakes object has to stay alive and in place for as long as the
    // returned services may be called.
    ProcessServices services() {
        ProcessServices s;
        s.transcribe = [this](const RecordingCall& call) -> Result<std::string> {
            calls.push_back("transcribe");
            recording = call;
            cancel_seen = call.cancel != nullptr;
            if (transcribe_fails) return fail("{}", transcribe_error);
            // replace_extension swaps the last extension and adds the dot itself: talk.m4a gives
            // talk.minutes.md, and summarize below turns that into talk.minutes.summary.md. Both
            // land beside the recording.
            auto minutes = std::filesystem::path(call.audio).replace_extension("minutes.md");
            write_file(minutes, "# Minutes");
            return minutes.string();
        };
        s.summarize = [this](const std::string& minutes, const ProcessSettings&) -> Result<std::string> {
            calls.push_back("summarize");
            // The call is recorded before the failure is returned, so a failed summary still
            // appears in calls.
            if (summary_fails) return fail("LLM returned an empty summary");
            auto summary = std::filesystem::path(minutes).replace_extension("summary.md");
            write_file(summary, "Summary");
            return summary.string();
        };
        s.crop = [this](const std::string&) { calls.push_back("crop"); };
        s.read_scan = [this](const ScanCall& call) -> Result<std::string> {
            calls.push_back("read_scan");
            auto sidecar = std::filesystem::path(call.image).replace_extension("scan.md");
            write_file(sidecar, "Scanned text");
            return sidecar.string();
        };
        s.command = [this](const CommandCall& call) -> Result<std::string> {
            calls.push_back("command");
            command = call;
            return std::string("answer");
        };
        s.write = [this](const CommandCall& call) -> Result<WriteAnswer> {
            calls.push_back("write");
            command = call;
            // This folder plays the one without a repository. The call is already stored at this
            // point, so a test can check what a failing write was given.
            if (call.cwd == "/ws/norepo") return fail("NEEDS_GIT|norepo");
            // By position: the answer text, the diff, then changed, canUndo and canRedo, as
            // VersionedWrites finds them in the job.
            return WriteAnswer{"wrote", "+line", true, true, false};
        };
        s.undo_redo = [this](const std::string& cwd, bool redo) -> Result<HistoryAnswer> {
            calls.push_back(redo ? "redo" : "undo");
            if (cwd == "/ws/fresh") return fail("nothing to undo");
            // The pair is canUndo, canRedo. An undo answers false, true turned round: with redo
            // false it is {true, false}, and a redo gives {false, true}.
            return HistoryAnswer{!redo, redo};
        };
        // A bare prefix test: "/ws/a/" passes with its slash, while "/etc", "/home/x" and
        // "/tmp/not-mine" do not.
        s.is_workspace = [](const std::string& folder) { return folder.starts_with("/ws"); };
        return s;
    }

    // Takes the job by value and sets these four keys last, so a case cannot bring its own status
    // or stem; every job starts out pending.
    void put(const std::string& stem, json job) {
        job["stem"] = stem;
        job["hub"] = "me";
        job["status"] = "pending";
        job["requester"] = "phone";
        write_file(inbox / ("." + stem + ".job.json"), job.dump());
    }
    // Reads from disk on each call, so two calls around a step show the job before and after it.
    json job(const std::string& stem) { return json::parse(read_file(inbox / ("." + stem + ".job.json"))); }
    // Returns the full path, since a source has to be absolute to be accepted. The content is a
    // dummy; the scan test uses it for a .jpg too.
    std::string audio(const std::string& name) {
        write_file(inbox / name, "audio");
        return (inbox / name).string();
    }
};

TEST(PhoneJobProcess, ARecordingBecomesMinutesSummaryAndSubtitles) {
    Fakes f;
    const auto source = f.audio("talk.m4a");
    // The fake transcribe writes no subtitles, so the test lays them down itself, under the stem
    // that the recording and the job share.
    write_file(f.inbox / "talk.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
    // The blanks around the prompt are there to be trimmed. As the settings carry a prompt too,
    // the check below also shows that the job's own one wins.
    f.put("talk", {{"op", "audio"}, {"sourceFile", source}, {"prompt", "  Corvane, Ada  "}, {"diarize", true}});
    ProcessSettings settings;
    settings.prompt = "setting prompt";
    settings.language = "ko";
    ASSERT_TRUE(phone_job_process(f.inbox.path(), "talk", settings, f.services()));
    const json after = f.job("talk");
    EXPECT_EQ(after["status"], "done");
    EXPECT_EQ(after["minutesText"], "# Minutes");
    EXPECT_EQ(after["summaryText"], "Summary");
    EXPECT_EQ(after["srtText"], "1\n00:00:00,000 --> 00:00:01,000\nhi\n");
    EXPECT_EQ(after["requester"], "phone") << "the phone's own keys stay";
    // Stops the test here if transcribe never ran, as the lines below dereference the optional.
    ASSERT_TRUE(f.recording);
    EXPECT_EQ(f.recording->prompt, "Corvane, Ada");
    EXPECT_EQ(f.recording->language, "ko");
    EXPECT_TRUE(f.recording->diarize);
    EXPECT_TRUE(f.cancel_seen);
    // The cancel entry is gone again: a cancel now reaches nobody, and a new one registers fresh.
    auto flag = transcribe::register_cancel(kRecordingCancelId);
    EXPECT_FALSE(transcribe::cancelled(flag));
    // Takes back the test's own registration, so that the id phone_job_process uses is not left
    // occupied for later tests.
    transcribe::clear_cancel(kRecordingCancelId);
}

TEST(PhoneJobProcess, ARecordingWithoutSummaryOrSubtitlesStillEndsDone) {
    Fakes f;
    f.summary_fails = true;
    // The job has no op at all, and is handled as a recording.
    f.put("r", {{"sourceFile", f.audio("r.m4a")}, {"prompt", "   "}});
    ProcessSettings settings;
    settings.prompt = "from settings";
    ASSERT_TRUE(phone_job_process(f.inbox.path(), "r", settings, f.services()));
    const json after = f.job("r");
    EXPECT_EQ(after["status"], "done");
    // A missing text is stored as an empty string and the key is still written. The const json
    // needs that: its operator[] may not be used with an absent key.
    EXPECT_EQ(after["summaryText"], "");
    EXPECT_EQ(after["srtText"], "");
    EXPECT_EQ(f.recording->prompt, "from settings") << "a blank job prompt lets the setting through";
}

TEST(PhoneJobProcess, FailuresAfterTheStartGoIntoTheJobCutTo200Characters) {
    Fakes f;
    f.transcribe_fails = true;
    // 300 one-byte characters, so there is plenty to cut. Swapping byte 199 for a two-byte
    // character makes 301 bytes, and a cut after 200 bytes would split that character.
    f.transcribe_error = std::string(150, 'a') + std::string(150, 'b');
    f.transcribe_error.replace(199, 1, "\xc3\xa9");  // a two-byte character on the cut
    f.put("long", {{"sourceFile", f.audio("long.m4a")}});
    // The call succeeds although the transcription failed: once the work has started, a
    // recording's failure is told through the job file and not through the return value.
    ASSERT_TRUE(phone_job_process(f.inbox.path(), "long", {}, f.services()));
    const json after = f.job("long");
    EXPECT_EQ(after["status"], "error");
    // 199 single bytes plus one character of two bytes make 200 characters in 201 bytes.
    EXPECT_EQ(after["error"], f.transcribe_error.substr(0, 201)) << "200 characters, the last one whole";
}

TEST(PhoneJobProcess, AScanIsStraightenedThenRead) {
    Fakes f;
    f.put("page", {{"op", "scan"}, {"sourceFile", f.audio("page.jpg")}});
    ASSERT_TRUE(phone_job_process(f.inbox.path(), "page", {}, f.services()));
    EXPECT_EQ(f.job("page")["status"], "done");
    EXPECT_EQ(f.job("page")["scanText"], "Scanned text");
    // Comparing the full list fixes the order, crop before read_scan, and shows that neither
    // transcribe nor summarize ran.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"crop", "read_scan"}));
}

TEST(PhoneJobProcess, ChecksBeforeTheWorkStarts) {
    // Two kinds of refusal: with command_error set the call itself fails and the job stays
    // pending; without it the call succeeds and the job carries status "error" with the message.
    struct Case {
        const char* what;
        json job;
        std::optional<std::string> command_error;  // the command's failure, when it fails
        std::string status, error;
    };
    // One set of fakes serves the whole table, so the single look at calls after the loop covers
    // each case.
    Fakes f;
    // Needed for the climbing case: inbox/sub/../../x.m4a begins with the inbox path, yet resolves
    // to a file in the inbox's parent folder.
    std::filesystem::create_directories(f.inbox / "sub");
    TempDir elsewhere("corvane-phone-else");
    write_file(elsewhere / "secret.m4a", "x");
    // The link's own path lies in the inbox and only its target does not, so comparing path text
    // would let it through; the links must be resolved first.
    std::filesystem::create_symlink(elsewhere / "secret.m4a", f.inbox / "link.m4a");
    // A file of this name does exist in the inbox, which shows that the relative source is refused
    // for being relative and not looked up from there.
    f.audio("sub/in.m4a");
    // In the last case the message alone would not tell the two command routes apart, since a
    // versioned write reports the same one. The difference is in the answer: the plain command
    // succeeds and puts the error in the job, where a write would return it as a failure.
    const Case cases[] = {
        {"a scan without a source", {{"op", "scan"}}, "job has no sourceFile", "pending", ""},
        {"a source outside the inbox", {{"sourceFile", (elsewhere / "secret.m4a").string()}}, std::nullopt, "error",
         "sourceFile is outside the inbox folder"},
        {"a link out of the inbox", {{"sourceFile", (f.inbox / "link.m4a").string()}}, std::nullopt, "error",
         "sourceFile is outside the inbox folder"},
        {"climbing out", {{"sourceFile", (f.inbox / "sub/../../x.m4a").string()}}, std::nullopt, "error",
         "sourceFile is outside the inbox folder"},
        {"a relative source", {{"sourceFile", "sub/in.m4a"}}, std::nullopt, "error",
         "sourceFile is outside the inbox folder"},
        {"a command of blanks", {{"op", "command"}, {"command", "  "}, {"workspaceRoot", "/ws/a"}}, std::nullopt,
         "error", "command job has no command"},
        {"no prompt beats no folder", {{"op", "command"}, {"workspaceRoot", "/ws/a"}}, std::nullopt, "error",
         "command job has no command"},
        {"a command without a folder", {{"op", "command"}, {"command", "ls"}}, std::nullopt, "error",
         "command job has no workspaceRoot"},
        {"a folder that is no workspace", {{"op", "command"}, {"command", "ls"}, {"workspaceRoot", "/etc"}},
         std::nullopt, "error", "workspaceRoot is not a workspace of this desktop"},
        {"write given as a string is a plain command",
         {{"op", "command"}, {"write", "true"}, {"command", "ls"}, {"workspaceRoot", "/etc"}}, std::nullopt, "error",
         "workspaceRoot is not a workspace of this desktop"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string stem = "c" + std::to_string(n++);
        f.put(stem, c.job);
        auto answer = phone_job_process(f.inbox.path(), stem, {}, f.services());
        if (c.command_error) {
            ASSERT_FALSE(answer) << c.what;
            EXPECT_EQ(answer.error(), *c.command_error) << c.what;
        } else {
            EXPECT_TRUE(answer) << c.what;
        }
        const json after = f.job(stem);
        EXPECT_EQ(after["status"], c.status) << c.what;
        // An empty error means there is nothing to compare, as for the scan that stays pending.
        if (!c.error.empty()) {
            EXPECT_EQ(after["error"], c.error) << c.what;
        }
    }
    EXPECT_TRUE(f.calls.empty()) << "no service ran for any of them";
    EXPECT_EQ(read_file(elsewhere / "secret.m4a"), "x");
    // An unknown stem is reported to the caller, and no job file is created to hold the error.
    EXPECT_EQ(phone_job_process(f.inbox.path(), "missing", {}, f.services()).error(), "job not found");
    EXPECT_FALSE(std::filesystem::exists(f.inbox / ".missing.job.json"));
}

TEST(PhoneJobProcess, APlainCommandRunsReadOnlyWithTheJobsTexts) {
    Fakes f;
    // The command is a number and not a string, so the prompt takes its place. It keeps its
    // blanks, and the folder keeps its trailing slash.
    f.put("cmd", {{"op", "command"}, {"command", 5}, {"prompt", " list files "}, {"workspaceRoot", "/ws/a/"}});
    ASSERT_TRUE(phone_job_process(f.inbox.path(), "cmd", {}, f.services()));
    EXPECT_EQ(f.job("cmd")["status"], "done");
    EXPECT_EQ(f.job("cmd")["commandResult"], "answer");
    ASSERT_TRUE(f.command);
    EXPECT_EQ(f.command->prompt, " list files ") << "passed untrimmed";
    EXPECT_EQ(f.command->cwd, "/ws/a/");
    // The job names no cli, so this is the default.
    EXPECT_EQ(f.command->cli, "claude");
    EXPECT_EQ(f.calls, std::vector<std::string>{"command"});
}

TEST(PhoneJobProcess, VersionedWrites) {
    // Unlike a plain command, a versioned write that fails tells it twice: the call returns the
    // error and the job stores the same text, even for faults found before the work.
    struct Case {
        const char* what;
        json job;
        std::optional<std::string> error;
        // Set for the cases that reach the write service, also when it then fails. When unset, the
        // test checks that the service was not called.
        std::optional<std::string> cli;  // what the write was given
    };
    // The default cli fills in for a missing key only: "no repository" gets it, whereas the last
    // case gives an empty string and keeps it.
    const Case cases[] = {
        {"blank command", {{"command", "   "}, {"workspaceRoot", "/ws/a"}}, "write job missing command/workspaceRoot",
         std::nullopt},
        {"no folder", {{"command", "edit"}}, "write job missing command/workspaceRoot", std::nullopt},
        {"not a workspace", {{"command", "edit"}, {"workspaceRoot", "/home/x"}},
         "workspaceRoot is not a workspace of this desktop", std::nullopt},
        {"no repository", {{"command", "edit"}, {"workspaceRoot", "/ws/norepo"}}, "NEEDS_GIT|norepo", "claude"},
        {"an empty cli stays empty", {{"command", "edit"}, {"cli", ""}, {"workspaceRoot", "/ws/a"}}, std::nullopt, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Fresh fakes per case, because a command left from an earlier one would satisfy the check
        // on cli.
        Fakes f;
        json job = c.job;
        job["op"] = "command";
        // It must be a real boolean; the string "true" leads to the plain command, as the table in
        // ChecksBeforeTheWorkStarts shows.
        job["write"] = true;
        const std::string stem = "w" + std::to_string(n++);
        f.put(stem, job);
        auto answer = phone_job_process(f.inbox.path(), stem, {}, f.services());
        const json after = f.job(stem);
        if (c.error) {
            ASSERT_FALSE(answer) << c.what;
            EXPECT_EQ(answer.error(), *c.error) << c.what;
            EXPECT_EQ(after["status"], "error") << c.what;
            EXPECT_EQ(after["error"], *c.error) << c.what;
        } else {
            ASSERT_TRUE(answer) << c.what;
            EXPECT_EQ(after["status"], "done");
            EXPECT_EQ(after["commandResult"], "wrote");
            EXPECT_EQ(after["diff"], "+line");
            EXPECT_EQ(after["changed"], true);
            EXPECT_EQ(after["canUndo"], true);
            EXPECT_EQ(after["canRedo"], false);
            EXPECT_EQ(after["workspaceRoot"], "/ws/a");
        }
        if (c.cli) {
            ASSERT_TRUE(f.command) << c.what;
            EXPECT_EQ(f.command->cli, *c.cli) << c.what;
        } else {
            EXPECT_EQ(std::count(f.calls.begin(), f.calls.end(), "write"), c.error ? 0 : 1) << c.what;
        }
    }
}

TEST(PhoneJobProcess, UndoAndRedo) {
    struct Case {
        const char* op;
        // Held as json so that a case can give a wrong type; null means that the key is left out
        // of the job.
        json root;
        std::optional<std::string> error;
        bool can_undo, can_redo;
    };
    // No root, a number and a blank string count alike as missing. The "/ws/fresh" case gets past
    // the checks and fails in the service itself.
    const Case cases[] = {
        {"undo", nullptr, "undo/redo job missing workspaceRoot", false, false},
        {"undo", 12, "undo/redo job missing workspaceRoot", false, false},
        {"redo", "   ", "undo/redo job missing workspaceRoot", false, false},
        {"undo", "/tmp/not-mine", "workspaceRoot is not a workspace of this desktop", false, false},
        {"undo", "/ws/fresh", "nothing to undo", false, false},
        {"undo", "/ws/a", std::nullopt, true, false},
        {"redo", "/ws/a", std::nullopt, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        Fakes f;
        json job{{"op", c.op}};
        if (!c.root.is_null()) job["workspaceRoot"] = c.root;
        const std::string stem = "u" + std::to_string(n++);
        f.put(stem, job);
        auto answer = phone_job_process(f.inbox.path(), stem, {}, f.services());
        const json after = f.job(stem);
        EXPECT_EQ(after["requester"], "phone");
        if (c.error) {
            ASSERT_FALSE(answer) << stem;
            EXPECT_EQ(answer.error(), *c.error) << stem;
            EXPECT_EQ(after["error"], *c.error) << stem;
            EXPECT_EQ(after["status"], "error");
        } else {
            ASSERT_TRUE(answer) << stem;
            EXPECT_EQ(after["status"], "done");
            EXPECT_EQ(after["canUndo"], c.can_undo);
            EXPECT_EQ(after["canRedo"], c.can_redo);
            EXPECT_FALSE(after.contains("error"));
        }
        // The fakes record "undo" or "redo", the same words as the ops. The service must have run
        // in the successful cases and where it gave the error itself; the other errors come from
        // checks made before it.
        const bool engine_ran = std::find(f.calls.begin(), f.calls.end(), c.op) != f.calls.end();
        EXPECT_EQ(engine_ran, !c.error || *c.error == "nothing to undo") << stem;
    }
}

TEST(PhoneJobProcess, ASecondCallForTheSameStemAnswersAtOnce) {
    Fakes f;
    // A pair of one-shot signals: entered says the first call is inside its command, release lets
    // it go on. A second set_value on entered would throw, so this lambda may run just once.
    std::promise<void> entered;
    std::promise<void> release;
    auto release_future = release.get_future().share();
    ProcessServices services = f.services();
    services.command = [&](const CommandCall&) -> Result<std::string> {
        entered.set_value();
        release_future.wait();
        return std::string("slow answer");
    };
    f.put("dup", {{"op", "command"}, {"command", "ls"}, {"workspaceRoot", "/ws/a"}});
    // Needs its own thread, as the call blocks until release is set further down. It uses services
    // by reference, so services may be changed only after first.get() has returned.
    auto first = std::async(std::launch::async, [&] { return phone_job_process(f.inbox.path(), "dup", {}, services); });
    // Without this wait the second call could come first and take the job itself.
    entered.get_future().wait();
    // Has to return while the first is still held up. If it waited for the first, the test would
    // hang, because this same thread sets release afterwards.
    EXPECT_TRUE(phone_job_process(f.inbox.path(), "dup", {}, services));
    EXPECT_EQ(f.job("dup")["status"], "processing") << "the second call changed nothing";
    release.set_value();
    ASSERT_TRUE(first.get());
    EXPECT_EQ(f.job("dup")["commandResult"], "slow answer");

    // Once the first is over, the job can be processed again, also when it is done.
    services.command = [](const CommandCall&) -> Result<std::string> { return std::string("again"); };
    ASSERT_TRUE(phone_job_process(f.inbox.path(), "dup", {}, services));
    EXPECT_EQ(f.job("dup")["commandResult"], "again");
}

TEST(DesktopWorkspace, IsARecentOrOpenFolderWhateverItsTrailingSlashes) {
    TempHome home("corvane-phone-ws");
    std::filesystem::create_directories(home / "proj");
    std::filesystem::create_directories(home / "open");
    // A second name for proj, which counts as the same workspace, so folders are compared after
    // links are resolved.
    std::filesystem::create_symlink(home / "proj", home / "alias");
    write_file(home / ".corvane" / "recent.json",
               json::array({{{"name", "p"}, {"path", (home / "proj").string() + "/"}},
                            {{"name", "r"}, {"path", "remote-recent:host:/srv"}}})
                   .dump());
    // The provider refers to the local home, so it must be taken out again before the test ends.
    set_open_workspaces_provider([&] { return std::vector<std::string>{(home / "open").string()}; });
    EXPECT_TRUE(is_desktop_workspace((home / "proj").string()));
    EXPECT_TRUE(is_desktop_workspace((home / "proj").string() + "//"));
    EXPECT_TRUE(is_desktop_workspace((home / "alias").string()));
    EXPECT_TRUE(is_desktop_workspace((home / "open").string()));
    // A folder inside a workspace is not one itself.
    EXPECT_FALSE(is_desktop_workspace((home / "proj/sub").string()));
    // This text stands in recent.json exactly as asked for, and is still refused: a remote entry
    // is no folder on this desktop.
    EXPECT_FALSE(is_desktop_workspace("remote-recent:host:/srv"));
    EXPECT_FALSE(is_desktop_workspace("  "));
    EXPECT_FALSE(is_desktop_workspace("/srv"));
    set_open_workspaces_provider(nullptr);
    // The open folder was known through the provider alone, so it drops out with it, though it
    // still exists on disk.
    EXPECT_FALSE(is_desktop_workspace((home / "open").string()));
}

}  // namespace
}  // namespace corvane::phone
