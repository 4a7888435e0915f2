#include "features/map/extract.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/paths.h"
#include "core/text.h"
#include "features/chat/llm_adapter.h"
#include "features/dispatch/dispatch.h"
#include "features/map/doc_text.h"
#include "features/map/sqlite_util.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace corvane::map {

namespace {

constexpr std::string_view kNoModel =
    "No extraction model configured. Set a cheap model (endpoint + model) in Settings → AI before building the "
    "Zuzaredav Ido.";

constexpr uint64_t kCompleteSilenceSecs = 900;
constexpr uint64_t kPartialRefreshEvery = 15;

// A model call that did not answer: the text callers see, and whether it means the extractor
// itself is unusable (a rejected key, an unreachable endpoint, a time-out, a failing CLI), which
// stops a pass on its first document.
struct CallError {
    std::string text;
    bool extractor_broken = false;
};

using CallResult = tl::expected<std::string, CallError>;

bool is_cli_name(std::string_view name) { return name == "claude" || name == "codex" || name == "gemini"; }

// The CLIs run in an empty folder of this process's own: an agent CLI reads instruction files
// (CLAUDE.md, AGENTS.md, GEMINI.md) from its working folder and the ones above it, and anyone can
// leave such a file in the shared temporary folder. The system's temporary folder stays the
// fallback when no private folder can be made.
std::string cli_work_folder() {
    std::error_code ec;
    if (auto scratch = private_scratch_dir()) {
        fs::path dir = *scratch / "map-cli";
        fs::create_directory(dir, ec);
        if (fs::is_directory(dir, ec)) {
            ::chmod(dir.c_str(), 0700);
            return to_utf8_lossy(dir.string());
        }
    }
    return to_utf8_lossy(fs::temp_directory_path(ec).string());
}

// The dispatch keeps the sink while the run lasts; the caller's sink outlives every run here.
std::shared_ptr<ProgressSink> borrow(ProgressSink& sink) { return std::shared_ptr<ProgressSink>(std::shared_ptr<void>(), &sink); }

CallResult run_cli(ProgressSink& sink, const Extractor& extractor, std::string prompt,
                   std::optional<uint64_t> silence_secs) {
    dispatch::RawDispatchRequest request;
    request.cli = extractor.name();
    request.prompt = std::move(prompt);
    request.cwd = extractor.cwd();
    request.write = false;  // document text is untrusted: the agent only reads and answers
    std::optional<std::string> gemini_key;
    if (dispatch::is_gemini(request.cli)) gemini_key = dispatch::gemini_api_key();
    auto answer = dispatch::dispatch_raw_with_sink(request, next_extract_dispatch_id(), silence_secs,
                                                   std::move(gemini_key), borrow(sink));
    if (!answer) return tl::unexpected(CallError{answer.error(), true});
    return std::move(*answer);
}

CallResult run_chat(const Extractor& extractor, std::string_view system, std::string_view user) {
    auto turn = extractor.adapter()->chat({chat::ChatMessage::system(std::string(system)),
                                           chat::ChatMessage::user(std::string(user))});
    if (!turn) {
        using Kind = chat::AdapterError::Kind;
        Kind kind = turn.error().kind();
        bool broken = kind == Kind::auth || kind == Kind::network || kind == Kind::timeout;
        return tl::unexpected(CallError{turn.error().display(), broken});
    }
    return std::move(turn->content);
}

std::string text_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return std::string(trim_white_space(it->get_ref<const std::string&>()));
}

std::vector<std::string> list_member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? std::vector<std::string>() : value_str_array(*it);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A numeric string as a float: the whole text must be the number (an optional "+" in front),
// otherwise 0.
double parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return 0;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// NaN (a model may say "nan") has no place between 0 and 1; it counts as no confidence.
double clamp_confidence(double value) {
    if (std::isnan(value)) return 0;
    return std::clamp(value, 0.0, 1.0);
}

bool ends_with_html(std::string_view rel_path) {
    constexpr std::string_view suffix = ".html";
    return rel_path.size() >= suffix.size() && ascii_iequals(rel_path.substr(rel_path.size() - suffix.size()), suffix);
}

enum class Outcome { extracted, skipped, failed };

