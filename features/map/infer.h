#pragma once
// Rule-based relation inference: typed relations between the map's documents derived without a
// language model, from what the extraction stored (the files a document says it supersedes, the
// file names and "[[…]]" links in its text, shared rare entities, document types and dates,
// version-like file names), and each document's status ("superseded" or "active").
//
// A run replaces every relation not made by a human with the inferred ones; human relations and
// human documents are never changed, and no relation is inferred between two documents a human
// relation links.
#include "core/result.h"
#include "features/map/db.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::map {

// The relation kinds, numbered 0 to 4.
enum class RelationKind : int { supersedes = 0, responds_to = 1, derived_from = 2, references = 3, shares_topic = 4 };

// "supersedes", "responds-to", "derived-from", "references", "shares-topic".
std::string_view relation_type_text(RelationKind kind);

struct InferredEdge {
    RelationKind kind = RelationKind::references;
    int64_t from = 0;  // document ids
    int64_t to = 0;
    double confidence = 0;
    std::string evidence;
};

// An entity as the index compares it: split at Unicode white space, pieces joined by one space,
// lowered (full Unicode lowering).
std::string normalize_entity(std::string_view entity);

// Which of two documents is newer by the first 10 characters of their dates: (newer, older), or
// nothing when both are empty or equal. A dated document is newer than an undated one.
std::optional<std::pair<std::size_t, std::size_t>> date_newer_older(std::size_t a, std::size_t b,
                                                                    std::string_view date_a,
                                                                    std::string_view date_b);

// Whether any type holds any keyword as a substring.
bool has_type(const std::vector<std::string>& types, std::initializer_list<std::string_view> keywords);

// At most one edge per pair of documents, in no particular order. Only pairs linked by a
// superseding name, a mention or a rare entity (held by at most 4 documents) are examined.
std::vector<InferredEdge> infer_edges(const std::vector<DocRow>& docs);

// Replaces the non-human relations with the inferred edges and recomputes the statuses, in one
// transaction. Answers the number of relations inserted. Errors: those of `load_doc_rows`,
// "begin tx: {}", "prepare human: {}", "human row: {}", "clear llm relations: {}",
// "prepare insert: {}", "insert relation: {}", "reset status: {}", "mark superseded: {}",
// "mark active: {}", "commit relations: {}"; a failed run leaves the database as it was.
Result<uint64_t> run_inference(Db& db);

// The body of the command `workspace_map_infer_relations`: "workspace path is not a directory: {}",
// the errors of `open_db`, then `run_inference`.
Result<uint64_t> infer_relations_command(std::string_view workspace);

}  // namespace corvane::map
