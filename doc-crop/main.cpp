// corvane-doc-crop <input> <output>: straightens the photographed document at <input> into a
// JPEG at <output>. Past the argument check every run prints one line and ends with status 0:
// "cropped", or the code of the step that failed, after putting a copy of the input at
// <output> in place of the JPEG. The app reads that line and the file; it does not read the
// status.
#include "doc-crop/crop.h"

#include <opencv2/core/utils/logger.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kUsage = "usage: corvane-doc-crop <input> <output>\n";

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Whether the two paths name one file (the same name, or links to one file): the fallback
// would remove the output and with it the only copy of the photograph.
bool same_item(const std::string& input, const std::string& output) {
    if (input == output) return true;
    struct stat a{}, b{};
    return ::stat(input.c_str(), &a) == 0 && ::stat(output.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// A copy of the input's bytes at `output`, made only where nothing is; a failed copy leaves
// nothing behind. Only regular files are copied.
void copy_file(const std::string& input, const std::string& output) {
    int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return;
    struct stat st{};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return;
    }
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        ::close(in);
        return;
    }
    bool ok = true;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += w;
        }
        if (!ok) break;
    }
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok) ::unlink(output.c_str());
}

// Ends the run after a failed step: whatever file is at the output goes (never a folder), a
// copy of the input takes its place when it can, and the code is the one line printed.
[[noreturn]] void fallback_copy(const std::string& input, const std::string& output, const std::string& code) {
    struct stat st{};
    if (::lstat(output.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(output.c_str());
    copy_file(input, output);
    std::fputs((code + "\n").c_str(), stdout);
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        write_stderr(kUsage);
        return 2;
    }
    const std::string input = argv[1];
    const std::string output = argv[2];
    if (same_item(input, output)) {
        write_stderr("corvane-doc-crop: the input and the output are the same file; nothing was done\n");
        return 2;
    }
    // From here on the one line on standard output is the whole report: the image libraries'
    // own warnings (a damaged JPEG, say) must not reach standard error.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }

    const std::string result = corvane::doc_crop::run_pipeline(input, output);
    if (result != "cropped") fallback_copy(input, output, result);
    std::fputs("cropped\n", stdout);
    std::fflush(stdout);
    return 0;
}
