#include "features/map/infer.h"

#include "core/text.h"
#include "features/map/sqlite_util.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_map>

namespace corvane::map {

namespace {

using Pos = std::size_t;

// One code point of UTF-8 at `at` and its length; a byte that starts no valid sequence is
// taken alone (as itself), which never matches a white-space character.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length <= 1 || at + length > text.size()) return {lead, 1};
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return {lead, 1};
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    return {c, length};
}

// Pieces of `text` between separators (Unicode white space, and `also` when given), empties
// dropped.
std::vector<std::string_view> split_pieces(std::string_view text, std::string_view also = {}) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0, at = 0;
    while (at < text.size()) {
        auto [c, length] = decode_at(text, at);
        bool separator = is_white_space(c) || (c < 0x80 && also.find(static_cast<char>(c)) != std::string_view::npos);
        if (separator) {
            if (at > start) pieces.push_back(text.substr(start, at - start));
            start = at + length;
        }
        at += length;
    }
    if (at > start) pieces.push_back(text.substr(start, at - start));
    return pieces;
}

std::string infer_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Length in bytes of the longest common prefix made of whole characters, and its length in
// characters.
std::pair<std::size_t, std::size_t> common_prefix(std::string_view a, std::string_view b) {
    std::size_t bytes = 0, chars = 0;
    while (bytes < a.size() && bytes < b.size()) {
        auto [ca, la] = decode_at(a, bytes);
        auto [cb, lb] = decode_at(b, bytes);
        if (ca != cb || la != lb || a.substr(bytes, la) != b.substr(bytes, lb)) break;
        bytes += la;
        ++chars;
    }
    return {bytes, chars};
}

using NameIndex = std::unordered_map<std::string, Pos>;

std::optional<Pos> resolve_name(const NameIndex& names, std::string_view name) {
    std::size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    std::string key(trim_white_space(infer_lower_ascii(name)));
    if (auto it = names.find(key); it != names.end()) return it->second;
    if (auto it = names.find(stem_of(key)); it != names.end()) return it->second;
    return std::nullopt;
}

bool contains(const std::vector<Pos>& list, Pos p) { return std::find(list.begin(), list.end(), p) != list.end(); }

// Links a document's text makes: first what stands between "[[" and "]]", then every token that
// names a Markdown or HTML file.
std::vector<std::string> links_in(std::string_view text) {
    std::vector<std::string> links;
    std::size_t from = 0;
    while (true) {
        std::size_t open = text.find("[[", from);
        if (open == std::string_view::npos) break;
        std::size_t close = text.find("]]", open + 2);
        if (close == std::string_view::npos) break;
        std::string_view inside = trim_white_space(text.substr(open + 2, close - open - 2));
        if (!inside.empty()) links.emplace_back(inside);
        from = close + 2;
    }
    for (std::string_view piece : split_pieces(text, "()[]{}<>,;\"'`")) {
        std::string lowered = infer_lower_ascii(piece);
        if (ends_with(lowered, ".md") || ends_with(lowered, ".html")) links.emplace_back(piece);
    }
    return links;
}

const std::initializer_list<std::string_view> kMeetingTypes = {"meeting", "\xED\x9A\x8C\xEC\x9D\x98"};  // 회의
const std::initializer_list<std::string_view> kAnalysisTypes = {
    "analysis", "test-report", "\xEB\xB6\x84\xEC\x84\x9D" /* 분석 */, "report", "\xEA\xB2\x80\xED\x86\xA0" /* 검토 */};
const std::initializer_list<std::string_view> kDerivationWords = {
    "derived from", "based on", "\xED\x8C\x8C\xEC\x83\x9D" /* 파생 */, "\xEA\xB8\xB0\xEB\xB0\x98" /* 기반 */,
    "\xED\x99\x95\xEC\x9E\xA5" /* 확장 */};

