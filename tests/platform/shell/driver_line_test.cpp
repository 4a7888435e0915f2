#include "platform/shell/stdio_driver.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::shell {
namespace {

TEST(DriverLine, ReadsCallsOperationsAndRefusals) {
    using Kind = DriverLine::Kind;
    struct Case {
        std::string line;
        Kind kind;
        json id;
        std::string window, name;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {R"({"id":1,"window":"aside","cmd":"host_os","args":{"v":true}})", Kind::Command, 1, "aside", "host_os", {{"v", true}}, ""},
        {R"({"id":"a","cmd":"host_os"})", Kind::Command, "a", "main", "host_os", json::object(), ""},
        {R"({"id":2,"shell":"windows"})", Kind::Shell, 2, "", "windows", json::object(), ""},
        {R"({"id":3,"cmd":"x","args":null})", Kind::Command, 3, "main", "x", nullptr, ""},
        {" \t\r", Kind::Blank, nullptr, "", "", nullptr, ""},
        {"not json", Kind::Refused, nullptr, "", "", nullptr, "driver: each line must be one JSON object"},
        {"[1]", Kind::Refused, nullptr, "", "", nullptr, "driver: each line must be one JSON object"},
        {R"({"id":4})", Kind::Refused, 4, "", "", json::object(), "driver: a line needs `cmd` or `shell`"},
        {R"({"id":5,"cmd":7})", Kind::Refused, 5, "", "", json::object(), "driver: `cmd` must be a string"},
        {R"({"id":6,"shell":[]})", Kind::Refused, 6, "", "", json::object(), "driver: `shell` must be a string"},
        // A window that is not a string once ended the app with an uncaught exception.
        {R"({"id":7,"cmd":"host_os","window":5})", Kind::Refused, 7, "", "", json::object(), "driver: `window` must be a string"},
        {R"({"id":8,"cmd":"host_os","window":null})", Kind::Refused, 8, "", "", json::object(), "driver: `window` must be a string"},
        // Repeated keys: the later value, as before.
        {R"({"id":1,"id":9,"cmd":"a","cmd":"b"})", Kind::Command, 9, "main", "b", json::object(), ""},
    };
    for (const auto& c : cases) {
        DriverLine read = read_driver_line(c.line);
        EXPECT_EQ(read.kind, c.kind) << c.line;
        EXPECT_EQ(read.id, c.id) << c.line;
        EXPECT_EQ(read.error, c.error) << c.line;
        if (c.kind == Kind::Command || c.kind == Kind::Shell) {
            EXPECT_EQ(read.window, c.window) << c.line;
            EXPECT_EQ(read.name, c.name) << c.line;
            EXPECT_EQ(read.args, c.args) << c.line;
        }
    }
}

// Nesting deep enough to exhaust the stack when the value is copied is refused as a bad line.
TEST(DriverLine, RefusesAbsurdNesting) {
    const std::size_t deep = 200000;
    std::string line = R"({"id":1,"cmd":"x","args":)" + std::string(deep, '[') + std::string(deep, ']') + "}";
    DriverLine read = read_driver_line(line);
    EXPECT_EQ(read.kind, DriverLine::Kind::Refused);
    EXPECT_EQ(read.error, "driver: each line must be one JSON object");

    std::string fine = R"({"id":1,"cmd":"x","args":)" + std::string(400, '[') + std::string(400, ']') + "}";
    EXPECT_EQ(read_driver_line(fine).kind, DriverLine::Kind::Command);
}

}  // namespace
}  // namespace corvane::shell
