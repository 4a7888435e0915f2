// What a peer sends on one connection to the live service, read as the connection reads it:
// request after request while the connection stays open, each head decided, each body framed by
// its Content-Length or its chunks and held to its route's limit, an upload's body streamed into
// the upload folder. The input's first byte picks how many bytes each read gets and whether the
// upload folder exists; the rest is the bytes sent.
//
// What must hold: a body read whole is exactly the announced number of bytes after the head, or
// exactly what the chunks carry (decoded here on their own); no body passes its route's limit;
// how the bytes were cut into reads changes nothing; a stored upload holds exactly its body,
// private, beside its job; and nothing half-written stays in the folder, whatever the outcome.
#include "core/fs_write.h"
#include "core/json_strict.h"
#include "features/live/http_router.h"
#include "features/live/live.h"
#include "features/live/routes.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch.h"

#include <sys/stat.h>

#include <cstdio>
#include <limits>

using namespace corvane;
using namespace corvane::live;
namespace fs = std::filesystem;

namespace {

constexpr size_t kReadSizes[] = {65536, 1, 2, 3, 7, 16, 100, 4096};
constexpr int kMostRequests = 8;
const std::string kOwner(64, 'a');

const fs::path& inbox() {
    static const fs::path folder = fuzz::scratch_folder("live-body") / "inbox";
    return folder;
}

const std::vector<web::Route>& routes() {
    static const std::vector<web::Route> table = [] {
        auto config = std::make_shared<LiveConfig>();
        config->node_id = "hub";
        config->tokens = {kOwner};
        config->upload_dir = inbox().string();
        const uint32_t unlimited = std::numeric_limits<uint32_t>::max();
        return router(config, RouterLimits{unlimited, unlimited});
    }();
    return table;
}

class Answer : public web::Responder {
public:
    void reply(web::Reply reply) override {
        FUZZ_CHECK(!given);
        given = std::move(reply);
    }
    std::shared_ptr<web::Stream> stream(int, web::Headers, std::string) override {
        FUZZ_CHECK(false);
        return nullptr;
    }
    std::optional<web::Reply> given;
};

// A chunked body decoded by the rules of HTTP/1.1 alone: the data and how many bytes the body
// took, chunk extensions and trailer lines passed over; none when the text breaks the rules.
std::optional<std::pair<std::string, size_t>> dechunk(std::string_view text) {
    std::string data;
    size_t at = 0;
    auto line_end = [&](size_t from) { return text.find("\r\n", from); };
    for (;;) {
        uint64_t size = 0;
        size_t digits = 0;
        for (; at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])); ++at, ++digits) {
            if (size >> 60) return std::nullopt;
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
            size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (digits == 0) return std::nullopt;
        const size_t end = line_end(at);
        if (end == std::string_view::npos) return std::nullopt;
        at = end + 2;
        if (size == 0) break;
        if (text.size() - at < size + 2 || text.substr(at + size, 2) != "\r\n") return std::nullopt;
        data.append(text.substr(at, size));
        at += size + 2;
    }
    for (;;) {
        const size_t end = line_end(at);
        if (end == std::string_view::npos) return std::nullopt;
        const bool last = end == at;
        at = end + 2;
        if (last) return std::pair{std::move(data), at};
    }
}

// What is in the upload folder: name and bytes, and the mode of each file.
std::map<std::string, std::pair<std::string, unsigned>> folder_files() {
    std::map<std::string, std::pair<std::string, unsigned>> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(inbox(), ec)) {
        struct stat st {};
        FUZZ_CHECK(::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode));
        auto bytes = read_file_bytes(entry.path());
        FUZZ_CHECK(bytes.has_value());
        files[entry.path().filename().string()] = {std::move(*bytes), st.st_mode & 0777};
    }
    return files;
}

// One request's outcome as the peer and the folder see it, to compare two ways of reading.
struct Outcome {
    bool answered = false;
    int status = 0;
    std::string answer;
    size_t used = 0;
    bool operator==(const Outcome&) const = default;
};

// The body's bytes as the route's sink holds them (the upload's are checked through its file).
const std::string* memory_body(const web::Exchange& exchange) {
    auto* memory = dynamic_cast<const web::MemorySink*>(exchange.body.get());
    return memory ? &memory->data : nullptr;
}

