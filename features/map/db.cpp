#include "features/map/db.h"

#include "core/text.h"
#include "features/map/sqlite_util.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <system_error>

namespace fs = std::filesystem;

namespace corvane::map {

namespace {

// Runs on each `open_db`, so each statement has to tolerate objects that already exist.
// `documents_fts` takes its text from `documents` by id and there are no triggers, so code that
// changes `summary` or `key_claims` must bring the index up to date itself.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY,
  rel_path TEXT UNIQUE,
  abs_path TEXT,
  doc_date TEXT,
  content_hash TEXT,
  type TEXT,
  chip_rev TEXT,
  build_target TEXT,
  summary TEXT,
  verdict TEXT,
  entities TEXT,
  topics TEXT,
  key_claims TEXT,
  open_questions TEXT,
  canonical INTEGER DEFAULT 0,
  status TEXT,
  extraction_confidence REAL,
  extracted_at TEXT,
  extractor_model TEXT
);
CREATE TABLE IF NOT EXISTS relations (
  id INTEGER PRIMARY KEY,
  from_doc INTEGER,
  to_doc INTEGER,
  type TEXT,
  confidence REAL,
  source TEXT CHECK(source IN ('llm','human')),
  evidence TEXT,
  created_at TEXT,
  confirmed_at TEXT
);
CREATE VIRTUAL TABLE IF NOT EXISTS documents_fts USING fts5(
  summary, key_claims, content='documents', content_rowid='id'
);
)sql";

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so later columns come in through
// ALTER. A new database gets them the same way, which is why they are not in the schema text.
constexpr const char* kAddedColumns[] = {
    "ALTER TABLE documents ADD COLUMN supersedes TEXT",
    "ALTER TABLE documents ADD COLUMN source TEXT",
    "ALTER TABLE documents ADD COLUMN cluster_label TEXT",
};

// Open flags shared by both openers: URI names allowed, and no per-connection mutex since
// each connection is used by one task at a time (or behind its owner's own mutex).
constexpr int kSharedFlags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

