#include "platform/shell/stdio_driver.h"

#include "core/json_strict.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::shell {

struct StdioDriver::State {
    Shell& shell;
    Handlers handlers;
    int out_fd = -1;
    std::mutex out_mutex;

    // Calls not answered yet; at end of input they are given time to finish before the exit.
    std::mutex outstanding_mutex;
    std::condition_variable outstanding_done;
    int outstanding = 0;

    void call_started() {
        std::lock_guard lock(outstanding_mutex);
        ++outstanding;
    }
    void call_finished() {
        {
            std::lock_guard lock(outstanding_mutex);
            --outstanding;
        }
        outstanding_done.notify_all();
    }
    void wait_for_outstanding(std::chrono::seconds limit) {
        std::unique_lock lock(outstanding_mutex);
        outstanding_done.wait_for(lock, limit, [this] { return outstanding == 0; });
    }

    State(Shell& s, const Handlers& h) : shell(s), handlers(h) {}

    void write_line(const ordered_json& message) {
        std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
        line.push_back('\n');
        write_text(line);
    }

    // {"event":NAME,"target":LABEL,"payload":…}, the payload's text as the shell gave it.
    void write_event(std::string_view name, std::string_view payload_json, std::string_view target) {
        std::string line;
        line.reserve(payload_json.size() + name.size() + target.size() + 40);
        JsonTextWriter writer(line);
        writer.begin_object();
        writer.key("event");
        writer.string(name);
        writer.key("target");
        writer.string(target);
        writer.key("payload");
        writer.text(payload_json);
        writer.end_object();
        line.push_back('\n');
        write_text(line);
    }

    void write_text(const std::string& line) {
        std::lock_guard lock(out_mutex);
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(out_fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // the peer is gone; nothing left to tell it
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

    void answer(const json& id, const Result<ordered_json>& result) {
        if (!result) return write_line({{"id", id}, {"err", result.error()}});
        // {"id":…,"ok":…} written straight from the answer: a large byte answer is not copied
        // into a message tree first.
        std::string line;
        JsonTextWriter writer(line);
        writer.begin_object();
        writer.key("id");
        writer.value(id);
        writer.key("ok");
        writer.answer(*result);
        writer.end_object();
        line.push_back('\n');
        write_text(line);
    }

    void handle_line(const std::string& line);
    void read_loop();
};

namespace {

Result<std::string> string_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
        return fail("shell operation needs a string `{}`", key);
    return args[key].get<std::string>();
}

Result<int> int_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number_integer())
        return fail("shell operation needs an integer `{}`", key);
    auto v = args[key].get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return fail("shell operation needs an integer `{}`", key);
    return static_cast<int>(v);
}

Result<bool> bool_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_boolean())
        return fail("shell operation needs a boolean `{}`", key);
    return args[key].get<bool>();
}

// This process's children that run WebKit's web process, with the processor time each has used
// (clock ticks), from /proc.
std::map<int, long long> web_process_times() {
    std::map<int, long long> out;
    const std::string self = std::to_string(getpid());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // "pid (name) state ppid … utime stime …": the name may hold spaces and parentheses.
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > stat.size()) continue;
        if (stat.compare(open + 1, 15, "WebKitWebProces") != 0) continue;
        std::vector<std::string> fields;
        std::string rest = stat.substr(close + 2);
        for (size_t at = 0; at <= rest.size();) {
            size_t space = rest.find(' ', at);
            if (space == std::string::npos) space = rest.size();
            fields.push_back(rest.substr(at, space - at));
            at = space + 1;
        }
        // After the name: state(0) ppid(1) … utime(11) stime(12).
        if (fields.size() < 13 || fields[1] != self) continue;
        out[std::stoi(name)] = std::stoll(fields[11]) + std::stoll(fields[12]);
    }
    return out;
}

