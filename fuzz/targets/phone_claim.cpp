// A capture's claim file ".{stem}.claim.json" as a desktop reads it before it takes the capture,
// with other desktops' roster files beside it. The input's first byte says whether this desktop
// is designated; then the claim's text and, each after a NUL byte, roster device files and last
// the capture's sidecar. "NOWMS" and "NOW" in a text stand for the current time in milliseconds
// and in seconds. A claim of this desktop is renewed and taken; a fresh claim of another is left
// byte for byte and not taken; a capture taken leaves this desktop's claim with the current time,
// one not taken leaves the file as it was; releasing removes only this desktop's claim.
#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/time.h"
#include "features/phone/phone.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch.h"

#include <fmt/format.h>

using namespace corvane;
using namespace corvane::phone;
namespace fs = std::filesystem;

namespace {

const std::string kOwn = "desk";

std::string replaced(std::string text, std::string_view token, const std::string& value) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
    return text;
}

std::optional<std::string> node_of(const std::optional<json>& claim) {
    if (!claim || !claim->is_object()) return std::nullopt;
    auto it = claim->find("node");
    if (it == claim->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// This desktop's claim, written between `before` and `after` (seconds).
bool own_claim(const fs::path& path, int64_t before, int64_t after) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return false;
    auto claim = parse_strict(*bytes);
    if (!claim || !claim->is_object() || claim->size() != 2 || node_of(*claim) != kOwn) return false;
    auto ts = claim->find("ts");
    if (ts == claim->end() || !ts->is_number_integer()) return false;
    const int64_t at = ts->get<int64_t>();
    return at >= before && at <= after && *bytes == fmt::format(R"({{"node":"{}","ts":{}}})", kOwn, at);
}

}  // namespace

CORVANE_FUZZ_TARGET(phone_claim) {
    static const fs::path inbox = fuzz::scratch_folder("phone-claim");
    if (size == 0) return 0;
    const bool designated = (data[0] & 1) != 0;
    const int64_t before = unix_seconds_now();
    const std::string now_ms = std::to_string(unix_millis_now());
    const std::string now_s = std::to_string(before);
    std::vector<std::string> texts;
    const std::string_view input = fuzz::as_text(data + 1, size - 1);
    for (size_t start = 0;;) {
        const size_t end = input.find('\0', start);
        std::string text(input.substr(start, end == std::string_view::npos ? end : end - start));
        texts.push_back(replaced(replaced(std::move(text), "NOWMS", now_ms), "NOW", now_s));
        if (end == std::string_view::npos || texts.size() == 6) break;
        start = end + 1;
    }
    fuzz::renew_folder(inbox);
    const fs::path path = inbox / ".c.claim.json";
    if (!texts.front().empty()) FUZZ_CHECK(write_file_atomic(path, texts.front()).has_value());
    // The roster's shared list, so that the device files count, then the device files.
    FUZZ_CHECK(write_file_atomic(inbox / kRosterRequest, "{}").has_value());
    const size_t devices_end = texts.size() >= 3 ? texts.size() - 1 : texts.size();
    for (size_t i = 1; i < devices_end; ++i) {
        auto entry = parse_strict(texts[i]);
        std::string name = fmt::format("roster.p{}.json", i);
        if (entry && entry->is_object())
            if (auto id = entry->find("id"); id != entry->end() && id->is_string()) name = device_file_name(id->get<std::string>());
        if (name.size() <= 200) FUZZ_CHECK(write_file_atomic(inbox / name, texts[i]).has_value());
    }
    if (devices_end < texts.size()) FUZZ_CHECK(write_file_atomic(inbox / "c.corvane.json", texts.back()).has_value());

    const auto claim = read_json_file(path);
    const auto node = node_of(claim);
    const auto before_bytes = read_file_bytes(path);
    bool taken = false;
    {
        fuzz::ScopedEnv id("CORVANE_NODE_ID", kOwn);
        // The sidecar is read once, without a pause: it is here or it is not.
        auto result = phone_claim_capture_sync(inbox, "c", designated, ClaimTiming{1, std::chrono::milliseconds(0)});
        FUZZ_CHECK(result.has_value());
        taken = *result;
        const int64_t after = unix_seconds_now();
        if (node == kOwn) FUZZ_CHECK(taken);
        if (node && *node != kOwn) {
            auto ts = claim->find("ts");
            const uint64_t at = ts != claim->end() ? non_negative_integer(*ts).value_or(0) : 0;
            const uint64_t now = static_cast<uint64_t>(before);
            // Younger than its life on both sides of the call: another desktop has it.
            if (at + kClaimLifeSecs > static_cast<uint64_t>(after) || at > now) FUZZ_CHECK(!taken);
        }
        if (taken) {
            FUZZ_CHECK(own_claim(path, before, after));
        } else {
            auto now_bytes = read_file_bytes(path);
            FUZZ_CHECK(now_bytes.has_value() == before_bytes.has_value());
            if (now_bytes) FUZZ_CHECK(*now_bytes == *before_bytes);
        }
        // Releasing takes away this desktop's claim only.
        phone_release_claim_sync(inbox, "c");
        std::error_code ec;
        if (taken) FUZZ_CHECK(!fs::exists(path, ec));
        else if (before_bytes) FUZZ_CHECK(read_file_bytes(path).value_or("") == *before_bytes);
    }
    // No other stem is claimed by the way.
    for (const auto& entry : fs::directory_iterator(inbox)) {
        const std::string name = entry.path().filename().string();
        FUZZ_CHECK(!name.ends_with(".claim.json") || name == ".c.claim.json");
    }
    return 0;
}
