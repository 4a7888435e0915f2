#include "platform/commands/dispatcher.h"

#include <atomic>
#include <exception>

namespace corvane::commands {

namespace {

Answer answer_once(Answer answer) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    return [answer = std::move(answer), answered](Result<ordered_json> result) {
        if (!answered->exchange(true)) answer(std::move(result));
    };
}

// A handler that throws still gets its one answer, named after the command like any failed hop.
Result<ordered_json> run_guarded(const std::string& name, const SyncHandler& handler, const Args& args, const CallContext& ctx) {
    try {
        return handler(args, ctx);
    } catch (const std::exception& e) {
        return fail("{}: {}", name, e.what());
    } catch (...) {
        return fail("{}: task failed", name);
    }
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app, Runtime& runtime)
    : table_(std::move(table)), app_(app), runtime_(runtime) {}

bool Dispatcher::dispatch(shell::CommandCall call, Answer answer) {
    const Command* command = table_->find(call.name);
    if (!command) return false;
    answer = answer_once(std::move(answer));
    CallContext ctx{std::move(call.window), app_};
    auto args = std::make_shared<Args>(call.name, std::move(call.args));
    // A refused argument stops the call before any handler code runs, whatever it reads first.
    if (const std::string* refusal = args->refusal()) {
        answer(fail(*refusal));
        return true;
    }

    // Tasks hold the table so a handler outlives any teardown race with the dispatcher.
    auto table = table_;
    if (command->mode == Mode::sync) {
        command_thread_.post([table, command, args, ctx, answer] { answer(run_guarded(args->command(), command->sync, *args, ctx)); });
    } else if (command->sync) {
        runtime_.spawn_blocking([table, command, args, ctx, answer] { answer(run_guarded(args->command(), command->sync, *args, ctx)); });
    } else {
        runtime_.spawn([table, command, args, ctx, answer] {
            try {
                command->async(*args, ctx, answer);
            } catch (const std::exception& e) {
                answer(fail("{}: {}", args->command(), e.what()));
            } catch (...) {
                answer(fail("{}: task failed", args->command()));
            }
        });
    }
    return true;
}

void Dispatcher::handle(shell::CommandCall call, shell::Reply reply) {
    std::string name = call.name;
    if (!dispatch(std::move(call), reply)) reply(fail("Command {} not found", name));
}

}  // namespace corvane::commands
