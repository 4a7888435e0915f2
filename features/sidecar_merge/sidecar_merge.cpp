/*
 * Reconciles the local and the remote copy of one file into a MergeResult. merge_file settles the
 * trivial cases, then picks a way by name: merging lines, merging threads, or taking one side
 * whole. Line merging runs collect_lines over local and then remote with one shared set of keys,
 * so the order of those two calls decides which spelling of an entry survives. Thread merging
 * edits the parsed local document in place and gives no result when either side has an unexpected
 * shape, which sends merge_file on to whole_file.
 */
#include "features/sidecar_merge/sidecar_merge.h"

#include "core/json.h"
#include "core/json_strict.h"
#include "core/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace corvane::sidecar_merge {
namespace {

// Length of `text` without its trailing Unicode white space. `text` is valid UTF-8.
size_t end_without_trailing_space(std::string_view text) {
    // U8_PREV moves "at" back over one whole character, and "end" follows only once that character
    // has proved to be white space, so the cut never falls inside a character. For the ten bytes
    // {"id":1} \r the end goes 10, 9, 8 and stops at the brace.
    int32_t end = static_cast<int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    while (end > 0) {
        int32_t at = end;
        UChar32 c;
        U8_PREV(bytes, 0, at, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = at;
    }
    return static_cast<size_t>(end);
}

// Offset of the first character that is not Unicode white space.
size_t start_without_leading_space(std::string_view text) {
    // A text of nothing but white space yields its full length, which substr accepts and turns
    // into an empty text.
    int32_t at = 0;
    const int32_t length = static_cast<int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    while (at < length) {
        int32_t next = at;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        at = next;
    }
    return static_cast<size_t>(at);
}

// An entry's identity: ids and text keys live apart, so no id can stand for a text line.
using EntryKey = std::pair<bool /* is text */, std::string>;

struct Line {
    std::string text;
    std::optional<int64_t> ts;
};

std::optional<std::string> id_of(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("id");
    if (it == entry.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer() && !it->is_number_unsigned()) return std::to_string(it->get<int64_t>());
    // An unsigned value can lie beyond i64: 9223372036854775807 still counts as an id,
    // 9223372036854775808 does not, and its line is then identified by its text.
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return std::to_string(it->get<uint64_t>());
    return std::nullopt;
}

// A fraction, a string or a number beyond i64 gives no time; the line then sorts among the untimed
// ones instead of failing the merge.
std::optional<int64_t> time_of(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("ts");
    if (it == entry.end()) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(it->get<uint64_t>());
    return std::nullopt;
}

// Appends the lines of one side whose key is not in "seen" yet. Both containers are shared by the
// two sides, so a repeat is dropped whether it comes from the same side or the other one.
void collect_lines(std::string_view bytes, std::set<EntryKey>& seen, std::vector<Line>& kept) {
    const std::string text = to_utf8_lossy(bytes);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline. The end is then the text's size and "start" lands
        // one past it, which stops the loop.
        if (end == std::string::npos) end = text.size();
        std::string_view raw(text.data() + start, end - start);
        start = end + 1;
        raw = raw.substr(0, end_without_trailing_space(raw));  // takes a "\r" before the "\n" too
        if (raw.empty()) continue;

        auto parsed = parse_strict(raw);
        std::optional<std::string> id = parsed ? id_of(*parsed) : std::nullopt;
        EntryKey key = id ? EntryKey{false, std::move(*id)}
                          : EntryKey{true, std::string(raw.substr(start_without_leading_space(raw)))};
        if (!seen.insert(std::move(key)).second) continue;
        // "raw" points into the local "text", which dies with this call, so the line is copied.
        // Its leading space is kept although a text key ignores it.
        kept.push_back(Line{std::string(raw), parsed ? time_of(*parsed) : std::nullopt});
    }
}

MergeResult merge_json_lines(std::string_view local, std::string_view remote) {
    std::set<EntryKey> seen;
    std::vector<Line> kept;
    collect_lines(local, seen, kept);
    collect_lines(remote, seen, kept);
    // Untimed lines first, then by time; stable, so equal places keep the order of collection.
    std::stable_sort(kept.begin(), kept.end(), [](const Line& a, const Line& b) {
        // Two untimed lines compare as not less in both directions, which the sort needs for a
        // consistent order. Times 5, none, 3 come out as none, 3, 5.
        if (!a.ts || !b.ts) return !a.ts && b.ts;
        return *a.ts < *b.ts;
    });
    MergeResult result;
    for (const auto& line : kept) {
        result.merged += line.text;
        result.merged += '\n';
    }
    return result;
}

std::optional<std::string> string_id(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("id");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Merges the remote threads into `local` (both parsed, both with a "threads" list).
void merge_threads(json& local, const json& remote) {
    json& threads = local["threads"];
    std::map<std::string, size_t> index;  // thread id -> position in `threads`
    // emplace leaves an existing entry alone, so when two local threads share an id the first one
    // receives the remote messages.
    for (size_t i = 0; i < threads.size(); ++i)
        if (auto id = string_id(threads[i])) index.emplace(*id, i);

    for (const json& thread : remote["threads"]) {
        auto id = string_id(thread);
        if (!id) continue;
        auto known = index.find(*id);
        if (known == index.end()) {
            // The size before push_back is the new thread's position. Indexing it lets a later
            // remote thread with the same id add its messages here instead of being appended
            // again.
            index.emplace(*id, threads.size());
            threads.push_back(thread);
            continue;
        }
        // Found by position each time, because push_back may move the elements and would leave a
        // stored reference dangling.
        json& mine = threads[known->second];
        auto theirs = thread.find("messages");
        if (theirs == thread.end() || !theirs->is_array()) continue;
        auto own = mine.find("messages");
        if (own == mine.end() || !own->is_array()) continue;  // nowhere to put them
        std::set<std::string> have;
        for (const json& message : *own)
            if (auto message_id = string_id(message)) have.insert(*message_id);
        // The ids collected before appending decide alone: two new remote messages sharing an id
        // are both kept.
        for (const json& message : *theirs) {
            auto message_id = string_id(message);
            // A message with no id or an empty one cannot be matched, so it is appended even when
            // an equal one is present.
            if (!message_id || message_id->empty() || !have.count(*message_id)) own->push_back(message);
        }
    }
}

bool has_thread_list(const json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("threads");
    return it != value.end() && it->is_array();
}

std::optional<MergeResult> merge_chat(std::string_view local, std::string_view remote) {
    auto mine = parse_strict(local);
    auto theirs = parse_strict(remote);
    // merge_threads uses [] on a const document, which requires the key to exist, so both shapes
    // are checked before it runs.
    if (!mine || !theirs || !has_thread_list(*mine) || !has_thread_list(*theirs)) return std::nullopt;
    merge_threads(*mine, *theirs);
    try {
        // dump throws when a string in the document is not valid UTF-8.
        return MergeResult{mine->dump(2), std::nullopt};
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The length check must come first: with a shorter text the subtraction would wrap around and
    // substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

MergeResult whole_file(std::string_view local, std::string_view remote, bool local_newer) {
    if (local_newer) return MergeResult{std::string(local), std::string(remote)};
    return MergeResult{std::string(remote), std::string(local)};
}

MergeResult merge_file(std::string_view name, const std::optional<std::string>& local,
                       const std::optional<std::string>& remote, bool local_newer) {
    if (!local && !remote) return {};
    if (!local) return MergeResult{*remote, std::nullopt};
    if (!remote) return MergeResult{*local, std::nullopt};
    // Equal sides return their bytes untouched, before a merge could sort or re-print them.
    if (*local == *remote) return MergeResult{*local, std::nullopt};
    if (ends_with(name, ".jsonl")) return merge_json_lines(*local, *remote);
    if (name == "chat-current.json")
        if (auto merged = merge_chat(*local, *remote)) return std::move(*merged);
    return whole_file(*local, *remote, local_newer);
}

}  // namespace corvane::sidecar_merge
