// Capture claims: every desktop that sees a capture in the shared folder decides on its own,
// from the same files, which one of them takes it; the winner leaves ".{stem}.claim.json" so
// the others back off, and removes it when done.
#include "features/phone/phone.h"

#include "core/fs_write.h"
#include "core/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace corvane::phone {

namespace {

std::optional<std::string> string_member(const json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

uint64_t unsigned_member(const json& value, const char* key) {
    if (!value.is_object()) return 0;
    auto it = value.find(key);
    return it != value.end() ? non_negative_integer(*it).value_or(0) : 0;
}

uint64_t age_of(int64_t now, uint64_t then) {
    const uint64_t n = now < 0 ? 0 : static_cast<uint64_t>(now);
    return n > then ? n - then : 0;
}

Result<void> write_claim(const fs::path& path, const std::string& node) {
    const int64_t now = unix_seconds_now();
    const json claim{{"node", node}, {"ts", now < 0 ? 0 : now}};
    return write_file_in_place(path, claim.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The capture's target workspace from its sidecar, which may still be on its way: up to
// `reads` tries, a pause after each one that finds no JSON.
std::optional<std::string> sidecar_target(const fs::path& sidecar, const ClaimTiming& timing) {
    for (int i = 0; i < timing.sidecar_reads; ++i) {
        if (auto value = read_json_file(sidecar)) {
            auto target = string_member(*value, "targetWorkspace");
            if (!target || target->empty()) return std::nullopt;
            return target;
        }
        std::this_thread::sleep_for(timing.pause);
    }
    return std::nullopt;
}

bool lists_workspace(const json& entry, const std::string& target) {
    auto it = entry.find("workspaces");
    if (it == entry.end() || !it->is_array()) return false;
    return std::any_of(it->begin(), it->end(), [&](const json& w) { return string_member(w, "path") == target; });
}

}  // namespace

Result<fs::path> claim_path(const fs::path& inbox, std::string_view stem) {
    if (!valid_stem(stem)) return fail("{}", kInvalidStem);
    return inbox / fmt::format(".{}.claim.json", stem);
}

std::string claim_winner(const std::vector<ClaimNode>& candidates, bool has_target) {
    std::vector<const ClaimNode*> pool;
    auto pick = [&](auto&& keep) {
        pool.clear();
        for (const auto& c : candidates)
            if (keep(c)) pool.push_back(&c);
        return !pool.empty();
    };
    const bool any_workspace =
        has_target && std::any_of(candidates.begin(), candidates.end(), [](auto& c) { return c.has_workspace; });
    if (any_workspace) {
        if (!pick([](const ClaimNode& c) { return c.has_workspace && c.designated; }))
            pick([](const ClaimNode& c) { return c.has_workspace; });
    } else if (!pick([](const ClaimNode& c) { return c.designated; })) {
        pick([](const ClaimNode&) { return true; });
    }
    const ClaimNode* winner = nullptr;
    for (const ClaimNode* c : pool)
        if (!winner || c->id < winner->id) winner = c;  // std::string compares byte by byte
    return winner ? winner->id : std::string();
}

Result<bool> phone_claim_capture_sync(const fs::path& inbox, const std::string& stem, bool designated,
                                      const ClaimTiming& timing) {
    const fs::path path = TRY(claim_path(inbox, stem));
    const std::string own = system_device_name().first;
    if (auto claim = read_json_file(path)) {
        if (auto node = string_member(*claim, "node")) {
            if (*node == own) {
                (void)write_claim(path, own);
                return true;
            }
            const int64_t now = unix_seconds_now();
            if (now < 0) return false;
            if (age_of(now, unsigned_member(*claim, "ts")) < static_cast<uint64_t>(kClaimLifeSecs)) return false;
        }
    }
    const int64_t now_ms = std::max<int64_t>(0, unix_millis_now());
    std::vector<json> others;
    for (auto& entry : read_devices_at(inbox, now_ms)) {
        auto id = string_member(entry, "id");
        if (!id || *id == own) continue;
        if (age_of(now_ms, unsigned_member(entry, "lastSeen")) <= static_cast<uint64_t>(kLiveOtherMs))
            others.push_back(std::move(entry));
    }
    if (others.empty()) {
        TRY(write_claim(path, own));
        return true;
    }
    const auto target = sidecar_target(inbox / (stem + ".corvane.json"), timing);
    std::vector<ClaimNode> candidates;
    std::error_code ec;
    candidates.push_back({own, designated, target && fs::exists(fs::symlink_status(*target, ec))});
    for (const auto& entry : others) {
        auto flag = entry.find("designated");
        candidates.push_back({*string_member(entry, "id"), flag != entry.end() && flag->is_boolean() && flag->get<bool>(),
                              target && lists_workspace(entry, *target)});
    }
    if (claim_winner(candidates, target.has_value()) != own) return false;
    TRY(write_claim(path, own));
    return true;
}

void phone_release_claim_sync(const fs::path& inbox, const std::string& stem) {
    auto path = claim_path(inbox, stem);
    if (!path) return;
    auto claim = read_json_file(*path);
    if (!claim || string_member(*claim, "node") != system_device_name().first) return;
    std::error_code ec;
    fs::remove(*path, ec);
}

}  // namespace corvane::phone