// One document, start to end; the call's error comes back when the extractor did not answer.
struct DocOutcome {
    Outcome outcome = Outcome::skipped;
    std::optional<CallError> call_error;
};

class Pass {
public:
    Pass(ProgressSink& sink, std::string_view workspace, const Extractor& extractor, Db& db, uint64_t total)
        : sink_(sink), workspace_(to_utf8_lossy(workspace)), extractor_(extractor), db_(db), total_(total) {
        std::error_code ec;
        fs::path root = fs::canonical(fs::path(std::string(workspace)), ec);
        if (!ec) root_ = std::move(root);
    }

    DocOutcome process(const DocToExtract& doc) {
        DocOutcome result;
        // A document runs on a worker thread of the pass: whatever it throws is its own failure,
        // never the end of the process.
        try {
            result = work(doc);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[workspace_map] extract %s: %s\n", doc.rel_path.c_str(), e.what());
            result = {Outcome::failed, {}};
        }
        switch (result.outcome) {
            case Outcome::extracted: extracted_.fetch_add(1); break;
            case Outcome::skipped: skipped_.fetch_add(1); break;
            case Outcome::failed: failed_.fetch_add(1); break;
        }
        report(doc.rel_path);
        return result;
    }

    void final_event() { emit_progress(total_, ""); }

    void rebuild_index() {
        std::lock_guard lock(db_mutex_);
        (void)exec(db_, "INSERT INTO documents_fts(documents_fts) VALUES('rebuild')");
    }

    ExtractResult counts() const { return {total_, extracted_.load(), skipped_.load(), failed_.load()}; }

private:
    DocOutcome work(const DocToExtract& doc) {
        auto file = inside_workspace(doc.abs_path);
        if (!file) return {Outcome::skipped, {}};
        auto bytes = read_file_bytes(*file);
        if (!bytes || !is_valid_utf8(*bytes) || trim_white_space(*bytes).empty()) return {Outcome::skipped, {}};
        std::string text = prepare_doc_text(*bytes, ends_with_html(doc.rel_path));

        CallResult answer = ask(doc.rel_path, text);
        if (!answer) {
            std::fprintf(stderr, "[workspace_map] extract %s: %s\n", doc.rel_path.c_str(), answer.error().text.c_str());
            return {Outcome::failed, answer.error()};
        }
        auto object = extract_json_object(*answer);
        if (!object) return {Outcome::skipped, {}};
        // A repeated key keeps its later value, as a lenient reader of a model's answer should.
        auto parsed = parse_document(*object, {}, false);
        if (!parsed) return {Outcome::skipped, {}};
        Extraction record = extraction_from_value(parsed->root());

        Result<void> written;
        {
            std::lock_guard lock(db_mutex_);
            written = upsert_extraction(db_, doc.rel_path, record, extractor_.name());
        }
        if (!written) {
            std::fprintf(stderr, "[workspace_map] upsert %s: %s\n", doc.rel_path.c_str(), written.error().c_str());
            return {Outcome::failed, {}};
        }
        return {Outcome::extracted, {}};
    }

    // The map file travels with the workspace folder (a copy, a synced or cloned folder), so its
    // paths are not trusted: a document is read only where it resolves to a file inside the
    // workspace, as every scanned document does. Anything else would hand some other file's text
    // to the model.
    std::optional<fs::path> inside_workspace(const std::string& abs_path) const {
        if (!root_) return std::nullopt;
        std::error_code ec;
        fs::path file = fs::canonical(fs::path(abs_path), ec);
        if (ec) return std::nullopt;
        auto [root_end, file_it] = std::mismatch(root_->begin(), root_->end(), file.begin(), file.end());
        if (root_end != root_->end() || file_it == file.end()) return std::nullopt;
        return file;
    }

    CallResult ask(const std::string& rel_path, const std::string& text) {
        if (extractor_.is_cli()) {
            std::string prompt = fmt::format(
                "{}\n\n---\nRespond with ONLY the STRICT-JSON object specified above — no prose, no code "
                "fence.\n\nFILE: {}\n\n{}",
                extraction_prompt, rel_path, text);
            return run_cli(sink_, extractor_, std::move(prompt), std::nullopt);
        }
        return run_chat(extractor_, extraction_prompt, fmt::format("FILE: {}\n\n{}", rel_path, text));
    }

