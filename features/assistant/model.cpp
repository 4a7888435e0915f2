// The assistant's records, store files and schedule arithmetic: plain data and functions.
#include "features/assistant/assistant.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/text.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <chrono>

namespace corvane {
namespace assistant_detail {
// One helper per schedule kind, so that reading can demand exactly the fields this kind needs; the
// flat Schedule could not tell a missing field from a zero. read_schedule copies the values over.
struct IntervalFields {
    uint64_t every_mins = 0;
};
struct DailyFields {
    uint8_t at_hour = 0, at_min = 0;
};
struct WeeklyFields {
    uint8_t weekday = 0, at_hour = 0, at_min = 0;
};
struct OnceFields {
    int64_t at_unix = 0;
};
}  // namespace assistant_detail

// All fields of the four helpers are required: a daily schedule without "atMin" is an error and
// does not run at minute 0. The keys must stay the same as those to_json writes.
template <>
struct Record<assistant_detail::IntervalFields> {
    using T = assistant_detail::IntervalFields;
    static constexpr std::string_view name = "Schedule";
    static constexpr auto fields = std::tuple{field("everyMins", &T::every_mins, required)};
};
template <>
struct Record<assistant_detail::DailyFields> {
    using T = assistant_detail::DailyFields;
    static constexpr std::string_view name = "Schedule";
    static constexpr auto fields = std::tuple{field("atHour", &T::at_hour, required), field("atMin", &T::at_min, required)};
};
template <>
struct Record<assistant_detail::WeeklyFields> {
    using T = assistant_detail::WeeklyFields;
    static constexpr std::string_view name = "Schedule";
    static constexpr auto fields = std::tuple{field("weekday", &T::weekday, required),
                                              field("atHour", &T::at_hour, required), field("atMin", &T::at_min, required)};
};
template <>
struct Record<assistant_detail::OnceFields> {
    using T = assistant_detail::OnceFields;
    static constexpr std::string_view name = "Schedule";
    static constexpr auto fields = std::tuple{field("atUnix", &T::at_unix, required)};
};
}  // namespace corvane

