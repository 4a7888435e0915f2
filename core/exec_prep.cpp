#include "core/exec_prep.h"

#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace corvane::exec_prep {

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> environment_with(
        const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : changes) {
        std::erase_if(env, [&name = name](const std::string& entry) { return env_name(entry) == name; });
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

std::vector<std::string> exec_candidates(const std::string& program, const std::vector<std::string>& env) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return {program};
    std::string_view path = "/bin:/usr/bin";  // what glibc searches when PATH is unset
    for (const auto& entry : env)
        if (env_name(entry) == "PATH") path = std::string_view(entry).substr(5);
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string_view dir = path.substr(start, end == std::string_view::npos ? end : end - start);
        // An empty entry means the working directory (the child's, after chdir).
        out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void child_fail(int status_fd, int err) {
    while (::write(status_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

void exec_candidates_or_fail(char* const* candidates, char* const* argv, char* const* envp, int status_fd) {
    int err = ENOENT;
    bool saw_eacces = false;
    for (char* const* c = candidates; *c; ++c) {
        ::execve(*c, argv, envp);
        err = errno;
        if (err == EACCES) {
            saw_eacces = true;
            continue;
        }
        if (err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT) continue;
        child_fail(status_fd, err);
    }
    child_fail(status_fd, saw_eacces ? EACCES : err);
}

}  // namespace corvane::exec_prep