    // Counting and sending under one lock keeps the events in the order of their "done" values.
    void report(const std::string& rel_path) {
        std::lock_guard lock(event_mutex_);
        uint64_t done = ++done_;
        emit_progress(done, rel_path);
        if (done % kPartialRefreshEvery == 0 && done < total_)
            sink_.emit("workspace_map:partial-refresh", json{{"workspace_path", workspace_}});
    }

    void emit_progress(uint64_t done, std::string_view rel_path) {
        sink_.emit("workspace_map:extract-progress", json{{"workspace_path", workspace_},
                                                           {"done", done},
                                                           {"total", total_},
                                                           {"current_rel_path", to_utf8_lossy(rel_path)}});
    }

    ProgressSink& sink_;
    std::string workspace_;
    std::optional<fs::path> root_;  // the workspace folder, resolved
    const Extractor& extractor_;
    Db& db_;
    std::mutex db_mutex_;
    std::mutex event_mutex_;
    const uint64_t total_;
    uint64_t done_ = 0;
    std::atomic<uint64_t> extracted_{0}, skipped_{0}, failed_{0};
};

}  // namespace

// ---- the extractor ----

Extractor Extractor::chat(std::shared_ptr<const chat::OpenAICompatibleAdapter> adapter, std::string model) {
    Extractor e;
    e.adapter_ = std::move(adapter);
    e.name_ = std::move(model);
    return e;
}

Extractor Extractor::cli(std::string cli, std::string cwd) {
    Extractor e;
    e.name_ = std::move(cli);
    e.cwd_ = std::move(cwd);
    return e;
}

Result<Extractor> build_extractor(std::string_view name, std::string_view preset_id, std::string_view endpoint,
                                  std::string_view model, const std::optional<std::string>& api_key,
                                  std::optional<std::chrono::milliseconds> request_timeout) {
    if (name == "api" || name.empty()) {
        if (trim_white_space(model).empty() || trim_white_space(endpoint).empty()) return fail(std::string(kNoModel));
        chat::AdapterConfig config;
        config.vendor = chat::Vendor::from_preset_id(preset_id);
        config.endpoint = std::string(endpoint);
        config.model = std::string(model);
        if (api_key && !api_key->empty()) config.api_key = *api_key;
        chat::Timeouts timeouts;
        if (request_timeout) timeouts.total = timeouts.first_byte = *request_timeout;
        auto adapter = chat::OpenAICompatibleAdapter::create(std::move(config), timeouts);
        if (!adapter) return fail(adapter.error().display());
        return Extractor::chat(std::make_shared<const chat::OpenAICompatibleAdapter>(std::move(*adapter)),
                               std::string(model));
    }
    if (is_cli_name(name)) return Extractor::cli(std::string(name), cli_work_folder());
    return fail("unknown extractor '{}' (use api|claude|codex|gemini)", name);
}

uint64_t next_extract_dispatch_id() {
    static std::atomic<uint64_t> counter{0};
    return extract_dispatch_id_base + counter.fetch_add(1);
}

Result<std::string> llm_complete(ProgressSink& sink, const Extractor& extractor, std::string_view system,
                                 std::string_view user) {
    CallResult answer = extractor.is_cli()
                            ? run_cli(sink, extractor, fmt::format("{}\n\n{}", system, user), kCompleteSilenceSecs)
                            : run_chat(extractor, system, user);
    if (!answer) return fail(std::move(answer.error().text));
    return std::move(*answer);
}

// ---- reading an answer ----

std::optional<std::string_view> extract_json_object(std::string_view text) {
    size_t start = text.find('{');
    if (start == std::string_view::npos) return std::nullopt;
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{') ++depth;
        else if (c == '}') {
            if (depth == 1) return text.substr(start, i - start + 1);
            --depth;
        }
    }
    return std::nullopt;
}

