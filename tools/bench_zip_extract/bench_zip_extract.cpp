// Extracts one archive with archive_extract and prints one JSON line: the files written, the
// wall time and the process's peak resident memory. tools/bench-zip-extract runs it.
#include "features/archive/archive.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_zip_extract ARCHIVE DEST_DIR\n");
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    auto written = corvane::archive::archive_extract(argv[1], argv[2]);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!written) {
        std::fprintf(stderr, "bench_zip_extract: %s\n", written.error().c_str());
        return 1;
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"files\":%llu,\"seconds\":%.4f,\"max_rss_kib\":%ld}\n",
                static_cast<unsigned long long>(*written), seconds, usage.ru_maxrss);
    return 0;
}
