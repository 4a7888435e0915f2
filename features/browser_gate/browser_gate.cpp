/*
 * Answers bridge requests whose kind name starts with "browser_" by calling the browser functions
 * another part has installed. One handler takes each request through the same order: copy the
 * installed functions, refuse what is not available, check any save folder and local address,
 * announce the activity, take the browser lease for kinds that have an activity label, then run
 * the operation and shape its JSON answer. Two pieces of state are shared between threads, each
 * under its own mutex: the installed functions and the count of lease holders. Functions must be
 * installed before a request can succeed; until then it is answered as not available.
 */
#include "features/browser_gate/browser_gate.h"

#include "core/json_strict.h"
#include "core/text.h"
#include "features/bridge/dispatch.h"
#include "features/bridge/state.h"
#include "features/confine/confine.h"

#include <mutex>
#include <thread>

namespace corvane::browser_gate {
namespace {

using bridge::BridgeRequest;
using bridge::BridgeResponse;
using bridge::BridgeState;
using bridge::RequestKind;
using Label = std::optional<std::string>;
using Clock = std::chrono::steady_clock;

// Guards the slot below; hold it for every use of the reference that operations_slot returns.
std::mutex g_operations_mutex;
// A function-local static is built on first use, so installing functions works even during the
// start-up of other static objects.
BrowserOperations& operations_slot() {
    static BrowserOperations operations;
    return operations;
}
// Returns a copy, so the mutex is free again while an operation runs, and a long page load blocks
// neither other requests nor a new installation.
BrowserOperations operations() {
    std::lock_guard lock(g_operations_mutex);
    return operations_slot();
}

// The two refusals steer the agent in opposite ways: this one ends the task, while the next asks
// for the same step again after a short wait.
constexpr std::string_view stopped_text =
    "the person stopped this browser task. Do not retry it — tell them what you had done so far and wait for what they "
    "want next.";
constexpr std::string_view person_drives_text =
    "the person is driving the browser right now — they took control from you. Nothing is broken and this is not a "
    "failure of your task: wait a few seconds and try the same step again. They can hand it back from the browser "
    "panel.";

// The lease is shared by every leased request in flight; the arbiter hears of its end only when
// the last of them ends, so one agent finishing never hands the browser back under another.
std::mutex g_lease_mutex;
// Guarded by g_lease_mutex. Two overlapping requests take it 0, 1, 2; the first to end leaves 1
// and releases nothing, the second reaches 0 and releases.
int g_lease_holders = 0;

// Holds one share of the browser for as long as the object lives. The share is counted in take and
// given back in the destructor, so every return path after a grant gives it back.
class Lease {
public:
    // Copying is barred because two objects holding the same grant would count it down twice.
    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        // app_ is set only by a counted grant, so a refused or never taken lease leaves the count
        // alone.
        if (!app_) return;
        std::lock_guard lock(g_lease_mutex);
        // The release callback runs with g_lease_mutex held, so it must not take or end a Lease on
        // the same thread: the mutex is not recursive.
        if (--g_lease_holders == 0 && release_) release_(*app_);
    }