Extraction extraction_from_value(const json& value) {
    Extraction e;
    if (!value.is_object()) return e;
    e.type = text_member(value, "type");
    e.doc_date = text_member(value, "doc_date");
    e.chip_rev = text_member(value, "chip_rev");
    e.build_target = text_member(value, "build_target");
    e.summary = text_member(value, "summary");
    e.verdict = text_member(value, "verdict");
    e.entities = list_member(value, "entities");
    e.topics = list_member(value, "topics");
    e.key_claims = list_member(value, "key_claims");
    e.open_questions = list_member(value, "open_questions");
    e.supersedes = list_member(value, "supersedes");
    if (auto it = value.find("canonical"); it != value.end()) {
        if (it->is_boolean()) e.canonical = it->get<bool>();
        else if (it->is_string()) e.canonical = ascii_iequals(it->get_ref<const std::string&>(), "true");
    }
    if (auto it = value.find("confidence"); it != value.end()) {
        if (it->is_number()) e.confidence = it->get<double>();
        else if (it->is_string()) e.confidence = parse_number(it->get_ref<const std::string&>());
    }
    return e;
}

// ---- the database ----

Result<void> upsert_extraction(Db& db, std::string_view rel_path, const Extraction& record,
                               std::string_view extractor_name) {
    auto stmt = Stmt::prepare(db,
                              "UPDATE documents SET type = ?1, doc_date = CASE WHEN ?2 <> '' THEN ?2 ELSE doc_date END, "
                              "chip_rev = ?3, build_target = ?4, summary = ?5, verdict = ?6, entities = ?7, "
                              "topics = ?8, key_claims = ?9, open_questions = ?10, canonical = ?11, supersedes = ?12, "
                              "extraction_confidence = ?13, extracted_at = ?14, extractor_model = ?15 "
                              "WHERE rel_path = ?16 AND (source IS NULL OR source != 'human')");
    if (!stmt) return fail("update {}: {}", rel_path, stmt.error());
    using sv = std::string_view;
    const std::string entities = str_array_text(record.entities), topics = str_array_text(record.topics),
                      claims = str_array_text(record.key_claims), questions = str_array_text(record.open_questions),
                      supersedes = str_array_text(record.supersedes), now = map_time_now();
    stmt->bind(1, sv(record.type))
        .bind(2, trim_white_space(record.doc_date))
        .bind(3, sv(record.chip_rev))
        .bind(4, sv(record.build_target))
        .bind(5, sv(record.summary))
        .bind(6, sv(record.verdict))
        .bind(7, sv(entities))
        .bind(8, sv(topics))
        .bind(9, sv(claims))
        .bind(10, sv(questions))
        .bind(11, record.canonical ? 1 : 0)
        .bind(12, sv(supersedes))
        .bind(13, clamp_confidence(record.confidence))
        .bind(14, sv(now))
        .bind(15, extractor_name)
        .bind(16, rel_path);
    if (auto done = stmt->run(); !done) return fail("update {}: {}", rel_path, done.error());
    return ok();
}

Result<std::vector<DocToExtract>> load_docs_for_extraction(Db& db, bool only_never_extracted) {
    auto stmt = Stmt::prepare(db, only_never_extracted
                                      ? "SELECT rel_path, abs_path FROM documents WHERE (source IS NULL OR source != "
                                        "'human') AND extracted_at IS NULL ORDER BY rel_path"
                                      : "SELECT rel_path, abs_path FROM documents WHERE (source IS NULL OR source != "
                                        "'human') ORDER BY rel_path");
    if (!stmt) return fail("prepare load: {}", stmt.error());
    std::vector<DocToExtract> docs;
    bool first = true;
    while (true) {
        auto more = stmt->step();
        if (!more) {
            if (first) return fail("query load: {}", more.error());
            return fail("row: {}", more.error());
        }
        first = false;
        if (!*more) break;
        auto rel = stmt->text(0);
        auto abs = stmt->text(1);
        if (!rel) return fail("row: {}", "rel_path is NULL");
        if (!abs) return fail("row: {}", "abs_path is NULL");
        docs.push_back({std::move(*rel), std::move(*abs)});
    }
    return docs;
}

// ---- the pass ----

