// The relay's answers as the relay client reads them: the list of workspaces, the list of backup
// versions, the push answer and the message for a failed reply. The input's first byte picks the
// reply's status; the rest is its body. Lists read leniently: one record per element of the named
// array (none without it), each field the element's value of the right kind or 0 and "", and a
// record written for the page reads back the same, its keys in field order. A failure's message
// names its label, and its detail is the JSON "detail" string or the body's first 120 characters.
#include "core/http/http.h"
#include "core/json_record.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "features/relay/relay.h"
#include "fuzz/fuzz_target.h"

#include <fmt/format.h>

#include <limits>

using namespace corvane;
using namespace corvane::relay;

namespace {

constexpr long kStatuses[] = {200, 201, 204, 299, 199, 300, 400, 401, 403, 404, 413, 429, 500, 502, 503, 0};

// The field rules, stated once more without the reader: a non-negative JSON integer, else 0.
std::uint64_t unsigned_or_zero(const json& item, const char* key) {
    if (!item.is_object()) return 0;
    auto it = item.find(key);
    if (it == item.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    return it->get<std::int64_t>() >= 0 ? it->get<std::uint64_t>() : 0;
}

// A JSON integer that fits a signed 64-bit number, else 0.
std::int64_t signed_or_zero(const json& item, const char* key) {
    if (!item.is_object()) return 0;
    auto it = item.find(key);
    if (it == item.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? it->get<std::int64_t>()
                   : 0;
    return it->get<std::int64_t>();
}

const json* elements(const json& answer, const char* key) {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it != answer.end() && it->is_array() ? &*it : nullptr;
}

// Written for the page and read back: the same record, its keys in the order of its fields.
template <class T>
void check_written(const T& record, std::initializer_list<std::string_view> keys) {
    const std::string text = dump_record(record);
    auto back = parse_record<T>(text);
    FUZZ_CHECK(back && dump_record(*back) == text);
    size_t at = 0;
    for (auto key : keys) {
        const size_t found = text.find(fmt::format("\"{}\":", key), at);
        FUZZ_CHECK(found != std::string::npos);
        at = found;
    }
}

void check_lists(const json& answer) {
    const auto workspaces = read_workspaces(answer);
    const json* items = elements(answer, "workspaces");
    FUZZ_CHECK(workspaces.size() == (items ? items->size() : 0));
    for (size_t i = 0; i < workspaces.size(); ++i) {
        const json& item = (*items)[i];
        const auto& ws = workspaces[i];
        auto id = item.is_object() ? item.find("ws") : item.end();
        FUZZ_CHECK(ws.id == (item.is_object() && id != item.end() && id->is_string() ? id->get<std::string>() : ""));
        FUZZ_CHECK(ws.lastAt == signed_or_zero(item, "last_at"));
        FUZZ_CHECK(ws.bytes == unsigned_or_zero(item, "bytes"));
        FUZZ_CHECK(ws.versions == unsigned_or_zero(item, "versions"));
        check_written(ws, {"id", "lastAt", "bytes", "versions"});
    }

    const auto snaps = read_snaps(answer);
    items = elements(answer, "versions");
    FUZZ_CHECK(snaps.size() == (items ? items->size() : 0));
    for (size_t i = 0; i < snaps.size(); ++i) {
        const json& item = (*items)[i];
        FUZZ_CHECK(snaps[i].version == unsigned_or_zero(item, "ver"));
        FUZZ_CHECK(snaps[i].at == signed_or_zero(item, "ts"));
        FUZZ_CHECK(snaps[i].bytes == unsigned_or_zero(item, "bytes"));
        check_written(snaps[i], {"version", "at", "bytes"});
    }

    PushAnswer pushed{.workspaceId = "ab12", .bytes = 99};
    read_push_answer(answer, pushed);
    FUZZ_CHECK(pushed.version == unsigned_or_zero(answer, "version"));
    FUZZ_CHECK(pushed.dropped == unsigned_or_zero(answer, "dropped"));
    FUZZ_CHECK(pushed.workspaceId == "ab12" && pushed.bytes == 99);
    check_written(pushed, {"workspaceId", "version", "bytes", "dropped"});
}

void check_error(long status, const std::string& body, const std::optional<json>& parsed) {
    http::Response reply;
    reply.status = status;
    reply.body = body;
    for (std::string_view label : {"push", "push part 3/4", "sidecar pull"}) {
        const std::string message = relay_error(label, reply);
        FUZZ_CHECK(is_valid_utf8(message));
        const std::string head = fmt::format("relay {}: ", label);
        FUZZ_CHECK(message.starts_with(head));
        if (status == 404 || status == 413) {
            // Fixed texts: nothing of the body shows.
            FUZZ_CHECK(message == relay_error(label, http::Response{.status = status}));
            continue;
        }
        const std::string generic = fmt::format("{}HTTP {} ", head, status);
        FUZZ_CHECK(message.starts_with(generic));
        const std::string_view detail = std::string_view(message).substr(generic.size());
        const json* given = nullptr;
        if (parsed && parsed->is_object())
            if (auto it = parsed->find("detail"); it != parsed->end() && it->is_string()) given = &*it;
        if (given) {
            FUZZ_CHECK(detail == given->get_ref<const std::string&>());
        } else {
            const std::string text = to_utf8_lossy(body);
            FUZZ_CHECK(std::string_view(text).starts_with(detail));
            FUZZ_CHECK(detail == first_chars(text, 120));
        }
    }
}

}  // namespace

CORVANE_FUZZ_TARGET(relay_answer) {
    if (size == 0) return 0;
    const long status = kStatuses[data[0] % std::size(kStatuses)];
    const std::string body(fuzz::as_text(data + 1, size - 1));
    std::optional<json> parsed;
    if (auto value = parse_strict(body)) parsed = std::move(*value);
    if (parsed) check_lists(*parsed);
    // Any value at all, read as an answer, gives empty lists and zeros rather than a failure.
    check_lists(json(body));
    check_error(status, body, parsed);
    return 0;
}