// The web process that runs a window's page, for tests that end it the way a crash would.
// WebKit does not say which process serves which view, so the page is given a stretch of pure
// computation, and the one web process of the app that spent it is the page's.
Result<int> web_process_of(Shell& shell, const std::string& label) {
    PageScript busy{label, "(() => { let x = 0; for (let i = 0; i < 300000000; i++) x = (x + i) | 0; return x; })()"};
    busy.driver_world = true;
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto before = web_process_times();
        TRY(shell.run_script(busy));
        int found = 0;
        long long most = 0, rest = 0;
        for (const auto& [pid, ticks] : web_process_times()) {
            auto it = before.find(pid);
            long long spent = ticks - (it == before.end() ? 0 : it->second);
            if (spent > most) std::swap(spent, most), found = pid;
            rest += spent;
        }
        // A clear winner: far more than all the others together.
        if (found && most >= 5 && most > 4 * rest) return found;
    }
    return fail("cannot tell which web process runs the page of {}", label);
}

}  // namespace

Result<json> run_shell_operation(Shell& shell, const Handlers& handlers, const std::string& op, const json& args) {
    if (op == "windows") {
        json out = json::array();
        for (const auto& w : shell.windows()) out.push_back(to_json(w));
        return out;
    }
    if (op == "monitors") {
        json out = json::array();
        for (const auto& m : shell.monitors()) out.push_back(to_json(m));
        return out;
    }
    if (op == "set_monitors") {
        if (!args.is_object() || !args.contains("monitors") || !args["monitors"].is_array())
            return fail("shell operation needs an array `monitors`");
        std::vector<Monitor> monitors;
        for (const auto& m : args["monitors"]) monitors.push_back(TRY(monitor_from_json(m)));
        TRY(shell.set_monitors(std::move(monitors)));
        return json(nullptr);
    }
    if (op == "menu") {
        json out = json::array();
        for (const auto& item : shell.app_menu()) out.push_back(to_json(item));
        return out;
    }
    if (op == "tray") {
        auto tray = shell.tray();
        return tray ? to_json(*tray) : json(nullptr);
    }
    if (op == "notifications") {
        json out = json::array();
        for (const auto& n : shell.notifications()) out.push_back(to_json(n));
        return out;
    }
    if (op == "drags") {
        json out = json::array();
        for (const auto& d : shell.drags()) out.push_back(to_json(d));
        return out;
    }
    if (op == "commands") return handlers.describe_commands ? handlers.describe_commands() : json::object();
    if (op == "focus") {
        TRY(shell.focus_window(TRY(string_arg(args, "label"))));
        return json(nullptr);
    }
    if (op == "destroy") {
        TRY(shell.destroy_window(TRY(string_arg(args, "label"))));
        return json(nullptr);
    }
    if (op == "show" || op == "hide") {
        auto label = TRY(string_arg(args, "label"));
        TRY(op == "show" ? shell.show_window(label) : shell.hide_window(label));
        return json(nullptr);
    }
    if (op == "fullscreen") {
        TRY(shell.set_fullscreen(TRY(string_arg(args, "label")), TRY(bool_arg(args, "on"))));
        return json(nullptr);
    }
    // Moves (outer position) and resizes (inner size) a window as a user would, physical pixels;
    // either pair may be left out.
    if (op == "set_geometry") {
        auto label = TRY(string_arg(args, "label"));
        if (args.contains("x") || args.contains("y"))
            TRY(shell.set_window_position(label, TRY(int_arg(args, "x")), TRY(int_arg(args, "y"))));
        if (args.contains("width") || args.contains("height"))
            TRY(shell.set_window_size(label, TRY(int_arg(args, "width")), TRY(int_arg(args, "height"))));
        return json(nullptr);
    }
    if (op == "cursor") {
        auto point = shell.cursor_position();
        return point ? json{{"x", point->x}, {"y", point->y}} : json(nullptr);
    }
    if (op == "set_cursor") {
        TRY(shell.set_cursor_position(Point{TRY(int_arg(args, "x")), TRY(int_arg(args, "y"))}));
        return json(nullptr);
    }
    if (op == "set_chrome") {
        TRY(shell.set_window_chrome(Chrome{TRY(int_arg(args, "left")), TRY(int_arg(args, "top")),
                                           TRY(int_arg(args, "right")), TRY(int_arg(args, "bottom"))}));
        return json(nullptr);
    }
    if (op == "minimize" || op == "unminimize") {
        TRY(shell.set_minimized(TRY(string_arg(args, "label")), op == "minimize"));
        return json(nullptr);
    }
    if (op == "open_urls") {
        if (!args.is_object() || !args.contains("urls") || !args["urls"].is_array())
            return fail("shell operation needs an array `urls`");
        std::vector<std::string> urls;
        for (const auto& u : args["urls"]) {
            if (!u.is_string()) return fail("`urls` must hold strings");
            urls.push_back(u.get<std::string>());
        }
        if (handlers.on_open_urls) handlers.on_open_urls(urls);
        return json(nullptr);
    }
    if (op == "exit_request") {
        bool allowed = !handlers.on_exit_requested || handlers.on_exit_requested();
        if (allowed) shell.exit(0);
        return json{{"exit", allowed}};
    }
    if (op == "choose_menu") {
        auto id = TRY(string_arg(args, "id"));
        if (handlers.on_menu_event) handlers.on_menu_event(id);
        return json(nullptr);
    }
    if (op == "tray_click") {
        std::string button = args.is_object() ? args.value("button", std::string("left")) : "left";
        if (handlers.on_tray_click) handlers.on_tray_click(button);
        return json(nullptr);
    }
    // {"label","script"} runs the script in the page as it is; "async": true runs it as the body
    // of an async function with `invoke(cmd, args)` calling commands as the page does; "world":
    // "driver" runs it in the driver's own script world instead.
    if (op == "eval") {
        PageScript script{TRY(string_arg(args, "label")), TRY(string_arg(args, "script"))};
        if (args.contains("async")) script.page_function = TRY(bool_arg(args, "async"));
        if (args.contains("world")) {
            auto world = TRY(string_arg(args, "world"));
            if (world != "page" && world != "driver") return fail("shell operation eval: `world` is page or driver");
            script.driver_world = world == "driver";
        }
        return shell.run_script(script);
    }
    // The next dialog of any window takes this answer instead of asking anyone.
    if (op == "dialog_answer") {
        shell.queue_dialog_answer(TRY(queued_dialog_answer_from_json(args)));
        return json(nullptr);
    }
    // Where the app's windows are drawn, for tests that type or click into them (xdotool).
    if (op == "display") {
        auto env = [](const char* name) -> json {
            const char* value = std::getenv(name);
            return value && *value ? json(value) : json(nullptr);
        };
        return json{{"display", env("DISPLAY")}, {"xauthority", env("XAUTHORITY")}};
    }
    if (op == "dialogs") {
        json out = json::array();
        for (const auto& record : shell.dialogs()) out.push_back(to_json(record));
        return out;
    }
    if (op == "snapshot") return json(base64_encode(TRY(shell.snapshot(TRY(string_arg(args, "label"))))));
    // {"label"} → {"pid"}: the web process that runs the window's page.
    if (op == "web_process") return json{{"pid", TRY(web_process_of(shell, TRY(string_arg(args, "label"))))}};
    return fail("unknown shell operation: {}", op);
}

