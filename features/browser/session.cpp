/*
 * Runs Chromium browsers over a DevTools pipe and mirrors their tabs and screencast frames to the
 * application's shell. A key leads to a slot, the slot holds the current session, and the session
 * holds the process, the pipe, the tabs and the recorder. Operations on a session wait their turn
 * at the slot's ticket lock and then go through SessionOps, while pollers peek at the slot without
 * a turn. Browser events arrive on the pipe's reading thread, so handlers change state under the
 * session's mutex and leave anything that waits for an answer to a blocking task. The session's
 * mutex is released before a pipe call that waits.
 */
#include "features/browser/session.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/time.h"
#include "features/browser/page_rules.h"
#include "features/browser/page_scripts.h"
#include "features/browser/recorder.h"
#include "features/print_export/print_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace corvane::browser {

ordered_json tab_json(const TabInfo& tab) {
    ordered_json value = ordered_json::object();
    value["id"] = tab.id;
    value["title"] = tab.title;
    value["url"] = tab.url;
    value["active"] = tab.active;
    // The key is left out when there is no icon, so a reader has to treat a missing "icon" as
    // none.
    if (!tab.icon.empty()) value["icon"] = tab.icon;
    return value;
}

ordered_json tabs_json(const std::vector<TabInfo>& tabs) {
    ordered_json list = ordered_json::array();
    for (const auto& tab : tabs) list.push_back(tab_json(tab));
    return list;
}

ordered_json relay_frame_json(const RelayFrame& frame) {
    ordered_json value = ordered_json::object();
    value["running"] = frame.running;
    value["seq"] = frame.seq;
    // Unlike a tab's icon, "frame" is present even when empty: null tells the poller that nothing
    // newer than its last frame was found.
    value["frame"] = frame.frame ? ordered_json(*frame.frame) : ordered_json(nullptr);
    value["title"] = frame.title;
    value["url"] = frame.url;
    return value;
}

// Turns are given in order of arrival. With serving_ at 5, two callers drawing tickets 5 and 6
// split up: the first passes at once, the second sleeps until unlock() makes it 6. The inner mutex
// is held just to draw and compare, not for the length of the turn. A thread that locks twice
// waits for itself.
void FifoLock::lock() {
    std::unique_lock lock(mutex_);
    std::uint64_t ticket = next_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
}

void FifoLock::unlock() {
    std::lock_guard lock(mutex_);
    ++serving_;
    // Each waiter waits for a different ticket, so all are woken. Waking one could pick the wrong
    // thread, which would go back to sleep while the one whose turn it is was never told.
    turn_.notify_all();
}

// Takes the small mutex and not the slot's turn, so it answers even while a long operation holds
// the slot. The returned pointer keeps the session alive after set() has replaced it.
std::shared_ptr<AgentSession> SessionSlot::peek() const {
    std::lock_guard lock(mutex_);
    return session_;
}

// A caller that still holds a pointer from peek() delays the old session's end, which then happens
// on that caller's thread.
void SessionSlot::set(std::shared_ptr<AgentSession> session) {
    std::shared_ptr<AgentSession> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(session_, std::move(session));
    }
    // `old` ends here, outside the mutex: its end joins the browser's reading thread.
}

SlotGuard::SlotGuard(std::shared_ptr<SessionSlot> slot) : slot_(std::move(slot)) { slot_->lock().lock(); }
SlotGuard::~SlotGuard() { release(); }
// Can be called early and again by the destructor. held_ stops the second unlock(), which would
// move serving_ past the ticket of a waiter that has not had its turn.
void SlotGuard::release() {
    if (held_) slot_->lock().unlock();
    held_ = false;
}

namespace {

// The active key, the slot table and the history hook have a mutex each. They are taken one after
// the other and not nested, so no locking order has to be kept among them.
std::mutex g_active_mutex;
std::string g_active_key;

std::mutex g_slots_mutex;
// A local static exists from its first use, whatever the order in which other globals are set up.
// Callers hold g_slots_mutex for as long as they use the reference.
std::map<std::string, std::shared_ptr<SessionSlot>>& slots() {
    static std::map<std::string, std::shared_ptr<SessionSlot>> table;
    return table;
}

std::mutex g_history_mutex;
RecordHistory g_record_history;

// The application's own folder among the user's data (its identifier names it).
constexpr std::string_view app_identifier = "com.velmora.corvane-pro";

// A relative XDG_DATA_HOME is ignored, since it would move the profiles with the working
// directory: "/data" gives a folder under /data, while "data" falls back to ~/.local/share.
// Without a home folder the temporary folder takes its place.
fs::path app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / app_identifier;
    auto home = home_dir();
    return (home ? *home : fs::temp_directory_path()) / ".local" / "share" / app_identifier;
}

// Creates the missing parents first, from the outermost inwards. Only folders made here get mode
// 0700; those already there keep theirs. The recursion stops with false at a path that has no
// parent or is its own parent.
bool make_private_dirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
    if (!make_private_dirs(dir.parent_path())) return false;
    // EEXIST counts as success because another thread or process may have made the folder since
    // the check above.
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Only the exact value "1" switches a flag on; "true", "yes" or an empty value leave it off.
bool env_flag(const char* name) {
    const char* value = std::getenv(name);
    return value && std::string_view(value) == "1";
}

// Either an X11 or a Wayland display will do. A variable that is set but empty counts as absent.
bool has_display() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

}  // namespace

std::string current_active_key() {
    std::lock_guard lock(g_active_mutex);
    return g_active_key;
}

void set_active_key(std::string key) {
    std::lock_guard lock(g_active_mutex);
    g_active_key = std::move(key);
}

// The first request for a key creates its slot, so asking about an unknown key adds an entry too.
// Everyone using the same key gets the same slot and therefore queues at the same lock.
std::shared_ptr<SessionSlot> slot_for(const std::string& key) {
    std::lock_guard lock(g_slots_mutex);
    auto& slot = slots()[key];
    if (!slot) slot = std::make_shared<SessionSlot>(key);
    return slot;
}

