// Reconciling a file of a workspace's ".corvane" folder that two machines both wrote: either side
// may hold anything. Append-style logs keep every entry of both sides, the chat thread file keeps
// both sides' threads, anything else is settled whole with the other side handed back.
//
// The first byte picks the file's kind (0: a ".jsonl" log, 1: "chat-current.json", 2: any other
// file) and which side is newer; the rest is the local side, a NUL byte, then the remote side
// (no NUL: only the local side exists).
#include "core/json_strict.h"
#include "core/text.h"
#include "features/sidecar_merge/sidecar_merge.h"
#include "fuzz/fuzz_target.h"

using namespace corvane;
using sidecar_merge::merge_file;

CORVANE_FUZZ_TARGET(sidecar_merge) {
    if (size < 1) return 0;
    static const char* const names[] = {"events.jsonl", "chat-current.json", "notes.json"};
    const std::string name = names[data[0] % 3];
    const bool local_newer = (data[0] / 3) % 2;
    std::string_view rest = fuzz::as_text(data + 1, size - 1);
    const auto nul = rest.find('\0');
    const std::optional<std::string> local(std::string(rest.substr(0, nul)));
    const std::optional<std::string> remote =
        nul == std::string_view::npos ? std::nullopt : std::optional<std::string>(std::string(rest.substr(nul + 1)));

    auto result = merge_file(name, local, remote, local_newer);
    if (!remote || *local == *remote) {
        FUZZ_CHECK(result.merged == *local && !result.conflict);
        return 0;
    }
    if (result.conflict) {
        // Settled whole: nothing is lost, one side is kept and the other handed back.
        FUZZ_CHECK((result.merged == *local && *result.conflict == *remote) ||
                   (result.merged == *remote && *result.conflict == *local));
        FUZZ_CHECK(name != "events.jsonl");
        return 0;
    }
    if (name == "events.jsonl") {
        // Every line ends with a line feed, the text is UTF-8, and merging again with either side
        // brings nothing new.
        FUZZ_CHECK(result.merged.empty() || result.merged.back() == '\n');
        FUZZ_CHECK(is_valid_utf8(result.merged));
        FUZZ_CHECK(merge_file(name, result.merged, local, local_newer).merged == result.merged);
        FUZZ_CHECK(merge_file(name, result.merged, remote, local_newer).merged == result.merged);
    } else {
        // A merged chat file is JSON with its thread list, at least as long as the local one.
        FUZZ_CHECK(name == "chat-current.json");
        auto merged = parse_strict(result.merged);
        FUZZ_CHECK(merged.has_value());
        auto mine = parse_strict(*local);
        FUZZ_CHECK(mine.has_value());
        FUZZ_CHECK((*merged)["threads"].size() >= (*mine)["threads"].size());
    }
    return 0;
}
