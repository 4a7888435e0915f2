#include "features/terminal/cli_done.h"

#include "core/json_strict.h"
#include "core/paths.h"
#include "core/text.h"
#include "features/agent_config/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::terminal {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScript =
    "#!/bin/sh\n"
    "# Corvane \u2014 signal a CLI turn finished, for the phone relay (#73). Token = the\n"
    "# injected env (non-tmux sessions) or, inside tmux, the live tmux session name \u2014\n"
    "# which is correct even after an app-restart reattach, where `new-session -A`\n"
    "# reuses the session and the -e-injected env is stale. Gated to Corvane's own\n"
    "# sessions (corvane-*) so it never touches your other claude usage.\n"
    "input=$(cat 2>/dev/null)\n"
    "token=\"${CORVANE_SESSION_TOKEN:-}\"\n"
    "if [ -z \"$token\" ] && [ -n \"$TMUX\" ]; then\n"
    "  token=$(tmux display-message -p '#S' 2>/dev/null)\n"
    "fi\n"
    "[ -n \"$token\" ] || exit 0\n"
    "case \"$token\" in\n"
    "  corvane-*) : ;;\n"
    "  *) [ -n \"$CORVANE_SESSION_TOKEN\" ] || exit 0 ;;\n"
    "esac\n"
    "# Claude Code passes {transcript_path, ...} on stdin; hand the path to Corvane so it\n"
    "# reads the clean last-turn answer text (not the noisy terminal buffer).\n"
    "transcript=$(printf '%s' \"$input\" | sed -n "
    "'s/.*\"transcript_path\"[[:space:]]*:[[:space:]]*\"\\([^\"]*\\)\".*/\\1/p' | head -1)\n"
    "d=\"$HOME/.corvane\"; mkdir -p \"$d\" 2>/dev/null\n"
    "printf '{\"token\":\"%s\",\"ts\":%s,\"transcript\":\"%s\"}\\n' \"$token\" \"$(date +%s)\" \"$transcript\" "
    ">> \"$d/cli-done.jsonl\" 2>/dev/null || true\n"
    "exit 0\n";

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<json> parse_line(std::string_view line) {
    auto parsed = parse_strict(line);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

bool mentions_script(const json& stop) {
    for (const auto& group : stop) {
        if (!group.is_object()) continue;
        auto hooks = group.find("hooks");
        if (hooks == group.end() || !hooks->is_array()) continue;
        for (const auto& hook : *hooks) {
            if (!hook.is_object()) continue;
            auto command = hook.find("command");
            if (command != hook.end() && command->is_string() &&
                command->get<std::string>().find("cli-done.sh") != std::string::npos)
                return true;
        }
    }
    return false;
}

}  // namespace

std::string_view cli_done_script() { return kScript; }

std::optional<fs::path> corvane_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".corvane";
}

Result<void> install_claude_stop_hook() {
    auto dir = corvane_dir();
    if (!dir) return fail("no home dir");
    fs::path hooks = *dir / "hooks";
    std::error_code ec;
    fs::create_directories(hooks, ec);
    if (ec) return fail("{}", ec.message());
    fs::path script = hooks / "cli-done.sh";
    {
        std::ofstream out(script, std::ios::binary | std::ios::trunc);
        out.write(kScript.data(), static_cast<std::streamsize>(kScript.size()));
        out.close();
        if (!out) return fail("{}", std::strerror(errno));
    }
    ::chmod(script.c_str(), 0755);
    // Quoted, so a home folder with blanks or shell characters still runs the script.
    const std::string command = "sh " + agent_config::shell_quote(script.string());

    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("no HOME");
    fs::path claude = fs::path(home) / ".claude";
    fs::create_directories(claude, ec);
    if (ec) return fail("{}", ec.message());
    return agent_config::rewrite_json(claude / "settings.json", [&](json& root) -> Result<bool> {
        if (!root.is_object()) return fail("settings.json is not a JSON object");
        auto hooks_it = root.find("hooks");
        if (hooks_it != root.end() && !hooks_it->is_object()) return fail("hooks not an object");
        if (hooks_it != root.end()) {
            auto stop = hooks_it->find("Stop");
            if (stop != hooks_it->end() && !stop->is_array()) return fail("Stop not an array");
            if (stop != hooks_it->end() && mentions_script(*stop)) return false;
        }
        json hook = {{"type", "command"}, {"command", command}};
        root["hooks"]["Stop"].push_back(json{{"hooks", json::array({hook})}});
        return true;
    });
}