// The active key is read once, here. An operation that keeps the returned slot stays with it even
// if another key becomes active meanwhile.
std::shared_ptr<SessionSlot> active_session_slot() { return slot_for(current_active_key()); }

void set_record_history(RecordHistory hook) {
    std::lock_guard lock(g_history_mutex);
    g_record_history = std::move(hook);
}

std::vector<std::string> chromium_arguments(const fs::path& profile, std::uint32_t width, std::uint32_t height,
                                            bool headless, bool sandbox_off) {
    // The browser is controlled through inherited descriptors instead of a TCP port. The
    // "about:blank" at the end gives it a first page, which connect() looks for and takes as the
    // first tab.
    std::vector<std::string> args = {"--remote-debugging-pipe"};
    if (headless) args.push_back("--headless");
    if (sandbox_off) args.push_back("--no-sandbox");
    args.insert(args.end(), {"--disable-gpu", "--no-first-run", "--no-default-browser-check",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--user-data-dir=" + profile.string(),
                             fmt::format("--window-size={},{}", width, height), "about:blank"});
    return args;
}

fs::path profile_dir(const std::string& key) {
    // A stable short name per key: FNV-1a of the key.
    std::uint64_t hash = 1469598103934665603ull;
    // The byte is unsigned on purpose: a signed one would be sign-extended into the upper bits for
    // non-ASCII keys. Overflow wraps modulo 2^64, which is defined for unsigned types. Any change
    // to this step gives other folder names, and existing profiles would no longer be found.
    for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
    return app_data_dir() / "browser-profiles" / fmt::format("{:016x}", hash);
}

// Stands between the pipe's event handler and the session. The handler holds the sink, not the
// session, and the destructor clears the pointer under this mutex: that waits for a handler still
// running and turns later events into nothing.
struct AgentSession::Sink {
    std::mutex mutex;
    AgentSession* session = nullptr;
};

