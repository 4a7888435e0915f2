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

// One shell operation of the driver protocol, run on the main thread.
Result<json> run_shell_operation(Shell& shell, const Handlers& handlers, const std::string& op, const json& args);

}  // namespace corvane::shell
