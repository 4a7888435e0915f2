/*
 * Reads and appends to one JSON file of links under a workspace root. An append holds a writer
 * lock while it reads the envelope, adds an item, writes a temporary file and swaps it in only if
 * the file on disk is as it was before reading. A read takes no lock. Both endpoints of a new link
 * pass through relativize_link_ref, so places inside the workspace are stored without its absolute
 * path. The id counter is the one piece of state shared between calls.
 */
#include "features/links/links.h"

#include "core/text.h"
#include "core/time.h"
#include "features/confine/confine.h"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>

namespace corvane::links {
namespace {

// Keeps ids apart when two links fall in the same millisecond: at 255 ms with the counter at 10
// the id is ln_ff_a, and the next is ln_ff_b. It starts at 0 in each process.
std::atomic<std::uint64_t> g_link_seq{0};

std::optional<fs::path> resolved(const fs::path& path) {
    char out[PATH_MAX];
    if (!::realpath(path.c_str(), out)) return std::nullopt;
    return fs::path(out);
}

// The canonical form of a path that may not exist yet: its folder resolved and its name joined.
std::optional<fs::path> canon(const fs::path& path) {
    if (auto whole = resolved(path)) return whole;
    // Only the last component may be missing. When its folder does not resolve either, or the path
    // ends in a slash, there is no canonical form.
    if (!path.has_parent_path() || !path.has_filename()) return std::nullopt;
    auto parent = resolved(path.parent_path());
    if (!parent) return std::nullopt;
    return *parent / path.filename();
}

bool is_regular(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> read_text(const fs::path& file) {
    auto bytes = confine::read_bytes(file);
    if (!bytes) return fail("read links.json: {}", bytes.error());
    if (!is_valid_utf8(*bytes)) return fail("read links.json: stream did not contain valid UTF-8");
    return std::move(*bytes);
}

fs::path links_file(const fs::path& root) { return root / ".corvane" / "links.json"; }

// Answers hold generic values, whose objects list their keys in byte order.
json answer_value(const ordered_json& value) { return json::parse(value.dump()); }

}  // namespace

bridge::LinkRef relativize_link_ref(bridge::LinkRef ref, const fs::path& root) {
    fs::path candidate(ref.path);
    // A relative endpoint means a place in the workspace, not in the app's working folder.
    if (candidate.is_relative()) candidate = root / candidate;
    // Both sides are resolved, so a workspace opened through a symlink still matches. With root /w
    // and an existing folder a, "a/../b.md" becomes "b.md".
    auto canonical = canon(candidate);
    auto canonical_root = canon(root);
    if (!canonical || !canonical_root) return ref;
    auto rest = canonical->lexically_relative(*canonical_root);
    // Only the first component is compared, so a file named "..notes" counts as inside, while
    // "../x" comes back exactly as given. The root itself gives "." and is stored as an empty
    // path.
    if (rest.empty() || *rest.begin() == "..") return ref;
    ref.path = rest == "." ? std::string() : confine::path_text(rest);
    return ref;
}

Result<json> read_links(const fs::path& root) {
    fs::path file = links_file(root);
    if (!is_regular(file)) return json{{"items", json::array()}, {"total", 0}, {"updated_at", 0}};
    std::string text = TRY(read_text(file));
    auto envelope = parse_record<LinksEnvelope>(text);
    if (!envelope) return fail("parse links.json: {}", envelope.error());
    json items = json::array();
    for (const auto& item : envelope->items) items.push_back(answer_value(write_record(item)));
    // Braced values are evaluated left to right, so a count taken after the move below would be 0.
    std::size_t total = items.size();
    return json{{"items", std::move(items)},
                {"total", total},
                {"updated_at", envelope->updated_at},
                {"writer", envelope->writer}};
}

Result<json> append_link(const fs::path& root, bridge::LinkRef from, bridge::LinkRef to,
                         std::optional<std::string> label) {
    std::error_code ec;
    // The folder has to exist before canon runs: while links.json is absent, canon can resolve it
    // only through its parent.
    fs::create_directories(root / ".corvane", ec);
    if (ec) return fail("create .corvane dir: {}", ec.message());
    fs::path file = links_file(root);
    // Appends from bridge requests take turns; other programs are caught by the time check.
    confine::WriterLock writer(canon(file).value_or(file));

    bool existed = is_regular(file);
    LinksEnvelope envelope;
    std::optional<confine::FileTime> before;
    std::optional<mode_t> mode;
    if (existed) {
        // The time is taken before the content is read. An outside write that lands between the
        // two then shows as a change at the swap; with the order reversed it would go unnoticed
        // and be overwritten.
        before = confine::modified_time(file);
        mode = confine::permission_bits(file);
        std::string text = TRY(read_text(file));
        auto parsed = parse_record<LinksEnvelope>(text);
        if (!parsed) return fail("links.json exists but is not a valid envelope ({}); won't overwrite", parsed.error());
        envelope = std::move(*parsed);
    }

    std::int64_t now = std::max<std::int64_t>(0, unix_millis_now());
    std::string id = fmt::format("ln_{:x}_{:x}", now, g_link_seq.fetch_add(1, std::memory_order_relaxed));
    envelope.items.push_back(LinkItem{id, now, relativize_link_ref(std::move(from), root),
                                      relativize_link_ref(std::move(to), root), std::move(label)});
    envelope.updated_at = now;
    envelope.writer = "corvane_link";
    envelope.kind = "links";
    envelope.source = "corvane_pro";
    envelope.version = 1;

    std::string text = dump_record(envelope, 2);
    fs::path temp = confine::temp_sibling(file, "json");
    if (auto written = confine::write_temp_file(temp, text, mode); !written) {
        ::remove(temp.c_str());
        return fail("write tmp: {}", written.error());
    }
    // A file that was absent must still be absent: two first links must not lose one.
    auto replaced = confine::replace_if_unchanged(temp, file, existed ? before : std::nullopt);
    if (replaced.outcome == confine::ReplaceOutcome::changed)
        return fail("links.json was modified externally between read and write; retry");
    if (replaced.outcome == confine::ReplaceOutcome::rename_failed) return fail("rename tmp: {}", replaced.error);
    return json{{"id", id}, {"path", confine::path_text(file)}, {"total", envelope.items.size()}};
}

}  // namespace corvane::links
