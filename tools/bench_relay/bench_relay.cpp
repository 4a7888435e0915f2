// Pushes one workspace's backup to the relay named by CORVANE_RELAY_BASE through the real push
// path (bundle, seal, chunked upload) and prints one JSON line: the wall time, the peak resident
// memory of this process and the sizes. tools/bench-relay runs it and compares.
#include "features/relay/relay.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_relay WORKSPACE TOKEN\n");
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    auto pushed = corvane::relay::push_backup(argv[1], argv[2], {});
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!pushed) {
        std::fprintf(stderr, "%s\n", pushed.error().c_str());
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"seconds\": %.3f, \"peak_kib\": %ld, \"sealed_bytes\": %llu, \"version\": %llu}\n", seconds, usage.ru_maxrss,
                static_cast<unsigned long long>(pushed->bytes), static_cast<unsigned long long>(pushed->version));
    return 0;
}
