/*
 * Asks a language model to group a workspace's documents into labelled clusters and to link them
 * with typed relations, then stores both in the map database. synthesize_with loads the documents
 * that have a summary and picks a mode: one call whose result is written in a single transaction,
 * or a clustering call followed by relation calls per topic and across topics, each saved as it
 * arrives. A document's position in the loaded list is the index the model sees and answers with,
 * so the same unchanged list must serve from prompt to write. Stored human relations survive a
 * run, and the pairs they link get no model relation.
 */
#include "features/map/synth.h"

#include "core/text.h"
#include "features/command_write/command_write.h"
#include "features/map/extract.h"
#include "features/map/sqlite_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane {

template <>
struct Record<map::SynthCluster> {
    using T = map::SynthCluster;
    static constexpr std::string_view name = "SynthCluster";
    static constexpr auto fields = std::tuple{
        field("label", &T::label),
        field("docs", &T::docs),
    };
};

// Only the two ends are marked required. A relation without a usable type is dropped later, in
// for_each_kept.
template <>
struct Record<map::SynthRelation> {
    using T = map::SynthRelation;
    static constexpr std::string_view name = "SynthRelation";
    static constexpr auto fields = std::tuple{
        field("from", &T::from, required),      field("to", &T::to, required),
        field("type", &T::type),                field("confidence", &T::confidence),
        field("evidence", &T::evidence),
    };
};

// One record serves the replies of both modes: the clustering prompt asks only for clusters and
// the relation prompts only for relations, so neither field is marked required.
template <>
struct Record<map::SynthResult> {
    using T = map::SynthResult;
    static constexpr std::string_view name = "SynthResult";
    static constexpr auto fields = std::tuple{
        field("clusters", &T::clusters),
        field("relations", &T::relations),
    };
};

}  // namespace corvane

