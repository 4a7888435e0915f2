#pragma once
// One fuzz target: a function that takes any bytes, as a reader of outside input would receive
// them, and must neither crash nor leak nor break a promise its reader makes (FUZZ_CHECK aborts,
// so both libFuzzer and the replay runner record it as a crash).
//
// The same source builds two ways. With CORVANE_LIBFUZZER (the fuzz build, clang's libFuzzer) the
// target becomes the program's LLVMFuzzerTestOneInput. Otherwise it registers itself with the
// replay runner, which every build has and which feeds it the inputs kept in fuzz/corpus/NAME/.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvane::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// Adds a target to the replay runner's table (defined by the runner).
struct Registration {
    Registration(std::string_view name, Entry entry);
};

[[noreturn]] inline void invariant_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return size ? std::string_view(reinterpret_cast<const char*>(data), size) : std::string_view();
}

}  // namespace corvane::fuzz

#define FUZZ_CHECK(condition)                                                      \
    do {                                                                           \
        if (!(condition)) ::corvane::fuzz::invariant_failed(#condition, __FILE__, __LINE__); \
    } while (0)

#ifdef CORVANE_LIBFUZZER
#define CORVANE_FUZZ_TARGET(name)                                                             \
    static int fuzz_entry_##name(const std::uint8_t* data, std::size_t size);                \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {      \
        return fuzz_entry_##name(data, size);                                                 \
    }                                                                                         \
    static int fuzz_entry_##name(const std::uint8_t* data, std::size_t size)
#else
#define CORVANE_FUZZ_TARGET(name)                                                             \
    static int fuzz_entry_##name(const std::uint8_t* data, std::size_t size);                \
    static const ::corvane::fuzz::Registration fuzz_registration_##name(#name, fuzz_entry_##name); \
    static int fuzz_entry_##name(const std::uint8_t* data, std::size_t size)
#endif
