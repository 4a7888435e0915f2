#pragma once
// Fixtures the C++ tests share: a temporary folder that goes away with its object, environment
// changes that are undone at the end of a scope, a temporary home folder, running a step as an
// unprivileged user, and whole-file reads and writes.
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace corvane::testing {

// A new, empty folder named `prefix` plus a random suffix, made in `parent` (the system's
// temporary folder unless given) and removed with everything in it when the object ends. Throws
// when the folder cannot be made.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "corvane-test",
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string templ = (parent / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(templ.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

// Sets or removes environment variables and puts each back as it was before its first change
// when the object ends, or earlier through restore().
class ScopedEnv {
public:
    ScopedEnv() = default;
    explicit ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
    ~ScopedEnv() { restore(); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets `name` to `value`, or removes it when `value` is nullopt.
    void set(const std::string& name, std::optional<std::string> value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        apply(name, value);
    }

    // Puts back every variable changed so far.
    void restore() {
        for (const auto& [name, value] : saved_) apply(name, value);
        saved_.clear();
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary folder that HOME points to for the life of the object.
class TempHome : public TempDir {
public:
    explicit TempHome(std::string_view prefix = "corvane-home") : TempDir(prefix) { env_.set("HOME", path().string()); }

private:
    ScopedEnv env_;
};

// Runs `body` where permission checks apply: as the unprivileged user 65534 in a child process
// when the tests run as root. Returns what the body returned.
inline std::string run_unprivileged(const std::function<std::string()>& body) {
    if (::geteuid() != 0) return body();
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        std::string out = body();
        ssize_t ignored = ::write(fds[1], out.data(), out.size());
        (void)ignored;
        _exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

// Writes `bytes` to `path` exactly, making the folders above it first.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The whole content of `path`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The lines of `text` without their line feeds; a final line feed starts no empty line.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace corvane::testing
