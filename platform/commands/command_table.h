#pragma once
// Named commands of the front-end: each feature registers its handlers in one CommandTable, and
// the dispatcher routes calls to them. Argument binding rules live here, once:
//   missing key   → "command {name} missing required key {key}"
//   wrong type    → "invalid args `{key}` for command `{name}`: {reader text}"
//   optional      → an absent key and null both mean "absent"; extra keys are ignored.
//   path with NUL → "invalid args `{key}` for command `{name}`: {member} contains a NUL byte",
//                   answered before the handler runs and by every getter of the call.
// Which arguments name a path is told by their names (names_path below), at any depth of the
// arguments, so a new command's path arguments are covered as soon as they are named like one.
#include "core/json.h"
#include "core/result.h"
#include "platform/app_handle.h"
#include "platform/commands/decode.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::commands {

enum class Mode { sync, async };

// Whether an argument or member called `key` names a path: its last word (camelCase or
// snake_case) is one of path(s), dir(s), directory, folder(s), root(s), cwd, file(s), filename,
// inbox, src, source, dest, destination, workspace or bin ("inboxPath", "workspaceRoot",
// "targetDir", "image_paths", "cwd").
bool names_path(std::string_view key);

class Args {
public:
    Args(std::string command, json arguments);

    // A required argument; a present null is a type error unless T is an optional.
    template <class T>
    Result<T> get(std::string_view key) const {
        if (refusal_) return Failure(*refusal_);
        const json* value = find(key);
        if (!value) return missing(key);
        auto decoded = Decode<T>::from(*value);
        if (!decoded) return invalid(key, decoded.error());
        return std::move(*decoded);
    }

    template <class T>
    Result<std::optional<T>> opt(std::string_view key) const {
        if (refusal_) return Failure(*refusal_);
        const json* value = find(key);
        if (!value || value->is_null()) return std::optional<T>();
        auto decoded = Decode<T>::from(*value);
        if (!decoded) return invalid(key, decoded.error());
        return std::optional<T>(std::move(*decoded));
    }

    // Any JSON value, null included, but the key must be present.
    Result<json> value(std::string_view key) const { return get<json>(key); }

    // A required folder the command works in: an empty or relative text would name the app's
    // own working folder, so it is refused ("{key} must be an absolute folder path").
    Result<std::string> folder(std::string_view key) const;

    // Why the whole call is refused (a path argument holding a NUL byte), or null.
    const std::string* refusal() const { return refusal_ ? &*refusal_ : nullptr; }

    const std::string& command() const { return command_; }
    const json& raw() const { return arguments_; }

private:
    const json* find(std::string_view key) const;
    Failure missing(std::string_view key) const;
    Failure invalid(std::string_view key, const std::string& reason) const;

    std::string command_;
    json arguments_;
    std::optional<std::string> refusal_;
};

// What a handler knows of its call besides the arguments.
struct CallContext {
    std::string window;  // label of the calling window
    AppHandle app;

    template <class T>
    T& state() const {
        return app.state<T>();
    }
};

// Answers an asynchronous call; the dispatcher makes sure only the first answer counts. Answers
// are ordered_json so records keep their declared member order; generic `json` values convert.
using Answer = std::function<void(Result<ordered_json>)>;

using SyncHandler = std::function<Result<ordered_json>(const Args&, const CallContext&)>;
using AsyncHandler = std::function<void(const Args&, const CallContext&, Answer)>;

struct Command {
    Mode mode;
    SyncHandler sync;    // set for sync commands and for async commands run on the blocking pool
    AsyncHandler async;  // set for async commands that manage their own completion
};

class CommandTable {
public:
    // Runs on the command thread, in call order.
    void sync(std::string name, SyncHandler handler);
    // Runs on the async runtime and answers through `Answer` when done.
    void async(std::string name, AsyncHandler handler);
    // An asynchronous command whose body blocks (files, outside programs, network): it runs on
    // the blocking pool; a body that throws is answered "{name}: {text}".
    void blocking(std::string name, SyncHandler handler);

    const Command* find(std::string_view name) const;
    std::map<std::string, Mode> modes() const;
    size_t size() const { return commands_.size(); }

private:
    void add(std::string name, Command command);
    std::map<std::string, Command, std::less<>> commands_;
};

const char* mode_name(Mode mode);

}  // namespace corvane::commands
