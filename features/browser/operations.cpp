#include "features/browser/operations.h"

#include "features/browser/control.h"
#include "features/browser/page_rules.h"
#include "features/browser/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

namespace fs = std::filesystem;

namespace corvane::browser {
namespace {

using std::chrono::milliseconds;

// A page script may run no longer than this; the call itself waits a little longer.
constexpr milliseconds script_time_limit{25'000};

// Runs `work(page)` on the active session under its slot lock; `missing` when there is none.
template <class Work>
auto with_page(std::string_view missing, Work&& work) -> decltype(work(std::declval<const Page&>())) {
    SlotGuard guard(active_session_slot());
    auto session = guard.session();
    if (!session) return fail(std::string(missing));
    return work(session->current_page());
}

void settle(milliseconds wait) { std::this_thread::sleep_for(wait); }

Result<json> evaluate(const Page& page, const std::string& script) {
    json params = {{"expression", script},
                   {"returnByValue", true},
                   {"awaitPromise", true},
                   {"timeout", script_time_limit.count()}};
    auto answer = page.call("Runtime.evaluate", std::move(params));
    if (!answer) return step_failure("evaluate", answer.error());
    if (auto details = answer->find("exceptionDetails"); details != answer->end() && details->is_object()) {
        std::string text = details->value("text", std::string("exception"));
        if (auto ex = details->find("exception"); ex != details->end() && ex->is_object())
            text = ex->value("description", text);
        return fail("evaluate: {}", text);
    }
    auto result = answer->value("result", json::object());
    return result.contains("value") ? result["value"] : json();
}

Result<void> mouse(const Page& page, std::string_view type, double x, double y, std::optional<std::string> button,
                   std::optional<int> buttons, std::optional<int> clicks, std::string_view dispatch_text) {
    json event = {{"type", type}, {"x", x}, {"y", y}};
    if (button) event["button"] = *button;
    if (buttons) event["buttons"] = *buttons;
    if (clicks) event["clickCount"] = *clicks;
    auto sent = page.call("Input.dispatchMouseEvent", std::move(event));
    if (!sent) return step_failure(dispatch_text, sent.error());
    return ok();
}

Result<void> press_release(const Page& page, double x, double y, const std::string& button, std::string_view text) {
    TRY(mouse(page, "mousePressed", x, y, button, std::nullopt, 1, text));
    TRY(mouse(page, "mouseReleased", x, y, button, std::nullopt, 1, text));
    return ok();
}

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return stamp;
}

// Writes the page file: a file already there is kept as a timestamped copy, and a link planted
// at the name is never followed.
Result<void> write_page_file(const fs::path& target, const std::string& content) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        fs::path backup = target;
        backup += "." + timestamp() + ".bak";
        if (::rename(target.c_str(), backup.c_str()) != 0) return fail(std::strerror(errno));
    }
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(std::strerror(errno));
    std::size_t sent = 0;
    while (sent < content.size()) {
        ssize_t n = ::write(fd, content.data() + sent, content.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(std::strerror(err));
        }
        sent += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail(std::strerror(errno));
    return ok();
}

Result<void> key_operation(const std::string& name, const NamedKey& key) {
    return with_page(no_session, [&](const Page& page) -> Result<void> {
        for (const char* type : {"keyDown", "keyUp"}) {
            json event = {{"type", type}, {"key", name}, {"code", name}, {"windowsVirtualKeyCode", key.virtual_key}};
            auto sent = page.call("Input.dispatchKeyEvent", std::move(event));
            if (!sent) return step_failure("dispatch key", sent.error());
        }
        if (name == "Enter") (void)evaluate(page, std::string(enter_submit_script));
        return ok();
    });
}

}  // namespace

Result<std::string> eval_text(const Page& page, const std::string& script) {
    auto value = TRY(evaluate(page, script));
    if (!value.is_string()) return fail("decode eval result: invalid type: {}, expected a string", value.type_name());
    return value.get<std::string>();
}

Result<std::int64_t> eval_integer(const Page& page, const std::string& script) {
    auto value = TRY(evaluate(page, script));
    if (!value.is_number_integer())
        return fail("decode eval result: invalid type: {}, expected an integer", value.type_name());
    return value.get<std::int64_t>();
}

Result<void> mcp_open(const AppHandle& app, const std::string& url, std::uint32_t width, std::uint32_t height) {
    TRY(agent_browser_start(app, normalize_url(url), std::nullopt, width, height));
    if (app.shell) app.emit("corvane:cmd", json{{"args", json::object()}, {"kind", "open_browser"}});
    return ok();
}

Result<void> mcp_close() {
    stop_slot(active_session_slot());
    return ok();
}

Result<void> mcp_navigate(const std::string& url) {
    std::string target = normalize_url(url);
    return with_page(no_session_agent,
                     [&](const Page& page) { return navigate_page(page, target, std::chrono::seconds(15)); });
}

