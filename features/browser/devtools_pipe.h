#pragma once
// A DevTools-protocol client over the browser's pipe (--remote-debugging-pipe): the browser reads
// commands on its descriptor 3 and writes answers and events on its descriptor 4, each message
// one JSON text ended by a NUL byte. No port is opened, so no other local process can drive the
// browser.
//
// Every call has a deadline, and a JavaScript dialog that opens in a page fails the calls
// waiting on that page at once (the browser would hold them until someone answers the dialog),
// so a page can never hold a caller for ever.
#include "core/json.h"
#include "core/result.h"
#include "core/unique_fd.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvane::browser {

// Splits the byte stream into NUL-terminated messages; a message split over reads is kept until
// its end arrives.
class MessageSplitter {
public:
    explicit MessageSplitter(std::size_t max_message = std::size_t{512} << 20) : max_message_(max_message) {}
    // The complete messages that `bytes` ends, in order. Fails when one message grows past the
    // limit without its end (the stream is then unusable).
    Result<std::vector<std::string>> feed(std::string_view bytes);

private:
    std::string partial_;
    std::size_t max_message_;
};

// The bytes of one message on the pipe.
std::string frame_message(const json& message);

// The text of the error a dialog gives the operations it interrupts.
std::string dialog_open_text(std::string_view message);

// "{step}: {text}" for a failed step of an operation; the dialog text stays as it is, so the
// agent reads at once why the operation ended and what to do.
Failure step_failure(std::string_view step, const std::string& text);

inline constexpr std::chrono::milliseconds default_call_deadline{30'000};

class DevToolsPipe {
public:
    // to_browser: our end of the browser's descriptor 3; from_browser: of its descriptor 4.
    DevToolsPipe(UniqueFd to_browser, UniqueFd from_browser);
    ~DevToolsPipe();  // stops reading; calls still waiting fail with "browser closed"
    DevToolsPipe(const DevToolsPipe&) = delete;
    DevToolsPipe& operator=(const DevToolsPipe&) = delete;

    // Sends the command and waits for its answer's "result". Fails with the browser's error
    // message, "timed out after {n} ms waiting for {method}", "browser closed", or the dialog
    // text when a dialog is open (or opens) in the page of `session_id`.
    Result<json> call(std::string_view method, json params = json::object(), std::string_view session_id = {},
                      std::chrono::milliseconds deadline = default_call_deadline);
    // Sends the command and forgets its answer.
    void post(std::string_view method, json params = json::object(), std::string_view session_id = {});

    // Events, on the reading thread: the handler must not wait for a call's answer.
    using EventHandler = std::function<void(const std::string& method, const json& params, const std::string& session)>;
    void set_event_handler(EventHandler handler);

    // Waiting for one event of a page: arm before the command that causes it, then wait.
    class EventWait;
    std::shared_ptr<EventWait> expect(std::string method, std::string session_id);
    // True when the event came; false on the deadline, a dialog in that page, or a closed pipe.
    bool wait(const std::shared_ptr<EventWait>& waiting, std::chrono::milliseconds deadline);

    // The message of the dialog open in the page, if any.
    std::optional<std::string> open_dialog(const std::string& session_id) const;
    bool closed() const;

private:
    struct Pending;
    void read_loop();
    void handle(json message);
    void fail_all(const std::string& text);
    Result<void> write_message(const json& message);

    UniqueFd to_browser_;
    UniqueFd from_browser_;
    UniqueFd wake_read_, wake_write_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::mutex write_mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
    std::vector<std::weak_ptr<EventWait>> waits_;
    std::map<std::string, std::string> dialogs_;  // session → message
    EventHandler on_event_;
    bool closed_ = false;
    std::thread reader_;
};

}  // namespace corvane::browser
