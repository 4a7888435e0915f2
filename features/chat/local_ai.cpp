#include "features/chat/local_ai.h"

#include "core/fs_write.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <charconv>

namespace corvane::chat::local_ai {

namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

std::string machine_arch() {
    utsname name{};
    if (::uname(&name) != 0) return {};
    return name.machine;
}

}  // namespace

std::optional<uint64_t> parse_meminfo(std::string_view text) {
    constexpr std::string_view key = "MemTotal:";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        uint64_t kib = 0;
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
        if (ec != std::errc() || ptr == line.data()) return std::nullopt;
        std::string_view unit(ptr, static_cast<size_t>(line.data() + line.size() - ptr));
        while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
        if (unit != "kB") return std::nullopt;
        if (kib > UINT64_MAX / 1024) return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

std::optional<uint64_t> detect_ram_bytes() {
    auto text = read_file_bytes("/proc/meminfo");
    if (!text) return std::nullopt;
    return parse_meminfo(*text);
}

Recommendation recommend_for(std::optional<uint64_t> ram_bytes, std::string_view arch) {
    // Model sizes leave room for the desktop and the app: a quantised model needs roughly
    // 0.6 GB per billion parameters plus its context.
    struct Tier {
        uint64_t min_ram;
        const char* tier;
        const char* model;
    };
    static constexpr Tier tiers[] = {
        {64 * GiB, "xlarge", "qwen2.5:32b"}, {32 * GiB, "large", "qwen2.5:14b"}, {16 * GiB, "medium", "qwen2.5:7b"},
        {8 * GiB, "small", "llama3.2:3b"},   {0, "tiny", "qwen2.5:1.5b"},
    };
    uint64_t ram = ram_bytes.value_or(0);
    const Tier* chosen = &tiers[4];
    for (const Tier& t : tiers)
        if (ram >= t.min_ram) {
            chosen = &t;
            break;
        }
    bool ollama_builds = arch == "x86_64" || arch == "aarch64" || arch == "arm64";
    return Recommendation{ollama_builds ? "ollama" : "llama.cpp", chosen->tier, chosen->model};
}

Recommendation recommend() { return recommend_for(detect_ram_bytes(), machine_arch()); }

std::string Recommendation::install_hint() const {
    if (runtime == "ollama")
        return fmt::format(
            "Install Ollama for Linux (https://ollama.com/download/linux), run `ollama pull {}`, then use the "
            "endpoint http://localhost:11434/v1 with model {}",
            model, model);
    return fmt::format(
        "Build llama.cpp (https://github.com/ggml-org/llama.cpp), download a GGUF build of {} and run `llama-server -m "
        "<file>.gguf --port 8080`, then use the endpoint http://localhost:8080/v1",
        model);
}

}  // namespace corvane::chat::local_ai
