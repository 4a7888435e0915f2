// Times one from-desktop publish of an inbox folder (list, read, encode, compare with the request
// file, write only on a change). Prints one JSON line {"publish_ms", "rewritten", "peak_rss_kb"};
// tools/bench-from-desktop runs it beside its baseline.
#include "features/presence/presence.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_from_desktop INBOX\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    auto rewritten = corvane::presence::phone_from_desktop_publish_sync(argv[1]);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!rewritten) {
        std::fprintf(stderr, "publish: %s\n", rewritten.error().c_str());
        return 1;
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%s\n", fmt::format(R"({{"publish_ms":{:.1f},"rewritten":{},"peak_rss_kb":{}}})", ms, *rewritten,
                                    usage.ru_maxrss)
                            .c_str());
    return 0;
}
