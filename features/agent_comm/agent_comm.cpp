/*
 * Appends JSON entries to the two workspace logs and reads their newest entries back through
 * filters. Both kinds of write build a record, have sidecar_path create the directory, and hand
 * one line to append_jsonl, which locks the file while writing. Both kinds of query go through
 * list_log, which reads a bounded tail with read_jsonl and then filters and trims it. Readers take
 * no lock, so they rely on the final newline to tell a finished entry from one still being
 * written.
 */
#include "features/agent_comm/agent_comm.h"

#include "core/json_record.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "core/time.h"
#include "core/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace corvane::agent_comm {

// The optional members are stored as null when absent, so a stored message has the same seven keys
// whichever of them were given.
struct MessageEntry {
    std::string body;
    std::optional<std::string> from;
    std::string id;
    std::string kind;
    std::optional<std::string> ref;
    std::optional<std::string> to;
    std::int64_t ts = 0;
};

struct AuditEntry {
    json args;
    std::string tool;
    std::int64_t ts = 0;
};

}  // namespace corvane::agent_comm

// Keys in ascending order: the order the logs have always had on disk.
template <>
struct corvane::Record<corvane::agent_comm::MessageEntry> {
    using E = corvane::agent_comm::MessageEntry;
    static constexpr std::string_view name = "MessageEntry";
    static constexpr auto fields = std::tuple{
        field("body", &E::body, required),
        field("from", &E::from, null_if_absent),
        field("id", &E::id, required),
        field("kind", &E::kind, required),
        field("ref", &E::ref, null_if_absent),
        field("to", &E::to, null_if_absent),
        field("ts", &E::ts, required),
    };
};

template <>
struct corvane::Record<corvane::agent_comm::AuditEntry> {
    using E = corvane::agent_comm::AuditEntry;
    static constexpr std::string_view name = "AuditEntry";
    static constexpr auto fields = std::tuple{
        field("args", &E::args, required),
        field("tool", &E::tool, required),
        field("ts", &E::ts, required),
    };
};

namespace corvane::agent_comm {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A clock set before 1970 gives 0, so stored times are not negative and entry_millis can read them
// back.
std::int64_t now_millis() { return std::max<std::int64_t>(0, unix_millis_now()); }

// Lines longer than this are not entries anyone wrote through us; they are skipped unread.
constexpr std::size_t kMaxLine = std::size_t{16} << 20;
// Bytes fetched per step when reading backwards. Lines may be longer than this, as read_jsonl
// joins the pieces.
constexpr std::size_t kChunk = std::size_t{64} << 10;

// Seconds-based audit lines (the git write engine's) hold values far below this; milliseconds
// since 1973 are above it.
constexpr std::uint64_t kSecondsBelow = 100'000'000'000ULL;

// A missing key, a null and a non-string value all count as no match. Filtering on "to" therefore
// leaves out messages stored without a recipient.
bool string_member_is(const json& entry, const char* key, const std::string& expected) {
    if (!entry.is_object()) return false;
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool passes(const json& entry, const ListFilter& filter) {
    if (filter.kind && !string_member_is(entry, "kind", *filter.kind)) return false;
    if (filter.to && !string_member_is(entry, "to", *filter.to)) return false;
    if (filter.tool && !string_member_is(entry, "tool", *filter.tool)) return false;
    if (filter.since_ts && entry_millis(entry) < *filter.since_ts) return false;
    return true;
}

Result<ordered_json> list_log(std::string_view root, std::string_view file, const char* member, std::uint32_t limit,
                              const ListFilter& filter) {
    auto path = TRY(sidecar_path(root, file));
    // Reading more than the limit leaves room for entries the filter drops, but a match further
    // back than this window is not found. Widening before multiplying keeps a large 32-bit limit
    // from overflowing.
    const std::uint64_t window = std::uint64_t{limit} * 4;
    auto values = TRY(read_jsonl(path, window));
    std::vector<json> kept;
    for (auto& value : values)
        if (passes(value, filter)) kept.push_back(std::move(value));
    // Entries are oldest first, so the surplus is cut from the front. With a limit of 10, up to 40
    // entries are read, and if 13 pass, the first 3 go.
    if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - limit);
    ordered_json out;
    out["count"] = kept.size();
    out[member] = ordered_json::array();
    for (auto& value : kept) out[member].push_back(ordered_json(std::move(value)));
    return out;
}

// Parses one complete line into `out` when it holds a JSON value; false for lines to skip.
bool parse_line(std::string_view line, json& out) {
    if (trim_blanks(line).empty() || !is_valid_utf8(line)) return false;
    auto parsed = parse_strict(line);
    if (!parsed) return false;
    out = std::move(*parsed);
    return true;
}

}  // namespace