DriverLine read_driver_line(std::string_view line) {
    DriverLine read;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return read;
    auto refuse = [&read](std::string text) {
        read.kind = DriverLine::Kind::Refused;
        read.error = std::move(text);
        return read;
    };
    // Nesting is bounded, so a line nested absurdly deep cannot exhaust the stack later on.
    auto document = parse_document(line, JsonLimits{std::size_t{256} << 20, 512}, false);
    if (!document || !document->root().is_object()) return refuse("driver: each line must be one JSON object");
    const json& message = document->root();
    if (auto id = message.find("id"); id != message.end()) read.id = *id;
    // A key given twice is refused, with the line's id, before anything runs: a command would
    // see only one of the values.
    if (auto once = document->refuse_repeats(); !once) return refuse(std::move(once).error());
    if (auto args = message.find("args"); args != message.end()) read.args = *args;
    else read.args = json::object();

    if (auto cmd = message.find("cmd"); cmd != message.end()) {
        if (!cmd->is_string()) return refuse("driver: `cmd` must be a string");
        read.window = "main";
        if (auto window = message.find("window"); window != message.end()) {
            if (!window->is_string()) return refuse("driver: `window` must be a string");
            read.window = window->get<std::string>();
        }
        read.kind = DriverLine::Kind::Command;
        read.name = cmd->get<std::string>();
        return read;
    }
    if (auto shell = message.find("shell"); shell != message.end()) {
        if (!shell->is_string()) return refuse("driver: `shell` must be a string");
        read.kind = DriverLine::Kind::Shell;
        read.name = shell->get<std::string>();
        return read;
    }
    return refuse("driver: a line needs `cmd` or `shell`");
}