    // Empty when granted; otherwise the refusal.
    std::optional<std::string> take(const BrowserOperations& ops, const AppHandle& app, std::string_view task) {
        // With no arbiter installed the request goes ahead uncounted, and since app_ stays empty
        // the destructor does nothing.
        if (!ops.ai_acquire) return std::nullopt;
        auto start = Clock::now();
        for (;;) {
            int answer;
            {
                std::lock_guard lock(g_lease_mutex);
                // Asking and counting happen under one lock. Otherwise the last holder could end
                // between the two, see zero and release the browser that had just been granted
                // here.
                answer = ops.ai_acquire(app, task);
                if (answer == 0) {
                    ++g_lease_holders;
                    app_ = app;
                    // The release function is kept with the grant, so it still matches the acquire
                    // that was used if other operations are installed meanwhile.
                    release_ = ops.ai_release;
                    return std::nullopt;
                }
            }
            // An answer of 1 ends the wait at once; any other non-zero answer is asked again until
            // the patience runs out.
            if (answer == 1) return std::string(stopped_text);
            // Tested after the attempt, so the arbiter is asked at least once, and the total wait
            // can exceed lease_patience by about one retry pause.
            if (Clock::now() - start >= lease_patience) return std::string(person_drives_text);
            // Sleeps outside the lock, so other requests can take or end their leases meanwhile.
            std::this_thread::sleep_for(lease_retry);
        }
    }

private:
    // Doubles as the mark that this object holds a counted grant.
    std::optional<AppHandle> app_;
    std::function<void(const AppHandle&)> release_;
};

// Lists the kinds for which work dereferences the app handle. An operation that starts to use the
// handle must be added here, or it would dereference an empty optional when there is no app.
bool needs_handle(RequestKind kind) {
    switch (kind) {
        case RequestKind::BrowserOpen:
        case RequestKind::BrowserNewTab:
        case RequestKind::BrowserSwitchTab:
        case RequestKind::BrowserCloseTab:
        case RequestKind::BrowserRecordStart:
        case RequestKind::BrowserRecordStop:
            return true;
        default:
            return false;
    }
}

// Calling an empty std::function throws, so this test lets work call the function for the kind
// without checking it again. Kinds not listed count as not available.
bool has_operation(const BrowserOperations& ops, RequestKind kind) {
    switch (kind) {
        case RequestKind::BrowserOpen: return bool(ops.open);
        case RequestKind::BrowserNavigate: return bool(ops.navigate);
        case RequestKind::BrowserScreenshot: return bool(ops.screenshot);
        case RequestKind::BrowserScreenshotFull: return bool(ops.screenshot_full);
        case RequestKind::BrowserRead: return bool(ops.read);
        case RequestKind::BrowserCurrentUrl: return bool(ops.current_url);
        case RequestKind::BrowserClick: return bool(ops.click);
        case RequestKind::BrowserClickText: return bool(ops.click_text);
        case RequestKind::BrowserType: return bool(ops.type);
        case RequestKind::BrowserKey: return bool(ops.key);
        case RequestKind::BrowserScroll: return bool(ops.scroll);
        case RequestKind::BrowserHover: return bool(ops.hover);
        case RequestKind::BrowserRightClick: return bool(ops.right_click);
        case RequestKind::BrowserDrag: return bool(ops.drag);
        case RequestKind::BrowserBack: return bool(ops.back);
        case RequestKind::BrowserForward: return bool(ops.forward);
        case RequestKind::BrowserReload: return bool(ops.reload);
        case RequestKind::BrowserClose: return bool(ops.close);
        case RequestKind::BrowserWaitFor: return bool(ops.wait_for);
        case RequestKind::BrowserExtract: return bool(ops.extract);
        case RequestKind::BrowserSavePage: return bool(ops.save_page);
        case RequestKind::BrowserEval: return bool(ops.eval);
        case RequestKind::BrowserDialog: return bool(ops.dialog);
        case RequestKind::BrowserNewTab: return bool(ops.new_tab);
        case RequestKind::BrowserSwitchTab: return bool(ops.switch_tab);
        case RequestKind::BrowserCloseTab: return bool(ops.close_tab);
        case RequestKind::BrowserListTabs: return bool(ops.list_tabs);
        case RequestKind::BrowserRecordStart: return bool(ops.record_start);
        case RequestKind::BrowserRecordStop: return bool(ops.record_stop);
        default: return false;
    }
}

// A file: URL is opened only for a file under some window's workspace root; it would otherwise
// let an agent read any local file through the page.
std::optional<std::string> refuse_local_url(BridgeState& state, const std::string& url) {
    // "file:" has five characters, so anything shorter cannot carry that scheme.
    if (url.size() < 5) return std::nullopt;
    std::string scheme = url.substr(0, 5);
    // Schemes ignore case, so "FILE:" has to match too.
    for (auto& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "file:") return std::nullopt;
    std::string rest = url.substr(5);
    // Query and fragment are cut while the text is still percent-encoded, so an encoded "%3F" or
    // "%23" stays part of the file name.
    auto end = rest.find_first_of("?#");
    if (end != std::string::npos) rest.erase(end);
    std::string path;
    if (rest.rfind("//", 0) == 0) {
        auto slash = rest.find('/', 2);
        std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        if (!host.empty() && host != "localhost") return fmt::format("refused: file URLs from host {} are not opened", host);
        path = slash == std::string::npos ? "/" : rest.substr(slash);
    } else {
        // The form without a host, such as "file:/a/b", is a path as it stands.
        path = rest;
    }
    auto scopes = confine::WorkspaceScopes::snapshot(state);
    // Clears this local copy only, so that a file being active does not count as permission and
    // the workspace roots alone decide.
    scopes.active_files.clear();
    // Decoding comes before the check, so the path is judged as the file it names: "%2e%2e" is
    // seen as "..".
    auto resolved = confine::resolve_in_workspace(percent_decode(path), scopes);
    if (!resolved) return resolved.error().text();
    return std::nullopt;
}

// An absent field becomes nullopt, which keeps "not given" apart from an empty text.
std::optional<std::string> text_field(const BridgeRequest& request, std::string_view key) {
    const auto* value = request.get<std::string>(key);
    return value ? std::optional(*value) : std::nullopt;
}

// The field must be present as a double, since the pointer is dereferenced unchecked; use it for
// required fields only.
double number(const BridgeRequest& request, std::string_view key) { return *request.get<double>(key); }

// For operations that return nothing: the answer data is built by the caller beforehand and
// dropped if the operation failed.
BridgeResponse done(const Result<void>& result, json data) {
    if (!result) return BridgeResponse::err(result.error());
    return BridgeResponse::ok_with(std::move(data));
}

// For operations that return a value: shape turns it into JSON and runs only on success, receiving
// the value by move.
template <class T, class Shape>
BridgeResponse done(Result<T> result, Shape&& shape) {
    if (!result) return BridgeResponse::err(std::move(result.error()));
    return BridgeResponse::ok_with(shape(std::move(*result)));
}

// The page's address and title after an operation; a failure to read them is empty texts.
PageUrl page_url(const BrowserOperations& ops) {
    // The address is an extra to the answer, so a missing function must not turn a finished
    // operation into an error.
    if (!ops.current_url) return {};
    auto got = ops.current_url();
    return got ? *got : PageUrl{};
}

// The operation has already run when this body starts, since it is an argument, so the title and
// address read here are those after it. data must be a JSON object.
BridgeResponse with_page(const Result<void>& result, const BrowserOperations& ops, json data) {
    if (!result) return BridgeResponse::err(result.error());
    auto page = page_url(ops);
    data["title"] = page.title;
    data["url"] = page.url;
    return BridgeResponse::ok_with(std::move(data));
}

json pair(double a, double b) { return json::array({a, b}); }

// Runs the operation and shapes its answer. Relies on serve having checked that the function
// exists, that app is set for the needs_handle kinds, and that save_dir is confined for a page
// save.
BridgeResponse work(const BridgeRequest& request, const BrowserOperations& ops, const std::optional<AppHandle>& app,
                    const std::string& save_dir) {
    switch (request.kind()) {
        case RequestKind::BrowserOpen: {
            // Each side has its own default: a request with only width 1000 opens at 1000 by 800.
            const auto* width = request.get<std::uint64_t>("width");
            const auto* height = request.get<std::uint64_t>("height");
            auto opened = ops.open(*app, *request.get<std::string>("url"), width ? std::uint32_t(*width) : 1280,
                                   height ? std::uint32_t(*height) : 800);
            return with_page(opened, ops, json{{"opened", true}});
        }
        case RequestKind::BrowserNavigate:
            return with_page(ops.navigate(*request.get<std::string>("url")), ops, json{{"navigated", true}});
        case RequestKind::BrowserScreenshot:
        case RequestKind::BrowserScreenshotFull: {
            auto shot = request.kind() == RequestKind::BrowserScreenshot ? ops.screenshot() : ops.screenshot_full();
            if (!shot) return BridgeResponse::err(std::move(shot.error()));
            // The capture has succeeded here, so ok() stands in for its result and only the page's
            // title and address are added.
            return with_page(ok(), ops, json{{"base64", std::move(*shot)}});
        }
        case RequestKind::BrowserRead:
            return done(ops.read(), [](std::string text) { return json{{"text", std::move(text)}}; });
        case RequestKind::BrowserCurrentUrl:
            return done(ops.current_url(), [](PageUrl page) { return json{{"title", page.title}, {"url", page.url}}; });
        case RequestKind::BrowserClick: {
            double x = number(request, "x"), y = number(request, "y");
            return done(ops.click(x, y), json{{"clicked", pair(x, y)}});
        }
        case RequestKind::BrowserClickText: {
            const auto& text = *request.get<std::string>("text");
            return done(ops.click_text(text), json{{"clicked_text", text}});
        }
        case RequestKind::BrowserType: {
            const auto& text = *request.get<std::string>("text");
            return done(ops.type(text), json{{"typed", text}});
        }
        case RequestKind::BrowserKey: {
            const auto& key = *request.get<std::string>("key");
            return done(ops.key(key), json{{"key", key}});
        }
        case RequestKind::BrowserScroll: {
            double dx = number(request, "dx"), dy = number(request, "dy");
            return done(ops.scroll(dx, dy), json{{"scrolled", pair(dx, dy)}});
        }
        case RequestKind::BrowserHover: {
            double x = number(request, "x"), y = number(request, "y");
            return done(ops.hover(x, y), json{{"hovered", pair(x, y)}});
        }
        case RequestKind::BrowserRightClick: {
            double x = number(request, "x"), y = number(request, "y");
            return done(ops.right_click(x, y), json{{"right_clicked", pair(x, y)}});
        }
        case RequestKind::BrowserDrag: {
            double x1 = number(request, "x1"), y1 = number(request, "y1");
            double x2 = number(request, "x2"), y2 = number(request, "y2");
            // Answers start and end as nested pairs: a drag from 1,2 to 3,4 gives [[1,2],[3,4]].
            return done(ops.drag(x1, y1, x2, y2), json{{"dragged", json::array({pair(x1, y1), pair(x2, y2)})}});
        }
        case RequestKind::BrowserBack: return done(ops.back(), json{{"back", true}});
        case RequestKind::BrowserForward: return done(ops.forward(), json{{"forward", true}});
        case RequestKind::BrowserReload: return done(ops.reload(), json{{"reloaded", true}});
        case RequestKind::BrowserClose: return done(ops.close(), json{{"closed", true}});
        case RequestKind::BrowserWaitFor: {
            const auto* timeout = request.get<std::uint64_t>("timeout_ms");
            return done(ops.wait_for(text_field(request, "selector"), text_field(request, "text"),
                                     timeout ? std::optional(*timeout) : std::nullopt),
                        [](std::string status) { return json{{"status", std::move(status)}}; });
        }
        case RequestKind::BrowserExtract:
            return done(ops.extract(*request.get<std::string>("selector")), [](std::string text) {
                // The operation answers JSON as text. Text that does not parse is still a success,
                // with "elements" null.
                auto parsed = parse_strict(text);
                return json{{"elements", parsed ? std::move(*parsed) : json(nullptr)}};
            });
        case RequestKind::BrowserSavePage:
            return done(ops.save_page(save_dir, text_field(request, "filename")),
                        [](std::string path) { return json{{"saved", std::move(path)}}; });
        case RequestKind::BrowserEval:
            return done(ops.eval(*request.get<std::string>("js")),
                        [](std::string result) { return json{{"result", std::move(result)}}; });
        case RequestKind::BrowserDialog:
            return done(ops.dialog(*request.get<bool>("accept")),
                        [](std::string status) { return json{{"status", std::move(status)}}; });
        case RequestKind::BrowserNewTab:
            // A request without an address passes an empty text on to the operation.
            return done(ops.new_tab(*app, text_field(request, "url").value_or("")),
                        [](std::uint64_t id) { return json{{"tab_id", id}}; });
        case RequestKind::BrowserSwitchTab: {
            auto id = *request.get<std::uint64_t>("tab_id");
            return done(ops.switch_tab(*app, std::uint32_t(id)), json{{"switched", true}, {"tab_id", id}});
        }
        case RequestKind::BrowserCloseTab: {
            auto id = *request.get<std::uint64_t>("tab_id");
            return done(ops.close_tab(*app, std::uint32_t(id)), json{{"closed", true}, {"tab_id", id}});
        }
        case RequestKind::BrowserListTabs:
            return done(ops.list_tabs(), [](json tabs) { return json{{"tabs", std::move(tabs)}}; });
        case RequestKind::BrowserRecordStart: {
            const auto* fps = request.get<std::uint64_t>("fps");
            return done(ops.record_start(*app, fps ? std::optional(std::uint32_t(*fps)) : std::nullopt),
                        [](std::string path) { return json{{"path", std::move(path)}, {"recording", true}}; });
        }
        case RequestKind::BrowserRecordStop:
            return done(ops.record_stop(*app),
                        [](std::string path) { return json{{"path", std::move(path)}, {"recording", false}}; });
        default:
            // Reached if a kind is added to has_operation but gets no case here.
            return BridgeResponse::err(fmt::format("{}: not available in this build", request.name()));
    }
}

BridgeResponse serve(const BridgeRequest& request, BridgeState& state, const Label& label) {
    // One copy serves the whole request, so the functions checked below are the ones that run,
    // even if others are installed meanwhile.
    auto ops = operations();
    if (!has_operation(ops, request.kind()))
        return BridgeResponse::err(fmt::format("{}: not available in this build", request.name()));

    // What an agent names outside the browser is checked before anything happens in it.
    std::string save_dir;
    // The folder is resolved here and handed on as save_dir; work uses that instead of the raw
    // "dir" field.
    if (request.kind() == RequestKind::BrowserSavePage) {
        auto dir = confine::confine_path(state, *request.get<std::string>("dir"));
        if (!dir) return BridgeResponse::err(std::move(dir.error()));
        save_dir = confine::path_text(*dir);
    }
    if (request.kind() == RequestKind::BrowserOpen || request.kind() == RequestKind::BrowserNavigate ||
        request.kind() == RequestKind::BrowserNewTab)
        if (auto url = text_field(request, "url"))
            if (auto refused = refuse_local_url(state, *url)) return BridgeResponse::err(std::move(*refused));

    auto app = state.app();
    // A handle without a shell is treated as no app, because the window lookup below goes through
    // the shell.
    if (app && !app->shell) app.reset();
    if (!app) {
        if (needs_handle(request.kind())) return BridgeResponse::err("internal: app handle not initialised");
        // Without an app there is no window to notify and no handle for the arbiter, so the
        // operation runs with neither activity event nor lease.
        return work(request, ops, app, save_dir);
    }

    // The event goes to the requesting window if it still exists, otherwise to all windows. It is
    // sent before the lease is asked for, so a refused request announces itself too.
    bool to_target = label && app->shell->window(*label).has_value();
    app->emit("browser:activity", nullptr, to_target ? std::string_view(*label) : shell::kAllWindows);
    // Declared in the function's own scope so that it outlives the call to work; inside the if it
    // would end before the operation ran.
    Lease lease;
    // The label table also decides what is leased. Kinds without a label, such as reading or
    // screenshots, run even while the person drives.
    if (auto task = activity_label(request.name()); !task.empty())
        if (auto refused = lease.take(ops, *app, task)) return BridgeResponse::err(std::move(*refused));
    return work(request, ops, app, save_dir);
}

}  // namespace

