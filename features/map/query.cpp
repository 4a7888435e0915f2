#include "features/map/query.h"

#include "core/text.h"
#include "features/map/sqlite_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace corvane::map {

namespace {

// The columns a release added to `documents` after the first files were written.
constexpr std::string_view kLaterColumns[] = {"supersedes", "source", "cluster_label"};

// Lookups open the file read-only and never migrate it, so a file from an older release may lack
// the later columns. A view of this connection's own temporary schema, named like the table,
// adds them as NULL: unqualified names find the temporary schema first, so every statement below
// (and `load_doc_rows`) reads the file as if it had been migrated, while the file stays as it was.
void read_missing_columns_as_null(Db& db) {
    std::string added;
    for (std::string_view column : kLaterColumns)
        if (!has_column(db, "documents", column)) added += fmt::format(", NULL AS {}", column);
    if (added.empty()) return;
    // A file without the table at all fails later, in the statements that read it.
    (void)exec(db, fmt::format("CREATE TEMP VIEW documents AS SELECT *{} FROM main.documents", added));
}

Result<std::optional<Db>> open_for_reading(std::string_view workspace) {
    auto db = TRY(open_existing_db(workspace));
    if (db) read_missing_columns_as_null(*db);
    return db;
}

// Decodes the code point at `i` (advancing it); a byte that does not start a well-formed
// sequence counts as one character of its own.
char32_t next_code_point(std::string_view text, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length <= 1 || i + length > text.size()) {
        ++i;
        return lead < 0x80 ? lead : 0xFFFD;
    }
    char32_t c = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    i += length;
    return c;
}

size_t count_chars(std::string_view text) {
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
    return n;
}

bool is_term_cut(char32_t c) {
    static constexpr std::u32string_view kCuts = U",./\\()[]{}\"'`:;!?";
    return is_white_space(c) || kCuts.find(c) != std::u32string_view::npos;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

template <class Row>
void sort_shared_order(std::vector<Row>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return doc_order_before(a.canonical, a.doc_date, b.canonical, b.doc_date);
    });
}

Result<std::vector<DocRow>> matching_rows(std::string_view workspace, std::string_view topic, size_t limit) {
    auto db = TRY(open_for_reading(workspace));
    if (!db) return std::vector<DocRow>();
    std::vector<DocRow> rows = TRY(load_doc_rows(*db));
    auto superseded = superseded_ids(*db);
    std::string lowered_topic = to_lower_unicode(trim_white_space(topic));
    auto terms = query_terms(topic);
    auto indexed = fts_match_ids(*db, terms);
    std::vector<DocRow> selected;
    for (auto& row : rows) {
        if (superseded.count(row.id)) continue;
        if (indexed.count(row.id) || doc_matches(row, lowered_topic, terms)) selected.push_back(std::move(row));
    }
    sort_shared_order(selected);
    if (selected.size() > limit) selected.resize(limit);
    return selected;
}

}  // namespace

bool doc_order_before(bool canonical_a, std::string_view date_a, bool canonical_b, std::string_view date_b) {
    if (canonical_a != canonical_b) return canonical_a;
    // Later dates first: descending byte order of the first ten characters, in which a prefix
    // (the empty date above all) comes after every text it begins.
    return first_chars(date_a, 10) > first_chars(date_b, 10);
}

std::unordered_set<int64_t> superseded_ids(Db& db) {
    std::unordered_set<int64_t> ids;
    auto stmt = Stmt::prepare(db, "SELECT to_doc FROM relations WHERE type = 'supersedes'");
    if (!stmt) return ids;
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) break;
        if (!stmt->is_null(0)) ids.insert(stmt->integer(0));
    }
    return ids;
}

std::vector<std::string> query_terms(std::string_view topic) {
    std::vector<std::string> terms;
    size_t start = 0;
    auto take = [&](size_t end) {
        std::string term = to_lower_unicode(trim_white_space(topic.substr(start, end - start)));
        if (count_chars(term) >= 2) terms.push_back(std::move(term));
    };
    for (size_t i = 0; i < topic.size();) {
        size_t at = i;
        if (is_term_cut(next_code_point(topic, i))) {
            take(at);
            start = i;
        }
    }
    take(topic.size());
    return terms;
}

std::string fts_expression(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& term : terms) {
        if (!out.empty()) out += " OR ";
        out += '"';
        for (char c : term)
            if (c != '"') out += c;
        out += '"';
    }
    return out;
}

