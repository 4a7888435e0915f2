#pragma once
// Module-private helpers over SQLite's C interface for the map's own .cpp files: one statement
// with bound parameters, stepped to its rows. Values reach SQL only as bound parameters.
#include "core/result.h"
#include "features/map/db.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::map {

inline std::string db_error(const Db& db) { return db.get() ? sqlite3_errmsg(db.get()) : "no connection"; }

// Runs one or more statements without parameters; the error is SQLite's message.
Result<void> exec(Db& db, std::string_view sql);

class Stmt {
public:
    Stmt() = default;
    Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    Stmt& operator=(Stmt&& other) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // The error is SQLite's message.
    static Result<Stmt> prepare(Db& db, std::string_view sql);

    // Parameters are 1-based, as in SQL's ?1.
    Stmt& bind(int index, std::string_view text);
    Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, int64_t value);
    Stmt& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Stmt& bind(int index, double value);
    Stmt& bind(int index, const std::optional<std::string>& text);
    Stmt& bind_null(int index);

    // A row is ready (true), the statement ran to its end (false), or SQLite's error.
    Result<bool> step();
    // Steps to the end, for statements without rows.
    Result<void> run();
    void reset();  // for running the statement again with new parameters (bindings kept)

    // Columns are 0-based, as in SQLite.
    bool is_null(int column) const;
    std::optional<std::string> text(int column) const;  // nothing for NULL
    std::string text_or_empty(int column) const;
    int64_t integer(int column) const;
    double real(int column) const;

    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs `body` inside BEGIN … COMMIT; rolls back when `body` or the commit fails, so a failed
// step changes nothing. `begin_error` and `commit_error` are templates with one "{}" for
// SQLite's message ("begin tx: {}", "commit: {}").
template <class Body>
Result<void> in_transaction(Db& db, std::string_view begin_error, std::string_view commit_error, Body&& body);

Result<void> begin(Db& db, std::string_view begin_error);
Result<void> commit(Db& db, std::string_view commit_error);
void rollback_if_open(Db& db);

template <class Body>
Result<void> in_transaction(Db& db, std::string_view begin_error, std::string_view commit_error, Body&& body) {
    TRY(begin(db, begin_error));
    Result<void> done = body();
    if (!done) {
        rollback_if_open(db);
        return done;
    }
    auto committed = commit(db, commit_error);
    if (!committed) rollback_if_open(db);
    return committed;
}

}  // namespace corvane::map
