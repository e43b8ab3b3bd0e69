// SPDX-License-Identifier: GPL-2.0-or-later
#include "resource_flags.h"

#include <sqlite3.h>

#include "error.h"
#include "registry.h"

namespace tqc {

namespace {

// Reads and writes the flag rows over the Registry's own connection. Both loads run inside
// snapshot() and ask has_table() first, so a registry without the table gives defaults or an empty
// map. store_flags() runs inside transaction(), makes the table when needed and then inserts or
// updates the row. A statement that fails to prepare or step ends in fail(), whose throw makes the
// Registry roll back.
[[noreturn]] void fail(sqlite3 *db, const char *what)
{
    throw Error(TQDS_EREGISTRY, std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement, finalized on every path.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) : db_(db)
    {
        // A throw here skips the destructor, but SQLite leaves st_ null when preparing fails, so
        // there is nothing to finalize.
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
            fail(db, "resource flags");
    }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *get() { return st_; }
    // SQLITE_DONE gives false, which is also how a successful INSERT ends; codes such as
    // SQLITE_BUSY throw.
    bool row()
    {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail(db_, "resource flags");
        return false;
    }

private:
    sqlite3 *db_;
    sqlite3_stmt *st_ = nullptr;
};

bool has_table(sqlite3 *db)
{
    Statement s(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='resource_flags'");
    return s.row();
}

// first is the column of unmanaged, with enabled right after it: 0 in load_flags(), 1 in
// load_all_flags(), where column 0 is the name.
ResourceFlags from_row(sqlite3_stmt *st, int first)
{
    return {sqlite3_column_int(st, first) != 0, sqlite3_column_int(st, first + 1) != 0};
}

}  // namespace

ResourceFlags load_flags(Registry &reg, std::string_view resource)
{
    ResourceFlags f;
    reg.snapshot([&] {
        // Preparing a SELECT on a missing table would throw; the shared snapshot keeps this answer
        // valid for the read below.
        if (!has_table(reg.db()))
            return;
        Statement s(reg.db(), "SELECT unmanaged, enabled FROM resource_flags WHERE resource = ?");
        sqlite3_bind_text(s.get(), 1, resource.data(), static_cast<int>(resource.size()), SQLITE_TRANSIENT);
        if (s.row())
            f = from_row(s.get(), 0);
    });
    return f;
}

std::map<std::string, ResourceFlags> load_all_flags(Registry &reg)
{
    std::map<std::string, ResourceFlags> out;
    reg.snapshot([&] {
        if (!has_table(reg.db()))
            return;
        Statement s(reg.db(), "SELECT resource, unmanaged, enabled FROM resource_flags");
        while (s.row())
            out[reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 0))] = from_row(s.get(), 1);
    });
    return out;
}

void store_flags(Registry &reg, std::string_view resource, const ResourceFlags &f)
{
    reg.transaction([&] {
        if (!reg.find_resource(resource))
            throw Error(TQDS_ENORESOURCE, "no resource '" + std::string(resource) + "'");
        if (sqlite3_exec(reg.db(),
                         "CREATE TABLE IF NOT EXISTS resource_flags("
                         " resource TEXT PRIMARY KEY REFERENCES resources(name) ON DELETE CASCADE,"
                         " unmanaged INTEGER NOT NULL DEFAULT 0,"
                         " enabled INTEGER NOT NULL DEFAULT 0)",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(reg.db(), "resource flags");
        // Prepared after the CREATE because preparing needs the table. Both flags are overwritten,
        // so a caller changing one must pass the other's current value.
        Statement s(reg.db(),
                    "INSERT INTO resource_flags(resource, unmanaged, enabled) VALUES(?,?,?) "
                    "ON CONFLICT(resource) DO UPDATE SET unmanaged = excluded.unmanaged, "
                    "enabled = excluded.enabled");
        sqlite3_bind_text(s.get(), 1, resource.data(), static_cast<int>(resource.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(s.get(), 2, f.unmanaged ? 1 : 0);
        sqlite3_bind_int(s.get(), 3, f.enabled ? 1 : 0);
        (void)s.row();
    });
}

}  // namespace tqc
