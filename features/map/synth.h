#pragma once
// Topic synthesis: the language model looks at the extracted facts of every document at once,
// groups the documents into topic clusters (each document's `cluster_label`) and proposes typed,
// directed relations between them, stored with the source "llm".
//
// One-pass asks for clusters and relations in one call and writes them in one transaction, so a
// failed run leaves the previous map untouched. Two-pass asks for the clusters first, then for
// the relations inside each cluster (calls in parallel) and across clusters (one call over
// representatives), writing each answer as it arrives and announcing a partial refresh, so the
// panel shows relations while the run goes on.
//
// Relations of the source "human" are never deleted, and no model relation is written between
// two documents that a human relation links, in either direction and of any type.
#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "features/map/db.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::command_write {
class ProgressSink;
}

namespace corvane::map {

class Extractor;

// A list of 401 or more documents is never sent to the model: the run answers
// `needs_embedding_path` instead.
inline constexpr std::size_t max_synth_docs = 400;

// Parallel relation calls of a two-pass run.
inline constexpr unsigned two_pass_cli_concurrency = 6;
inline constexpr unsigned two_pass_chat_concurrency = 10;

// What the model answers; indexes point into the document list (see `synth_doc_list`).
struct SynthCluster {
    std::string label;
    std::vector<uint64_t> docs;
};

struct SynthRelation {
    uint64_t from = 0;  // the document that supersedes / responds to / derives from / references `to`
    uint64_t to = 0;
    std::string type;
    double confidence = 0;
    std::string evidence;
};

struct SynthResult {
    std::vector<SynthCluster> clusters;
    std::vector<SynthRelation> relations;
};

// The answer of a run, as the front-end receives it:
// {"docs":…,"clusters":…,"relations":…,"needs_embedding_path":…}.
struct SynthStats {
    uint64_t docs = 0;
    uint64_t clusters = 0;
    uint64_t relations = 0;
    bool needs_embedding_path = false;
    bool operator==(const SynthStats&) const = default;
};

// Unordered pairs of document ids linked by a human relation, each held as (smaller, larger).
using HumanPairs = std::set<std::pair<int64_t, int64_t>>;

// Index of a document in the list → the topic label shown beside it.
using TopicMap = std::map<uint64_t, std::string>;

// The five system texts, exactly as sent.
std::string_view one_pass_prompt();
std::string_view clustering_prompt();
std::string_view relation_types_text();
const std::string& per_topic_prompt();
const std::string& cross_topic_prompt();

// The rows the model sees: those whose summary is not blank, in the order given. A document's
// index is its position here.
std::vector<DocRow> synth_doc_list(std::vector<DocRow> rows);

// The document list block of all documents (the one-pass user text).
std::string build_synth_user(const std::vector<DocRow>& docs);
// The same block for the given indexes in the given order (indexes past the end are skipped),
// each head line followed by "  (topic: …)" when `topics` holds its index.
std::string build_indexed_list(const std::vector<DocRow>& docs, const std::vector<uint64_t>& indexes,
                               const TopicMap* topics = nullptr);

// The first JSON object of a reply read strictly as a SynthResult; nothing when there is no
// object or it breaks the reading rules (a repeated key, a wrong type, a missing from/to).
std::optional<SynthResult> parse_synth_result(std::string_view reply);
// The relations of a reply; empty when it cannot be read.
std::vector<SynthRelation> parse_relations(std::string_view reply);

// One-pass write in one transaction: cluster labels reset and written, non-human relations
// replaced by the filtered ones. Answers the number of relation inserts executed (a row the
// unique index ignores still counts). Errors: "begin tx: {}", "reset clusters: {}",
// "prep cluster: {}", "set cluster: {}", "prep human: {}", "clear llm relations: {}",
// "prep insert: {}", "insert rel: {}", "commit synth: {}"; the database is left as it was.
Result<uint64_t> write_synth(Db& db, const std::vector<DocRow>& docs, const SynthResult& result);

// Two-pass steps, each statement on its own; errors are ignored.
void write_cluster_labels(Db& db, const std::vector<DocRow>& docs, const std::vector<SynthCluster>& clusters);
HumanPairs read_human_pairs(Db& db);
void clear_llm_relations(Db& db);
// Inserts the relations that pass the filter; answers the number of successful inserts.
uint64_t append_llm_relations(Db& db, const std::vector<DocRow>& docs, const HumanPairs& human,
                              const std::vector<SynthRelation>& relations);

// "workspace_map:partial-refresh" with {"workspace_path": workspace}.
void emit_partial_refresh(command_write::ProgressSink& sink, std::string_view workspace);

// One model call: (system text, user text) → reply or error text.
using CompleteFn = std::function<Result<std::string>(const std::string& system, const std::string& user)>;

// The whole run with the model given as a function; `concurrency` bounds the parallel relation
// calls of the two-pass mode. Errors: those of `open_db` and `load_doc_rows`, the model's error
// (one-pass call, clustering call), "could not parse the synthesis JSON from the model",
// "clustering pass produced no clusters", and those of `write_synth`.
Result<SynthStats> synthesize_with(std::string_view workspace, const CompleteFn& complete, bool two_pass,
                                   unsigned concurrency, command_write::ProgressSink& sink);

// The run with the extractor's model (`llm_complete`): two-pass runs 6 relation calls at a time
// with an agent CLI, 10 with the chat endpoint.
Result<SynthStats> run_synthesis(std::string_view workspace, command_write::ProgressSink& sink,
                                 const Extractor& extractor, bool two_pass);

// The body of the command `workspace_map_synthesize`: checks the folder ("workspace path is not
// a directory: {}"), builds the extractor (its error text), emits the "synthesize" phase, runs,
// and on success emits the "done" phase with the relation count.
Result<SynthStats> synthesize_command(std::string_view workspace, std::string_view preset_id,
                                      std::string_view endpoint, std::string_view model,
                                      const std::optional<std::string>& api_key, std::string_view extractor,
                                      bool two_pass, command_write::ProgressSink& sink);

}  // namespace corvane::map

namespace corvane {

template <>
struct Record<map::SynthStats> {
    using T = map::SynthStats;
    static constexpr std::string_view name = "SynthStats";
    static constexpr auto fields = std::tuple{
        field("docs", &T::docs),
        field("clusters", &T::clusters),
        field("relations", &T::relations),
        field("needs_embedding_path", &T::needs_embedding_path),
    };
};

}  // namespace corvane
