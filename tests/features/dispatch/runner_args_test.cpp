#include "features/dispatch/dispatch.h"

#include <gtest/gtest.h>

namespace corvane::dispatch {
namespace {

using Args = std::vector<std::string>;

RunInputs plain(Cli cli, bool write) {
    RunInputs in;
    in.cli = cli;
    in.prompt = "-v tell me";
    in.write = write;
    return in;
}

TEST(DispatchCli, ParsesTrimmedNamesIgnoringAsciiCase) {
    EXPECT_EQ(*parse_cli(" Claude "), Cli::claude);
    EXPECT_EQ(*parse_cli("CODEX\n"), Cli::codex);
    EXPECT_EQ(*parse_cli("gemini"), Cli::gemini);
    EXPECT_EQ(parse_cli(" Claude2 ").error(), "unknown cli: claude2");
    EXPECT_EQ(parse_cli("").error(), "unknown cli: ");
}

TEST(DispatchCli, ClaudeArgumentsPutThePromptAfterTheOptionEnd) {
    EXPECT_EQ(cli_arguments(plain(Cli::claude, false), {}, false),
              (Args{"--print", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                    "--permission-mode", "plan", "--", "-v tell me"}));
    auto in = plain(Cli::claude, true);
    in.effort = "xhigh";
    in.model = "ignored-model";
    EXPECT_EQ(cli_arguments(in, {}, false),
              (Args{"--print", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                    "--allowedTools=Edit,Write,MultiEdit", "--effort", "xhigh", "--", "-v tell me"}));
    // On standard input the prompt is no argument: claude reads it when none is given, codex
    // when it is "-", gemini before an empty one.
    EXPECT_EQ(cli_arguments(in, {}, true).back(), "xhigh");
    EXPECT_EQ(cli_arguments(plain(Cli::codex, false), "/a", true).back(), "-");
    EXPECT_EQ(cli_arguments(plain(Cli::gemini, false), {}, true).front(), "--prompt=");
}

TEST(DispatchCli, CodexArgumentsCarryEffortModelAnswerFileAndSchema) {
    auto in = plain(Cli::codex, false);
    in.effort = "minimal";
    in.model = "";
    in.schema = "/tmp/schema.json";
    EXPECT_EQ(cli_arguments(in, "/run/answer.txt", false),
              (Args{"exec", "--ephemeral", "--skip-git-repo-check", "-s", "read-only", "-c",
                    "model_reasoning_effort=\"minimal\"", "-m", "", "-o", "/run/answer.txt", "--output-schema",
                    "/tmp/schema.json", "--", "-v tell me"}));
    auto write = plain(Cli::codex, true);
    EXPECT_EQ(cli_arguments(write, "/a", false)[4], "workspace-write");
}

TEST(DispatchCli, GeminiTakesThePromptAsOneOptionArgument) {
    EXPECT_EQ(cli_arguments(plain(Cli::gemini, false), {}, false),
              (Args{"--prompt=-v tell me", "--output-format", "text"}));
    auto in = plain(Cli::gemini, true);
    in.model = "gemini-2.5-pro";
    in.effort = "high";
    EXPECT_EQ(cli_arguments(in, {}, false), (Args{"--prompt=-v tell me", "--output-format", "text", "--approval-mode",
                                                   "auto_edit", "-m", "gemini-2.5-pro"}));
}

TEST(DispatchCli, EffortOnlyFromEachCliOwnList) {
    struct Case {
        Cli cli;
        const char* effort;
        bool used;
    };
    const Case cases[] = {
        {Cli::claude, "max", true},    {Cli::claude, "minimal", false}, {Cli::claude, "HIGH", false},
        {Cli::codex, "minimal", true}, {Cli::codex, "xhigh", false},    {Cli::codex, "max", false},
    };
    for (const auto& c : cases) {
        auto in = plain(c.cli, false);
        in.effort = c.effort;
        auto args = cli_arguments(in, "/a", false);
        bool found = std::find(args.begin(), args.end(), "--effort") != args.end() ||
                     std::find(args.begin(), args.end(), "-c") != args.end();
        EXPECT_EQ(found, c.used) << cli_name(c.cli) << " " << c.effort;
    }
}

TEST(DispatchCleanOutput, StripsAFenceOnlyAroundTheWholeText) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
        {"  ```\r\nline one\r\nline two\r\n```  ", "line one\nline two"},
        {"```", ""},
        {"```md\nno closing fence", "no closing fence"},
        {"```\nbody\n```\nafter", "body\n```\nafter"},
        {"ok", "ok"},
        {"text ```\ncode\n```", "text ```\ncode\n```"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_output(c.in), c.out) << c.in;
}

TEST(DispatchCancel, TheLastRegistrationOfAnIdIsTheOneCancelled) {
    auto first = register_cancel(77);
    auto second = register_cancel(77);
    cancel(77);
    EXPECT_FALSE(first->load());
    EXPECT_TRUE(second->load());
    clear_cancel(77);
    auto third = register_cancel(78);
    clear_cancel(78);
    cancel(78);
    EXPECT_FALSE(third->load());
}

TEST(DispatchCli, CodexAnswerFilesAreUniquePerRun) {
    auto a = answer_file_path(5000020);
    auto b = answer_file_path(5000020);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_NE(a->filename().string().find("5000020"), std::string::npos);
}

}  // namespace
}  // namespace corvane::dispatch