void StdioDriver::State::handle_line(const std::string& line) {
    DriverLine read = read_driver_line(line);
    const json& id = read.id;
    switch (read.kind) {
    case DriverLine::Kind::Blank: return;
    case DriverLine::Kind::Refused: return answer(id, fail("{}", read.error));
    case DriverLine::Kind::Command: {
        CommandCall call{std::move(read.window), std::move(read.name), std::move(read.args)};
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto self = this;
        call_started();
        Reply reply = [self, id, answered](Result<ordered_json> result) {
            if (answered->exchange(true)) return;
            self->answer(id, result);
            self->call_finished();
        };
        if (!handlers.on_command) return reply(fail("Command {} not found", call.name));
        handlers.on_command(std::move(call), std::move(reply));
        return;
    }
    case DriverLine::Kind::Shell: {
        std::string op = std::move(read.name);
        json args = std::move(read.args);
        call_started();
        auto run = [this, id, op, args] {
            auto result = run_shell_operation(shell, handlers, op, args);
            answer(id, result ? Result<ordered_json>(*result) : Result<ordered_json>(Failure(result.error())));
            call_finished();
        };
        // Scripts and snapshots finish on the main loop, so they must not wait on it from there.
        if (op == "eval" || op == "snapshot" || op == "web_process") std::thread(run).detach();
        else shell.post_to_main(run);
        return;
    }
    }
}

void StdioDriver::State::read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
            handle_line(buffer.substr(start, nl - start));
        buffer.erase(0, start);
    }
    if (!buffer.empty()) handle_line(buffer);
    wait_for_outstanding(std::chrono::seconds(30));

    // Nobody is left to allow a refused exit, so the process ends either way.
    shell.post_to_main([this] {
        bool allowed = !handlers.on_exit_requested || handlers.on_exit_requested();
        if (!allowed) diag_line("driver", "input closed while the exit was refused; exiting");
        shell.exit(0);
    });
}

StdioDriver::StdioDriver(Shell& shell, const Handlers& handlers)
    : state_(std::make_shared<State>(shell, handlers)) {}

StdioDriver::~StdioDriver() { state_->shell.set_event_observer(nullptr); }

void StdioDriver::start() {
    state_->out_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);

    auto state = state_;
    state->shell.set_event_observer([state](std::string_view name, std::string_view payload_json,
                                            std::string_view target) {
        state->write_event(name, payload_json, target);
    });
    state->write_line({{"ready", true}});
    // The reader blocks in read(2) for the life of the process; it is never joined.
    std::thread([state] { state->read_loop(); }).detach();
}

}  // namespace corvane::shell