// The stems read as two versions of one name: a shared beginning of more than five characters,
// and what follows it in the longer stem holds a digit or a "v".
bool version_chain(const std::string& stem_a, const std::string& stem_b) {
    if (stem_a.empty() || stem_a == stem_b) return false;
    auto [prefix_bytes, prefix_chars] = common_prefix(stem_a, stem_b);
    if (prefix_chars <= 5) return false;
    const std::string& longer = stem_a.size() > stem_b.size() ? stem_a : stem_b;
    std::string_view rest = std::string_view(longer).substr(prefix_bytes);
    return std::any_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == 'v' || c == 'V'; });
}

std::string claims_text(const DocRow& doc) {
    std::string out;
    for (std::size_t i = 0; i < doc.key_claims.size(); ++i) {
        if (i) out += ' ';
        out += doc.key_claims[i];
    }
    return out;
}

bool says_derived(const DocRow& a, const DocRow& b) {
    std::string text = to_lower_unicode(a.summary + " " + claims_text(a) + " " + b.summary + " " + claims_text(b));
    return std::any_of(kDerivationWords.begin(), kDerivationWords.end(),
                       [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

}  // namespace

std::string_view relation_type_text(RelationKind kind) {
    switch (kind) {
        case RelationKind::supersedes: return "supersedes";
        case RelationKind::responds_to: return "responds-to";
        case RelationKind::derived_from: return "derived-from";
        case RelationKind::references: return "references";
        case RelationKind::shares_topic: return "shares-topic";
    }
    return "references";
}

std::string normalize_entity(std::string_view entity) {
    std::string joined;
    for (std::string_view piece : split_pieces(entity)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return to_lower_unicode(joined);
}

std::optional<std::pair<std::size_t, std::size_t>> date_newer_older(std::size_t a, std::size_t b,
                                                                    std::string_view date_a,
                                                                    std::string_view date_b) {
    std::string_view da = first_chars(date_a, 10), db = first_chars(date_b, 10);
    if (da.empty() && db.empty()) return std::nullopt;
    if (db.empty()) return std::pair{a, b};
    if (da.empty()) return std::pair{b, a};
    if (da == db) return std::nullopt;
    return da > db ? std::pair{a, b} : std::pair{b, a};
}

bool has_type(const std::vector<std::string>& types, std::initializer_list<std::string_view> keywords) {
    for (const auto& type : types)
        for (std::string_view keyword : keywords)
            if (type.find(keyword) != std::string::npos) return true;
    return false;
}

std::vector<InferredEdge> infer_edges(const std::vector<DocRow>& docs) {
    const std::size_t n = docs.size();

    std::unordered_map<std::string, std::vector<Pos>> entity_docs;
    NameIndex names;
    for (Pos i = 0; i < n; ++i) {
        for (const auto& entity : docs[i].entities) {
            std::string key = normalize_entity(entity);
            if (key.empty()) continue;
            auto& holders = entity_docs[key];
            if (!contains(holders, i)) holders.push_back(i);
        }
        for (const std::string* name : {&docs[i].file_name, &docs[i].stem})
            if (!name->empty()) names.emplace(*name, i);
    }

    std::vector<std::vector<Pos>> marks(n), mentions(n);
    std::set<std::pair<Pos, Pos>> candidates;
    auto add_pair = [&](Pos x, Pos y) { candidates.insert(x < y ? std::pair{x, y} : std::pair{y, x}); };
    for (Pos i = 0; i < n; ++i) {
        const DocRow& doc = docs[i];
        for (const auto& name : doc.supersedes) {
            auto j = resolve_name(names, name);
            if (!j || *j == i) continue;
            marks[i].push_back(*j);
            add_pair(i, *j);
        }
        std::string text = doc.summary + " " + doc.verdict + " ";
        for (const auto& claim : doc.key_claims) text += claim + " ";
        for (const auto& link : links_in(text)) {
            auto j = resolve_name(names, link);
            if (!j || *j == i || contains(mentions[i], *j)) continue;
            mentions[i].push_back(*j);
            add_pair(i, *j);
        }
    }
    // An entity held by more than four documents is too common to say anything about a pair.
    for (const auto& [entity, holders] : entity_docs)
        if (holders.size() >= 2 && holders.size() <= 4)
            for (std::size_t x = 0; x < holders.size(); ++x)
                for (std::size_t y = x + 1; y < holders.size(); ++y) add_pair(holders[x], holders[y]);

    std::vector<InferredEdge> out;
    auto emit = [&](RelationKind kind, Pos from, Pos to, double confidence, std::string evidence) {
        out.push_back({kind, docs[from].id, docs[to].id, confidence, std::move(evidence)});
    };

    for (auto [a, b] : candidates) {
        const DocRow& da = docs[a];
        const DocRow& db = docs[b];

        std::vector<std::string> shared;
        for (const auto& entity : da.entities) {
            std::string key = normalize_entity(entity);
            if (key.empty()) continue;
            auto it = entity_docs.find(key);
            if (it == entity_docs.end() || it->second.size() > 4 || !contains(it->second, b)) continue;
            if (std::find(shared.begin(), shared.end(), key) == shared.end()) shared.push_back(key);
        }
        bool a_marks_b = contains(marks[a], b), b_marks_a = contains(marks[b], a);
        bool a_names_b = contains(mentions[a], b), b_names_a = contains(mentions[b], a);
        auto order = date_newer_older(a, b, da.doc_date, db.doc_date);

        if (a_marks_b || b_marks_a) {
            Pos namer = a_marks_b ? a : b;
            Pos marked = namer == a ? b : a;
            if (order) {
                bool agree = order->first == namer;
                emit(RelationKind::supersedes, order->first, order->second, agree ? 0.9 : 0.6,
                     fmt::format("'{}' marks '{}' superseded; direction by date [{}]", docs[namer].file_name,
                                 docs[marked].file_name,
                                 agree ? "date+naming agree"
                                       : "date OVERRIDES explicit naming (filename/date conflict \xE2\x80\x94 "
                                         "capable-model re-visit)"));
            } else {
                emit(RelationKind::supersedes, namer, marked, 0.75,
                     fmt::format("'{}' marks '{}' superseded (no usable dates \xE2\x80\x94 naming direction)",
                                 docs[namer].file_name, docs[marked].file_name));
            }
            continue;
        }

        bool mentioned = a_names_b || b_names_a;
        if (!mentioned && shared.empty()) continue;

        bool meeting_a = has_type(da.types, kMeetingTypes), meeting_b = has_type(db.types, kMeetingTypes);
        bool analysis_a = has_type(da.types, kAnalysisTypes), analysis_b = has_type(db.types, kAnalysisTypes);
        bool meeting_first = meeting_a && analysis_b;
        if (meeting_first || (meeting_b && analysis_a)) {
            if (order) {
                emit(RelationKind::responds_to, order->first, order->second, 0.6,
                     "meeting \xE2\x86\x94 analysis; later responds to earlier (by date)");
            } else if (meeting_first) {
                // The analysis answers the meeting; b is the analysis unless a is one as well.
                if (analysis_a) emit(RelationKind::responds_to, a, b, 0.5, "analysis responds to meeting (no dates)");
                else emit(RelationKind::responds_to, b, a, 0.5, "analysis responds to meeting (no dates)");
            } else {
                emit(RelationKind::responds_to, a, b, 0.5, "analysis responds to meeting (no dates)");
            }
            continue;
        }

        if (order && (version_chain(da.stem, db.stem) || (mentioned && says_derived(da, db)))) {
            emit(RelationKind::derived_from, order->first, order->second, 0.55,
                 "derivation signal (version chain / 'based on'); newer derived from older");
            continue;
        }

        if (mentioned) {
            Pos from = a, to = b;
            if (a_names_b && b_names_a) {
                if (order) std::tie(from, to) = *order;
            } else if (b_names_a) {
                from = b, to = a;
            }
            emit(RelationKind::references, from, to, 0.5,
                 fmt::format("'{}' names '{}'", docs[from].file_name, docs[to].file_name));
            continue;
        }

        Pos from = order ? order->first : a, to = order ? order->second : b;
        std::size_t counted = std::min<std::size_t>(shared.size(), 3);
        std::string evidence = "shares rare entity: ";
        for (std::size_t i = 0; i < shared.size(); ++i) evidence += (i ? ", " : "") + shared[i];
        // In hundredths, so the three steps are exactly 0.35, 0.40 and 0.45.
        emit(RelationKind::shares_topic, from, to, static_cast<double>(30 + 5 * counted) / 100.0, std::move(evidence));
    }
    return out;
}

Result<uint64_t> run_inference(Db& db) {
    std::vector<DocRow> docs = TRY(load_doc_rows(db));
    std::vector<InferredEdge> edges = infer_edges(docs);

    uint64_t inserted = 0;
    auto done = in_transaction(db, "begin tx: {}", "commit relations: {}", [&]() -> Result<void> {
        auto read = Stmt::prepare(db, "SELECT from_doc, to_doc FROM relations WHERE source = 'human'");
        if (!read) return fail("prepare human: {}", read.error());
        std::set<std::pair<int64_t, int64_t>> human;
        while (true) {
            auto row = read->step();
            if (!row) return fail("human row: {}", row.error());
            if (!*row) break;
            int64_t x = read->integer(0), y = read->integer(1);
            human.insert(x < y ? std::pair{x, y} : std::pair{y, x});
        }

        if (auto clear = exec(db, "DELETE FROM relations WHERE source IS NULL OR source != 'human'"); !clear)
            return fail("clear llm relations: {}", clear.error());

        std::string now = map_time_now();
        auto insert = Stmt::prepare(db,
                                    "INSERT OR IGNORE INTO relations (from_doc, to_doc, type, confidence, source, "
                                    "evidence, created_at) VALUES (?1, ?2, ?3, ?4, 'llm', ?5, ?6)");
        if (!insert) return fail("prepare insert: {}", insert.error());
        for (const auto& edge : edges) {
            auto pair = edge.from < edge.to ? std::pair{edge.from, edge.to} : std::pair{edge.to, edge.from};
            if (human.count(pair)) continue;
            insert->reset();
            insert->bind(1, edge.from).bind(2, edge.to).bind(3, relation_type_text(edge.kind));
            insert->bind(4, edge.confidence).bind(5, std::string_view(edge.evidence)).bind(6, std::string_view(now));
            if (auto ran = insert->run(); !ran) return fail("insert relation: {}", ran.error());
            ++inserted;
        }

        if (auto reset = exec(db, "UPDATE documents SET status = NULL WHERE source IS NULL OR source != 'human'");
            !reset)
            return fail("reset status: {}", reset.error());
        auto mark = Stmt::prepare(
            db, "UPDATE documents SET status = 'superseded' WHERE id = ?1 AND (source IS NULL OR source != 'human')");
        if (!mark) return fail("mark superseded: {}", mark.error());
        // A superseded document is marked even when a human link kept its edge out.
        for (const auto& edge : edges) {
            if (edge.kind != RelationKind::supersedes) continue;
            mark->reset();
            mark->bind(1, edge.to);
            if (auto ran = mark->run(); !ran) return fail("mark superseded: {}", ran.error());
        }
        if (auto active = exec(db,
                               "UPDATE documents SET status = 'active' WHERE canonical = 1 AND status IS NULL AND "
                               "(source IS NULL OR source != 'human')");
            !active)
            return fail("mark active: {}", active.error());
        return ok();
    });
    if (!done) return Failure(done.error());
    return inserted;
}

Result<uint64_t> infer_relations_command(std::string_view workspace) {
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::path(std::string(workspace)), ec))
        return fail("workspace path is not a directory: {}", workspace);
    Db db = TRY(open_db(workspace));
    return run_inference(db);
}

}  // namespace corvane::map
