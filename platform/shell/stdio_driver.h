#pragma once
// The front-end's side of a shell carried over standard input and output, one JSON object per
// line, so tests and outside tools can call commands, operate the shell and watch events:
//   in:  {"id":N,"window":"main","cmd":NAME,"args":{…}}   out: {"id":N,"ok":VALUE} | {"id":N,"err":TEXT}
//   in:  {"id":N,"shell":OP,"args":{…}}                    out: the same answer forms
//   out: {"event":NAME,"target":"*"|LABEL,"payload":…}      for every emitted event
//   out: {"ready":true}                                     once, when start-up has finished
// End of input is an exit request.
#include "platform/shell/shell.h"

#include <memory>
#include <string>
#include <string_view>

namespace corvane::shell {

class StdioDriver {
public:
    StdioDriver(Shell& shell, const Handlers& handlers);
    ~StdioDriver();

    // Takes over standard output (stray writes to fd 1 go to standard error from now on, so
    // child processes cannot corrupt the protocol), announces readiness and starts reading.
    void start();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// One input line of the driver protocol, read: a command call, a shell operation, or a line that
// is answered with an error. Blank lines are skipped.
struct DriverLine {
    enum class Kind { Blank, Command, Shell, Refused };
    Kind kind = Kind::Blank;
    json id;             // the line's "id"; null when it has none or the line is not an object
    std::string window;  // Command: the calling window, "main" when not given
    std::string name;    // Command: the command's name; Shell: the operation
    json args;           // the line's "args", an empty object when not given
    std::string error;   // Refused: the text answered
};
DriverLine read_driver_line(std::string_view line);

// One shell operation of the driver protocol, run on the main thread.
Result<json> run_shell_operation(Shell& shell, const Handlers& handlers, const std::string& op, const json& args);

}  // namespace corvane::shell
