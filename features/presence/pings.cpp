// Session and assistant pings: the ring of recent pings that paired devices read, the pings
// held back while the user is at the desktop, and the thread that lets them go once the user
// has gone idle.
#include "features/presence/presence.h"

#include "core/text.h"
#include "features/notify/notifications.h"
#include "features/phone/phone.h"
#include "platform/app_handle.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace corvane::presence {

namespace {

// Session and assistant pings draw from this one counter. It starts at 0 in every process, which
// is why record ids carry the time as well.
std::atomic<uint64_t> g_ping_seq{0};

std::mutex g_ring_mutex;
std::deque<json> g_ring;

// Keyed by hold_key, so at most one ping waits for each conversation. This mutex and the ring's
// are never held together, so they cannot deadlock.
std::mutex g_held_mutex;
std::unordered_map<std::string, json> g_held;

std::mutex g_push_mutex;
std::function<void(std::string, std::string)> g_push;

std::string node_id(const PingSources& sources) {
    if (sources.hub) return sources.hub();
    return phone::system_device_name().first;
}

// Anything without a usable "ts" counts as 0 and therefore sorts first.
uint64_t ts_of(const json& record) {
    if (!record.is_object()) return 0;
    auto it = record.find("ts");
    if (it == record.end()) return 0;
    return phone::non_negative_integer(*it).value_or(0);
}

}  // namespace

uint64_t next_ping_seq() { return g_ping_seq.fetch_add(1); }

// This is wall-clock time, so it can step back when the clock is set; a clock before 1970 reads as
// 0.
int64_t now_millis() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

void push_ping(json record) {
    std::lock_guard lock(g_ring_mutex);
    g_ring.push_back(std::move(record));
    while (g_ring.size() > kRingSize) g_ring.pop_front();
}

// Returns a copy, oldest first, so callers can work on it without holding the lock.
std::vector<json> recent_session_pings() {
    std::lock_guard lock(g_ring_mutex);
    return {g_ring.begin(), g_ring.end()};
}

// Time and number are passed in, so equal arguments give an equal record. A ts of 1700000000000
// with seq 3 gives the id "ping-1700000000000-3".
json session_ping_record(const SessionPingRequest& request, const std::string& hub, int64_t ts, uint64_t seq) {
    json record = json::object();
    record["id"] = fmt::format("ping-{}-{}", ts, seq);
    record["hub"] = hub;
    record["situation"] = request.situation;
    record["target"] = request.target.value_or("chatpanel");
    record["sessionId"] = request.session_id ? json(*request.session_id) : json(nullptr);
    record["workspaceRoot"] = request.workspace_root;
    record["workspaceName"] = request.workspace_name;
    record["snippet"] = std::string(first_chars(request.snippet, kSnippetChars));
    record["ts"] = ts;
    return record;
}

// Session 7 without a target gives "chatpanel:7"; without a session, a workspace root of /tmp/a
// gives "chatpanel:/tmp/a".
std::string hold_key(const SessionPingRequest& request) {
    const std::string target = request.target.value_or("chatpanel");
    if (request.session_id) return fmt::format("{}:{}", target, *request.session_id);
    return fmt::format("{}:{}", target, request.workspace_root);
}

// The ping is published at once when gating is off or the user is away, and held otherwise. The
// record is stamped before that choice, so held pings keep the order in which they arose.
void phone_session_ping(const SessionPingRequest& request, const PingSources& sources) {
    const std::string hub = node_id(sources);
    const uint64_t seq = next_ping_seq();
    json record = session_ping_record(request, hub, now_millis(), seq);
    const PresenceConfig config = sources.config ? sources.config() : presence_config();
    if (!config.enabled) {
        push_ping(std::move(record));
        return;
    }
    if (user_away(config, sources.idle ? sources.idle() : system_idle_seconds())) {
        push_ping(std::move(record));
        return;
    }
    std::lock_guard lock(g_held_mutex);
    // A newer ping with the same key replaces the waiting one, which then never reaches the ring.
    g_held.insert_or_assign(hold_key(request), std::move(record));
}

std::vector<json> held_pings() {
    std::lock_guard lock(g_held_mutex);
    std::vector<json> out;
    for (const auto& [key, record] : g_held) out.push_back(record);
    // The map has no useful order of its own, so the copies are sorted by time. The pings
    // themselves stay held.
    std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) { return ts_of(a) < ts_of(b); });
    return out;
}

