#include "features/chat/local_ai.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::chat::local_ai {
namespace {

constexpr uint64_t GiB = uint64_t{1} << 30;

TEST(Meminfo, ReadsMemTotalInBytes) {
    const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
        {"MemFree:  100 kB\nMemTotal:       16303412 kB\nSwapTotal: 0 kB\n", uint64_t{16303412} * 1024},
        {"MemTotal:\t1 kB", 1024},
        {"MemFree: 5 kB\n", std::nullopt},
        {"MemTotal: lots kB\n", std::nullopt},
        {"MemTotal: 12 MB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (auto [text, bytes] : cases) EXPECT_EQ(parse_meminfo(text), bytes) << text;
}

TEST(Meminfo, ThisMachineReportsWhatProcSays) {
    auto bytes = detect_ram_bytes();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes, parse_meminfo(corvane::testing::read_file("/proc/meminfo")));
}

TEST(Recommend, MemoryPicksTheTierAndTheProcessorTheRuntime) {
    struct Case {
        std::optional<uint64_t> ram;
        std::string_view arch;
        std::string_view runtime, tier, model;
    };
    const Case cases[] = {
        {std::nullopt, "x86_64", "ollama", "tiny", "qwen2.5:1.5b"},
        {4 * GiB, "x86_64", "ollama", "tiny", "qwen2.5:1.5b"},
        {8 * GiB, "aarch64", "ollama", "small", "llama3.2:3b"},
        {16 * GiB - 1, "x86_64", "ollama", "small", "llama3.2:3b"},
        {16 * GiB, "x86_64", "ollama", "medium", "qwen2.5:7b"},
        {32 * GiB, "x86_64", "ollama", "large", "qwen2.5:14b"},
        {128 * GiB, "x86_64", "ollama", "xlarge", "qwen2.5:32b"},
        {16 * GiB, "riscv64", "llama.cpp", "medium", "qwen2.5:7b"},
    };
    for (const Case& c : cases) {
        Recommendation r = recommend_for(c.ram, c.arch);
        EXPECT_EQ(r.runtime, c.runtime) << c.arch;
        EXPECT_EQ(r.tier, c.tier) << c.ram.value_or(0);
        EXPECT_EQ(r.model, c.model) << c.ram.value_or(0);
        std::string hint = r.install_hint();
        EXPECT_EQ(hint.find('\n'), std::string::npos);
        EXPECT_NE(hint.find(r.model), std::string::npos) << hint;
    }
}

}  // namespace
}  // namespace corvane::chat::local_ai
