#pragma once
// The private PulseAudio daemon of sound_daemon.py (beside this file) for C++ tests: a python3
// child that starts the daemon in a temporary XDG_RUNTIME_DIR and keeps it until its standard
// input ends. While the object lives, this process's libpulse clients talk to that daemon. With
// SecondMic::yes a second microphone "mic2" ("Mic 2") is there beside the default "mic".
#include "core/json.h"
#include "core/process.h"
#include "platform/audio/audio.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace corvane::testing {

class SoundDaemon {
public:
    enum class SecondMic { no, yes };

    explicit SoundDaemon(SecondMic second_mic = SecondMic::no) {
        ProcessOptions options;
        options.argv = {"/usr/bin/python3", (source_dir() / "tests/support/sound_daemon.py").string()};
        if (second_mic == SecondMic::yes) options.argv.push_back("--second-mic");
        auto child = ChildProcess::spawn(options, true, true, false);
        if (!child) throw std::runtime_error(child.error());
        child_.emplace(std::move(*child));
        json ready = json::parse(read_line(), nullptr, false);
        if (!ready.is_object()) throw std::runtime_error("the sound daemon did not start");
        runtime_dir_ = ready.value("runtime_dir", "");
        env_.set("XDG_RUNTIME_DIR", runtime_dir_);
        env_.set("PULSE_SERVER", ready.value("server", ""));
    }

    ~SoundDaemon() {
        child_->close_stdin();  // the script stops the daemon by its pid and removes its folder
        for (int i = 0; i < 600 && !child_->try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The process's client notices the daemon is gone before the next test connects anew.
        for (int i = 0; i < 600 && audio::client(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Loops espeak-ng's reading of `text` into the microphone until quiet().
    void speak(const std::string& text) { command("speak " + text); }
    void quiet() { command("quiet"); }

    const std::string& runtime_dir() const { return runtime_dir_; }

private:
    void command(const std::string& line) {
        std::string text = line + "\n";
        if (::write(child_->stdin_fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("the sound daemon's script went away");
        if (read_line() != "ok") throw std::runtime_error("the sound daemon's script did not answer " + line);
    }

    // One line of the script's output; a loaded machine may take a while.
    std::string read_line() {
        for (;;) {
            if (auto at = pending_.find('\n'); at != std::string::npos) {
                std::string line = pending_.substr(0, at);
                pending_.erase(0, at + 1);
                return line;
            }
            pollfd pfd{child_->stdout_fd(), POLLIN, 0};
            if (::poll(&pfd, 1, 90'000) <= 0) throw std::runtime_error("the sound daemon's script did not answer");
            char buf[512];
            ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("the sound daemon's script ended");
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    std::optional<ChildProcess> child_;
    ScopedEnv env_;
    std::string runtime_dir_;
    std::string pending_;
};

}  // namespace corvane::testing
