#pragma once
// The workspace knowledge map's database: "<workspace>/.corvane/workspace_map.db", one SQLite file
// per workspace listing its documents, the facts extracted from them, their topic groups and the
// typed relations between them, with a full-text index over summaries and claims.
//
// There is no long-lived connection: every operation opens its own `Db`, uses it and drops it.
// Statements are written with the module-private helpers of features/map/sqlite_util.h.
#include "core/result.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace corvane::map {

// One open connection; closed when dropped. Movable, not copyable.
class Db {
public:
    Db() = default;
    explicit Db(sqlite3* handle);
    Db(Db&&) noexcept;
    Db& operator=(Db&&) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    sqlite3* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    sqlite3* handle_ = nullptr;
};

// "<workspace>/.corvane" and "<workspace>/.corvane/workspace_map.db".
std::filesystem::path map_dir(std::string_view workspace);
std::filesystem::path map_file(std::string_view workspace);

// Creates what is missing (the ".corvane" folder, the file, the tables), then migrates.
// Errors: "create {}: {}", "open db {}: {}", "init schema: {}".
Result<Db> open_db(std::string_view workspace);

// For lookups: nothing when the workspace has no map file; otherwise the file opened read-only.
// It never creates, migrates or switches the journal mode, so looking at a workspace leaves
// its files as they were; columns an old file lacks read as NULL through `has_column`.
// Error: "open db {}: {}".
Result<std::optional<Db>> open_existing_db(std::string_view workspace);

// Brings an older file up to the current schema (the three added columns, duplicate relations
// removed, the unique relation index). Idempotent; reports only unexpected ALTER failures, on
// standard error.
void migrate(Db& db);

// Whether `table` has a column named `column` (false when the table is missing).
bool has_column(Db& db, std::string_view table, std::string_view column);

// One row of `documents` as the synthesis, the inference and the queries read it.
struct DocRow {
    int64_t id = 0;
    std::string rel_path;
    std::string file_name;  // after the last "/" or "\", ASCII letters lowered
    std::string stem;       // stem_of(file_name)
    std::string doc_date;
    std::vector<std::string> types;  // the comma-separated `type`, trimmed, lowered, no empties
    std::vector<std::string> entities;
    std::vector<std::string> topics;
    std::vector<std::string> key_claims;
    std::vector<std::string> supersedes;
    std::string summary;
    std::string verdict;
    bool canonical = false;
};

// Every row of `documents`, in the order SQLite gives them (human rows included).
// Errors: "prepare doc rows: {}", "doc row: {}".
Result<std::vector<DocRow>> load_doc_rows(Db& db);

// The name without its last extension; "" when the only "." is the first character.
std::string stem_of(std::string_view file_name);

// A list column's JSON text (possibly NULL) as strings; anything but an array of strings is [].
std::vector<std::string> parse_str_array(const std::optional<std::string>& value);

// A list member of a model's reply: a string is a one-element list, an array gives its string
// elements; every text trimmed, empty ones dropped; anything else is [].
std::vector<std::string> value_str_array(const nlohmann::json& value);

// A list as the compact JSON text the list columns hold: ["a","b"], "[]" when empty.
std::string str_array_text(const std::vector<std::string>& values);

// RFC 3339 in UTC written with "+00:00", with 0, 3, 6 or 9 fractional digits as the sub-second
// part needs ("2026-12-18T04:00:00+00:00", "2026-12-18T04:00:00.250+00:00").
std::string map_time(std::chrono::system_clock::time_point t);
std::string map_time_now();

}  // namespace corvane::map
