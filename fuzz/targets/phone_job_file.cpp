// A job file in the inbox folder as this desktop's watcher and the job commands read it. The
// input's first byte picks whether the patch the commands write is an object; the rest is the
// file's text. A job reads exactly when its text is UTF-8 and one JSON value; the watcher hands on
// exactly a pending job for this desktop with a plain stem, once, and types into a terminal only
// for a session this desktop offers; a patch written reads back as the job with the patch's
// members, in the one layout of the folder.
#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/text.h"
#include "features/phone/phone.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch.h"

using namespace corvane;
using namespace corvane::phone;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kOffered = 7;

std::string string_or(const json& job, const char* key, const std::string& fallback) {
    auto it = job.find(key);
    return it != job.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The watcher's test, stated without it.
bool pending_here(const json& job) {
    if (!job.is_object() || string_or(job, "hub", "\x01") != "hub" || string_or(job, "status", "") != "pending")
        return false;
    auto stem = job.find("stem");
    if (stem == job.end() || !stem->is_string()) return false;
    const auto& text = stem->get_ref<const std::string&>();
    return !text.empty() && text.find_first_of("/\\") == std::string::npos;
}

}  // namespace

CORVANE_FUZZ_TARGET(phone_job_file) {
    static const fs::path inbox = fuzz::scratch_folder("phone-jobs");
    static const fs::path patched = fuzz::scratch_folder("phone-patch");
    if (size == 0) return 0;
    const std::string text(fuzz::as_text(data + 1, size - 1));
    fuzz::renew_folder(inbox);
    const fs::path file = inbox / ".s.job.json";
    FUZZ_CHECK(write_file_atomic(file, text).has_value());

    // Read by the one reader of the folder's files, and by the command that answers a job.
    auto job = read_json_file(file);
    auto parsed = parse_strict(text);
    FUZZ_CHECK(job.has_value() == (is_valid_utf8(text) && parsed.has_value()));
    if (job) FUZZ_CHECK(*job == *parsed);
    auto answered = phone_job_read(inbox, "s");
    FUZZ_CHECK(answered.has_value() == job.has_value());
    if (!answered) FUZZ_CHECK(answered.error() == "job not found");

    // One pass of the watcher for the node "hub", which offers terminal session 7 only.
    std::vector<json> announced;
    std::vector<std::pair<uint64_t, std::string>> typed;
    WatchServices services;
    services.announce = [&](const json& payload) { announced.push_back(payload); };
    services.type_into = [&](uint64_t session, std::string_view bytes) -> Result<void> {
        typed.emplace_back(session, std::string(bytes));
        return ok();
    };
    services.session_published = [](uint64_t session) { return session == kOffered; };
    WatchState state{inbox, "hub", {}};
    watch_pass(state, services);
    const bool wanted = job && pending_here(*job);
    const bool terminal = wanted && string_or(*job, "op", "") == "terminal_input";
    FUZZ_CHECK(announced.size() == (wanted && !terminal ? 1u : 0u));
    if (!announced.empty()) {
        const json& payload = announced.front();
        FUZZ_CHECK(payload == received_payload(*job, inbox));
        FUZZ_CHECK(payload.size() == 8 && payload.at("inboxPath") == inbox.string());
        for (const auto& [key, value] : payload.items()) FUZZ_CHECK(value.is_string());
        FUZZ_CHECK(payload.at("stem") == job->at("stem"));
    }
    if (terminal) {
        auto session = job->find("sessionId");
        const auto id = session == job->end() ? std::nullopt : non_negative_integer(*session);
        if (id == kOffered) {
            FUZZ_CHECK(typed.size() == 1 && typed.front().first == kOffered);
            FUZZ_CHECK(typed.front().second == string_or(*job, "text", "") + "\r");
        } else {
            FUZZ_CHECK(typed.empty());
        }
        // The job of that stem now tells how it ended, when the stem names a file here.
        const std::string stem = job->at("stem").get<std::string>();
        if (valid_stem(stem) && stem.size() < 200) {
            auto after = read_json_file(inbox / ("." + stem + ".job.json"));
            FUZZ_CHECK(after && after->is_object());
            const std::string status = string_or(*after, "status", "");
            FUZZ_CHECK(status == (id == kOffered ? "done" : "error"));
        }
    } else {
        FUZZ_CHECK(typed.empty());
    }
    // A job is handed on once: the next pass finds nothing new.
    announced.clear();
    typed.clear();
    watch_pass(state, services);
    FUZZ_CHECK(announced.empty() && typed.empty());

    // A patch as the commands write it: the job's members with the patch's over them (a job that
    // is no object starts empty), in the folder's layout, read back the same.
    fuzz::renew_folder(patched);
    FUZZ_CHECK(write_file_atomic(patched / ".p.job.json", text).has_value());
    const json patch = (data[0] & 1) ? json{{"status", "done"}, {"commandResult", "x\u00e9"}} : json::array({1});
    FUZZ_CHECK(phone_job_patch(patched, "p", patch).has_value());
    json expected = job && job->is_object() ? *job : json::object();
    if (patch.is_object())
        for (const auto& [key, value] : patch.items()) expected[key] = value;
    auto written = read_file_bytes(patched / ".p.job.json");
    FUZZ_CHECK(written && *written == pretty(expected));
    auto back = read_json_file(patched / ".p.job.json");
    FUZZ_CHECK(back && *back == expected);
    return 0;
}
