#include "features/browser/devtools_pipe.h"

#include "core/json_strict.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::browser {

Result<std::vector<std::string>> MessageSplitter::feed(std::string_view bytes) {
    std::vector<std::string> done;
    while (!bytes.empty()) {
        auto end = bytes.find('\0');
        if (end == std::string_view::npos) {
            if (partial_.size() + bytes.size() > max_message_)
                return fail("message of more than {} bytes from the browser", max_message_);
            partial_.append(bytes);
            break;
        }
        if (partial_.size() + end > max_message_) return fail("message of more than {} bytes from the browser", max_message_);
        partial_.append(bytes.substr(0, end));
        done.push_back(std::move(partial_));
        partial_.clear();
        bytes.remove_prefix(end + 1);
    }
    return done;
}

std::string frame_message(const json& message) {
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\0');
    return text;
}

std::string dialog_open_text(std::string_view message) {
    return fmt::format("a JavaScript dialog is open: {}; answer it with browser_dialog", message);
}

Failure step_failure(std::string_view step, const std::string& text) {
    if (text.starts_with("a JavaScript dialog is open: ")) return fail(text);
    return fail("{}: {}", step, text);
}

namespace {

// Commands that still work, and are needed, while a dialog holds the page.
bool passes_dialog(std::string_view method) {
    return method == "Page.handleJavaScriptDialog" || method == "Page.screencastFrameAck" ||
           method == "Page.stopScreencast" || method == "Page.startScreencast" || method.starts_with("Target.");
}

}  // namespace

struct DevToolsPipe::Pending {
    std::string session;
    bool dialog_aborts = true;
    bool done = false;
    Result<json> result = fail("no answer");
};

class DevToolsPipe::EventWait {
public:
    std::string method;
    std::string session;
    bool fired = false;
};

DevToolsPipe::DevToolsPipe(UniqueFd to_browser, UniqueFd from_browser)
    : to_browser_(std::move(to_browser)), from_browser_(std::move(from_browser)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read_.reset(fds[0]);
        wake_write_.reset(fds[1]);
    }
    reader_ = std::thread([this] { read_loop(); });
}

DevToolsPipe::~DevToolsPipe() {
    if (wake_write_.get() >= 0) {
        char byte = 1;
        (void)!::write(wake_write_.get(), &byte, 1);
    }
    if (reader_.joinable()) reader_.join();
    fail_all("browser closed");
}

void DevToolsPipe::set_event_handler(EventHandler handler) {
    std::lock_guard lock(mutex_);
    on_event_ = std::move(handler);
}

bool DevToolsPipe::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::optional<std::string> DevToolsPipe::open_dialog(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto found = dialogs_.find(session_id);
    if (found == dialogs_.end()) return std::nullopt;
    return found->second;
}

Result<void> DevToolsPipe::write_message(const json& message) {
    std::string bytes = frame_message(message);
    std::lock_guard lock(write_mutex_);
    std::size_t sent = 0;
    // The browser's end may be gone; a SIGPIPE must not end the application.
    sigset_t pipe_only, old_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    int err = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::write(to_browser_.get(), bytes.data() + sent, bytes.size() - sent);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (err == EPIPE) {
        struct timespec zero {};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (err != 0) return fail("browser closed");
    return ok();
}

Result<json> DevToolsPipe::call(std::string_view method, json params, std::string_view session_id,
                                std::chrono::milliseconds deadline) {
    auto pending = std::make_shared<Pending>();
    pending->session = std::string(session_id);
    pending->dialog_aborts = !passes_dialog(method);
    json message = {{"id", 0}, {"method", method}, {"params", std::move(params)}};
    if (!session_id.empty()) message["sessionId"] = session_id;
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fail("browser closed");
        if (pending->dialog_aborts && !session_id.empty()) {
            auto dialog = dialogs_.find(pending->session);
            if (dialog != dialogs_.end()) return fail(dialog_open_text(dialog->second));
        }
        id = next_id_++;
        pending_[id] = pending;
    }
    message["id"] = id;
    if (auto written = write_message(message); !written) {
        std::lock_guard lock(mutex_);
        pending_.erase(id);
        return fail(written.error());
    }
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, deadline, [&] { return pending->done; })) {
        pending_.erase(id);
        return fail("timed out after {} ms waiting for {}", deadline.count(), method);
    }
    return std::move(pending->result);
}

