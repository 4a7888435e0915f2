#pragma once
// Advice for running a language model on this machine instead of a cloud endpoint: which runtime,
// how big a model its memory and processor carry, and the one line that installs it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::chat::local_ai {

struct Recommendation {
    std::string runtime;  // "ollama", or "llama.cpp" where Ollama ships no build for the processor
    std::string tier;     // "tiny", "small", "medium", "large" or "xlarge"
    std::string model;    // a model tag the runtime pulls by name

    // One line: how to install the runtime, fetch the model and reach it as an OpenAI-compatible
    // endpoint.
    std::string install_hint() const;
};

// The machine's physical memory from MemTotal in /proc/meminfo; nothing when it cannot be read.
std::optional<uint64_t> detect_ram_bytes();
// MemTotal of a /proc/meminfo text, in bytes.
std::optional<uint64_t> parse_meminfo(std::string_view text);

// For this machine: its memory and the processor the program runs on.
Recommendation recommend();
// For a machine with `ram_bytes` of memory (unknown: treated as small) and processor `arch`
// ("x86_64", "aarch64", ...).
Recommendation recommend_for(std::optional<uint64_t> ram_bytes, std::string_view arch);

}  // namespace corvane::chat::local_ai
