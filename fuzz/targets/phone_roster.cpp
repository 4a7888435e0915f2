// The device roster in the inbox folder as every desktop reads it: the shared list
// "roster.request.json" and each desktop's own "roster.{id}.json". The input is the shared list's
// text, then, each after a NUL byte, the texts of device files (named after the "id" they give, or
// by their place when they give none); "NOW" in a text stands for the current time in
// milliseconds, so that entries can be fresh. Every entry read is a fresh object from one of the
// files; a fresh device file under its own name is in the list, a stale one is removed and its id
// is gone from the list; writing the list back changes nothing the next reader sees, and is not
// written a second time; an entry this desktop writes reads back as itself.
#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "core/time.h"
#include "features/phone/phone.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

using namespace corvane;
using namespace corvane::phone;
namespace fs = std::filesystem;

namespace {

// Room on either side of the freshness bound, so that the time a run takes cannot change what
// is fresh between two reads.
constexpr int64_t kMargin = 60'000;

std::string with_now(std::string_view text, int64_t now) {
    std::string out(text);
    const std::string value = std::to_string(now);
    for (size_t at = out.find("NOW"); at != std::string::npos; at = out.find("NOW", at + value.size()))
        out.replace(at, 3, value);
    return out;
}

std::optional<std::string> id_of(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("id");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

int64_t age_of(const json& entry, int64_t now) {
    auto it = entry.is_object() ? entry.find("lastSeen") : entry.end();
    const uint64_t seen = it != entry.end() ? non_negative_integer(*it).value_or(0) : 0;
    if (seen == 0) return std::numeric_limits<int64_t>::max();
    return seen >= static_cast<uint64_t>(now) ? 0 : static_cast<int64_t>(static_cast<uint64_t>(now) - seen);
}

bool near_the_bound(int64_t age) { return age != std::numeric_limits<int64_t>::max() && age > kRosterFreshMs - kMargin && age < kRosterFreshMs + kMargin; }

struct DeviceFile {
    std::string name;
    std::optional<json> entry;  // as read
};

}  // namespace

CORVANE_FUZZ_TARGET(phone_roster) {
    static const fs::path inbox = fuzz::scratch_folder("phone-roster");
    static const fs::path own = fuzz::scratch_folder("phone-own");
    const int64_t now = unix_millis_now();
    std::vector<std::string> texts;
    const std::string_view input = fuzz::as_text(data, size);
    for (size_t start = 0;;) {
        const size_t end = input.find('\0', start);
        texts.push_back(with_now(input.substr(start, end == std::string_view::npos ? end : end - start), now));
        if (end == std::string_view::npos || texts.size() == 9) break;
        start = end + 1;
    }

    fuzz::renew_folder(inbox);
    FUZZ_CHECK(write_file_atomic(inbox / kRosterRequest, texts.front()).has_value());
    std::vector<DeviceFile> files;
    bool close_call = false;
    std::vector<json> shared;
    if (auto list = read_json_file(inbox / kRosterRequest); list && list->is_object())
        if (auto devices = list->find("devices"); devices != list->end() && devices->is_array())
            shared.assign(devices->begin(), devices->end());
    for (const auto& entry : shared) close_call |= near_the_bound(age_of(entry, now));
    for (size_t i = 1; i < texts.size(); ++i) {
        auto parsed = parse_strict(texts[i]);
        auto id = parsed ? id_of(*parsed) : std::nullopt;
        std::string name = id ? device_file_name(*id) : fmt::format("roster.p{}.json", i);
        if (name == kRosterRequest || name.size() > 200) continue;
        if (std::any_of(files.begin(), files.end(), [&](const DeviceFile& f) { return f.name == name; })) continue;
        FUZZ_CHECK(write_file_atomic(inbox / name, texts[i]).has_value());
        files.push_back({name, read_json_file(inbox / name)});
        if (files.back().entry) close_call |= near_the_bound(age_of(*files.back().entry, now));
    }

    const auto list = read_devices_at(inbox, now);
    std::vector<json> sources = shared;
    for (const auto& file : files)
        if (file.entry) sources.push_back(*file.entry);
    for (const auto& entry : list) {
        FUZZ_CHECK(entry.is_object() && is_fresh(entry, now));
        FUZZ_CHECK(std::find(sources.begin(), sources.end(), entry) != sources.end());
    }
    for (const auto& file : files) {
        std::error_code ec;
        const bool present = fs::exists(inbox / file.name, ec);
        auto id = file.entry ? id_of(*file.entry) : std::nullopt;
        const bool own_name = id && device_file_name(*id) == file.name;
        if (!own_name) {
            // Not a device's file: left alone.
            FUZZ_CHECK(present);
            continue;
        }
        if (is_fresh(*file.entry, now)) {
            FUZZ_CHECK(present && std::find(list.begin(), list.end(), *file.entry) != list.end());
        } else {
            FUZZ_CHECK(!present);
            FUZZ_CHECK(std::none_of(list.begin(), list.end(), [&](const json& e) { return id_of(e) == id; }));
        }
    }
    // Fresh shared entries keep their order.
    std::vector<json> kept;
    for (const auto& entry : list)
        if (std::find(shared.begin(), shared.end(), entry) != shared.end()) kept.push_back(entry);
    size_t at = 0;
    for (const auto& entry : kept) {
        while (at < shared.size() && shared[at] != entry) ++at;
        FUZZ_CHECK(at < shared.size());
    }

    if (!close_call) {
        // The list rewritten in the folder's layout is what the next reader reads, and it is not
        // written again. (The first reading above already took away the stale files.)
        const auto before = read_file_bytes(inbox / kRosterRequest);
        auto refreshed = refresh_shared(inbox);
        FUZZ_CHECK(refreshed.has_value());
        auto bytes = read_file_bytes(inbox / kRosterRequest);
        FUZZ_CHECK(bytes && before && *refreshed == (*before != *bytes));
        auto written = parse_strict(*bytes);
        FUZZ_CHECK(written && written->is_object() && written->size() == 3 && pretty(*written) == *bytes);
        FUZZ_CHECK(written->at("kind") == "corvane-roster" && written->at("v") == 1);
        const auto next = read_devices_at(inbox, unix_millis_now());
        FUZZ_CHECK(json(next) == written->at("devices"));
        for (const auto& entry : next) FUZZ_CHECK(std::find(sources.begin(), sources.end(), entry) != sources.end());
        auto again = refresh_shared(inbox);
        FUZZ_CHECK(again && !*again);
    }

    // This desktop's entry, built from the first device text as the page's device, written and
    // read back by the next desktop.
    if (texts.size() < 2) return 0;
    auto device = parse_strict(texts[1]);
    if (!device) return 0;
    const json entry = build_entry(*device, json::array(), json::array({{{"id", 3}}}), std::nullopt);
    FUZZ_CHECK(entry.size() == 9 && entry.at("id").is_string() && entry.at("name").is_string());
    fuzz::renew_folder(own);
    const std::string id = entry.at("id").get<std::string>();
    // (A name too long for the file system fails like any other write, after its retries.)
    if (device_file_name(id).size() > 200) return 0;
    auto written = write_device_entry(own, entry);
    FUZZ_CHECK(written.has_value() == !id.empty());
    // The id "request" names the shared list itself; the shared list's reader skips it.
    if (!written || device_file_name(id) == kRosterRequest) return 0;
    const auto read = read_devices_at(own, now);
    if (is_fresh(entry, now)) FUZZ_CHECK(read.size() == 1 && read.front() == entry);
    else FUZZ_CHECK(read.empty() && fs::is_empty(own));
    return 0;
}
