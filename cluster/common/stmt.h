// SPDX-License-Identifier: GPL-2.0-or-later
// stmt.h - prepared SQLite statements for the registry code, and a cache
// that prepares each statement text once per connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"

namespace tqc {

[[noreturn]] inline void db_fail(sqlite3 *db, const std::string &what)
{
    throw Error(TQDS_EREGISTRY, what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// The statements of one connection, by their text. A statement is lent to
// one Stmt at a time; a second use of the same text while the first is
// still stepping gets a statement of its own.
class StmtCache {
public:
    explicit StmtCache(sqlite3 *db = nullptr) : db_(db) {}
    StmtCache(const StmtCache &) = delete;
    StmtCache &operator=(const StmtCache &) = delete;
    ~StmtCache() { clear(); }
    void reset_db(sqlite3 *db)
    {
        clear();
        db_ = db;
    }
    void clear()
    {
        for (auto &[sql, e] : entries_)
            sqlite3_finalize(e.st);
        entries_.clear();
    }
    sqlite3 *db() const { return db_; }
    // A statement for sql; owned tells whether the caller must finalize it.
    sqlite3_stmt *lend(std::string_view sql, bool &owned)
    {
        auto it = entries_.find(std::string(sql));
        if (it != entries_.end() && !it->second.lent) {
            it->second.lent = true;
            owned = false;
            return it->second.st;
        }
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
            db_fail(db_, "registry query");
        if (it == entries_.end()) {
            entries_.emplace(std::string(sql), Entry{st, true});
            owned = false;
        } else {
            owned = true;
        }
        return st;
    }
    void give_back(sqlite3_stmt *st)
    {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        for (auto &[sql, e] : entries_)
            if (e.st == st) {
                e.lent = false;
                return;
            }
    }
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        sqlite3_stmt *st = nullptr;
        bool lent = false;
    };
    sqlite3 *db_;
    std::unordered_map<std::string, Entry> entries_;
};

// One statement, prepared anew (db) or lent by a cache; bind() takes the
// parameters in order.
class Stmt {
public:
    Stmt(sqlite3 *db, std::string_view sql) : db_(db)
    {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) !=
            SQLITE_OK)
            db_fail(db, "registry query");
    }
    Stmt(StmtCache &cache, std::string_view sql) : db_(cache.db()), cache_(&cache)
    {
        st_ = cache.lend(sql, owned_);
    }
    ~Stmt()
    {
        if (cache_ && !owned_)
            cache_->give_back(st_);
        else
            sqlite3_finalize(st_);
    }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    template <typename... A>
    Stmt &bind(const A &...args)
    {
        int i = 0;
        (bind_one(++i, args), ...);
        return *this;
    }
    // True while a row is available.
    bool step()
    {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            db_fail(db_, "registry");
        return false;
    }
    void run() { (void)step(); }
    std::string text(int col)
    {
        auto p = sqlite3_column_text(st_, col);
        return p ? reinterpret_cast<const char *>(p) : "";
    }
    std::optional<std::string> opt_text(int col)
    {
        if (sqlite3_column_type(st_, col) == SQLITE_NULL)
            return std::nullopt;
        return text(col);
    }
    int64_t i64(int col) { return sqlite3_column_int64(st_, col); }
    int columns() { return sqlite3_column_count(st_); }
    std::optional<int64_t> opt_i64(int col)
    {
        if (sqlite3_column_type(st_, col) == SQLITE_NULL)
            return std::nullopt;
        return i64(col);
    }

private:
    void bind_one(int i, std::string_view s)
    {
        sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    void bind_one(int i, const std::string &s) { bind_one(i, std::string_view(s)); }
    void bind_one(int i, const char *s) { bind_one(i, std::string_view(s)); }
    void bind_one(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
    void bind_one(int i, int v) { sqlite3_bind_int64(st_, i, v); }
    void bind_one(int i, const std::optional<std::string> &s)
    {
        if (s)
            bind_one(i, *s);
        else
            sqlite3_bind_null(st_, i);
    }
    void bind_one(int i, const std::optional<int64_t> &v)
    {
        if (v)
            bind_one(i, *v);
        else
            sqlite3_bind_null(st_, i);
    }

    sqlite3 *db_;
    StmtCache *cache_ = nullptr;
    bool owned_ = true;
    sqlite3_stmt *st_ = nullptr;
};

inline void exec_sql(sqlite3 *db, const char *sql, const char *what = "registry")
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        db_fail(db, what);
}

}  // namespace tqc