Result<PageTitle> mcp_current_url() {
    // Read without the slot lock: it must answer while another operation waits on the page.
    auto session = active_session_slot()->peek();
    if (!session) return fail(std::string(no_session_agent));
    Page page = session->current_page();
    PageTitle answer;
    auto info = page.pipe->call("Target.getTargetInfo", {{"targetId", page.target_id}}, {}, milliseconds(10'000));
    if (info) {
        auto target = info->value("targetInfo", json::object());
        answer.url = target.value("url", std::string());
        answer.title = target.value("title", std::string());
    }
    return answer;
}

Result<void> agent_browser_back() {
    TRY(with_page(no_session, [](const Page& page) -> Result<void> {
        (void)evaluate(page, "history.back()");
        return ok();
    }));
    trace("back");
    return ok();
}

Result<void> agent_browser_forward() {
    TRY(with_page(no_session, [](const Page& page) -> Result<void> {
        (void)evaluate(page, "history.forward()");
        return ok();
    }));
    trace("forward");
    return ok();
}

Result<void> agent_browser_reload() {
    TRY(with_page(no_session, [](const Page& page) -> Result<void> {
        auto load = page.pipe->expect("Page.loadEventFired", page.session_id);
        if (page.call("Page.reload")) page.pipe->wait(load, default_call_deadline);
        return ok();
    }));
    trace("reload");
    return ok();
}

Result<std::string> mcp_eval(const std::string& js) {
    std::string script = agent_script(js);
    return with_page(no_session_agent, [&](const Page& page) { return eval_text(page, script); });
}

Result<std::string> mcp_wait_for(std::optional<std::string> selector, std::optional<std::string> text,
                                 std::optional<std::uint64_t> timeout_ms) {
    if (!selector && !text) return fail("wait_for needs a `selector` or `text`");
    std::string probe = selector ? selector_probe(*selector) : text_probe(*text);
    std::uint64_t timeout = std::min<std::uint64_t>(timeout_ms.value_or(10'000), 60'000);
    auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout);
    for (;;) {
        auto found = with_page(no_session_agent, [&](const Page& page) -> Result<bool> {
            auto value = eval_text(page, probe);
            return value && *value == "1";
        });
        if (!found) return fail(found.error());
        if (*found) return std::string("found");
        if (std::chrono::steady_clock::now() >= deadline)
            return fmt::format("timeout ({}ms) — not found yet", timeout);
        settle(milliseconds(200));
    }
}

Result<std::string> mcp_dialog(bool accept) {
    // Not behind the slot lock: the operation that opened the dialog may still hold it.
    auto session = active_session_slot()->peek();
    if (!session) return fail(std::string(no_session_agent));
    Page page = session->current_page();
    auto answered = page.call("Page.handleJavaScriptDialog", {{"accept", accept}});
    if (answered) return std::string(accept ? "dialog accepted" : "dialog dismissed");
    std::string lower = answered.error();
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("no dialog") != std::string::npos) return std::string("no dialog pending");
    return fail("handle dialog: {}", answered.error());
}

std::int64_t mcp_stop_ai_timers() {
    auto stopped = with_page(no_session, [](const Page& page) {
        return eval_integer(page, std::string(stop_ai_timers_script));
    });
    return stopped ? *stopped : 0;
}

Result<std::string> mcp_read() {
    std::string script = fmt::format("(document.body&&document.body.innerText||'').slice(0,{})", read_limit);
    return with_page(no_session_agent, [&](const Page& page) { return eval_text(page, script); });
}

Result<std::string> mcp_extract(const std::string& selector) {
    std::string script = extract_script(selector);
    return with_page(no_session_agent, [&](const Page& page) { return eval_text(page, script); });
}

Result<std::string> mcp_save_page(const std::string& dir, std::optional<std::string> filename) {
    std::string html, title;
    TRY(with_page(no_session_agent, [&](const Page& page) -> Result<void> {
        html = TRY(eval_text(page, "document.documentElement.outerHTML"));
        auto got = eval_text(page, "(document.title||'page')");
        title = got ? *got : "page";
        return ok();
    }));
    std::string name = save_page_name(filename ? *filename : title);
    fs::path target = fs::path(dir) / name;
    auto written = write_page_file(target, with_doctype(std::move(html)));
    if (!written) return fail("save_page write {}: {}", target.string(), written.error());
    return target.string();
}

namespace {
Result<std::string> capture(const Page& page, json params, std::string_view failure) {
    (void)page.pipe->call("Target.activateTarget", {{"targetId", page.target_id}});
    params["format"] = "png";
    auto shot = page.call("Page.captureScreenshot", std::move(params), milliseconds(60'000));
    if (!shot) return step_failure(failure, shot.error());
    return shot->value("data", std::string());
}
}  // namespace

Result<std::string> mcp_screenshot() {
    return with_page(no_session_agent, [](const Page& page) { return capture(page, json::object(), "screenshot"); });
}

Result<std::string> mcp_screenshot_full() {
    return with_page(no_session_agent, [](const Page& page) -> Result<std::string> {
        auto metrics = page.call("Page.getLayoutMetrics");
        if (!metrics) return step_failure("layout metrics", metrics.error());
        auto size = metrics->value("cssContentSize", json::object());
        double width = size.value("width", 0.0), height = std::min(size.value("height", 0.0), max_capture_height);
        json clip = {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1.0}};
        return capture(page, {{"clip", clip}, {"captureBeyondViewport", true}}, "screenshot_full");
    });
}

Result<std::string> agent_browser_selection() {
    return with_page(no_session, [](const Page& page) -> Result<std::string> {
        auto text = eval_text(
            page, "(()=>{try{return (window.getSelection&&window.getSelection().toString())||'';}catch(e){return '';}})()");
        return text ? *text : std::string();
    });
}

Result<void> agent_browser_select_all() {
    if (!arbiter().human_may_act()) return ok();
    return with_page(no_session, [](const Page& page) -> Result<void> {
        (void)evaluate(page, "document.execCommand('selectAll')");
        return ok();
    });
}

Result<void> mcp_click(double x, double y) {
    TRY(with_page(no_session_agent, [&](const Page& page) { return press_release(page, x, y, "left", "dispatch mouse"); }));
    settle(milliseconds(500));
    return ok();
}

Result<void> mcp_click_text(const std::string& text) {
    std::string_view trimmed = text;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    if (trimmed.empty()) return fail("click_text needs non-empty text");
    std::string script = click_text_script(trimmed);
    auto found = TRY(with_page(no_session_agent, [&](const Page& page) { return eval_text(page, script); }));
    if (found.starts_with("ERR:")) return fail("click_text failed in page: {}", found.substr(4));
    auto comma = found.find(',');
    double x = 0, y = 0;
    bool read = false;
    if (comma != std::string::npos) {
        try {
            std::size_t used = 0;
            x = std::stod(found.substr(0, comma), &used);
            y = std::stod(found.substr(comma + 1), &used);
            read = true;
        } catch (...) {
        }
    }
    if (!read)
        return fail(
            "no clickable element found containing {} — take a browser_screenshot and use browser_click with x,y "
            "coordinates instead",
            js_literal(trimmed));
    TRY(with_page(no_session_agent, [&](const Page& page) { return press_release(page, x, y, "left", "dispatch mouse"); }));
    settle(milliseconds(500));
    return ok();
}

Result<void> mcp_right_click(double x, double y) {
    TRY(with_page(no_session_agent,
                  [&](const Page& page) { return press_release(page, x, y, "right", "dispatch right-click"); }));
    settle(milliseconds(500));
    return ok();
}

Result<void> mcp_hover(double x, double y) {
    TRY(with_page(no_session_agent, [&](const Page& page) {
        return mouse(page, "mouseMoved", x, y, std::nullopt, std::nullopt, std::nullopt, "dispatch hover");
    }));
    settle(milliseconds(350));
    return ok();
}

Result<void> mcp_drag(double x1, double y1, double x2, double y2) {
    TRY(with_page(no_session_agent, [&](const Page& page) -> Result<void> {
        TRY(mouse(page, "mousePressed", x1, y1, "left", 1, 1, "dispatch drag"));
        double last_x = x1, last_y = y1;
        for (double fraction : {0.2, 0.4, 0.6, 0.8, 1.0}) {
            double x = x1 + fraction * (x2 - x1), y = y1 + fraction * (y2 - y1);
            if (auto moved = mouse(page, "mouseMoved", x, y, "left", 1, std::nullopt, "dispatch drag"); !moved) {
                // Never leave the page with its button held down.
                (void)mouse(page, "mouseReleased", last_x, last_y, "left", 0, 1, "dispatch drag");
                return moved;
            }
            last_x = x;
            last_y = y;
        }
        if (auto released = mouse(page, "mouseReleased", x2, y2, "left", 0, 1, "dispatch drag"); !released) {
            (void)mouse(page, "mouseReleased", last_x, last_y, "left", 0, 1, "dispatch drag");
            return released;
        }
        return ok();
    }));
    settle(milliseconds(400));
    return ok();
}

Result<void> mcp_scroll(double dx, double dy) {
    std::string script = scroll_script(dx, dy);
    TRY(with_page(no_session_agent, [&](const Page& page) -> Result<void> {
        auto done = evaluate(page, script);
        if (!done) {
            std::string text = done.error();
            if (text.starts_with("evaluate: ")) text.erase(0, 10);
            return step_failure("scroll", text);
        }
        return ok();
    }));
    settle(milliseconds(200));
    return ok();
}

Result<void> mcp_type(const std::string& text) {
    return with_page(no_session_agent, [&](const Page& page) -> Result<void> {
        auto inserted = page.call("Input.insertText", {{"text", text}});
        if (!inserted) return step_failure("insert text", inserted.error());
        return ok();
    });
}

Result<void> mcp_key(const std::string& key) {
    auto named = named_key(key);
    if (!named) return fail("unknown key: {} ({})", key, unknown_key_hint);
    return key_operation(key, *named);
}

Result<void> agent_browser_key(const std::string& key) {
    auto named = named_key(key);
    if (!named) return ok();
    if (!arbiter().human_may_act()) return ok();
    return key_operation(key, *named);
}

}  // namespace corvane::browser
