// This desktop's node id and name. Nothing is cached: a renamed host shows at the next call.
#include "features/phone/phone.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace corvane::phone {

namespace {

// A variable counts only when it is set and not blank; its value is trimmed.
std::optional<std::string> env_value(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    std::string value(trim_white_space(raw));
    if (value.empty()) return std::nullopt;
    return value;
}

// A program's answer counts only when it ran, ended with status 0 and wrote UTF-8.
std::optional<std::string> program_answer(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    // hostnamectl waits for a D-Bus service that may be absent; a name is not worth a hang.
    options.timeout = std::chrono::seconds(5);
    options.max_output = 64 * 1024;
    auto output = run_process(options);
    if (!output || output->timed_out || output->exit_code != 0 || !is_valid_utf8(output->out)) return std::nullopt;
    std::string answer(trim_white_space(output->out));
    if (answer.empty()) return std::nullopt;
    return answer;
}

std::optional<std::string> id_from_hostname() {
    auto name = program_answer({"hostname"});
    if (!name) return std::nullopt;
    std::string id = *name;
    constexpr std::string_view local = ".local";
    while (id.ends_with(local)) id.erase(id.size() - local.size());
    // Every machine nobody named answers one of these; as an id they would make two desktops
    // one hub and both would take every job.
    if (id.empty() || id == "localhost" || id == "localhost.localdomain") return std::nullopt;
    return id;
}

std::string generated_id() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("device-{:x}-{:x}", static_cast<unsigned long long>(ns),
                       static_cast<unsigned long>(::getpid()));
}

std::string id_from_file_or_new() {
    const fs::path file = device_id_file();
    if (auto id = stored_device_id(file)) return *id;
    std::string id = generated_id();
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    (void)write_file_atomic(file, id);
    return id;
}

}  // namespace

std::optional<std::string> stored_device_id(const fs::path& file) {
    auto text = read_file_bytes(file);
    if (!text) return std::nullopt;
    std::string id(trim_white_space(to_utf8_lossy(*text)));
    if (id.empty()) return std::nullopt;
    return id;
}

fs::path device_id_file() {
    fs::path base;
    if (auto xdg = env_value("XDG_CONFIG_HOME")) {
        base = *xdg;
    } else if (auto home = home_dir()) {
        base = *home / ".config";
    } else {
        std::error_code ec;
        base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
    }
    return base / "corvane" / "device-id";
}

std::pair<std::string, std::string> system_device_name() {
    if (auto id = env_value("CORVANE_NODE_ID")) {
        auto name = env_value("CORVANE_NODE_NAME");
        return {*id, name ? *name : *id};
    }
    std::string id;
    if (auto host = id_from_hostname())
        id = *host;
    else
        id = id_from_file_or_new();
    if (auto name = env_value("COMPUTERNAME")) return {id, *name};
    if (auto pretty_name = program_answer({"hostnamectl", "--pretty"})) return {id, *pretty_name};
    return {id, id};
}

json device_identity() {
    auto [id, name] = system_device_name();
    return json{{"id", id}, {"defaultName", name}, {"platform", std::string(kPlatform)}};
}

}  // namespace corvane::phone