std::optional<std::string> last_assistant_text(const fs::path& transcript) {
    std::ifstream in(transcript, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = buffer.str();
    auto lines = split_lines(text);

    std::vector<std::optional<json>> parsed;
    parsed.reserve(lines.size());
    size_t after_user = 0, last_assistant = 0;
    bool saw_user = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        parsed.push_back(parse_line(lines[i]));
        const auto& value = parsed.back();
        if (!value || !value->is_object()) continue;
        auto type = value->find("type");
        if (type == value->end() || !type->is_string()) continue;
        if (*type == "user") {
            after_user = i + 1;
            saw_user = true;
        } else if (*type == "assistant") {
            last_assistant = i;
        }
    }
    std::string joined;
    for (size_t i = saw_user ? after_user : last_assistant; i < parsed.size(); ++i) {
        const auto& value = parsed[i];
        if (!value || !value->is_object()) continue;
        auto type = value->find("type");
        if (type == value->end() || *type != "assistant") continue;
        auto message = value->find("message");
        if (message == value->end() || !message->is_object()) continue;
        auto content = message->find("content");
        if (content == message->end() || !content->is_array()) continue;
        for (const auto& block : *content) {
            if (!block.is_object()) continue;
            auto block_type = block.find("type");
            auto block_text = block.find("text");
            if (block_type == block.end() || *block_type != "text" || block_text == block.end() ||
                !block_text->is_string())
                continue;
            std::string_view piece = trim_blanks(block_text->get_ref<const std::string&>());
            if (piece.empty()) continue;
            if (!joined.empty()) joined += "\n\n";
            joined += piece;
        }
    }
    std::string result(trim_blanks(joined));
    if (result.empty()) return std::nullopt;
    return result;
}

DoneFileReader::DoneFileReader(fs::path path) : path_(std::move(path)) {}

void DoneFileReader::skip_existing() {
    offset_ = 0;
    identity_.reset();
    (void)poll();
}

std::vector<std::string> DoneFileReader::poll() {
    std::vector<std::string> lines;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lines;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return lines;
    }
    auto identity = std::pair(st.st_dev, st.st_ino);
    // A replaced or truncated file starts over from its beginning.
    if (identity_ != identity || static_cast<uint64_t>(st.st_size) < offset_) offset_ = 0;
    identity_ = identity;
    std::string text;
    if (::lseek(fd, static_cast<off_t>(offset_), SEEK_SET) >= 0) {
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    // Only complete lines are consumed; a half-written one is read again next time.
    size_t end = text.rfind('\n');
    if (end == std::string::npos) return lines;
    for (auto line : split_lines(std::string_view(text).substr(0, end + 1))) lines.emplace_back(line);
    offset_ += end + 1;
    return lines;
}

std::optional<json> cli_done_payload(std::string_view line) {
    std::string_view trimmed = trim_blanks(line);
    if (trimmed.empty()) return std::nullopt;
    auto value = parse_line(trimmed);
    if (!value || !value->is_object()) return std::nullopt;
    auto token = value->find("token");
    if (token == value->end() || !token->is_string()) return std::nullopt;
    auto sid = session_id_for_token(token->get_ref<const std::string&>());
    if (!sid) return std::nullopt;
    json payload = {{"sessionId", *sid}};
    auto transcript = value->find("transcript");
    if (transcript != value->end() && transcript->is_string() && !transcript->get_ref<const std::string&>().empty())
        if (auto text = last_assistant_text(transcript->get<std::string>())) payload["text"] = *text;
    return payload;
}

void start_cli_done_watch(EmitFn emit, std::chrono::milliseconds interval) {
    auto dir = corvane_dir();
    if (!dir) return;
    auto reader = std::make_shared<DoneFileReader>(*dir / "cli-done.jsonl");
    // Turns that ended before this start are not announced.
    reader->skip_existing();
    std::thread([reader, emit = std::move(emit), interval] {
        for (;;) {
            std::this_thread::sleep_for(interval);
            for (const auto& line : reader->poll()) {
                auto payload = cli_done_payload(line);
                if (!payload || !emit) continue;
                try {
                    emit("corvane:cli-done", *payload, kAllWindows);
                } catch (...) {
                }
            }
        }
    }).detach();
}

}  // namespace corvane::terminal
