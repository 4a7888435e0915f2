#pragma once
// The extraction pass of the knowledge map: a language model reads each document of the map
// and answers one small strict-JSON fact record (type, own date, summary, verdict, joinable
// entities, quoted claims, open questions, what it supersedes), which lands in the document's
// row; the full-text index over summaries and claims is rebuilt when the pass ends.
//
// Two kinds of extractor answer: an OpenAI-compatible chat endpoint, or a coding-agent CLI
// ("claude", "codex", "gemini") run read-only through the dispatch runner. `llm_complete` is the
// one-shot completion that the synthesis uses too.
//
//     auto extractor = TRY(build_extractor("api", "openai", endpoint, model, key));
//     auto counts = TRY(run_extraction(sink, workspace, extractor, /*incremental=*/true));
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "features/command_write/command_write.h"
#include "features/map/db.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::chat {
class OpenAICompatibleAdapter;
}

namespace corvane::map {

using command_write::ProgressSink;

// Who answers the model calls of a pass or a synthesis. Cheap to copy (the chat client is shared).
class Extractor {
public:
    // A chat endpoint; `model` is the model name exactly as the caller gave it.
    static Extractor chat(std::shared_ptr<const chat::OpenAICompatibleAdapter> adapter, std::string model);
    // An agent CLI ("claude", "codex" or "gemini") run in `cwd`.
    static Extractor cli(std::string cli, std::string cwd);

    bool is_cli() const { return !adapter_; }
    // Written into `extractor_model` and named in the abort text: the model name, or the CLI's.
    const std::string& name() const { return name_; }
    // Documents in flight at once: 6 against a chat endpoint, 3 agent CLIs.
    size_t concurrency() const { return is_cli() ? 3 : 6; }

    const chat::OpenAICompatibleAdapter* adapter() const { return adapter_.get(); }
    const std::string& cwd() const { return cwd_; }  // CLI only: an empty folder private to this process

private:
    std::shared_ptr<const chat::OpenAICompatibleAdapter> adapter_;
    std::string name_;
    std::string cwd_;
};

// "api" or "" (a chat endpoint; the model and endpoint must not be empty after trimming, a key
// that is present but empty counts as none), "claude", "codex" or "gemini" (preset, endpoint,
// model and key ignored). Errors: "No extraction model configured. …", the chat client's own
// text when it cannot be set up, "unknown extractor '{}' (use api|claude|codex|gemini)".
// `request_timeout` bounds each chat request (the chat client's default when none).
Result<Extractor> build_extractor(std::string_view name, std::string_view preset_id, std::string_view endpoint,
                                  std::string_view model, const std::optional<std::string>& api_key,
                                  std::optional<std::chrono::milliseconds> request_timeout = std::nullopt);

// One completion: a system and a user message to the chat endpoint, or "{system}\n\n{user}" to
// the CLI with a silence limit of 900 s. Blocks. The CLI's progress events go to `sink`.
// The error is the chat client's display text or the dispatch's error text.
Result<std::string> llm_complete(ProgressSink& sink, const Extractor& extractor, std::string_view system,
                                 std::string_view user);

// Dispatch ids of the map's CLI runs: 9,000,000,000,000 plus a process-wide counter from 0.
inline constexpr uint64_t extract_dispatch_id_base = 9'000'000'000'000ULL;
uint64_t next_extract_dispatch_id();

// The system text of every extraction request.
extern const std::string_view extraction_prompt;

// The first complete top-level JSON object in `text` (a view into it), or nothing.
std::optional<std::string_view> extract_json_object(std::string_view text);

// One document's fact record as the model reported it.
struct Extraction {
    std::string type;
    std::string doc_date;
    std::string chip_rev;
    std::string build_target;
    std::string summary;
    std::string verdict;
    std::vector<std::string> entities;
    std::vector<std::string> topics;
    std::vector<std::string> key_claims;
    std::vector<std::string> open_questions;
    std::vector<std::string> supersedes;
    bool canonical = false;
    double confidence = 0;
};

// Reads a parsed answer leniently: text members trimmed (anything else is ""), list members
// through value_str_array, canonical true or "true" in any case, a confidence number or a
// numeric string (0 otherwise). Never fails.
Extraction extraction_from_value(const json& value);

// Writes the record into the row of `rel_path` unless that row is a human one (no row matched is
// no error). The confidence is clamped to 0…1; an empty doc_date keeps the stored date.
// Error: "update {}: {}".
Result<void> upsert_extraction(Db& db, std::string_view rel_path, const Extraction& record,
                               std::string_view extractor_name);

struct DocToExtract {
    std::string rel_path;
    std::string abs_path;
};

// The non-human documents by rel_path; with `only_never_extracted`, those without an
// extraction time. Errors: "prepare load: {}", "query load: {}", "row: {}".
Result<std::vector<DocToExtract>> load_docs_for_extraction(Db& db, bool only_never_extracted);

// What a pass did: documents selected, records written, documents without a usable answer,
// extractor or write errors.
struct ExtractResult {
    uint64_t total = 0;
    uint64_t extracted = 0;
    uint64_t skipped = 0;
    uint64_t failed = 0;
    bool operator==(const ExtractResult&) const = default;
};

// The pass over a workspace's map. The first document runs alone: when it fails with a rejected
// key, a network error or a time-out (or any error of a CLI extractor) the pass stops with
// "Zuzaredav Ido extraction aborted on the first document — check the extractor ({}): {}".
// The rest run `extractor.concurrency()` at a time. Events go to `sink`:
// "workspace_map:extract-progress" after each document and once more at the end with
// current_rel_path "", "workspace_map:partial-refresh" after every 15th document but the last.
// Errors also: those of open_db and load_docs_for_extraction.
Result<ExtractResult> run_extraction(ProgressSink& sink, std::string_view workspace, const Extractor& extractor,
                                     bool incremental);

// The body of the command `workspace_map_extract`: the chat extractor over every non-human
// document. Errors: "workspace path is not a directory: {}", those of build_extractor and of
// run_extraction.
Result<ExtractResult> extract_workspace(ProgressSink& sink, std::string_view workspace, std::string_view preset_id,
                                        std::string_view endpoint, std::string_view model,
                                        const std::optional<std::string>& api_key);

}  // namespace corvane::map

namespace corvane {
template <>
struct Record<map::ExtractResult> {
    using T = map::ExtractResult;
    static constexpr std::string_view name = "ExtractResult";
    static constexpr auto fields = std::tuple{
        field("total", &T::total, required),
        field("extracted", &T::extracted, required),
        field("skipped", &T::skipped, required),
        field("failed", &T::failed, required),
    };
};
}  // namespace corvane