void DevToolsPipe::post(std::string_view method, json params, std::string_view session_id) {
    json message = {{"method", method}, {"params", std::move(params)}};
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        id = next_id_++;
    }
    message["id"] = id;
    if (!session_id.empty()) message["sessionId"] = session_id;
    (void)write_message(message);
}

std::shared_ptr<DevToolsPipe::EventWait> DevToolsPipe::expect(std::string method, std::string session_id) {
    auto waiting = std::make_shared<EventWait>();
    waiting->method = std::move(method);
    waiting->session = std::move(session_id);
    std::lock_guard lock(mutex_);
    waits_.push_back(waiting);
    return waiting;
}

bool DevToolsPipe::wait(const std::shared_ptr<EventWait>& waiting, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, deadline, [&] {
        return waiting->fired || closed_ || dialogs_.count(waiting->session) > 0;
    });
    return waiting->fired;
}

void DevToolsPipe::fail_all(const std::string& text) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, pending] : pending_) {
        pending->done = true;
        pending->result = fail(text);
    }
    pending_.clear();
    changed_.notify_all();
}

void DevToolsPipe::handle(json message) {
    if (!message.is_object()) return;
    auto id = message.find("id");
    if (id != message.end() && id->is_number_unsigned()) {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(id->get<std::uint64_t>());
        if (found == pending_.end()) return;
        auto pending = found->second;
        pending_.erase(found);
        pending->done = true;
        auto error = message.find("error");
        if (error != message.end() && error->is_object()) {
            std::string text = error->value("message", std::string("protocol error"));
            if (auto data = error->find("data"); data != error->end() && data->is_string())
                text += ": " + data->get<std::string>();
            pending->result = fail(std::move(text));
        } else {
            auto result = message.find("result");
            pending->result = result != message.end() ? std::move(*result) : json::object();
        }
        changed_.notify_all();
        return;
    }
    auto method_it = message.find("method");
    if (method_it == message.end() || !method_it->is_string()) return;
    std::string method = method_it->get<std::string>();
    std::string session = message.value("sessionId", std::string());
    json params = message.contains("params") ? std::move(message["params"]) : json::object();
    EventHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (method == "Page.javascriptDialogOpening") {
            std::string text = params.value("message", std::string());
            dialogs_[session] = text;
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->second->dialog_aborts && it->second->session == session) {
                    it->second->done = true;
                    it->second->result = fail(dialog_open_text(text));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        } else if (method == "Page.javascriptDialogClosed") {
            dialogs_.erase(session);
        } else if (method == "Target.detachedFromTarget") {
            dialogs_.erase(params.value("sessionId", std::string()));
        }
        for (auto it = waits_.begin(); it != waits_.end();) {
            auto waiting = it->lock();
            if (!waiting) {
                it = waits_.erase(it);
                continue;
            }
            if (!waiting->fired && waiting->method == method && waiting->session == session) waiting->fired = true;
            ++it;
        }
        changed_.notify_all();
        handler = on_event_;
    }
    if (handler) handler(method, params, session);
}

void DevToolsPipe::read_loop() {
    MessageSplitter splitter;
    std::string buffer(1 << 16, '\0');
    for (;;) {
        struct pollfd fds[2] = {{from_browser_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        int n = ::poll(fds, wake_read_.get() >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (!fds[0].revents) continue;
        ssize_t got = ::read(from_browser_.get(), buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        auto messages = splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        if (!messages) break;
        for (auto& text : *messages) {
            auto parsed = parse_strict(text);
            if (parsed) handle(std::move(*parsed));
        }
    }
    fail_all("browser closed");
}

}  // namespace corvane::browser