namespace corvane::map {

namespace {

// Characters outside ASCII are written as UTF-8 byte escapes. The literal is split after \x93
// where a digit follows, because a hex escape takes in every hex digit after it and would swallow
// the 4 of "4 words".
constexpr std::string_view kOnePassPrompt =
    "You are given the extracted facts (summary, verdict, date, type) for EVERY document in ONE engineering "
    "workspace (Korean/English; hardware / RF / FPGA domain). Build a knowledge map. Reason over the whole set; "
    "ground everything in the facts and NEVER invent.\n"
    "\n"
    "1. CLUSTERS \xE2\x80\x94 partition the documents into coherent topic clusters. Each cluster has a short label "
    "(2\xE2\x80\x93" "4 words naming the shared theme) and the member document indices. Every document is in exactly "
    "one cluster. Aim for 4\xE2\x80\x93" "12 clusters; genuinely unrelated docs go in a cluster labelled \"Other\".\n"
    "\n"
    "2. RELATIONS \xE2\x80\x94 directed, typed links between documents, ONLY where the facts genuinely support one. "
    "Prefer few high-confidence links over many weak ones. Types:\n"
    "   - \"supersedes\": A replaces / obsoletes B (A is current).\n"
    "   - \"responds-to\": A answers / addresses / acts on B (e.g. an analysis responds to a meeting or request).\n"
    "   - \"derived-from\": A extends / revises / builds on B.\n"
    "   - \"references\": A cites / depends on B without the above.\n"
    "   Do NOT emit topic-similarity links \xE2\x80\x94 clustering already captures that.\n"
    "\n"
    "Output STRICT JSON and nothing else:\n"
    "{\"clusters\":[{\"label\":\"...\",\"docs\":[0,3,7]}],\"relations\":[{\"from\":0,\"to\":3,\"type\":"
    "\"supersedes\",\"confidence\":0.0,\"evidence\":\"one line grounded in the facts\"}]}";

constexpr std::string_view kClusteringPrompt =
    "You are given the extracted facts (summary, verdict, date, type) for EVERY document in ONE engineering "
    "workspace. Partition them into coherent topic clusters. Each cluster: a short label (2\xE2\x80\x93" "4 words "
    "naming the shared theme) and the member document indices. Every document is in exactly one cluster; aim for "
    "4\xE2\x80\x93" "12 clusters; genuinely unrelated docs go in a cluster labelled \"Other\". Reason over the whole "
    "set; NEVER invent.\n"
    "\n"
    "Output STRICT JSON and nothing else:\n"
    "{\"clusters\":[{\"label\":\"...\",\"docs\":[0,3,7]}]}";

// Shared by the per-topic and cross-topic prompts through with_types. The one-pass prompt carries
// its own copy of these definitions, so a change to a type has to be made in both places.
constexpr std::string_view kRelationTypes =
    "Types:\n"
    "- \"supersedes\": A replaces / obsoletes B (A is current).\n"
    "- \"responds-to\": A answers / addresses / acts on B (e.g. an analysis responds to a meeting or request).\n"
    "- \"derived-from\": A extends / revises / builds on B.\n"
    "- \"references\": A cites / depends on B without the above.";

constexpr std::string_view kPerTopicHead =
    "The documents below all belong to ONE topic. Find directed, typed relations AMONG them, ONLY where the facts "
    "genuinely support one \xE2\x80\x94 prefer few high-confidence links. Do NOT emit topic-similarity links. Ground "
    "everything in the facts; NEVER invent.";

// The sample's field names have to match the record of SynthRelation, since the reply is parsed by
// those names.
constexpr std::string_view kPerTopicTail =
    "Use the given `index` numbers. Output STRICT JSON and nothing else:\n"
    "{\"relations\":[{\"from\":0,\"to\":3,\"type\":\"supersedes\",\"confidence\":0.0,\"evidence\":\"one line "
    "grounded in the facts\"}]}";

constexpr std::string_view kCrossTopicHead =
    "Below are REPRESENTATIVE documents from DIFFERENT topic clusters (each doc's topic is noted). Find relations "
    "that SPAN topics \xE2\x80\x94 where a doc in one topic supersedes / responds-to / derives-from / references a "
    "doc in ANOTHER topic. ONLY well-grounded cross-topic links; prefer few high-confidence. NEVER invent.";

constexpr std::string_view kCrossTopicTail =
    "Use the given `index` numbers. Output STRICT JSON and nothing else:\n"
    "{\"relations\":[{\"from\":0,\"to\":9,\"type\":\"responds-to\",\"confidence\":0.0,\"evidence\":\"one line\"}]}";

// Describes to the model the layout that append_doc writes, so the two have to change together.
constexpr std::string_view kListHead =
    "DOCUMENTS \xE2\x80\x94 `index: rel_path [date \xC2\xB7 type]` then summary / verdict:\n\n";

// OR IGNORE makes SQLite pass over a row that breaks a uniqueness rule instead of failing the
// statement. The fixed source 'llm' is what kCountLlmRelations counts, and it lets kClearLlm tell
// these rows from human ones.
constexpr const char* kInsertRelation =
    "INSERT OR IGNORE INTO relations (from_doc, to_doc, type, confidence, source, evidence, created_at) VALUES "
    "(?1, ?2, ?3, ?4, 'llm', ?5, ?6)";
// Run before new labels are set, so a document that the new clustering leaves out ends with no
// label instead of its old one.
constexpr const char* kResetClusters = "UPDATE documents SET cluster_label = NULL";
constexpr const char* kSetCluster = "UPDATE documents SET cluster_label = ?1 WHERE id = ?2";
constexpr const char* kHumanPairs = "SELECT from_doc, to_doc FROM relations WHERE source = 'human'";
// The NULL test is needed because in SQL a comparison of NULL with 'human' is not true, so rows
// without a source would otherwise stay.
constexpr const char* kClearLlm = "DELETE FROM relations WHERE source IS NULL OR source != 'human'";
// The full-text table's own 'rebuild' command, which builds the index anew from its content.
constexpr const char* kRebuildFts = "INSERT INTO documents_fts(documents_fts) VALUES('rebuild')";
// Counts labels as stored, not clusters as replied: two clusters that share a label count once,
// and one whose documents were all relabelled by later clusters does not count.
constexpr const char* kCountClusters =
    "SELECT COUNT(DISTINCT cluster_label) FROM documents WHERE cluster_label IS NOT NULL AND cluster_label <> ''";
constexpr const char* kCountLlmRelations = "SELECT COUNT(*) FROM relations WHERE source = 'llm'";

std::string with_types(std::string_view head, std::string_view tail) {
    return fmt::format("{}\n\n{}\n\n{}", head, kRelationTypes, tail);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Writes one document's entry, such as "3: notes/a.md [2024-05-01 · spec,report]", followed by
// indented summary and verdict lines and a blank line. The index must be below docs.size(); it is
// not checked here, so callers filter first.
void append_doc(std::string& out, const std::vector<DocRow>& docs, uint64_t index, const TopicMap* topics) {
    const DocRow& doc = docs[index];
    out += fmt::format("{}: {} [{} \xC2\xB7 {}]", index, doc.rel_path, first_chars(doc.doc_date, 10),
                       join(doc.types, ","));
    // Only the cross-topic list passes a topic map, as the model there has to see which documents
    // belong to different topics.
    if (topics)
        if (auto it = topics->find(index); it != topics->end()) out += fmt::format("  (topic: {})", it->second);
    out += '\n';
    if (auto summary = trim_white_space(doc.summary); !summary.empty()) out += fmt::format("  {}\n", summary);
    if (auto verdict = trim_white_space(doc.verdict); !verdict.empty()) out += fmt::format("  verdict: {}\n", verdict);
    out += '\n';
}

// Puts the smaller id first so that direction does not matter: (7, 3) and (3, 7) both become (3,
// 7). Pairs have to go through this both when stored in HumanPairs and when looked up.
std::pair<int64_t, int64_t> ordered_pair(int64_t a, int64_t b) { return a < b ? std::pair{a, b} : std::pair{b, a}; }

// The relation filter shared by the one-pass write and the two-pass appends: both indexes in
// range, two distinct documents, no human link between them, a non-blank type; the confidence
// clamped. Calls `insert` with what to store and stops at its first error.
template <class Insert>
Result<void> for_each_kept(const std::vector<DocRow>& docs, const HumanPairs& human,
                           const std::vector<SynthRelation>& relations, Insert&& insert) {
    for (const auto& rel : relations) {
        // The indexes come from the model and may point past the list. With 5 documents, 4 is the
        // last one accepted and 5 is skipped.
        if (rel.from >= docs.size() || rel.to >= docs.size()) continue;
        // From here on the database ids count, not the list positions; the human pairs and the
        // relations table both use ids.
        int64_t from = docs[rel.from].id, to = docs[rel.to].id;
        if (from == to) continue;
        // A human link blocks the pair in both directions and for every type.
        if (human.count(ordered_pair(from, to))) continue;
        std::string_view type = trim_white_space(rel.type);
        if (type.empty()) continue;
        // Brings the model's number into 0 to 1: 1.7 is stored as 1.0 and -0.2 as 0.0.
        double confidence = std::clamp(rel.confidence, 0.0, 1.0);
        TRY(insert(from, to, type, confidence, rel.evidence));
    }
    return ok();
}

// Sets the label of each listed document through the prepared update, skipping blank labels and
// indexes out of range. A document named in two clusters keeps the later label, since each update
// overwrites the one before. With stop_on_error the first failed update ends the work, which lets
// write_synth roll back; without it the remaining documents are still tried.
Result<void> set_cluster_labels(Stmt& set, const std::vector<DocRow>& docs, const std::vector<SynthCluster>& clusters,
                                bool stop_on_error) {
    for (const auto& cluster : clusters) {
        std::string_view label = trim_white_space(cluster.label);
        if (label.empty()) continue;
        for (uint64_t index : cluster.docs) {
            if (index >= docs.size()) continue;
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset comes before the binds.
            set.reset();
            set.bind(1, label).bind(2, docs[index].id);
            auto done = set.run();
            if (!done && stop_on_error) return fail("set cluster: {}", done.error());
        }
    }
    return ok();
}

// Reads a single number for the statistics. A failed query gives 0, the same as an empty count, so
// a finished synthesis is not turned into an error by its counting.
uint64_t count_of(Db& db, const char* sql) {
    auto stmt = Stmt::prepare(db, sql);
    if (!stmt) return 0;
    auto row = stmt->step();
    if (!row || !*row) return 0;
    int64_t n = stmt->integer(0);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// Representatives come canonical first, then by newer date (the first 10 characters compared
// byte-wise, so an empty date comes last).
bool comes_before(const DocRow& a, const DocRow& b) {
    // The canonical flag outranks the date: a canonical document from 2020 comes before another
    // from 2024.
    if (a.canonical != b.canonical) return a.canonical;
    return first_chars(a.doc_date, 10) > first_chars(b.doc_date, 10);
}

Result<std::vector<DocRow>> load_list(Db& db) { return synth_doc_list(TRY(load_doc_rows(db))); }

// The whole reply is fetched and parsed before the database is written, so a failed call or an
// unreadable reply leaves the stored map as it was. The full-text rebuild runs after the
// transaction, and its result is ignored because the map itself is already committed.
Result<SynthStats> one_pass(Db& db, const std::vector<DocRow>& docs, const CompleteFn& complete) {
    std::string reply = TRY(complete(std::string(kOnePassPrompt), build_synth_user(docs)));
    auto result = parse_synth_result(reply);
    if (!result) return fail("could not parse the synthesis JSON from the model");
    uint64_t inserted = TRY(write_synth(db, docs, *result));
    (void)exec(db, kRebuildFts);
    return SynthStats{docs.size(), count_of(db, kCountClusters), inserted, false};
}

// Runs `jobs` with at most `limit` of them at once, each on its own thread.
void run_bounded(std::size_t jobs, unsigned limit, const std::function<void(std::size_t)>& job) {
    if (jobs == 0) return;
    // Workers draw job numbers from this shared counter, so each job runs once and a thread that
    // finishes early takes the next one.
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < jobs; i = next++) job(i);
    };
    // A limit of 0 counts as 1, and no more threads start than there are jobs: 3 jobs with a limit
    // of 8 use 3 threads, 10 jobs with a limit of 4 use 4.
    std::size_t threads = std::min<std::size_t>(jobs, std::max(1u, limit));
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    // The workers refer to locals of this function and of its caller, so every thread has to end
    // before it returns. The job must not throw, since an exception that leaves a thread's
    // function ends the process.
    for (auto& thread : pool) thread.join();
}

// Clusters first, then looks for relations inside each topic and finally between topics. Each step
// is saved on its own rather than in one transaction, so results show up as they arrive and a
// later failure keeps the earlier ones. `complete` and the sink are used from several threads at
// once and have to allow that.
Result<SynthStats> two_pass(Db& db, const std::vector<DocRow>& docs, const CompleteFn& complete, unsigned concurrency,
                            command_write::ProgressSink& sink, const std::string& workspace) {
    std::string reply = TRY(complete(std::string(kClusteringPrompt), build_indexed_list(docs, [&] {
                                         // Every position from 0 up, so the clustering call sees
                                         // the full list.
                                         std::vector<uint64_t> all(docs.size());
                                         for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
                                         return all;
                                     }())));
    auto clustering = parse_synth_result(reply);
    // Checked before the first write, so a failed clustering pass leaves the old labels and
    // relations in place.
    if (!clustering || clustering->clusters.empty()) return fail("clustering pass produced no clusters");
    const auto& clusters = clustering->clusters;

    // The one connection is shared by the relation calls; it is held only for a database step,
    // never across a model call.
    std::mutex db_lock;
    HumanPairs human;
    {
        std::lock_guard lock(db_lock);
        write_cluster_labels(db, docs, clusters);
        human = read_human_pairs(db);
        // Old model relations have to go before any relation call starts; a later clear would also
        // delete rows the workers had just added.
        clear_llm_relations(db);
    }
    emit_partial_refresh(sink, workspace);

    // One relation call from prompt to stored rows. A failed call or an unreadable reply counts as
    // no relations, so it costs only its own topic and the others go on. The lock is taken after
    // the model has answered, which lets the slow calls overlap while the writes take turns.
    auto relate = [&](const std::string& system, const std::string& user) {
        auto answer = complete(system, user);
        auto relations = answer ? parse_relations(*answer) : std::vector<SynthRelation>();
        {
            std::lock_guard lock(db_lock);
            append_llm_relations(db, docs, human, relations);
        }
        emit_partial_refresh(sink, workspace);
    };

    // Points into the parsed clustering, which must stay unchanged until the workers are done.
    // Clusters with fewer than two entries are left out, as a relation needs two documents.
    std::vector<const SynthCluster*> topical;
    for (const auto& cluster : clusters)
        if (cluster.docs.size() >= 2) topical.push_back(&cluster);
    const std::string& per_topic = per_topic_prompt();
    run_bounded(topical.size(), concurrency,
                [&](std::size_t i) { relate(per_topic, build_indexed_list(docs, topical[i]->docs)); });

    // Up to two documents stand for each cluster, which keeps the cross-topic prompt short: 10
    // clusters give at most 20 entries.
    std::vector<uint64_t> representatives;
    TopicMap topic_of;
    for (const auto& cluster : clusters) {
        std::vector<uint64_t> members;
        // Filters before sorting, because the comparison reads docs at these positions.
        for (uint64_t index : cluster.docs)
            if (index < docs.size()) members.push_back(index);
        // Stable, so documents that tie on canonical flag and date stay in the order the model
        // listed them.
        std::stable_sort(members.begin(), members.end(),
                         [&](uint64_t a, uint64_t b) { return comes_before(docs[a], docs[b]); });
        for (std::size_t k = 0; k < members.size() && k < 2; ++k) {
            representatives.push_back(members[k]);
            topic_of[members[k]] = cluster.label;
        }
    }
    // Runs after run_bounded has joined its threads, so this is a single call on the calling
    // thread.
    if (representatives.size() >= 2) relate(cross_topic_prompt(), build_indexed_list(docs, representatives, &topic_of));

    std::lock_guard lock(db_lock);
    (void)exec(db, kRebuildFts);
    // The relation total is read from the table, since the counts returned by the separate appends
    // are not collected.
    return SynthStats{docs.size(), count_of(db, kCountClusters), count_of(db, kCountLlmRelations), false};
}

}  // namespace

std::string_view one_pass_prompt() { return kOnePassPrompt; }
std::string_view clustering_prompt() { return kClusteringPrompt; }
std::string_view relation_types_text() { return kRelationTypes; }

// The text is built once, on first use; C++ makes that initialisation thread-safe, and the
// reference stays valid for later calls.
const std::string& per_topic_prompt() {
    static const std::string text = with_types(kPerTopicHead, kPerTopicTail);
    return text;
}

const std::string& cross_topic_prompt() {
    static const std::string text = with_types(kCrossTopicHead, kCrossTopicTail);
    return text;
}

// Drops rows whose summary is empty or only white space and keeps the order of the rest. Indexes
// are given after this step: if the second of three rows is dropped, the third becomes index 1.
std::vector<DocRow> synth_doc_list(std::vector<DocRow> rows) {
    std::erase_if(rows, [](const DocRow& row) { return trim_white_space(row.summary).empty(); });
    return rows;
}

std::string build_synth_user(const std::vector<DocRow>& docs) {
    std::string out(kListHead);
    for (uint64_t i = 0; i < docs.size(); ++i) append_doc(out, docs, i, nullptr);
    return out;
}

// Entries keep their position in the full list and are not renumbered: indexes 3 and 7 are printed
// as "3:" and "7:". Replies can therefore be looked up in docs directly, whichever part of the
// list was shown. Positions out of range are skipped.
std::string build_indexed_list(const std::vector<DocRow>& docs, const std::vector<uint64_t>& indexes,
                               const TopicMap* topics) {
    std::string out(kListHead);
    for (uint64_t index : indexes)
        if (index < docs.size()) append_doc(out, docs, index, topics);
    return out;
}

// Takes the JSON object out of the reply before parsing it; failure of either step gives nothing.
std::optional<SynthResult> parse_synth_result(std::string_view reply) {
    auto object = extract_json_object(reply);
    if (!object) return std::nullopt;
    auto result = parse_record<SynthResult>(*object);
    if (!result) return std::nullopt;
    return std::move(*result);
}

// An unreadable reply and one without relations both give an empty list.
std::vector<SynthRelation> parse_relations(std::string_view reply) {
    auto result = parse_synth_result(reply);
    return result ? std::move(result->relations) : std::vector<SynthRelation>();
}

// Replaces the labels and model relations in one transaction. Each failure returned from the body
// makes in_transaction roll back, so the previous map stays whole. The result counts the inserts
// that ran without an error.
Result<uint64_t> write_synth(Db& db, const std::vector<DocRow>& docs, const SynthResult& result) {
    uint64_t inserted = 0;
    auto done = in_transaction(db, "begin tx: {}", "commit synth: {}", [&]() -> Result<void> {
        if (auto reset = exec(db, kResetClusters); !reset) return fail("reset clusters: {}", reset.error());
        auto set = Stmt::prepare(db, kSetCluster);
        if (!set) return fail("prep cluster: {}", set.error());
        TRY(set_cluster_labels(*set, docs, result.clusters, true));

        auto read = Stmt::prepare(db, kHumanPairs);
        if (!read) return fail("prep human: {}", read.error());
        HumanPairs human;
        while (true) {
            auto row = read->step();
            if (!row || !*row) break;
            human.insert(ordered_pair(read->integer(0), read->integer(1)));
        }

        if (auto clear = exec(db, kClearLlm); !clear) return fail("clear llm relations: {}", clear.error());
        auto insert = Stmt::prepare(db, kInsertRelation);
        if (!insert) return fail("prep insert: {}", insert.error());
        // Taken once, so all relations of this run carry the same created_at.
        std::string now = map_time_now();
        return for_each_kept(docs, human, result.relations,
                             [&](int64_t from, int64_t to, std::string_view type, double confidence,
                                 const std::string& evidence) -> Result<void> {
                                 insert->reset();
                                 insert->bind(1, from).bind(2, to).bind(3, type).bind(4, confidence);
                                 insert->bind(5, std::string_view(evidence)).bind(6, std::string_view(now));
                                 if (auto ran = insert->run(); !ran) return fail("insert rel: {}", ran.error());
                                 ++inserted;
                                 return ok();
                             });
    });
    if (!done) return Failure(done.error());
    return inserted;
}

// The two-pass counterpart of the labelling in write_synth: it opens no transaction, ignores
// errors and goes on with the next document.
void write_cluster_labels(Db& db, const std::vector<DocRow>& docs, const std::vector<SynthCluster>& clusters) {
    (void)exec(db, kResetClusters);
    auto set = Stmt::prepare(db, kSetCluster);
    if (!set) return;
    (void)set_cluster_labels(*set, docs, clusters, false);
}

// The pairs are stored smaller id first, as for_each_kept looks them up.
HumanPairs read_human_pairs(Db& db) {
    HumanPairs human;
    auto read = Stmt::prepare(db, kHumanPairs);
    if (!read) return human;
    while (true) {
        auto row = read->step();
        if (!row || !*row) break;
        human.insert(ordered_pair(read->integer(0), read->integer(1)));
    }
    return human;
}

void clear_llm_relations(Db& db) { (void)exec(db, kClearLlm); }

// Adds one reply's relations without removing any, so the passes build on each other. During the
// two-pass run the caller must hold the lock on the shared connection.
uint64_t append_llm_relations(Db& db, const std::vector<DocRow>& docs, const HumanPairs& human,
                              const std::vector<SynthRelation>& relations) {
    std::string now = map_time_now();
    auto insert = Stmt::prepare(db, kInsertRelation);
    if (!insert) return 0;
    uint64_t inserted = 0;
    (void)for_each_kept(docs, human, relations,
                        [&](int64_t from, int64_t to, std::string_view type, double confidence,
                            const std::string& evidence) -> Result<void> {
                            insert->reset();
                            insert->bind(1, from).bind(2, to).bind(3, type).bind(4, confidence);
                            insert->bind(5, std::string_view(evidence)).bind(6, std::string_view(now));
                            // A failed insert is only left out of the count; returning ok makes
                            // for_each_kept carry on with the next relation, where write_synth
                            // would stop.
                            if (insert->run()) ++inserted;
                            return ok();
                        });
    return inserted;
}

void emit_partial_refresh(command_write::ProgressSink& sink, std::string_view workspace) {
    sink.emit("workspace_map:partial-refresh", json{{"workspace_path", std::string(workspace)}});
}

// Two cases end before any model call and leave the stored map untouched: no document with a
// summary gives all-zero statistics, and more than max_synth_docs gives the document count with
// the last field set to true.
Result<SynthStats> synthesize_with(std::string_view workspace, const CompleteFn& complete, bool two_pass_mode,
                                   unsigned concurrency, command_write::ProgressSink& sink) {
    // The lossy UTF-8 form is used only in event payloads; the database is opened with the path as
    // received.
    std::string path = to_utf8_lossy(workspace);
    Db db = TRY(open_db(workspace));
    std::vector<DocRow> docs = TRY(load_list(db));
    if (docs.empty()) return SynthStats{};
    if (docs.size() > max_synth_docs) return SynthStats{docs.size(), 0, 0, true};
    if (two_pass_mode) return two_pass(db, docs, complete, concurrency, sink, path);
    return one_pass(db, docs, complete);
}

// The callback holds the sink and extractor by reference. That works because synthesize_with
// returns only after its worker threads have been joined.
Result<SynthStats> run_synthesis(std::string_view workspace, command_write::ProgressSink& sink,
                                 const Extractor& extractor, bool two_pass_mode) {
    CompleteFn complete = [&](const std::string& system, const std::string& user) {
        return llm_complete(sink, extractor, system, user);
    };
    // The limit depends on the kind of extractor and matters only in two-pass mode.
    unsigned concurrency = extractor.is_cli() ? two_pass_cli_concurrency : two_pass_chat_concurrency;
    return synthesize_with(workspace, complete, two_pass_mode, concurrency, sink);
}

Result<SynthStats> synthesize_command(std::string_view workspace, std::string_view preset_id,
                                      std::string_view endpoint, std::string_view model,
                                      const std::optional<std::string>& api_key, std::string_view extractor_name,
                                      bool two_pass_mode, command_write::ProgressSink& sink) {
    // With an error code the check does not throw; a missing or unreadable path simply counts as
    // not a directory.
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::path(std::string(workspace)), ec))
        return fail("workspace path is not a directory: {}", workspace);
    Extractor extractor = TRY(build_extractor(extractor_name, preset_id, endpoint, model, api_key));
    // The payload carries the path exactly as received, so the panel can match its own workspace.
    std::string path = to_utf8_lossy(workspace);
    sink.emit("workspace_map:build-progress", json{{"phase", "synthesize"}, {"workspace_path", path}});
    SynthStats stats = TRY(run_synthesis(workspace, sink, extractor, two_pass_mode));
    // Sent only on success: when the synthesis fails, TRY returns first and the caller gets the
    // error without a "done" event.
    sink.emit("workspace_map:build-progress",
              json{{"phase", "done"}, {"relations", stats.relations}, {"workspace_path", path}});
    return stats;
}

}  // namespace corvane::map