// Replaces the whole set rather than merging. Requests already running keep the copy they took.
void set_browser_operations(BrowserOperations ops) {
    std::lock_guard lock(g_operations_mutex);
    operations_slot() = std::move(ops);
}

// Answers an empty view for a kind without a label, which serve takes as "needs no lease".
std::string_view activity_label(std::string_view kind) {
    struct Entry {
        std::string_view kind, label;
    };
    // Adding or removing a row changes more than the text shown: it also puts the kind under the
    // lease or frees it.
    static constexpr Entry labels[] = {
        {"browser_open", "페이지 여는 중"},       {"browser_navigate", "페이지 여는 중"},
        {"browser_click", "클릭하는 중"},          {"browser_click_text", "클릭하는 중"},
        {"browser_type", "입력하는 중"},           {"browser_key", "입력하는 중"},
        {"browser_scroll", "스크롤하는 중"},       {"browser_back", "이동하는 중"},
        {"browser_forward", "이동하는 중"},        {"browser_reload", "이동하는 중"},
        {"browser_close", "탭 정리하는 중"},       {"browser_new_tab", "탭 정리하는 중"},
        {"browser_switch_tab", "탭 정리하는 중"},  {"browser_close_tab", "탭 정리하는 중"},
        {"browser_eval", "페이지 조작하는 중"},    {"browser_hover", "가리키는 중"},
        {"browser_right_click", "우클릭하는 중"},  {"browser_drag", "끌어 옮기는 중"},
        {"browser_dialog", "대화상자 처리 중"},
    };
    for (const auto& entry : labels)
        if (entry.kind == kind) return entry.label;
    return {};
}

void register_kind_handlers() {
    // Walks the enum by number, which relies on its values running from 0 to request_kind_count -
    // 1 without gaps.
    for (std::size_t i = 0; i < bridge::request_kind_count; ++i) {
        auto kind = static_cast<RequestKind>(i);
        // Selected by name, so a new "browser_" kind reaches serve without a change here and is
        // answered as not available until has_operation knows it.
        if (bridge::kind_name(kind).starts_with("browser_")) bridge::set_kind_handler(kind, serve);
    }
}

}  // namespace corvane::browser_gate