namespace corvane::assistant {

using namespace assistant_detail;

// Picks the helper record by "kind" and gives it the whole object, "kind" included, so the helpers
// must tolerate keys they do not list. Fields of the other kinds keep their zero defaults in the
// result.
Result<Schedule> read_schedule(const json& value) {
    if (!value.is_object()) return type_error(value, "internally tagged enum Schedule");
    auto kind = value.find("kind");
    if (kind == value.end()) return fail("missing field `kind`");
    if (!kind->is_string()) return type_error(*kind, "variant identifier");
    const std::string& name = kind->get_ref<const std::string&>();
    Schedule out;
    if (name == "interval") {
        out.kind = Schedule::Kind::interval;
        out.every_mins = TRY(read_record<IntervalFields>(value)).every_mins;
    } else if (name == "daily") {
        out.kind = Schedule::Kind::daily;
        auto f = TRY(read_record<DailyFields>(value));
        out.at_hour = f.at_hour;
        out.at_min = f.at_min;
    } else if (name == "weekly") {
        out.kind = Schedule::Kind::weekly;
        auto f = TRY(read_record<WeeklyFields>(value));
        out.weekday = f.weekday;
        out.at_hour = f.at_hour;
        out.at_min = f.at_min;
    } else if (name == "once") {
        out.kind = Schedule::Kind::once;
        out.at_unix = TRY(read_record<OnceFields>(value)).at_unix;
    } else {
        return fail("unknown variant `{}`, expected one of `interval`, `daily`, `weekly`, `once`", name);
    }
    return out;
}

// Writes only the fields of the active kind, in the order they are added, since ordered_json keeps
// insertion order. A new kind needs a case here and a branch in read_schedule.
void to_json(ordered_json& out, const Schedule& s) {
    out = ordered_json::object();
    switch (s.kind) {
        case Schedule::Kind::interval:
            out["kind"] = "interval";
            out["everyMins"] = s.every_mins;
            break;
        case Schedule::Kind::daily:
            out["kind"] = "daily";
            out["atHour"] = s.at_hour;
            out["atMin"] = s.at_min;
            break;
        case Schedule::Kind::weekly:
            out["kind"] = "weekly";
            out["weekday"] = s.weekday;
            out["atHour"] = s.at_hour;
            out["atMin"] = s.at_min;
            break;
        case Schedule::Kind::once:
            out["kind"] = "once";
            out["atUnix"] = s.at_unix;
            break;
    }
}

// ---- stores ----

namespace {

// Answers nullopt for a file that is missing, unreadable, not UTF-8 or invalid, which keeps these
// apart from a valid empty list. save_wrapper depends on that difference.
template <class Wrapper>
std::optional<Wrapper> load_wrapper(const fs::path& path) {
    auto text = read_file_bytes(path);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto parsed = parse_record<Wrapper>(*text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Serializes before touching the existing file, so text that cannot be written as JSON leaves the
// old store in place.
template <class Wrapper>
Result<void> save_wrapper(const fs::path& path, const Wrapper& wrapper) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail("mkdir: {}", ec.message());
    }
    std::string text;
    // The strict handler throws on invalid UTF-8, for example in an agent's summary; the exception
    // is turned into an error result here.
    try {
        text = dump_record(wrapper, 2, json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return fail("serialize: {}", without_exception_tag(e.what()));
    }
    // A store that exists but does not load is kept aside, never silently replaced by an
    // emptier list.
    std::error_code ec;
    // A first save finds no file and skips this. Otherwise the old file is parsed once more, and a
    // bad one is renamed, say to "name.bad-1700000000".
    if (fs::exists(path, ec) && !load_wrapper<Wrapper>(path)) {
        fs::path aside = path;
        aside += fmt::format(".bad-{}", now_unix());
        fs::rename(path, aside, ec);
    }
    // Mode 0600 lets only the owner read the file, as prompts, results and addresses are stored in
    // it.
    auto written = write_file_atomic(path, text, 0600);
    if (!written) {
        std::string reason = written.error();
        // The last ": " is the one that counts, because the path may hold one too. A message
        // without it is passed on whole.
        if (auto colon = reason.find(": "); colon != std::string::npos) {
            // "{step} {path}: {reason}" → the reason alone.
            if (auto last = reason.rfind(": "); last != std::string::npos) reason = reason.substr(last + 2);
        }
        return fail("write: {}", reason);
    }
    return ok();
}

}  // namespace

// This and the two loaders below turn every failure into an empty list, so callers cannot tell a
// broken store from an empty one.
std::vector<AssistantTask> load_store(const fs::path& path) {
    auto store = load_wrapper<Store>(path);
    return store ? std::move(store->tasks) : std::vector<AssistantTask>{};
}
std::vector<PendingSend> load_pending(const fs::path& path) {
    auto store = load_wrapper<PendingStore>(path);
    return store ? std::move(store->pending) : std::vector<PendingSend>{};
}
std::vector<std::string> load_allowlist(const fs::path& path) {
    auto store = load_wrapper<Allowlist>(path);
    return store ? std::move(store->recipients) : std::vector<std::string>{};
}
Result<void> save_store(const fs::path& path, const std::vector<AssistantTask>& tasks) {
    return save_wrapper(path, Store{tasks});
}
Result<void> save_pending(const fs::path& path, const std::vector<PendingSend>& pending) {
    return save_wrapper(path, PendingStore{pending});
}
Result<void> save_allowlist(const fs::path& path, const std::vector<std::string>& recipients) {
    return save_wrapper(path, Allowlist{recipients});
}

// Allocated once and never destroyed, so a thread still running at process exit can lock it. It is
// not recursive: the load and save functions do not take it, and a caller must not take it twice.
std::mutex& store_lock() {
    static auto* m = new std::mutex();
    return *m;
}

// ---- time ----

int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Tries one date after another and answers the first valid moment. Without one, as for a weekday
// above 6, the answer is nullopt.
std::optional<int64_t> next_clock(int64_t now, uint8_t hour, uint8_t minute, bool weekly, uint8_t weekday) {
    // Read per call: TZ may change while the app runs, and cctz caches each zone's rules.
    const cctz::time_zone zone = cctz::local_time_zone();
    // A weekly time that has passed today needs d = 7: on Sunday at 09:05, a Sunday 09:00 schedule
    // matches at d = 0, is not after `now`, and is found a week later.
    for (int64_t d = 0; d <= 8; ++d) {
        cctz::time_point<cctz::seconds> instant{cctz::seconds(now + d * 86400)};
        cctz::civil_day date(cctz::convert(instant, zone));
        if (weekly) {
            // cctz counts from Monday; the schedule counts 0 = Sunday.
            int day = (static_cast<int>(cctz::get_weekday(date)) + 1) % 7;
            if (day != weekday) continue;
        }
        // Must come before the civil time is built, because cctz would normalise 24:00 to midnight
        // of the next day.
        if (hour > 23 || minute > 59) return std::nullopt;
        cctz::civil_second wall(date.year(), date.month(), date.day(), hour, minute, 0);
        auto found = zone.lookup(wall);
        // A clock change can make a local time occur twice or not at all; such a date is left out
        // and the next candidate tried.
        if (found.kind != cctz::time_zone::civil_lookup::UNIQUE) continue;
        int64_t at = found.pre.time_since_epoch().count();
        if (at > now) return at;
    }
    return std::nullopt;
}

// Sets next_run from the schedule alone and does not look at `enabled`; take_due does that.
void recompute_next(AssistantTask& task, int64_t now) {
    const Schedule& s = task.schedule;
    switch (s.kind) {
        case Schedule::Kind::interval: {
            // Counted from the last run, not from `now`: with a last run at 1000 and every_mins 5
            // the next is 1300. Zero minutes count as one. A result already in the past makes the
            // task due at the next pass.
            int64_t base = task.last_run ? task.last_run->at : now;
            task.next_run = base + static_cast<int64_t>(std::max<uint64_t>(s.every_mins, 1) * 60);
            break;
        }
        case Schedule::Kind::daily: task.next_run = next_clock(now, s.at_hour, s.at_min, false, 0); break;
        case Schedule::Kind::weekly: task.next_run = next_clock(now, s.at_hour, s.at_min, true, s.weekday); break;
        // Kept even when the moment has passed, so a one-time task missed while the app was closed
        // still runs once.
        case Schedule::Kind::once: task.next_run = s.at_unix; break;
    }
}

// Answers copies of the due tasks of one executor, local or node. Their next_run is not advanced
// here, so they stay due until apply_run records the outcome.
Due take_due(std::vector<AssistantTask>& tasks, int64_t now, bool node) {
    Due due;
    for (auto& task : tasks) {
        // Done for every task, also disabled ones and those of the other executor; `changed` tells
        // the caller that the list differs from the stored one.
        if (!task.next_run) {
            recompute_next(task, now);
            due.changed = true;
        }
        if (task.is_node() == node && task.enabled && task.next_run && now >= *task.next_run) due.tasks.push_back(task);
    }
    return due;
}

// Looks the task up by id in a freshly given list; if it is gone, for instance deleted during the
// run, the record is dropped.
void apply_run(std::vector<AssistantTask>& tasks, std::string_view id, RunRecord record, int64_t now) {
    for (auto& task : tasks) {
        if (task.id != id) continue;
        task.last_run = std::move(record);
        // Needed because recompute_next gives a one-time task its old moment again, which would
        // make it due on every pass.
        if (task.schedule.kind == Schedule::Kind::once) task.enabled = false;
        // Must follow the assignment of last_run, from which an interval is counted.
        recompute_next(task, now);
        return;
    }
}

// ---- helpers ----

namespace {
// Folds ASCII letters only, so the bytes of other UTF-8 characters stay as they are.
std::string normalise(std::string_view text) {
    std::string out(trim_blanks(text));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}
}  // namespace

// An entry is either a full address or "@domain", compared without regard to letter case or outer
// blanks. Blank entries do not admit any real address.
bool is_allowed(const std::vector<std::string>& allowlist, std::string_view recipient) {
    std::string address = normalise(recipient);
    auto at = address.rfind('@');
    std::string domain = at == std::string::npos ? address : address.substr(at + 1);
    for (const auto& raw : allowlist) {
        std::string entry = normalise(raw);
        if (!entry.empty() && entry[0] == '@') {
            if (entry.size() > 1 && entry.substr(1) == domain) return true;
        } else if (entry == address) {
            return true;
        }
    }
    return false;
}

// The closing request to reply only with 'sent' is what answer_says_sent tests for; change both
// together.
std::string send_prompt(std::string_view recipient, std::string_view subject, std::string_view body) {
    return fmt::format(
        "Use your email tool to send one email now, exactly as specified. Do NOT change, add, or remove "
        "recipients.\n\nTo: {}\nSubject: {}\n\nBody:\n{}\n\nSend it as-is to the address above and no one else. "
        "Reply only with 'sent' or a one-line error.",
        recipient, subject, body);
}

// Counts code points by skipping UTF-8 continuation bytes, so a character is never cut in half.
// With limit 2, "héllo" is cut at byte 3 and gives "hé…"; a text of exactly `limit` characters
// comes back unchanged.
std::string truncate(std::string_view text, size_t limit) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == limit) return std::string(text.substr(0, i)) + "…";
            ++chars;
        }
    }
    return std::string(text);
}

}  // namespace corvane::assistant
