#pragma once
// Routes each front-end call to its handler: synchronous commands one after another on the
// command thread, asynchronous ones as tasks on the async runtime. Every call is answered once.
#include "core/runtime.h"
#include "core/serial_executor.h"
#include "platform/commands/command_table.h"
#include "platform/shell/shell.h"

#include <memory>

namespace corvane::commands {

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app, Runtime& runtime);

    // Starts the call and reports whether the name is registered; an unregistered name is left
    // for the caller to answer.
    bool dispatch(shell::CommandCall call, Answer answer);

    // The window shell's entry point: like dispatch, and answers "Command {} not found" itself.
    void handle(shell::CommandCall call, shell::Reply reply);

    const CommandTable& table() const { return *table_; }

private:
    std::shared_ptr<const CommandTable> table_;
    AppHandle app_;
    Runtime& runtime_;
    // Sync commands run here rather than on the window shell's main thread: several of them wait
    // for things (a window closing, a snapshot) that only the main loop can deliver.
    SerialExecutor command_thread_{"corvane-cmd"};
};

}  // namespace corvane::commands