// Listing comes through here too, so even a query creates the directory. Pass a relative second
// argument: joining an absolute one would discard the root.
Result<std::filesystem::path> sidecar_path(std::string_view root, std::string_view relative) {
    std::filesystem::path base(root);
    std::error_code ec;
    std::filesystem::create_directories(base / ".corvane", ec);
    if (ec) return fail("mkdir .corvane: {}", ec.message());
    return base / relative;
}

Result<void> append_jsonl(const std::filesystem::path& path, const json& value) {
    std::string line;
    try {
        // Compact output escapes newlines inside strings, so an entry stays on one line. Text that
        // is not valid UTF-8 makes this throw, before the file is opened.
        line = value.dump();
    } catch (const std::exception& e) {
        return fail("serialize: {}", e.what());
    }
    line += '\n';
    // Read access is needed to look at the file's last byte below. O_NOFOLLOW makes the open fail
    // if the log's own name is a symbolic link.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) return fail("open {}: {}", path.string(), errno_text(errno));
    // The lock orders our appends among themselves, so a line is never split by another writer's.
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return fail("open {}: {}", path.string(), errno_text(errno));
    struct stat st {};
    // The size must be read after the lock is held, since another appender may have grown the file
    // while we waited. It is also the length restored if the write fails.
    if (::fstat(fd.get(), &st) != 0) return fail("open {}: {}", path.string(), errno_text(errno));
    // A line someone else left without its newline would swallow ours; end it first.
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
    }
    std::size_t done = 0;
    // A write may accept only part of the line, so the loop goes on from where it stopped. A
    // result of zero is reported as EIO rather than retried forever.
    while (done < line.size()) {
        ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            // Take back the partial line, so the next entry does not fuse with it.
            if (done > 0) (void)!::ftruncate(fd.get(), st.st_size);
            return fail("write {}: {}", path.string(), errno_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

Result<std::vector<json>> read_jsonl(const std::filesystem::path& path, std::uint64_t keep) {
    std::vector<json> newest_first;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return newest_first;
    if (keep == 0) return newest_first;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail("open {}: {}", path.string(), errno_text(errno));
    // The size taken here fixes where reading starts, so entries appended later are left for the
    // next call.
    if (::fstat(fd.get(), &st) != 0) return fail("open {}: {}", path.string(), errno_text(errno));

    // Walk back chunk by chunk. `pending` holds the start of the file's text after `pos` up to the
    // first newline seen so far: the rest of a line whose beginning lies further back.
    off_t pos = st.st_size;
    std::string pending;
    bool at_end = true;         // the next line found is the file's last, maybe still being written
    bool oversized = false;     // the line being gathered is too long and is skipped
    std::string buffer;
    json value;
    // Lines arrive newest first. In "1\n2\n" the first call gets the empty text after the final
    // newline, which uses up at_end, the second gets "2", and "1" is passed in after the loop
    // because no newline precedes it.
    auto take_line = [&](std::string_view line) {
        bool last = at_end;
        at_end = false;
        if (last || oversized) {  // a last line without newline, or one we gave up on
            oversized = false;
            return;
        }
        if (parse_line(line, value)) newest_first.push_back(std::move(value));
    };
    while (pos > 0 && newest_first.size() < keep) {
        const std::size_t n = static_cast<std::size_t>(std::min<off_t>(pos, static_cast<off_t>(kChunk)));
        pos -= static_cast<off_t>(n);
        buffer.resize(n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd.get(), buffer.data() + got, n - got, pos + static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail("open {}: {}", path.string(), errno_text(errno));
            if (r == 0) break;  // the file shrank under us: read what is there
            got += static_cast<std::size_t>(r);
        }
        buffer.resize(got);
        // The older bytes go in front of the saved remainder. A character split between two chunks
        // is whole again here, before its line is checked for UTF-8.
        buffer += pending;
        pending.clear();
        std::size_t end = buffer.size();
        while (newest_first.size() < keep) {
            // When end is 0, end - 1 would wrap around and search the whole buffer again, so that
            // case counts as no newline found.
            std::size_t nl = end == 0 ? std::string::npos : buffer.rfind('\n', end - 1);
            if (nl == std::string::npos) break;
            take_line(std::string_view(buffer).substr(nl + 1, end - nl - 1));
            end = nl;
        }
        if (newest_first.size() >= keep) break;
        pending.assign(buffer, 0, end);
        // Dropping the text bounds memory use. The flag stays set while earlier pieces of the same
        // line are gathered, until take_line reaches its start and clears it.
        if (pending.size() > kMaxLine) {
            oversized = true;
            pending.clear();
        }
    }
    // Hands over the file's first line, but only if the walk reached the start and still needs
    // entries.
    if (pos == 0 && newest_first.size() < keep && (!pending.empty() || oversized || at_end)) take_line(pending);
    std::reverse(newest_first.begin(), newest_first.end());
    return newest_first;
}

// Kinds other than "answer" and "question" get the prefix 'm'. For "question" at 1000 ms the id
// starts with "q_3e8_".
std::string message_id(std::string_view kind, std::int64_t unix_ms) {
    const char prefix = kind == "answer" ? 'a' : kind == "question" ? 'q' : 'm';
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::uint32_t n = 0;
    if (since_epoch.count() > 0)
        n = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                                       1'000'000'000);
    const std::uint32_t clock_bits = (std::rotr(n, 3) << 1) ^ std::rotl(n, 7);
    static std::atomic<std::uint32_t> counter{0};
    // Computed once per process. Multiplying by an odd number modulo 2^32 maps different process
    // ids to different values.
    static const std::uint32_t pid_bits = static_cast<std::uint32_t>(::getpid()) * 0x9E3779B1u;
    const std::uint32_t count = counter.fetch_add(1, std::memory_order_relaxed);
    // Different odd multipliers spread the process id and the counter over all 32 bits.
    const std::uint32_t suffix = clock_bits ^ std::rotl(pid_bits, 16) ^ (count * 0x85EBCA6Bu);
    return fmt::format("{}_{:x}_{:04x}", prefix, static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_ms)), suffix);
}

