#include "platform/shell/command_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::shell {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CommandMessage, ReadsCallsAndRefusesWhatIsNotOne) {
    struct Case {
        std::string text;
        std::string error;  // empty: read
        std::string cmd;
        std::optional<std::string> token;
        json args;
    };
    const Case cases[] = {
        {R"({"cmd":"host_os","token":"t1","args":{"path":"a"}})", "", "host_os", "t1", {{"path", "a"}}},
        {R"({"cmd":"host_os"})", "", "host_os", std::nullopt, json::object()},
        // A token that is not a string is no token; the call still goes on as a remote one.
        {R"({"cmd":"x","token":7})", "", "x", std::nullopt, json::object()},
        // Arguments pass as given; the command checks their shape.
        {R"({"cmd":"x","args":null})", "", "x", std::nullopt, nullptr},
        {R"({"cmd":"x","args":[1,2]})", "", "x", std::nullopt, json::array({1, 2})},
        // A key given twice anywhere in the message is refused, the first repeat in the text
        // named: the command would see only one of the values.
        {R"({"cmd":"a","cmd":"b","token":"old","token":"new"})", "duplicate field `cmd`", "", std::nullopt, nullptr},
        {R"({"cmd":"dispatch_raw","token":"t","args":{"dispatchId":70,"req":{"cli":"claude","prompt":"x","cwd":"","cwd":"/tmp"}}})",
         "duplicate field `cwd`", "", std::nullopt, nullptr},
        {R"({"cmd":"dispatch_raw","token":"t","args":{"dispatchId":71,"req":{"cli":"claude","cli":"codex","prompt":"x","cwd":""}}})",
         "duplicate field `cli`", "", std::nullopt, nullptr},
        {R"({"cmd":"dispatch_content_generate","token":"t","args":{"dispatchId":72,"req":{"cli":"claude","profile":"quarto","cwd":"","profile":"slidev"}}})",
         "duplicate field `profile`", "", std::nullopt, nullptr},
        {R"({"cmd":"x","args":{"b":[{"z":1,"z":2}],"a":1,"a":2}})", "duplicate field `z`", "", std::nullopt, nullptr},
        // The same key in different objects is no repeat.
        {R"({"cmd":"x","args":{"cmd":{"cmd":1}}})", "", "x", std::nullopt, {{"cmd", {{"cmd", 1}}}}},
        {"null", "a command call needs `cmd`", "", std::nullopt, nullptr},
        {R"(["cmd"])", "a command call needs `cmd`", "", std::nullopt, nullptr},
        {R"({"args":{}})", "a command call needs `cmd`", "", std::nullopt, nullptr},
        {R"({"cmd":5})", "a command call needs `cmd`", "", std::nullopt, nullptr},
        {R"({"cmd":null})", "a command call needs `cmd`", "", std::nullopt, nullptr},
        {"{\"cmd\":", "a command call is not readable JSON: ", "", std::nullopt, nullptr},
        {"", "a command call is not readable JSON: ", "", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto read = read_command_message(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(read) << c.text;
            // Reader errors end with the parser's own words; the others are whole.
            if (c.error.ends_with(": ")) { EXPECT_EQ(read.error().substr(0, c.error.size()), c.error) << c.text; }
            else EXPECT_EQ(read.error(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        EXPECT_EQ(read->cmd, c.cmd) << c.text;
        EXPECT_EQ(read->token, c.token) << c.text;
        EXPECT_EQ(read->args, c.args) << c.text;
    }
}

TEST(CommandMessage, ArgumentsNestedTooDeepAreRefusedNotFollowed) {
    // Deep enough that following it recursively (copying, comparing or printing the arguments)
    // would overflow the stack; the reader must refuse it without recursing itself.
    const std::size_t deep = 1'000'000;
    auto read = read_command_message(R"({"cmd":"x","args":)" + nested_arrays(deep) + "}");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("nested deeper than"), std::string::npos) << read.error();

    // Nesting a command may really carry still reads.
    auto within = read_command_message(R"({"cmd":"x","args":{"a":)" + nested_arrays(400) + "}}");
    ASSERT_TRUE(within) << within.error();
    EXPECT_EQ(within->args.dump().size(), std::string(R"({"a":)").size() + 800 + 1);
}

}  // namespace
}  // namespace corvane::shell
