#pragma once
// A stand-in browser behind a real DevTools pipe, for the panel commands' tests: it records
// every command it is sent and answers through a script, and gives a Page on its pipe. A trace
// folder is made the active key, so the lines the commands write can be read back.
#include "core/json_strict.h"
#include "core/unique_fd.h"
#include "features/browser/devtools_pipe.h"
#include "features/browser/session.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::browser::testing_page {

struct Sent {
    std::string method;
    json params;
    std::string session = {};  // the page's session, "" for the browser itself
};

// What the stand-in answers a command: a result object, or an error message.
struct Reply {
    json result = json::object();
    std::optional<std::string> error;
};
inline Reply refuse(std::string message) { return Reply{json::object(), std::move(message)}; }
inline Reply value(json v) { return Reply{{{"result", {{"type", "string"}, {"value", std::move(v)}}}}, std::nullopt}; }

class ScriptedBrowser {
public:
    using Script = std::function<Reply(const Sent&)>;
    explicit ScriptedBrowser(Script script = {}) : script_(std::move(script)) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        commands_ = UniqueFd(in[0]);
        to_us_ = UniqueFd(out[1]);
        pipe_ = std::make_shared<DevToolsPipe>(UniqueFd(in[1]), UniqueFd(out[0]));
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedBrowser() {
        to_us_.reset();
        pipe_.reset();
        if (thread_.joinable()) thread_.join();
    }
    Page page() const { return Page{pipe_, "T1", "S1"}; }
    const std::shared_ptr<DevToolsPipe>& pipe() const { return pipe_; }
    // Sends an event as the browser would, from the page of `session` ("" for the browser).
    void event(const std::string& method, json params, const std::string& session = {}) {
        json message = {{"method", method}, {"params", std::move(params)}};
        if (!session.empty()) message["sessionId"] = session;
        write(frame_message(message));
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<Sent> sent(std::string_view method) const {
        std::vector<Sent> out;
        for (auto& s : sent())
            if (s.method == method) out.push_back(s);
        return out;
    }

private:
    void serve() {
        MessageSplitter splitter;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(commands_.get(), buf, sizeof buf);
            if (n <= 0) return;
            auto messages = splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            if (!messages) return;
            for (auto& text : *messages) {
                json command = *parse_strict(text);
                Sent sent{command.value("method", std::string()), command.value("params", json::object()),
                          command.value("sessionId", std::string())};
                {
                    std::lock_guard lock(mutex_);
                    sent_.push_back(sent);
                }
                Reply reply = script_ ? script_(sent) : Reply{};
                json answer = {{"id", command["id"]}};
                if (reply.error)
                    answer["error"] = {{"code", -32000}, {"message", *reply.error}};
                else
                    answer["result"] = reply.result;
                write(frame_message(answer));
            }
        }
    }
    void write(const std::string& bytes) {
        std::lock_guard lock(write_mutex_);
        (void)!::write(to_us_.get(), bytes.data(), bytes.size());
    }
    Script script_;
    UniqueFd commands_, to_us_;
    std::shared_ptr<DevToolsPipe> pipe_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::mutex write_mutex_;
    std::vector<Sent> sent_;
};

// Makes a fresh folder the active key (so its trace lands in <folder>/.corvane) and gives the
// previous key back afterwards.
class TraceFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvane-panel-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        saved_key = current_active_key();
        set_active_key(root.string());
    }
    void TearDown() override {
        set_active_key(saved_key);
        std::filesystem::remove_all(root);
    }
    std::vector<json> lines() const {
        std::ifstream in(root / ".corvane" / "browser-trace.jsonl");
        std::vector<json> out;
        for (std::string line; std::getline(in, line);) out.push_back(*parse_strict(line));
        return out;
    }
    std::filesystem::path root;
    std::string saved_key;
};

}  // namespace corvane::browser::testing_page