std::unordered_set<int64_t> fts_match_ids(Db& db, const std::vector<std::string>& terms) {
    std::unordered_set<int64_t> ids;
    if (terms.empty()) return ids;
    auto stmt = Stmt::prepare(db, "SELECT rowid FROM documents_fts WHERE documents_fts MATCH ?1");
    if (!stmt) return ids;
    const std::string expression = fts_expression(terms);
    stmt->bind(1, std::string_view(expression));
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) break;
        ids.insert(stmt->integer(0));
    }
    return ids;
}

bool doc_matches(const DocRow& row, std::string_view lowered_topic, const std::vector<std::string>& terms) {
    std::string text = row.rel_path + ' ' + row.summary + ' ' + row.verdict + ' ' + join(row.topics, " ") + ' ' +
                       join(row.entities, " ") + ' ' + join(row.key_claims, " ");
    text = to_lower_unicode(text);
    if (!lowered_topic.empty() && text.find(lowered_topic) != std::string::npos) return true;
    return std::any_of(terms.begin(), terms.end(),
                       [&](const std::string& term) { return text.find(term) != std::string::npos; });
}

Result<MapData> map_snapshot(std::string_view workspace) {
    MapData data;
    auto db = TRY(open_for_reading(workspace));
    if (!db) return data;
    auto superseded = superseded_ids(*db);

    auto docs = Stmt::prepare(*db,
                              "SELECT id, rel_path, doc_date, type, summary, verdict, entities, topics, canonical, "
                              "status, extraction_confidence, cluster_label FROM documents");
    if (!docs) return fail("prepare map docs: {}", docs.error());
    std::unordered_map<int64_t, std::string> paths;
    for (bool first = true;; first = false) {
        auto row = docs->step();
        if (!row) return first ? fail("query map docs: {}", row.error()) : fail("map doc row: {}", row.error());
        if (!*row) break;
        MapDoc doc;
        doc.id = docs->integer(0);
        doc.rel_path = docs->text_or_empty(1);
        doc.doc_date = docs->text_or_empty(2);
        doc.doc_type = docs->text_or_empty(3);
        doc.summary = docs->text_or_empty(4);
        doc.verdict = docs->text_or_empty(5);
        doc.entities = parse_str_array(docs->text(6));
        doc.topics = parse_str_array(docs->text(7));
        doc.canonical = !docs->is_null(8) && docs->integer(8) != 0;
        doc.status = docs->text_or_empty(9);
        doc.superseded = superseded.count(doc.id) > 0;
        doc.confidence = docs->is_null(10) ? 0.0 : docs->real(10);
        doc.cluster = docs->text_or_empty(11);
        paths.emplace(doc.id, doc.rel_path);
        data.documents.push_back(std::move(doc));
    }

    auto relations = Stmt::prepare(*db, "SELECT from_doc, to_doc, type, confidence, source FROM relations");
    if (!relations) return fail("prepare map relations: {}", relations.error());
    for (bool first = true;; first = false) {
        auto row = relations->step();
        if (!row)
            return first ? fail("query map relations: {}", row.error()) : fail("map relation row: {}", row.error());
        if (!*row) break;
        // A relation whose end was removed from the table has nothing to point at.
        if (relations->is_null(0) || relations->is_null(1)) continue;
        auto from = paths.find(relations->integer(0));
        auto to = paths.find(relations->integer(1));
        if (from == paths.end() || to == paths.end()) continue;
        MapRelation relation;
        relation.from_path = from->second;
        relation.to_path = to->second;
        relation.rel_type = relations->text_or_empty(2);
        relation.confidence = relations->is_null(3) ? 0.0 : relations->real(3);
        relation.source = relations->text_or_empty(4);
        data.relations.push_back(std::move(relation));
    }

    sort_shared_order(data.documents);
    data.built = true;
    return data;
}

Result<std::vector<DocMatch>> query_duplicates(std::string_view workspace, std::string_view topic, size_t limit) {
    std::vector<DocMatch> out;
    for (auto& row : TRY(matching_rows(workspace, topic, limit)))
        out.push_back(DocMatch{std::move(row.rel_path), std::move(row.summary), std::move(row.verdict),
                               std::move(row.doc_date), std::move(row.topics), std::move(row.entities),
                               row.canonical});
    return out;
}

Result<std::vector<StatusEntry>> query_current_status(std::string_view workspace, std::string_view topic,
                                                      size_t limit) {
    std::vector<StatusEntry> out;
    for (auto& row : TRY(matching_rows(workspace, topic, limit)))
        out.push_back(StatusEntry{std::move(row.rel_path), std::move(row.summary), std::move(row.verdict),
                                  std::move(row.doc_date), row.canonical, row.canonical ? "active" : "current"});
    return out;
}

}  // namespace corvane::map