// The returned value is the very entry that was appended, generated id and time included. The
// caller gets it only once the append has succeeded.
Result<json> post_message(std::string_view root, const MessageFields& fields) {
    if (fields.body.empty()) return fail("body must not be empty");
    MessageEntry entry;
    entry.id = message_id(fields.kind, now_millis());
    entry.kind = fields.kind;
    entry.from = fields.from;
    entry.to = fields.to;
    entry.body = fields.body;
    entry.ref = fields.ref;
    entry.ts = now_millis();
    json line = json(write_record(entry));
    auto path = TRY(sidecar_path(root, kMessagesFile));
    TRY(append_jsonl(path, line));
    return line;
}

Result<void> audit_record(std::string_view root, std::string_view tool, const json& args) {
    AuditEntry entry{args, std::string(tool), now_millis()};
    auto path = TRY(sidecar_path(root, kAuditFile));
    return append_jsonl(path, json(write_record(entry)));
}

// An entry without a usable time counts as 0, so any since_ts above 0 filters it out.
std::uint64_t entry_millis(const json& entry) {
    if (!entry.is_object()) return 0;
    auto it = entry.find("ts");
    if (it == entry.end()) return 0;
    std::uint64_t ts = 0;
    if (it->is_number_unsigned()) ts = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) ts = static_cast<std::uint64_t>(it->get<std::int64_t>());
    else return 0;
    // For example, 1,700,000,000 becomes 1,700,000,000,000, while a value already in milliseconds
    // is kept. Values below the threshold are too small for the multiplication to overflow.
    return ts < kSecondsBelow ? ts * 1000 : ts;
}

Result<ordered_json> list_messages(std::string_view root, std::uint32_t limit, const ListFilter& filter) {
    return list_log(root, kMessagesFile, "messages", limit, filter);
}

Result<ordered_json> query_audit_log(std::string_view root, std::uint32_t limit, const ListFilter& filter) {
    return list_log(root, kAuditFile, "entries", limit, filter);
}

}  // namespace corvane::agent_comm
