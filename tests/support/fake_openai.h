#pragma once
// The fake OpenAI-compatible endpoint (fake_openai_server.py beside this file) for C++ tests: a
// python3 child that listens on 127.0.0.1 and records every request it gets. Its "model" picks
// what it answers (see the script).
#include "core/json.h"
#include "core/process.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class FakeOpenAiServer {
public:
    FakeOpenAiServer() : dir_("fake-openai") {
        log_ = dir_ / "requests.jsonl";
        ProcessOptions options;
        options.argv = {"/usr/bin/python3", (source_dir() / "tests/support/fake_openai_server.py").string(),
                        log_.string()};
        auto child = ChildProcess::spawn(options, false, true, false);
        if (!child) throw std::runtime_error(child.error());
        child_.emplace(std::move(*child));
        std::string line;
        // The port is the first line it prints; a loaded machine may take a while to start python.
        pollfd pfd{child_->stdout_fd(), POLLIN, 0};
        while (line.find('\n') == std::string::npos) {
            if (::poll(&pfd, 1, 60'000) <= 0) throw std::runtime_error("fake server did not start");
            char buf[64];
            ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("fake server ended before it listened");
            line.append(buf, static_cast<size_t>(n));
        }
        port_ = std::stoi(line);
    }

    int port() const { return port_; }
    // "http://127.0.0.1:{port}/v1" and the like.
    std::string base(const std::string& suffix = "/v1") const {
        return "http://127.0.0.1:" + std::to_string(port_) + suffix;
    }

    // Every record so far: {"path","headers","body"} per request, {"closed": model} per stream
    // whose client went away.
    std::vector<json> records() const {
        std::vector<json> out;
        for (const auto& line : lines_of(read_file(log_)))
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }
    std::vector<json> requests() const {
        std::vector<json> out;
        for (auto& r : records())
            if (r.contains("path")) out.push_back(r);
        return out;
    }

    // Polls the log until `pred` holds for some record (or a minute passes).
    template <class Pred>
    bool wait_for(Pred pred) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& r : records())
                if (pred(r)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    TempDir dir_;
    std::filesystem::path log_;
    std::optional<ChildProcess> child_;
    int port_ = 0;
};

}  // namespace corvane::testing
