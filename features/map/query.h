#pragma once
// The read side of the knowledge map: the snapshot the map panel draws, and the two questions
// agents ask before and during their work ("is there a document on this already?" and "which
// documents hold the current word on this?").
//
// Everything here reads through `open_existing_db`: a workspace without a map answers empty
// results and nothing is created, migrated or written. A file written by an older release (one
// that lacks the later columns) is read as if those columns held NULL.
#include "core/json_record.h"
#include "core/result.h"
#include "features/map/db.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace corvane::map {

// One document of the snapshot.
struct MapDoc {
    int64_t id = 0;
    std::string rel_path;
    std::string doc_date;
    std::string doc_type;
    std::string summary;
    std::string verdict;
    std::vector<std::string> entities;
    std::vector<std::string> topics;
    bool canonical = false;
    std::string status;        // "active", "superseded" or empty, as the inference wrote it
    bool superseded = false;   // the target of some "supersedes" relation
    double confidence = 0.0;   // the extraction's confidence; 0 when never extracted
    std::string cluster;
};

// One relation of the snapshot, between two documents that are both in it.
struct MapRelation {
    std::string from_path;
    std::string to_path;
    std::string rel_type;
    double confidence = 0.0;
    std::string source;  // "llm" or "human"
};

// The whole map: `built` is false (and the lists empty) when the workspace has no map file.
struct MapData {
    bool built = false;
    std::vector<MapDoc> documents;  // canonical first, then newer date first, empty dates last
    std::vector<MapRelation> relations;
};

// An answer of `query_duplicates`.
struct DocMatch {
    std::string rel_path;
    std::string summary;
    std::string verdict;
    std::string doc_date;
    std::vector<std::string> topics;
    std::vector<std::string> entities;
    bool canonical = false;
};

// An answer of `query_current_status`; `status` is "active" for a canonical document and
// "current" otherwise (computed, not read from the table).
struct StatusEntry {
    std::string rel_path;
    std::string summary;
    std::string verdict;
    std::string doc_date;
    bool canonical = false;
    std::string status;
};

inline constexpr size_t kDefaultQueryLimit = 10;

// The snapshot of the workspace's map. Errors: those of `open_existing_db`, and "prepare map
// docs: {}", "query map docs: {}", "map doc row: {}", "prepare map relations: {}", "query map
// relations: {}", "map relation row: {}" (no partial snapshot is answered).
Result<MapData> map_snapshot(std::string_view workspace);

// Documents matching `topic`, never superseded ones, in the snapshot's order, at most `limit`.
// Errors: those of `open_existing_db` and `load_doc_rows`.
Result<std::vector<DocMatch>> query_duplicates(std::string_view workspace, std::string_view topic, size_t limit);
Result<std::vector<StatusEntry>> query_current_status(std::string_view workspace, std::string_view topic, size_t limit);

// The ids that some "supersedes" relation points to, whatever its source. Never fails (an
// unreadable table gives the empty set).
std::unordered_set<int64_t> superseded_ids(Db& db);

// --- the pieces of a topic query, for tests and for other readers of the map

// The topic cut into lower-case words at white space and at , . / \ ( ) [ ] { } " ' ` : ; ! ?,
// keeping pieces of at least two characters, in order, repeats kept.
std::vector<std::string> query_terms(std::string_view topic);

// The full-text expression of the terms: each stripped of double quotes and quoted as a
// phrase, joined with " OR ". Empty for no terms.
std::string fts_expression(const std::vector<std::string>& terms);

// The ids of the rows whose indexed text holds any of the terms. Never fails (an index that
// cannot be searched gives the empty set).
std::unordered_set<int64_t> fts_match_ids(Db& db, const std::vector<std::string>& terms);

// The text test: the row's path, summary, verdict, topics, entities and claims, lower-cased,
// hold the lower-cased topic (when it is not empty) or any of the terms.
bool doc_matches(const DocRow& row, std::string_view lowered_topic, const std::vector<std::string>& terms);

// The shared order: canonical first, then the later date (its first ten characters) first,
// an empty date last; ties keep their order.
bool doc_order_before(bool canonical_a, std::string_view date_a, bool canonical_b, std::string_view date_b);

}  // namespace corvane::map

template <>
struct corvane::Record<corvane::map::MapDoc> {
    using T = corvane::map::MapDoc;
    static constexpr std::string_view name = "MapDoc";
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("rel_path", &T::rel_path),
        field("doc_date", &T::doc_date),
        field("doc_type", &T::doc_type),
        field("summary", &T::summary),
        field("verdict", &T::verdict),
        field("entities", &T::entities),
        field("topics", &T::topics),
        field("canonical", &T::canonical),
        field("status", &T::status),
        field("superseded", &T::superseded),
        field("confidence", &T::confidence),
        field("cluster", &T::cluster),
    };
};

template <>
struct corvane::Record<corvane::map::MapRelation> {
    using T = corvane::map::MapRelation;
    static constexpr std::string_view name = "MapRelation";
    static constexpr auto fields = std::tuple{
        field("from_path", &T::from_path),
        field("to_path", &T::to_path),
        field("rel_type", &T::rel_type),
        field("confidence", &T::confidence),
        field("source", &T::source),
    };
};

template <>
struct corvane::Record<corvane::map::MapData> {
    using T = corvane::map::MapData;
    static constexpr std::string_view name = "MapData";
    static constexpr auto fields = std::tuple{
        field("built", &T::built),
        field("documents", &T::documents),
        field("relations", &T::relations),
    };
};

template <>
struct corvane::Record<corvane::map::DocMatch> {
    using T = corvane::map::DocMatch;
    static constexpr std::string_view name = "DocMatch";
    static constexpr auto fields = std::tuple{
        field("rel_path", &T::rel_path),
        field("summary", &T::summary),
        field("verdict", &T::verdict),
        field("doc_date", &T::doc_date),
        field("topics", &T::topics),
        field("entities", &T::entities),
        field("canonical", &T::canonical),
    };
};

template <>
struct corvane::Record<corvane::map::StatusEntry> {
    using T = corvane::map::StatusEntry;
    static constexpr std::string_view name = "StatusEntry";
    static constexpr auto fields = std::tuple{
        field("rel_path", &T::rel_path),
        field("summary", &T::summary),
        field("verdict", &T::verdict),
        field("doc_date", &T::doc_date),
        field("canonical", &T::canonical),
        field("status", &T::status),
    };
};