Result<Db> open_file(const fs::path& file, int flags) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &handle, flags | kSharedFlags, nullptr);
    // Takes ownership before the result is checked, because SQLite usually hands out a handle even
    // when opening fails, and that handle must be closed too.
    Db db(handle);
    if (rc != SQLITE_OK) {
        // Without a handle there is no connection to ask, so the text comes from the result code
        // alone. The message is copied before `db` closes the handle.
        std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        return fail("open db {}: {}", file.string(), message);
    }
    return db;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through intact.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trimmed(std::string_view text) {
    // JSON's own white space plus the rest of ASCII's, as a list column may carry either.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

// Splits a comma-separated type column into trimmed lower-case names and drops empty pieces:
// "Spec, ,NOTE" gives "spec" and "note". NULL gives an empty list.
std::vector<std::string> split_types(const std::optional<std::string>& column) {
    std::vector<std::string> out;
    if (!column) return out;
    std::string_view rest(*column);
    while (true) {
        size_t comma = rest.find(',');
        std::string piece = to_lower_unicode(trim_white_space(rest.substr(0, comma)));
        if (!piece.empty()) out.push_back(std::move(piece));
        // Has to come before the prefix is removed: npos + 1 wraps to 0, so the last piece would
        // be read again without end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

Db::Db(sqlite3* handle) : handle_(handle) {}
// The source is emptied so that only one object closes the handle.
Db::Db(Db&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        if (handle_) sqlite3_close_v2(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}
Db::~Db() {
    // The v2 close defers the release while statements are still unfinalized, so a `Stmt`
    // destroyed after its `Db` can still be finalized.
    if (handle_) sqlite3_close_v2(handle_);
}

fs::path map_dir(std::string_view workspace) { return fs::path(std::string(workspace)) / ".corvane"; }
fs::path map_file(std::string_view workspace) { return map_dir(workspace) / "workspace_map.db"; }

Result<Db> open_db(std::string_view workspace) {
    fs::path dir = map_dir(workspace);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("create {}: {}", dir.string(), ec.message());
    fs::path file = dir / "workspace_map.db";
    Db db = TRY(open_file(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    // Set before the first statement, so that one meeting another connection's lock retries for up
    // to 5 seconds instead of failing at once.
    sqlite3_busy_timeout(db.get(), 5000);
    (void)exec(db, "PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL keeps the file consistent across a crash and makes the extraction's
    // one-commit-per-document cheap (no sync of the log on every commit).
    (void)exec(db, "PRAGMA synchronous=NORMAL");
    if (auto schema = exec(db, kSchema); !schema) {
        db = Db();
        return fail("init schema: {}", schema.error());
    }
    // Needs the tables the schema has just created. Its failures do not fail the open.
    migrate(db);
    return db;
}

// A missing file is an empty optional, not an error; a file that is there but cannot be opened is
// an error. The connection is read-only and skips `migrate`, so an older file may lack the added
// columns, which `has_column` can tell.
Result<std::optional<Db>> open_existing_db(std::string_view workspace) {
    fs::path file = map_file(workspace);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::optional<Db>();
    Db db = TRY(open_file(file, SQLITE_OPEN_READONLY));
    sqlite3_busy_timeout(db.get(), 5000);
    return std::optional<Db>(std::move(db));
}

// The order matters. Of relations with the same ends and type, the non-human ones go first if a
// human one exists, then the lowest id is kept: with id 4 from 'llm' and id 7 from 'human', 7
// survives, whereas the second DELETE alone would keep 4. Only then can the unique index be
// created, as it fails on duplicates.
void migrate(Db& db) {
    for (const char* alter : kAddedColumns) {
        auto done = exec(db, alter);
        // A column that already exists is the normal case on a migrated file, so only other errors
        // are logged.
        if (!done && done.error().find("duplicate column name") == std::string::npos)
            std::fprintf(stderr, "[workspace_map] migration `%s` failed: %s\n", alter, done.error().c_str());
    }
    (void)exec(db,
               "DELETE FROM relations WHERE (source IS NULL OR source != 'human') AND EXISTS (SELECT 1 FROM "
               "relations h WHERE h.source = 'human' AND h.from_doc = relations.from_doc AND h.to_doc = "
               "relations.to_doc AND h.type = relations.type)");
    (void)exec(db, "DELETE FROM relations WHERE id NOT IN (SELECT MIN(id) FROM relations GROUP BY from_doc, to_doc, type)");
    (void)exec(db, "CREATE UNIQUE INDEX IF NOT EXISTS idx_relations_unique ON relations(from_doc, to_doc, type)");
}

bool has_column(Db& db, std::string_view table, std::string_view column) {
    auto stmt = Stmt::prepare(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    if (!stmt) return false;
    stmt->bind(1, table).bind(2, column);
    auto row = stmt->step();
    return row && *row;
}

// Loads every document or fails as a whole. The column numbers below follow the order of the
// SELECT, so the two must change together. The query names `supersedes`, which `migrate` adds, so
// preparing it fails on a file without that column.
Result<std::vector<DocRow>> load_doc_rows(Db& db) {
    auto stmt = Stmt::prepare(db,
                              "SELECT id, rel_path, doc_date, type, entities, topics, summary, verdict, key_claims, "
                              "canonical, supersedes FROM documents");
    if (!stmt) return fail("prepare doc rows: {}", stmt.error());
    std::vector<DocRow> rows;
    while (true) {
        auto more = stmt->step();
        if (!more) return fail("doc row: {}", more.error());
        if (!*more) break;
        DocRow row;
        row.id = stmt->integer(0);
        auto rel = stmt->text(1);
        // The schema allows NULL in this column, and a row without a path cannot be identified, so
        // it ends the load.
        if (!rel) return fail("doc row: {}", "rel_path is NULL");
        row.rel_path = std::move(*rel);
        // Accepts both separators: "Docs\Spec_V2.1.MD" gives the file name "spec_v2.1.md" and the
        // stem "spec_v2.1", while `rel_path` keeps its spelling.
        size_t cut = row.rel_path.find_last_of("/\\");
        row.file_name = lower_ascii(cut == std::string::npos ? row.rel_path : row.rel_path.substr(cut + 1));
        row.stem = stem_of(row.file_name);
        row.doc_date = stmt->text_or_empty(2);
        row.types = split_types(stmt->text(3));
        row.entities = parse_str_array(stmt->text(4));
        row.topics = parse_str_array(stmt->text(5));
        row.summary = stmt->text_or_empty(6);
        row.verdict = stmt->text_or_empty(7);
        row.key_claims = parse_str_array(stmt->text(8));
        row.canonical = !stmt->is_null(9) && stmt->integer(9) != 0;
        row.supersedes = parse_str_array(stmt->text(10));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Cuts at the last dot only, so "a.tar.gz" gives "a.tar", and ".notes" gives an empty stem.
std::string stem_of(std::string_view file_name) {
    size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return std::string(file_name);
    return std::string(file_name.substr(0, dot));
}

// All or nothing: NULL, blank text, invalid JSON, a non-array or a single non-string element gives
// an empty list, so ["a", 1] yields nothing. Parsing runs without exceptions.
std::vector<std::string> parse_str_array(const std::optional<std::string>& value) {
    if (!value) return {};
    std::string text = trimmed(*value);
    if (text.empty()) return {};
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& element : parsed) {
        if (!element.is_string()) return {};
        out.push_back(element.get<std::string>());
    }
    return out;
}

// More lenient than `parse_str_array`: a lone string counts as a list of one, and unsuitable
// elements are skipped one by one, so ["a", 3, " "] gives "a".
std::vector<std::string> value_str_array(const nlohmann::json& value) {
    std::vector<std::string> out;
    auto add = [&](const nlohmann::json& element) {
        if (!element.is_string()) return;
        std::string text(trim_white_space(element.get_ref<const std::string&>()));
        if (!text.empty()) out.push_back(std::move(text));
    };
    if (value.is_string()) add(value);
    else if (value.is_array())
        for (const auto& element : value) add(element);
    return out;
}

// Invalid UTF-8 is replaced in the output, where the default handler would throw. An empty list
// becomes "[]".
std::string str_array_text(const std::vector<std::string>& values) {
    return nlohmann::json(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string map_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto since = t.time_since_epoch();
    // Rounds down, so the remainder is never negative, even before 1970: -0.5 s becomes second -1
    // plus 500,000,000 ns.
    auto secs = floor<seconds>(since);
    int64_t nanos = duration_cast<nanoseconds>(since - secs).count();
    std::time_t whole = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = base;
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 120,000,000 ns gives ".120",
    // 1,500,000 ns gives ".001500", and a whole second gets no fraction.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

std::string map_time_now() { return map_time(std::chrono::system_clock::now()); }

// --- statements

Result<void> exec(Db& db, std::string_view sql) {
    char* message = nullptr;
    // The view need not end in NUL, which `sqlite3_exec` requires.
    std::string text(sql);
    int rc = sqlite3_exec(db.get(), text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return ok();
    // SQLite allocated the message, so it is copied here and then freed; freeing null does
    // nothing.
    std::string error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(std::move(error));
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized first, or it would leak when overwritten.
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Stmt::~Stmt() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// Compiles only the first statement in `sql`; its length is passed, so no terminator is needed.
// `db_` is borrowed for error texts, so the connection must stay open while the statement is
// stepped.
Result<Stmt> Stmt::prepare(Db& db, std::string_view sql) {
    Stmt stmt;
    stmt.db_ = db.get();
    int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt.stmt_, nullptr);
    if (rc != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db.get())));
    return stmt;
}

Stmt& Stmt::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away right after
    // the call. Parameters count from 1, result columns from 0.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Stmt& Stmt::bind(int index, int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Stmt& Stmt::bind(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
    return *this;
}

// No value is stored as NULL, which stays distinct from an empty text.
Stmt& Stmt::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Stmt& Stmt::bind_null(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(std::string(sqlite3_errmsg(db_)));
}

Result<void> Stmt::run() {
    // Steps past any rows, so a statement that returns some still runs to its end.
    while (TRY(step())) {
    }
    return ok();
}

// Needed before binding again once the statement was stepped. Bound values stay until they are
// replaced.
void Stmt::reset() { sqlite3_reset(stmt_); }

bool Stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::optional<std::string> Stmt::text(int column) const {
    if (is_null(column)) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Asked after the text was fetched, so the size is that of the UTF-8 form; using it keeps
    // embedded NULs.
    int size = sqlite3_column_bytes(stmt_, column);
    return std::string(bytes ? bytes : "", static_cast<size_t>(size));
}

std::string Stmt::text_or_empty(int column) const { return text(column).value_or(std::string()); }

// NULL reads as 0 here, so a caller that must tell them apart asks `is_null` first.
int64_t Stmt::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Stmt::real(int column) const { return sqlite3_column_double(stmt_, column); }

Result<void> begin(Db& db, std::string_view begin_error) {
    auto done = exec(db, "BEGIN");
    // The caller's text is a format string with a "{}" for SQLite's message.
    if (!done) return fail(fmt::format(fmt::runtime(begin_error), done.error()));
    return ok();
}

Result<void> commit(Db& db, std::string_view commit_error) {
    auto done = exec(db, "COMMIT");
    if (!done) return fail(fmt::format(fmt::runtime(commit_error), done.error()));
    return ok();
}

void rollback_if_open(Db& db) {
    // Autocommit is off only inside a transaction. SQLite rolls some failures back by itself, and
    // then there is nothing left to undo.
    if (db.get() && !sqlite3_get_autocommit(db.get())) (void)exec(db, "ROLLBACK");
}

}  // namespace corvane::map