namespace {

void publish_tabs(const AppHandle& app, const std::string& key, const std::vector<TabInfo>& tabs) {
    // Without a shell there is nobody to tell, and the session works all the same.
    if (!app.shell) return;
    app.emit("browser:tabs", json{{"key", key}, {"tabs", json(tabs_json(tabs))}});
}

// Every attached page gets the set-up script: for each document it loads from now on, and once
// in the document it already shows (a popup has usually started its page before it is
// attached). Registering before running covers a document that commits in between. A page
// that cannot take it (a dialog already open) is still a tab: the next document has it.
void install_page_setup(const std::shared_ptr<DevToolsPipe>& pipe, const std::string& session_id) {
    auto added = pipe->call("Page.addScriptToEvaluateOnNewDocument", {{"source", page_setup_script}}, session_id);
    if (!added) diag("browser", "page set-up: {}", added.error());
    (void)pipe->call("Runtime.evaluate", {{"expression", page_setup_script}, {"timeout", 5'000}}, session_id,
                     std::chrono::milliseconds(10'000));
}

// Attaches to the page and sets it up, its viewport first: exactly `width` × `height`, before any
// address we load in it. The window's size alone leaves the page short by the browser's own
// frame, even headless.
Result<std::string> attach(const std::shared_ptr<DevToolsPipe>& pipe, const std::string& target_id,
                           std::uint32_t width, std::uint32_t height) {
    // With "flatten" the page's messages travel on the same pipe, marked with its session id,
    // instead of being wrapped inside messages of the browser. That id is what later calls pass
    // and what on_event compares.
    auto attached = pipe->call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
    if (!attached) return fail(attached.error());
    std::string session_id = attached->value("sessionId", std::string());
    if (session_id.empty()) return fail("no session for the page");
    if (auto set = set_viewport(Page{pipe, target_id, session_id}, width, height); !set)
        return fail("viewport: {}", set.error());
    // Page events (loads, dialogs, screencast frames) come only once the domain is enabled.
    auto enabled = pipe->call("Page.enable", json::object(), session_id);
    if (!enabled) return fail(enabled.error());
    install_page_setup(pipe, session_id);
    return session_id;
}

}  // namespace

Result<void> set_viewport(const Page& page, std::uint32_t width, std::uint32_t height) {
    // A scale factor of 1 makes one CSS pixel one image pixel, whatever the density of the
    // machine's own display.
    json metrics = {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}};
    auto set = page.call("Emulation.setDeviceMetricsOverride", std::move(metrics));
    if (!set) return fail(set.error());
    return ok();
}

// A slow load is not a failure: the result of the wait is ignored, so a page that takes longer
// than `wait` still gives ok and goes on loading. Only a refused command or an error reported by
// the navigation itself fails.
Result<void> navigate_page(const Page& page, const std::string& url, std::chrono::milliseconds wait) {
    // Registered before the command is sent. A quick page can fire its load event before the
    // answer to Page.navigate has been handled, and registering afterwards would miss it and wait
    // out the full time.
    auto load = page.pipe->expect("Page.loadEventFired", page.session_id);
    auto answer = page.call("Page.navigate", {{"url", url}});
    if (!answer) return step_failure("navigate", answer.error());
    // The command can succeed while the navigation fails, for instance for a host name that does
    // not resolve; the reason then comes in "errorText".
    std::string error = answer->value("errorText", std::string());
    if (!error.empty()) return fail("navigate: {}", error);
    // A navigation within the same document has no loader and no load event.
    if (answer->contains("loaderId")) page.pipe->wait(load, wait);
    return ok();
}

namespace {
void drain_in_background(int fd, std::shared_ptr<std::string> tail, std::shared_ptr<std::mutex> tail_mutex);

// A tab's first address: "" and "about:blank" stay blank, anything else normalised.
std::string normalize_start_url(const std::string& url) { return normalize_url(url); }
}  // namespace

// The session's internals, kept in one place.
struct SessionOps {
    // Runs on the pipe's reading thread with the sink's mutex held. Nothing here may use
    // pipe_->call: its answer is delivered by this same thread, so it would wait for itself.
    // post() does not wait for an answer.
    static void on_event(AgentSession& s, const std::string& method, const json& params, const std::string& from) {
        if (method == "Page.screencastFrame") {
            // Acknowledged before anything can return early, because Chromium holds back further
            // frames until earlier ones are acknowledged. The "sessionId" inside the parameters is
            // the number of the frame; the page's session is `from`.
            s.pipe_->post("Page.screencastFrameAck", {{"sessionId", params.value("sessionId", 0)}}, from);
            std::string data = params.value("data", std::string());
            int w = 0, h = 0;
            if (auto meta = params.find("metadata"); meta != params.end() && meta->is_object()) {
                // The cast cuts off the fraction, so 0.5 is added first: 1279.6 becomes 1280.1 and
                // then 1280. Without metadata both sizes stay 0 and the last known ones are kept
                // below.
                w = static_cast<int>(meta->value("deviceWidth", 0.0) + 0.5);
                h = static_cast<int>(meta->value("deviceHeight", 0.0) + 0.5);
            }
            std::shared_ptr<Recorder> recorder;
            {
                std::lock_guard lock(s.mutex_);
                auto active = find_tab(s, s.active_);
                // After a switch, frames of the tab just left can still arrive. They are dropped,
                // so they neither replace the current picture nor get into a recording.
                if (!active || active->session_id != from) return;
                ++s.frame_seq_;
                s.frame_ = data;
                if (w > 0) s.frame_w_ = w;
                if (h > 0) s.frame_h_ = h;
                // Copied so that push() runs without the session's mutex. finish_recording() may
                // take the recorder away at any moment, and this copy keeps the object alive for
                // the push.
                recorder = s.recorder_;
            }
            if (recorder) recorder->push(data);
            if (s.app_.shell)
                s.app_.emit("browser:frame",
                            json{{"key", s.key_}, {"src", "data:image/jpeg;base64," + data}, {"w", w}, {"h", h}});
            return;
        }
        if (method == "Page.loadEventFired") {
            // A loaded page has its title; the target's own announcements do not always carry it.
            std::string target;
            {
                std::lock_guard lock(s.mutex_);
                for (const auto& tab : s.tabs_)
                    if (tab.session_id == from) target = tab.target_id;
            }
            if (target.empty()) return;
            // The weak pointer keeps a queued task from prolonging the session's life. It is
            // locked inside the task, not here, because the session's end joins the reading thread
            // and so must not happen on it.
            runtime().spawn_blocking([weak = s.self_, target, from] {
                auto session = weak.lock();
                if (!session) return;
                auto info = session->pipe_->call("Target.getTargetInfo", {{"targetId", target}}, {},
                                                 std::chrono::milliseconds(10'000));
                // The address comes before the icon: update_target clears the icon when the
                // address has changed, and in the other order it would wipe the one just found.
                if (info) update_target(*session, info->value("targetInfo", json::object()));
                update_icon(*session, target, find_icon(*session, from));
            });
            return;
        }
        if (method == "Target.targetInfoChanged") update_target(s, params.value("targetInfo", json::object()));
        if (method == "Target.targetCreated") adopt_popup(s, params.value("targetInfo", json::object()));
        // A page that went away by itself (window.close(), a crash that ended it, the browser's
        // own tab strip) leaves the session.
        if (method == "Target.targetDestroyed") drop_tab(s, params.value("targetId", std::string()), {});
        // The end of a page can be announced as destroyed and as detached. Whichever comes second
        // finds no tab and changes nothing.
        if (method == "Target.detachedFromTarget")
            drop_tab(s, params.value("targetId", std::string()), params.value("sessionId", std::string()));
    }

    // Forgets the tab of a page that is gone. The active tab's place goes to its neighbour as
    // when a tab is closed, at once, so no operation reaches the dead page; the last tab's end
    // ends the session.
    static void drop_tab(AgentSession& s, const std::string& target, const std::string& session_id) {
        std::vector<TabInfo> tabs;
        std::optional<std::uint32_t> shown;
        bool last = false;
        {
            std::lock_guard lock(s.mutex_);
            auto at = std::find_if(s.tabs_.begin(), s.tabs_.end(), [&](const auto& tab) {
                return (!target.empty() && tab.target_id == target) ||
                       (!session_id.empty() && tab.session_id == session_id);
            });
            // Either the tab was already removed, as close_tab does before it closes the page, or
            // the page is a popup still being attached. Only the popup is noted in gone_, so that
            // adopt_popup gives it up; other unknown targets leave no trace.
            if (at == s.tabs_.end()) {
                if (!target.empty() && s.adopting_.count(target)) s.gone_.insert(target);
                return;
            }
            std::size_t index = static_cast<std::size_t>(at - s.tabs_.begin());
            bool was_active = s.active_ == at->id;
            s.tabs_.erase(at);
            if (s.tabs_.empty()) {
                last = true;
                s.active_ = 0;
            } else if (was_active) {
                // After the erase the same index names the right-hand neighbour. Of A, B, C with B
                // (index 1) closed, min(1, 1) gives C; with C (index 2) closed, min(2, 1) gives B.
                shown = s.tabs_[std::min(index, s.tabs_.size() - 1)].id;
                s.active_ = *shown;
            }
            tabs = tab_list(s);
        }
        if (last) {
            // Stopping drops the session, which joins the reading thread, so it cannot be done on
            // that thread. No tab list is published here because stop_slot sends the empty one.
            runtime().spawn_blocking([weak = s.self_] {
                auto session = weak.lock();
                if (!session) return;
                auto slot = slot_for(session->key_);
                // By the time this runs the slot may hold a newer session, which must not be
                // stopped for the old one's end. A session that was never put into a slot is left
                // alone as well.
                if (slot->peek() == session) stop_slot(slot);
            });
            return;
        }
        publish_tabs(s.app_, s.key_, tabs);
        // Bringing the page forward waits for answers, which this reading thread delivers.
        if (shown)
            runtime().spawn_blocking([weak = s.self_, id = *shown] {
                if (auto session = weak.lock()) show_tab(*session, id);
            });
    }

    // Brings the tab's page forward and streams it, unless another tab was made active meanwhile.
    static void show_tab(AgentSession& s, std::uint32_t id) {
        std::string session_id, target;
        {
            std::lock_guard lock(s.mutex_);
            auto tab = find_tab(s, id);
            // drop_tab has already made this tab active. If active_ has moved on since, the user
            // or another operation chose a different tab, and bringing this one forward would
            // override that choice. The previous page is gone, so no screencast has to be stopped
            // first.
            if (s.active_ != id || !tab) return;
            session_id = tab->session_id;
            target = tab->target_id;
        }
        (void)s.pipe_->call("Target.activateTarget", {{"targetId", target}});
        start_screencast(s, session_id);
    }

    // A page one of the tabs opened (window.open, a link with a target) becomes the session's
    // newest tab and comes forward, as a browser's own popup would.
    static void adopt_popup(AgentSession& s, const json& info) {
        if (!info.is_object() || info.value("type", std::string()) != "page") return;
        std::string target = info.value("targetId", std::string());
        std::string opener = info.value("openerId", std::string());
        // A page without an opener is not a popup. Tabs made by open_tab are added by their own
        // callers and must not be adopted a second time.
        if (target.empty() || opener.empty()) return;
        {
            std::lock_guard lock(s.mutex_);
            bool ours = false;
            for (const auto& tab : s.tabs_) {
                if (tab.target_id == target) return;
                if (tab.target_id == opener) ours = true;
            }
            // The insert tells whether an adoption of this target is already running. A repeated
            // announcement then stops here instead of attaching twice and giving one page two
            // tabs.
            if (!ours || !s.adopting_.insert(target).second) return;
        }
        // Attaching waits for answers, which this reading thread delivers: do it elsewhere.
        runtime().spawn_blocking([weak = s.self_, target, url = info.value("url", std::string()),
                                  title = info.value("title", std::string())] {
            auto session = weak.lock();
            if (!session) return;
            auto session_id = attach(session->pipe_, target, session->width_, session->height_);
            std::uint32_t id = 0;
            {
                std::lock_guard lock(session->mutex_);
                // Leaving adopting_, checking gone_ and adding the tab happen under one lock. A
                // page that ends at any moment is thus either noted in gone_ or found in tabs_.
                // Erasing from gone_ tests the mark and clears it in one step.
                session->adopting_.erase(target);
                // A popup that closed itself while it was being attached never becomes a tab.
                if (session->gone_.erase(target) || !session_id) {
                    if (!session_id) diag("browser", "popup: {}", session_id.error());
                    return;
                }
                for (const auto& tab : session->tabs_)
                    if (tab.target_id == target) return;
                // Ids count up and are not reused within a session, so an old id held by the shell
                // cannot come to mean a different tab.
                id = session->next_tab_++;
                session->tabs_.push_back(
                    AgentSession::Tab{id, target, *session_id, title, url.empty() ? "about:blank" : url, {}});
            }
            // Activated before publishing, so that the list already marks the popup as the active
            // tab.
            activate(*session, id);
            publish_tabs(session->app_, session->key_, session->tabs());
            // The popup's title and address changes announced while it was being attached found
            // no tab to update, and its load may have ended before: ask for where it is now.
            auto current = session->pipe_->call("Target.getTargetInfo", {{"targetId", target}}, {},
                                                std::chrono::milliseconds(10'000));
            if (current) update_target(*session, current->value("targetInfo", json::object()));
        });
    }

    static void update_target(AgentSession& s, const json& info) {
        {
            std::string target = info.value("targetId", std::string());
            std::string url = info.value("url", std::string());
            std::string title = info.value("title", std::string());
            bool url_changed = false, changed = false;
            std::vector<TabInfo> tabs;
            {
                std::lock_guard lock(s.mutex_);
                for (auto& tab : s.tabs_) {
                    if (tab.target_id != target) continue;
                    url_changed = tab.url != url;
                    changed = url_changed || tab.title != title;
                    // Another page's icon arrives once that page has loaded.
                    if (url_changed) tab.icon.clear();
                    tab.url = url;
                    tab.title = title;
                }
                if (changed) tabs = tab_list(s);
            }
            // Also ends the matter for targets that are not tabs, since none of them matched
            // above. An announcement that changes neither address nor title causes no history
            // entry and no new list.
            if (!changed) return;
            {
                RecordHistory hook;
                {
                    std::lock_guard lock(g_history_mutex);
                    // The hook is copied so that it runs with no mutex held. It may take its time,
                    // or even replace itself through set_record_history, without blocking anyone.
                    hook = g_record_history;
                }
                // The last argument tells a move to a new address from a mere title change at the
                // same one.
                if (hook) hook(s.app_, url, title, url_changed);
            }
            publish_tabs(s.app_, s.key_, tabs);
        }
    }

    // The loaded page's icon: its own icon link, else the site's "/favicon.ico" when that loads;
    // "" when there is none. An icon the page may read comes back as the image's data address;
    // only web and image data addresses are kept, and no oversized one.
    static std::string find_icon(AgentSession& s, const std::string& session_id) {
        // Runs inside the page. An icon the page names is kept as an address even when it cannot
        // be read, as is common across sites. The guessed "/favicon.ico" is kept only if it
        // answers with a non-empty image. Images up to 65536 bytes come back inline; larger ones
        // stay addresses.
        static constexpr std::string_view script = R"js((async () => {
  const link = document.querySelector('link[rel~="icon" i][href]');
  let url = link && link.href ? link.href : "";
  if (!url && (location.protocol === "http:" || location.protocol === "https:"))
    url = new URL("/favicon.ico", location.href).href;
  if (!/^https?:/i.test(url)) return url;
  // The image itself when the page may read it, so that the panel needs no request of its own.
  try {
    const answer = await fetch(url, { credentials: "omit" });
    const blob = answer.ok ? await answer.blob() : null;
    const image = blob !== null && blob.type.startsWith("image/") && blob.size > 0;
    if (image && blob.size <= 65536)
      return await new Promise((resolve) => {
        const reader = new FileReader();
        reader.onload = () => resolve(String(reader.result));
        reader.onerror = () => resolve(url);
        reader.readAsDataURL(blob);
      });
    return image || link ? url : "";
  } catch {
    return link ? url : "";
  }
})())js";
        // "awaitPromise" makes the answer carry the final string instead of the promise. The
        // call's own limit of 15 seconds covers a fetch that hangs, and the icon is then simply
        // empty.
        auto answer = s.pipe_->call("Runtime.evaluate",
                                    {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true},
                                     {"timeout", 10'000}},
                                    session_id, std::chrono::milliseconds(15'000));
        if (!answer) return {};
        auto result = answer->value("result", json::object());
        if (!result.is_object() || !result.contains("value") || !result["value"].is_string()) return {};
        std::string icon = result["value"].get<std::string>();
        // An inlined image of 65536 bytes grows to 87384 base64 characters plus a short prefix,
        // well inside this limit. It is there for a page whose own link is a very long data
        // address, which the script returns without measuring.
        constexpr std::size_t max_icon = 256 * 1024;
        if (icon.size() > max_icon) return {};
        auto starts = [&](std::string_view prefix) {
            return icon.size() >= prefix.size() &&
                   std::equal(prefix.begin(), prefix.end(), icon.begin(),
                              [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
        };
        if (starts("http://") || starts("https://") || starts("data:image/")) return icon;
        return {};
    }

    static void update_icon(AgentSession& s, const std::string& target, const std::string& icon) {
        std::vector<TabInfo> tabs;
        {
            std::lock_guard lock(s.mutex_);
            bool changed = false;
            for (auto& tab : s.tabs_) {
                // An equal icon is skipped, so reloading a page does not publish the same list
                // again. An empty icon is stored like any other and removes an outdated one.
                if (tab.target_id != target || tab.icon == icon) continue;
                tab.icon = icon;
                changed = true;
            }
            if (!changed) return;
            tabs = tab_list(s);
        }
        publish_tabs(s.app_, s.key_, tabs);
    }

    // The caller holds the session's mutex. The pointer goes into tabs_, so it is valid only until
    // the mutex is released or a tab is added or removed; callers copy what they need.
    static AgentSession::Tab* find_tab(AgentSession& s, std::uint32_t id) {
        for (auto& tab : s.tabs_)
            if (tab.id == id) return &tab;
        return nullptr;
    }

    // The caller holds the session's mutex. The active mark is worked out from active_ at this
    // moment, so active_ has to be updated before the list is taken.
    static std::vector<TabInfo> tab_list(const AgentSession& s) {
        std::vector<TabInfo> list;
        for (const auto& tab : s.tabs_) list.push_back({tab.id, tab.title, tab.url, tab.id == s.active_, tab.icon});
        return list;
    }

    static void start_screencast(AgentSession& s, const std::string& session_id) {
        (void)s.pipe_->call("Page.startScreencast",
                            {{"format", "jpeg"}, {"quality", 70}, {"maxWidth", s.width_}, {"maxHeight", s.height_},
                             {"everyNthFrame", 1}},
                            session_id);
    }

    // Opens a tab on about:blank, attached and enabled; not yet made active.
    static Result<AgentSession::Tab> open_tab(AgentSession& s) {
        auto created = s.pipe_->call("Target.createTarget", {{"url", "about:blank"}});
        if (!created) return fail(created.error());
        std::string target = created->value("targetId", std::string());
        auto session_id = TRY(attach(s.pipe_, target, s.width_, s.height_));
        // The id is drawn only after attaching has worked, so a failed attempt uses none up. The
        // caller still has to put the tab into tabs_.
        std::lock_guard lock(s.mutex_);
        return AgentSession::Tab{s.next_tab_++, target, session_id, "", "about:blank"};
    }

    static Result<std::shared_ptr<AgentSession>> launch(const AppHandle& app, const std::string& key,
                                                        std::uint32_t width, std::uint32_t height);
    static Result<void> connect(const std::shared_ptr<AgentSession>& session, const AppHandle& app,
                                const std::string& key, std::shared_ptr<DevToolsPipe> pipe, std::uint32_t width,
                                std::uint32_t height);

    static Result<std::uint32_t> new_tab(AgentSession& s, const AppHandle& app, const std::string& url) {
        auto tab = open_tab(s);
        if (!tab) return fail("new tab: {}", tab.error());
        {
            std::lock_guard lock(s.mutex_);
            // Listed before it navigates, so that title changes and the load event find the tab to
            // update.
            s.tabs_.push_back(*tab);
        }
        std::string target = normalize_start_url(url);
        // The address is loaded before the tab comes forward, for up to 15 seconds. A failed
        // navigation is ignored on purpose: the tab exists and can be sent elsewhere.
        if (target != "about:blank")
            (void)navigate_page(Page{s.pipe_, tab->target_id, tab->session_id}, target, std::chrono::seconds(15));
        activate(s, tab->id);
        publish_tabs(app, s.key_, s.tabs());
        return tab->id;
    }

    static Result<void> switch_tab(AgentSession& s, const AppHandle& app, std::uint32_t id) {
        {
            std::lock_guard lock(s.mutex_);
            // Checked here because activate() returns without a word for an unknown id, and the
            // caller should get an error.
            if (!find_tab(s, id)) return fail("no such tab");
        }
        activate(s, id);
        publish_tabs(app, s.key_, s.tabs());
        return ok();
    }

    // True when the tab was the only one (the caller then ends the session).
    static Result<bool> close_tab(AgentSession& s, const AppHandle& app, std::uint32_t id) {
        std::string target;
        std::optional<std::uint32_t> neighbour;
        {
            std::lock_guard lock(s.mutex_);
            auto at = std::find_if(s.tabs_.begin(), s.tabs_.end(), [&](const auto& tab) { return tab.id == id; });
            if (at == s.tabs_.end()) return fail("no such tab");
            // Nothing is touched in this case. The caller ends the whole session, which closes the
            // page along with the browser.
            if (s.tabs_.size() == 1) return true;
            target = at->target_id;
            std::size_t index = static_cast<std::size_t>(at - s.tabs_.begin());
            bool was_active = s.active_ == id;
            // Removed before the page is closed. The closing is announced as an event too, and
            // drop_tab then finds no tab and does not choose a neighbour a second time.
            s.tabs_.erase(at);
            if (was_active) neighbour = s.tabs_[std::min(index, s.tabs_.size() - 1)].id;
        }
        (void)s.pipe_->call("Target.closeTarget", {{"targetId", target}});
        // active_ still names the removed tab until this call, so activate() finds no old page and
        // sends no stop to one that is gone.
        if (neighbour) activate(s, *neighbour);
        publish_tabs(app, s.key_, s.tabs());
        return false;
    }

    static Result<std::string> start_recording(AgentSession& s, std::optional<std::string> path,
                                               std::optional<std::uint32_t> fps) {
        std::optional<pid_t> browser_pid;
        {
            std::lock_guard lock(s.mutex_);
            if (s.recorder_) return fail("already recording");
            if (s.process_) browser_pid = s.process_->pid();
        }
        // Started without the session's mutex, since launching the encoder would hold up incoming
        // frames. The check above and the assignment below are separate steps; the slot's turn,
        // held by the caller, keeps two starts apart.
        auto recorder = TRY(Recorder::start(path, fps, browser_pid));
        std::string file = recorder->path();
        std::lock_guard lock(s.mutex_);
        // A still page sends no new frames, so the latest one gives the video its picture from the
        // start. Pushing it under the mutex, before recorder_ is set, keeps a newer frame from
        // on_event from being overtaken by this older one.
        if (!s.frame_.empty()) recorder->push(s.frame_);
        s.recorder_ = std::move(recorder);
        return file;
    }

    // `since` is the number the caller saw last: at frame 7, since 6 gives the picture and since 7
    // gives none. The title, address and number are filled in either way, and the number is what
    // the next request should pass.
    static RelayFrame relay(AgentSession& s, std::uint64_t since) {
        RelayFrame answer;
        answer.running = true;
        std::lock_guard lock(s.mutex_);
        answer.seq = s.frame_seq_;
        if (auto tab = find_tab(s, s.active_)) {
            answer.title = tab->title;
            answer.url = tab->url;
        }
        if (s.frame_seq_ > since && !s.frame_.empty()) answer.frame = "data:image/jpeg;base64," + s.frame_;
        return answer;
    }

    static const AppHandle& app_of(const AgentSession& s) { return s.app_; }

    static void activate(AgentSession& s, std::uint32_t id) {
        std::string old_session, new_session, target;
        {
            std::lock_guard lock(s.mutex_);
            if (auto old = find_tab(s, s.active_)) old_session = old->session_id;
            auto tab = find_tab(s, id);
            if (!tab) return;
            new_session = tab->session_id;
            target = tab->target_id;
            // Set before the stream starts, because on_event drops frames of tabs that are not
            // active. A still page may send just one frame, and setting this later could lose it.
            s.active_ = id;
        }
        // There is no old page at the first activation or after the active tab was closed.
        // Activating the same tab again must not stop the stream it is about to use.
        if (!old_session.empty() && old_session != new_session)
            (void)s.pipe_->call("Page.stopScreencast", json::object(), old_session);
        (void)s.pipe_->call("Target.activateTarget", {{"targetId", target}});
        start_screencast(s, new_session);
    }
};

AgentSession::~AgentSession() {
    if (sink_) {
        // The lock ends with this block, before the pipe is reset. Held any longer, it would block
        // a handler waiting for it on the reading thread, and joining that thread would never
        // finish.
        std::lock_guard lock(sink_->mutex);
        sink_->session = nullptr;
    }
    (void)finish_recording();
    // The browser goes before the pipe: once dead it no longer holds its ends open, and the
    // reading thread comes to an end instead of waiting for more messages.
    kill();
    pipe_.reset();
    if (process_) process_.reset();  // reaps the group
}

// Gives copies, so the page can be used without the mutex. With no active tab the ids are empty
// but the pipe is set; this is not reported as an error.
Page AgentSession::current_page() const {
    std::lock_guard lock(mutex_);
    for (const auto& tab : tabs_)
        if (tab.id == active_) return Page{pipe_, tab.target_id, tab.session_id};
    return Page{pipe_, {}, {}};
}

std::vector<TabInfo> AgentSession::tabs() const {
    std::lock_guard lock(mutex_);
    return SessionOps::tab_list(*this);
}

bool AgentSession::recording() const {
    std::lock_guard lock(mutex_);
    return recorder_ != nullptr;
}

// The whole group is killed because Chromium runs renderers and helpers as processes of their own.
// A session made over a given pipe has no process, and the call does nothing. Reaping is left to
// the destructor.
void AgentSession::kill() {
    std::lock_guard lock(mutex_);
    if (process_) process_->kill_group(SIGKILL);
}

std::optional<std::string> AgentSession::finish_recording() {
    std::shared_ptr<Recorder> recorder;
    {
        std::lock_guard lock(mutex_);
        // Taking the pointer out under the mutex lets exactly one of several callers finish the
        // recording; the others get nullopt. The finishing itself runs unlocked, since it
        // completes the video and may take a while.
        recorder = std::exchange(recorder_, nullptr);
    }
    if (!recorder) return std::nullopt;
    return recorder->finish();
}

namespace {

// Keeps the last part of a child's standard error for the start-up failure text, and keeps
// the child's output off our own standard output (the headless shell's protocol runs there).
void drain_in_background(int fd, std::shared_ptr<std::string> tail, std::shared_ptr<std::mutex> tail_mutex) {
    // The thread owns the descriptor and shares the text, so it can outlive the launch that
    // started it. It ends when the last process holding the other end has closed it.
    std::thread([fd, tail, tail_mutex] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Without a text to fill, the output is read and thrown away. It still has to be read,
            // since a full pipe would block the browser at its next write.
            if (tail) {
                std::lock_guard lock(*tail_mutex);
                tail->append(buf, static_cast<std::size_t>(n));
                // With 4000 bytes kept and 500 more read, the first 404 go and the newest 4096
                // stay.
                if (tail->size() > 4096) tail->erase(0, tail->size() - 4096);
            }
        }
        ::close(fd);
    }).detach();
}

}  // namespace

Result<std::shared_ptr<AgentSession>> SessionOps::launch(const AppHandle& app, const std::string& key,
                                                         std::uint32_t width, std::uint32_t height) {
    auto binary = print_export::locate_browser();
    if (!binary) return fail("no Chromium-family browser found (install chromium)");
    fs::path profile = profile_dir(key);
    if (!make_private_dirs(profile)) return fail("browser profile folder: {}", profile.string());
    ::chmod(profile.c_str(), 0700);

    int to_browser[2], from_browser[2];
    // O_CLOEXEC keeps these descriptors out of other children; only those named in pass_fds are
    // meant to reach the browser. Each pair gets its owner at once, so a failure further down
    // closes what was opened.
    if (::pipe2(to_browser, O_CLOEXEC) != 0) return fail("devtools pipe: {}", std::strerror(errno));
    UniqueFd to_read(to_browser[0]), to_write(to_browser[1]);
    if (::pipe2(from_browser, O_CLOEXEC) != 0) return fail("devtools pipe: {}", std::strerror(errno));
    UniqueFd from_read(from_browser[0]), from_write(from_browser[1]);

    bool headless = env_flag("CORVANE_BROWSER_HEADLESS") || !has_display();
    ProcessOptions options;
    options.argv = {binary->string()};
    for (auto& arg : chromium_arguments(profile, width, height, headless, print_export::browser_sandbox_off()))
        options.argv.push_back(std::move(arg));
    // The order matters: Chromium reads commands from descriptor 3 and writes answers to 4, so the
    // end it reads comes first.
    options.pass_fds = {to_read.get(), from_write.get()};
    auto child = ChildProcess::spawn(options, false, true, true);
    if (!child) return fail("start browser: {}", child.error());
    // Our copies of the browser's ends are closed. As long as we held the writing end ourselves,
    // reading from the browser would never report its end after it had died.
    to_read.reset();
    from_write.reset();
    auto tail = std::make_shared<std::string>();
    auto tail_mutex = std::make_shared<std::mutex>();
    // Duplicated because the child object keeps its own descriptors while the draining thread
    // closes the one it is given.
    drain_in_background(::dup(child->stdout_fd()), nullptr, nullptr);
    drain_in_background(::dup(child->stderr_fd()), tail, tail_mutex);

    auto session = std::shared_ptr<AgentSession>(new AgentSession());
    // The process goes into the session before connecting. If that fails, the session's destructor
    // kills and reaps the browser on the way out.
    session->process_.emplace(std::move(*child));
    auto pipe = std::make_shared<DevToolsPipe>(std::move(to_write), std::move(from_read));
    if (auto connected = connect(session, app, key, std::move(pipe), width, height); !connected) {
        std::string why;
        {
            std::lock_guard lock(*tail_mutex);
            why = *tail;
        }
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        // Only the last line is shown: after the trailing line breaks are cut, "first\nsecond\n"
        // leaves "second".
        auto line = why.rfind('\n');
        if (line != std::string::npos) why.erase(0, line + 1);
        return why.empty() ? fail("start browser: {}", connected.error())
                           : fail("start browser: {} ({})", connected.error(), why);
    }
    return session;
}

Result<void> SessionOps::connect(const std::shared_ptr<AgentSession>& session, const AppHandle& app,
                                 const std::string& key, std::shared_ptr<DevToolsPipe> pipe, std::uint32_t width,
                                 std::uint32_t height) {
    AgentSession& s = *session;
    s.self_ = session;
    s.key_ = key;
    s.app_ = app;
    s.width_ = width;
    s.height_ = height;
    s.pipe_ = std::move(pipe);
    s.sink_ = std::make_shared<AgentSession::Sink>();
    s.sink_->session = &s;
    // Installed after the fields above are set. Events can arrive on the reading thread from here
    // on, and the handlers read the key, the application handle, the sizes and the pipe without
    // the mutex.
    s.pipe_->set_event_handler([sink = s.sink_](const std::string& method, const json& params, const std::string& from) {
        std::lock_guard lock(sink->mutex);
        if (sink->session) on_event(*sink->session, method, params, from);
    });

    // Turns on the announcements that popups, title changes and closed pages depend on.
    TRY(s.pipe_->call("Target.setDiscoverTargets", {{"discover", true}}));
    auto targets = TRY(s.pipe_->call("Target.getTargets"));
    std::string target;
    // The first page is the one opened at start. A browser that reports none gets a new tab below
    // instead.
    for (const auto& info : targets.value("targetInfos", json::array()))
        if (info.value("type", std::string()) == "page") {
            target = info.value("targetId", std::string());
            break;
        }
    AgentSession::Tab tab;
    if (target.empty()) {
        tab = TRY(open_tab(s));
    } else {
        auto session_id = TRY(attach(s.pipe_, target, s.width_, s.height_));
        tab = AgentSession::Tab{s.next_tab_++, target, session_id, "", "about:blank"};
    }
    {
        std::lock_guard lock(s.mutex_);
        // Listed before being activated, since activate() looks the tab up and would otherwise
        // return without starting the stream.
        s.tabs_.push_back(tab);
    }
    activate(s, tab.id);
    return ok();
}

// For a browser reached over a pipe the caller already has. There is no process to kill, and the
// session belongs to no slot until the caller puts it into one.
Result<std::shared_ptr<AgentSession>> connect_session(const AppHandle& app, const std::string& key,
                                                      std::shared_ptr<DevToolsPipe> pipe, std::uint32_t width,
                                                      std::uint32_t height) {
    auto session = std::shared_ptr<AgentSession>(new AgentSession());
    TRY(SessionOps::connect(session, app, key, std::move(pipe), width, height));
    return session;
}

namespace {

// Gives a copy, so that the caller can finish and kill sessions without holding g_slots_mutex,
// which any lookup of a slot needs.
std::vector<std::shared_ptr<SessionSlot>> all_slots() {
    std::lock_guard lock(g_slots_mutex);
    std::vector<std::shared_ptr<SessionSlot>> list;
    for (auto& [key, slot] : slots()) list.push_back(slot);
    return list;
}

}  // namespace

namespace {
const AppHandle& session_app(const AgentSession& s) { return SessionOps::app_of(s); }
}  // namespace

Result<void> agent_browser_start(const AppHandle& app, const std::string& url, std::optional<std::string> key,
                                 std::uint32_t width, std::uint32_t height) {
    std::string chosen = key ? *key : current_active_key();
    auto slot = slot_for(chosen);
    // Called before the guard is taken, because stop_slot waits for a turn of its own and the lock
    // cannot be taken twice by one thread.
    stop_slot(slot);
    SlotGuard guard(slot);
    if (guard.session()) {
        // Another start won the race for the slot; replace its session too.
        auto old = guard.session();
        old->kill();
        slot->set(nullptr);
    }
    width = width == 0 ? 1280 : width;
    height = height == 0 ? 800 : height;
    auto session = TRY(SessionOps::launch(app, chosen, width, height));
    // Stored before the first page loads, so the tabs and frames can already be read during the
    // wait. If the navigation fails, the caller gets the error but the session stays in the slot
    // and keeps running.
    slot->set(session);
    publish_tabs(app, chosen, session->tabs());
    std::string target = normalize_start_url(url);
    if (target != "about:blank") TRY(navigate_page(session->current_page(), target, std::chrono::seconds(15)));
    return ok();
}

// Must be called without holding the slot's turn, which it takes itself. The recording is finished
// first, while the browser still runs; an empty slot is no error.
void stop_slot(const std::shared_ptr<SessionSlot>& slot) {
    auto session = slot->peek();
    if (!session) return;
    auto recorded = session->finish_recording();
    if (recorded && session_app(*session).shell)
        session_app(*session).emit("browser:recording", json{{"recording", false}, {"path", *recorded}});
    // The browser ends first: an operation holding the slot then fails at once instead of
    // keeping the stop waiting.
    session->kill();
    SlotGuard guard(slot);
    // While this call waited for its turn, another one may have put a new session here, and that
    // one has to stay.
    if (slot->peek() == session) slot->set(nullptr);
    publish_tabs(session_app(*session), slot->key(), {});
}

// Takes no turns, so a long operation cannot hold it up. The slots keep their sessions: the
// recordings are completed and the browsers killed, and nothing else is tidied.
void kill_all_browser_children() {
    for (auto& slot : all_slots()) {
        auto session = slot->peek();
        if (!session) continue;
        (void)session->finish_recording();
        session->kill();
    }
}

Result<std::uint32_t> agent_browser_new_tab(const AppHandle& app, const std::string& url) {
    SlotGuard guard(active_session_slot());
    auto session = guard.session();
    if (!session) return fail("no active browser session");
    return SessionOps::new_tab(*session, app, url);
}

Result<void> agent_browser_switch_tab(const AppHandle& app, std::uint32_t id) {
    SlotGuard guard(active_session_slot());
    auto session = guard.session();
    if (!session) return fail("no active browser session");
    return SessionOps::switch_tab(*session, app, id);
}

Result<void> agent_browser_close_tab(const AppHandle& app, std::uint32_t id) {
    // Kept in a variable, so that the slot stopped below is the one whose tab was closed, even if
    // the active key changes meanwhile.
    auto slot = active_session_slot();
    SlotGuard guard(slot);
    auto session = guard.session();
    if (!session) return fail("no active browser session");
    auto outcome = SessionOps::close_tab(*session, app, id);
    if (!outcome) return fail(outcome.error());
    if (*outcome) {
        // It was the only tab: the session ends with it.
        guard.release();
        stop_slot(slot);
    }
    return ok();
}

std::vector<TabInfo> agent_browser_list_tabs() {
    SlotGuard guard(active_session_slot());
    auto session = guard.session();
    return session ? session->tabs() : std::vector<TabInfo>{};
}

// Peeks instead of queueing, so it answers for any key even while an operation, such as a slow
// page load, holds the slot. agent_browser_list_tabs waits its turn.
std::vector<TabInfo> tabs_for_key(const std::string& key) {
    auto session = slot_for(key)->peek();
    return session ? session->tabs() : std::vector<TabInfo>{};
}

Result<std::string> agent_browser_record_start(const AppHandle& app, std::optional<std::string> path,
                                               std::optional<std::uint32_t> fps) {
    SlotGuard guard(active_session_slot());
    auto session = guard.session();
    if (!session) return fail("no active browser session");
    auto file = TRY(SessionOps::start_recording(*session, path, fps));
    if (app.shell) app.emit("browser:recording", json{{"recording", true}, {"path", file}});
    return file;
}

Result<std::string> agent_browser_record_stop(const AppHandle& app) {
    SlotGuard guard(active_session_slot());
    auto session = guard.session();
    if (!session) return fail("not recording");
    // Empty when no recording was running, or when a concurrent stop of the session took the
    // recorder first.
    auto file = session->finish_recording();
    if (!file) return fail("not recording");
    if (app.shell) app.emit("browser:recording", json{{"recording", false}, {"path", *file}});
    return *file;
}

RelayFrame agent_browser_relay_frame(std::uint64_t since) {
    auto slot = active_session_slot();
    RelayFrame answer;
    // Waits for a new frame for about two seconds: 81 looks with 25 ms after each make 2025 ms. It
    // holds no turn, so operations go on meanwhile. The slot is read again at each step, so a
    // session that was stopped or replaced is noticed.
    for (int step = 0; step <= 80; ++step) {
        auto session = slot->peek();
        if (!session) return answer;
        answer = SessionOps::relay(*session, since);
        if (answer.frame) return answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return answer;
}

}  // namespace corvane::browser