size_t release_held(const PresenceConfig& config, std::optional<uint64_t> idle_secs, int64_t now_ms) {
    if (!config.enabled) return 0;  // held pings wait until gating is on again and the user leaves
    // With a threshold of 300, an idle time of 299 keeps the pings and 300 releases them. An
    // unknown idle time counts as 0, so it releases only when the threshold is 0 too.
    if (idle_secs.value_or(0) < config.threshold_secs) return 0;
    std::vector<json> taken;
    {
        // The lock covers only the emptying of the map; a ping held from here on waits for the
        // next release.
        std::lock_guard lock(g_held_mutex);
        for (auto& [key, record] : g_held) taken.push_back(std::move(record));
        g_held.clear();
    }
    // Sorting must come before the loop below, which gives the records one common time and so
    // wipes out their order.
    std::stable_sort(taken.begin(), taken.end(), [](const json& a, const json& b) { return ts_of(a) < ts_of(b); });
    for (auto& record : taken) {
        // Readers see the time of release, while the id still carries the time the ping was made.
        if (record.is_object()) record["ts"] = now_ms;
        push_ping(std::move(record));
    }
    // The records have been moved from, but the vector keeps its length, so this is still the
    // number released.
    return taken.size();
}

// The thread is detached and its loop has no exit, so it runs until the process ends, and a second
// call would add a second loop. It sleeps first, so a ping can wait about one interval beyond the
// threshold.
void start_presence_flusher(std::chrono::milliseconds interval) {
    std::thread([interval] {
        for (;;) {
            std::this_thread::sleep_for(interval);
            // Read anew each round, so changed settings apply without a restart; when gating is
            // off, the idle lookup is skipped.
            const PresenceConfig config = presence_config();
            if (!config.enabled) continue;
            release_held(config, system_idle_seconds(), now_millis());
        }
    }).detach();
}

void reset_pings_for_tests() {
    g_ping_seq.store(0);
    {
        std::lock_guard lock(g_ring_mutex);
        g_ring.clear();
    }
    std::lock_guard lock(g_held_mutex);
    g_held.clear();
}

// ---- assistant pings ----

std::string assistant_title(std::string_view title) { return "Assistant \u00b7 " + std::string(title); }

json assistant_ping_record(const AssistantPing& ping, const std::string& hub, int64_t ts, uint64_t seq) {
    json record = json::object();
    record["id"] = fmt::format("assist-{}-{}", ts, seq);
    record["hub"] = hub;
    record["situation"] = "assistant";
    record["target"] = "assistant";
    record["task"] = ping.task_id;
    record["ok"] = ping.ok;
    record["workspaceRoot"] = ping.cwd;
    record["workspaceName"] = ping.title;
    record["snippet"] = std::string(first_chars(ping.text, kSnippetChars));
    record["ts"] = ts;
    return record;
}

// An empty function turns the push off again.
void set_assistant_push(std::function<void(std::string title, std::string body)> push) {
    std::lock_guard lock(g_push_mutex);
    g_push = std::move(push);
}

void emit_assistant_ping_paired(const AssistantPing& ping, const PingSources& sources) {
    const std::string hub = node_id(sources);
    const uint64_t seq = next_ping_seq();
    const int64_t ts = now_millis();
    std::function<void(std::string, std::string)> push;
    {
        std::lock_guard lock(g_push_mutex);
        // The function is copied under the lock and called after it is released, so a slow push
        // blocks nobody and one that calls set_assistant_push does not deadlock.
        push = g_push;
    }
    if (push) push(assistant_title(ping.title), std::string(first_chars(ping.text, 180)));
    // Assistant pings go straight to the ring; the presence gating of session pings does not apply
    // to them.
    push_ping(assistant_ping_record(ping, hub, ts, seq));
}

// The desktop notification needs a running app with a shell, but the paired devices get their ping
// either way.
void emit_assistant_ping(const AssistantPing& ping) {
    if (auto app = app_handle(); app && app->shell) {
        notifications::dispatch(*app, ping.ok ? notifications::NotifyKind::success : notifications::NotifyKind::error,
                                assistant_title(ping.title), std::string(first_chars(ping.text, 200)), std::nullopt);
    }
    emit_assistant_ping_paired(ping);
}

}  // namespace corvane::presence
