#include "features/relay/relay.h"
#include "features/relay/request.h"

#include "core/http/http.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "features/sync_crypto/sync_crypto.h"

#include <cstdlib>
#include <limits>

namespace corvane::relay {

namespace {

constexpr std::string_view kRelayBase = "https://relay.corvane.app";

std::uint64_t non_negative(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
    return 0;
}

std::int64_t signed_seconds(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return 0;
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(value) : 0;
    }
    if (found->is_number_integer()) return found->get<std::int64_t>();
    return 0;
}

const json* array_at(const json& answer, const char* key) {
    if (!answer.is_object()) return nullptr;
    auto found = answer.find(key);
    if (found == answer.end() || !found->is_array()) return nullptr;
    return &*found;
}

}  // namespace

namespace detail {

// The request every relay call starts from: the credential, our user agent, and the whole-
// request cap that lists and the commit keep.
http::Request request(std::string method, std::string url, const std::string& token) {
    http::Request out{.method = std::move(method), .url = std::move(url)};
    out.headers = {{"Authorization", "Bearer " + token}, {"User-Agent", "corvane-pro/1.0"}};
    out.timeouts.total = std::chrono::seconds(300);
    return out;
}

// Blob transfers: a 40 MiB chunk cannot always go up within five minutes on a slow uplink, so
// they are bounded by a connect time-out and a stall limit instead of a whole-request cap.
void blob_timeouts(http::Request& request) {
    request.timeouts.total.reset();
    request.timeouts.connect = std::chrono::seconds(10);
    request.timeouts.idle = std::chrono::seconds(60);
}

Result<void> client_ready() {
    if (!http::ready()) return fail("client: the HTTP library could not be set up");
    return ok();
}

}  // namespace detail

std::string base() {
    if (const char* value = std::getenv("CORVANE_RELAY_BASE"); value && is_valid_utf8(value)) return value;
    return std::string(kRelayBase);
}

std::string relay_error(std::string_view what, const http::Response& reply) {
    std::string detail;
    bool from_json = false;
    if (auto parsed = parse_strict(reply.body); parsed && parsed->is_object()) {
        auto found = parsed->find("detail");
        if (found != parsed->end() && found->is_string()) {
            detail = found->get<std::string>();
            from_json = true;
        }
    }
    if (!from_json) detail = std::string(first_chars(to_utf8_lossy(reply.body), 120));
    if (reply.status == 404) return fmt::format("relay {}: the relay holds nothing for this workspace under your account", what);
    if (reply.status == 413) return fmt::format("relay {}: that snapshot is too large to store off-machine", what);
    return fmt::format("relay {}: HTTP {} {}", what, reply.status, detail);
}

std::vector<RemoteWorkspace> read_workspaces(const json& answer) {
    std::vector<RemoteWorkspace> out;
    const json* items = array_at(answer, "workspaces");
    if (!items) return out;
    for (const auto& item : *items) {
        RemoteWorkspace ws;
        if (item.is_object()) {
            if (auto id = item.find("ws"); id != item.end() && id->is_string()) ws.id = id->get<std::string>();
            ws.lastAt = signed_seconds(item, "last_at");
            ws.bytes = non_negative(item, "bytes");
            ws.versions = non_negative(item, "versions");
        }
        out.push_back(std::move(ws));
    }
    return out;
}

std::vector<RemoteSnap> read_snaps(const json& answer) {
    std::vector<RemoteSnap> out;
    const json* items = array_at(answer, "versions");
    if (!items) return out;
    for (const auto& item : *items) {
        RemoteSnap snap;
        if (item.is_object()) {
            snap.version = non_negative(item, "ver");
            snap.at = signed_seconds(item, "ts");
            snap.bytes = non_negative(item, "bytes");
        }
        out.push_back(snap);
    }
    return out;
}

void read_push_answer(const json& answer, PushAnswer& out) {
    // (A value that is no object has no members: both read 0.)
    out.version = non_negative(answer, "version");
    out.dropped = non_negative(answer, "dropped");
}

Result<json> put_blob(std::string blob, const ProgressSink& sink, const std::string& workspace_id,
                      const std::string& kind, const std::string& token) {
    auto root = base();
    std::uint64_t total = blob.size();
    auto tell = [&](std::uint64_t sent, std::uint64_t parts, std::uint64_t part) {
        if (sink) sink(UploadProgress{workspace_id, kind, sent, total, part, parts});
    };
    auto octets = [](http::Request& request) { request.headers.push_back({"Content-Type", "application/octet-stream"}); };
    if (total <= kChunkSize) {
        tell(0, 1, 0);
        auto request = detail::request("PUT", fmt::format("{}/v1/ws/{}/{}", root, workspace_id, kind), token);
        detail::blob_timeouts(request);
        octets(request);
        request.body = std::move(blob);
        auto reply = http::send(request);
        if (!reply) return fail("relay push: {}", reply.error().text);
        if (reply->status < 200 || reply->status > 299) return fail(relay_error("push", *reply));
        tell(total, 1, 1);
        auto parsed = parse_strict(reply->body);
        if (!parsed) return fail("relay push json: {}", parsed.error());
        return *parsed;
    }
    auto upload = TRY(sync_crypto::random_hex_id(8));
    std::uint64_t parts = (total + kChunkSize - 1) / kChunkSize;
    tell(0, parts, 0);
    std::uint64_t sent = 0;
    for (std::uint64_t i = 0; sent < total; ++i) {
        auto size = std::min<std::uint64_t>(kChunkSize, total - sent);
        auto request = detail::request("PUT", fmt::format("{}/v1/ws/{}/{}/chunk/{}/{}", root, workspace_id, kind, upload, i), token);
        detail::blob_timeouts(request);
        octets(request);
        request.body = blob.substr(sent, size);
        auto reply = http::send(request, http::IntoMemory{1 << 20});
        if (!reply) return fail("relay push part {}/{}: {}", i + 1, parts, reply.error().text);
        if (reply->status < 200 || reply->status > 299)
            return fail(relay_error(fmt::format("push part {}/{}", i + 1, parts), *reply));
        sent += size;
        tell(sent, parts, i + 1);
    }
    blob.clear();
    blob.shrink_to_fit();
    auto request = detail::request("POST", fmt::format("{}/v1/ws/{}/{}/commit/{}?parts={}", root, workspace_id, kind, upload, parts), token);
    auto reply = http::send(request);
    if (!reply) return fail("relay commit: {}", reply.error().text);
    if (reply->status < 200 || reply->status > 299) return fail(relay_error("commit", *reply));
    auto parsed = parse_strict(reply->body);
    if (!parsed) return fail("relay commit json: {}", parsed.error());
    return *parsed;
}

}  // namespace corvane::relay