Result<ExtractResult> run_extraction(ProgressSink& sink, std::string_view workspace, const Extractor& extractor,
                                     bool incremental) {
    Db db = TRY(open_db(workspace));
    std::vector<DocToExtract> docs = TRY(load_docs_for_extraction(db, incremental));
    Pass pass(sink, workspace, extractor, db, docs.size());

    if (!docs.empty()) {
        // The first document runs alone, so a wrong key, an unreachable endpoint or a failing CLI
        // costs one request instead of a whole workspace of failures.
        DocOutcome first = pass.process(docs.front());
        if (first.call_error && first.call_error->extractor_broken)
            return fail("Zuzaredav Ido extraction aborted on the first document — check the extractor ({}): {}",
                        extractor.name(), first.call_error->text);

        // The rest as a stream: each worker takes the next document in list order as soon as its
        // previous one is done, so at most `concurrency` are in flight.
        std::atomic<size_t> next{1};
        size_t workers = std::min(extractor.concurrency(), docs.size() - 1);
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (size_t w = 0; w < workers; ++w)
            threads.emplace_back([&] {
                for (size_t i = next.fetch_add(1); i < docs.size(); i = next.fetch_add(1)) pass.process(docs[i]);
            });
        for (auto& t : threads) t.join();
    }

    pass.final_event();
    pass.rebuild_index();
    return pass.counts();
}

Result<ExtractResult> extract_workspace(ProgressSink& sink, std::string_view workspace, std::string_view preset_id,
                                        std::string_view endpoint, std::string_view model,
                                        const std::optional<std::string>& api_key) {
    std::error_code ec;
    if (!fs::is_directory(fs::path(std::string(workspace)), ec))
        return fail("workspace path is not a directory: {}", workspace);
    Extractor extractor = TRY(build_extractor("api", preset_id, endpoint, model, api_key));
    return run_extraction(sink, workspace, extractor, false);
}

// ---- the prompt ----

// The model's whole brief. Key order, examples and the quoted rules matter: the records are join
// keys for the synthesis and the inference, so the text insists on copying over paraphrasing.
const std::string_view extraction_prompt =
    R"(You extract a compact, STRICT-JSON record from ONE engineering document (Korean or English; hardware / FPGA / RF domain). The index built from these records must answer two questions: "what is the CURRENT status of X?" and "did I already do/decide this?". Extract ONLY what the text actually says — conservative and quote-anchored. When unsure, leave a field empty or low and lower the confidence. NEVER invent.

Output ONE JSON object and nothing else (no markdown, no prose, no code fence). Schema:
{
  "type": string,         // comma-separated labels from decision, exploration, test-report, meeting-note, spec, analysis, proposal. Several allowed: a 회의록 that records a decision is "meeting-note,decision"; a 검토 that ends in a recommendation is "analysis,proposal".
  "doc_date": string,     // the document's own date if the body states one (title, header, metadata) as YYYY-MM-DD, else "". Do NOT guess from the filename.
  "chip_rev": string,     // silicon/board revision it covers (e.g. "ES3", "ES4", "ES5"), else "".
  "build_target": string, // one of "fpga-proto", "real-chip", "sim", "" — only from explicit wording (FPGA/프로토/에뮬 vs 실칩/양산/real chip).
  "summary": string,      // one line: what the document is.
  "verdict": string,      // the bottom line (결론): the concluding verdict line copied verbatim in the document's own language, "" if none.
  "entities": [string],   // joinable keys that connect documents: signal names, register names/addresses, file:line tokens (e.g. "file.vhd:123"), block/module names, test IDs — copied as written; these are graph join keys, so prefer precise identifiers over prose.
  "topics": [string],     // a few coarse subject tags; fewer than entities, not overlapping them.
  "key_claims": [string], // the load-bearing claims and decisions, quote-anchored; Korean stays Korean. COPY the sentence — never paraphrase or recompute numbers (a dB/threshold value one word off silently corrupts the record).
  "open_questions": [string], // unresolved questions, to-dos and 미결 items, copied.
  "canonical": boolean,   // true ONLY if the body explicitly declares itself the authority (e.g. "본 문서가 정본", "이 문서를 최신 기준으로", "supersedes prior").
  "supersedes": [string], // file names the body explicitly marks as superseded / obsoleted / replaced by this document, copied as tokens; [] if none.
  "confidence": number    // overall extraction confidence 0.0-1.0.
}

Rules: STRICT JSON only. Use empty string/array/false when a field is absent — never omit a key. Korean stays Korean in summary/verdict/key_claims/open_questions.)";

}  // namespace corvane::map