Outcome one_request(std::string_view bytes, size_t read_size, bool* go_on) {
    *go_on = false;
    Outcome outcome;
    auto received = web::receive(routes(), bytes, "100.64.0.2", read_size);
    // A connection that ends without an answer leaves nothing in the folder.
    if (!received) {
        FUZZ_CHECK(folder_files().empty());
        return outcome;
    }
    outcome.answered = true;
    outcome.used = received->used;
    FUZZ_CHECK(received->used > 0 && received->used <= bytes.size());
    const size_t head_end = bytes.find("\r\n\r\n");
    FUZZ_CHECK(head_end != std::string_view::npos && head_end + 4 <= received->used);
    const size_t body_start = head_end + 4;

    if (received->refusal) {
        FUZZ_CHECK(!received->exchange);
        outcome.status = received->refusal->status;
        outcome.answer = received->refusal->body;
        FUZZ_CHECK(outcome.status >= 400 && outcome.status <= 599);
        // Refused before its body is read, nothing of it reaches the folder.
        FUZZ_CHECK(folder_files().empty());
        *go_on = received->reusable;
        return outcome;
    }
    FUZZ_CHECK(received->exchange && received->route);
    web::Exchange& exchange = *received->exchange;
    const web::Route& route = *received->route;
    FUZZ_CHECK(exchange.body_bytes <= route.body_limit);
    const std::string_view sent_body = bytes.substr(body_start, received->used - body_start);
    std::string body;
    if (exchange.body_error) {
        // The sink failed (no folder): reading stopped there, and the connection ends.
        FUZZ_CHECK(!received->reusable && route.path == "/live/upload" && exchange.body_bytes > 0);
    } else if (exchange.head.chunked) {
        auto decoded = dechunk(sent_body);
        FUZZ_CHECK(decoded && decoded->second == sent_body.size());
        body = std::move(decoded->first);
    } else {
        FUZZ_CHECK(sent_body.size() == exchange.head.content_length.value_or(0));
        body = std::string(sent_body);
    }
    if (!exchange.body_error) FUZZ_CHECK(exchange.body_bytes == body.size());
    if (const std::string* held = memory_body(exchange)) FUZZ_CHECK(*held == body);

    if (route.path != "/live/upload") {
        // The other handlers are the other targets' business.
        FUZZ_CHECK(folder_files().empty());
        outcome.status = 200;
        *go_on = received->reusable;
        return outcome;
    }
    auto answer = std::make_shared<Answer>();
    const bool reusable = received->reusable;
    route.handle(std::move(exchange), answer);
    received.reset();
    FUZZ_CHECK(answer->given);
    outcome.status = answer->given->status;
    outcome.answer = answer->given->body;
    const auto files = folder_files();
    if (outcome.status == 200) {
        // The stored file and its job, nothing else.
        auto reply = parse_strict(outcome.answer);
        FUZZ_CHECK(reply && reply->is_object() && reply->at("stem").is_string());
        const std::string stem = reply->at("stem").get<std::string>();
        auto job = files.find("." + stem + ".job.json");
        FUZZ_CHECK(job != files.end());
        auto parsed = parse_strict(job->second.first);
        FUZZ_CHECK(parsed && parsed->at("status") == "pending" && parsed->at("stem") == stem);
        const fs::path stored = parsed->at("sourceFile").get<std::string>();
        FUZZ_CHECK(stored.parent_path() == inbox());
        auto file = files.find(stored.filename().string());
        FUZZ_CHECK(file != files.end() && file->second.first == body && file->second.second == 0600);
        FUZZ_CHECK(files.size() == 2);
    } else {
        FUZZ_CHECK(files.empty());
    }
    // A reply of this handler goes out and the connection reads on only when the body was
    // taken whole.
    *go_on = reusable;
    return outcome;
}

std::vector<Outcome> connection(std::string_view bytes, size_t read_size, bool with_folder) {
    fuzz::renew_folder(inbox());
    if (!with_folder) fs::remove_all(inbox());
    std::vector<Outcome> outcomes;
    for (int i = 0; i < kMostRequests && !bytes.empty(); ++i) {
        bool go_on = false;
        outcomes.push_back(one_request(bytes, read_size, &go_on));
        // Every request's files are its own: the next one starts from an empty folder.
        fuzz::renew_folder(inbox());
        if (!with_folder) fs::remove_all(inbox());
        if (!go_on) break;
        bytes.remove_prefix(outcomes.back().used);
    }
    // A missing folder is never made.
    if (!with_folder) FUZZ_CHECK(!fs::exists(inbox()));
    return outcomes;
}

}  // namespace

CORVANE_FUZZ_TARGET(live_request_body) {
    // The upload route writes one line per stored upload to standard output.
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size == 0) return 0;
    const size_t read_size = kReadSizes[data[0] % std::size(kReadSizes)];
    const bool with_folder = (data[0] & 0x80) == 0;
    const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
    auto outcomes = connection(bytes, read_size, with_folder);
    // However the bytes were cut into reads, the same requests get the same answers.
    if (read_size != kReadSizes[0]) FUZZ_CHECK(connection(bytes, kReadSizes[0], with_folder) == outcomes);
    return 0;
}
