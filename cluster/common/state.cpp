// The resource state table of the registry.
#include "state.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

#include "error.h"
#include "registry.h"

namespace tqc {

namespace {

[[noreturn]] void fail(sqlite3 *db, const std::string &what) {
    throw Error(TQDS_EREGISTRY, what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

class Query {
public:
    Query(sqlite3 *db, const char *sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
            fail(db, "registry query");
    }
    ~Query() { sqlite3_finalize(st_); }
    Query(const Query &) = delete;
    Query &text(int i, std::string_view s) {
        sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Query &num(int i, int64_t v) {
        sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    bool step() {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail(db_, "registry");
        return false;
    }
    std::string col_text(int c) {
        auto p = sqlite3_column_text(st_, c);
        return p ? reinterpret_cast<const char *>(p) : "";
    }
    int64_t col_num(int c) { return sqlite3_column_int64(st_, c); }

private:
    sqlite3 *db_;
    sqlite3_stmt *st_ = nullptr;
};

// The history as text: "at:sum,at:sum" and "at,at". Built by appending
// piece by piece, which GCC 12 at -O3 does not misreport as overlapping.
std::string partials_text(const std::vector<std::pair<int64_t, int>> &v) {
    std::string out;
    for (const auto &[at, sum] : v) {
        if (!out.empty())
            out += ',';
        out += std::to_string(at);
        out += ':';
        out += std::to_string(sum);
    }
    return out;
}

std::string times_text(const std::vector<int64_t> &v) {
    std::string out;
    for (int64_t at : v) {
        if (!out.empty())
            out += ',';
        out += std::to_string(at);
    }
    return out;
}

std::vector<std::string> items(const std::string &s) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b < s.size()) {
        size_t e = s.find(',', b);
        if (e == std::string::npos)
            e = s.size();
        if (e > b)
            out.push_back(s.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

constexpr const char *columns =
    "SELECT resource, state, operation, op_pid, op_pid_start, managed_by, partials, "
    "recoveries, last_failure_at, last_failure_reason, changed_at FROM resource_state ";

ResourceState row(Query &q) {
    ResourceState s;
    s.resource = q.col_text(0);
    s.state = q.col_text(1);
    s.operation = q.col_text(2);
    s.op_pid = q.col_num(3);
    s.op_pid_start = q.col_num(4);
    s.managed_by = q.col_text(5);
    for (const auto &p : items(q.col_text(6))) {
        size_t c = p.find(':');
        if (c != std::string::npos)
            s.partials.emplace_back(std::atoll(p.c_str()), std::atoi(p.c_str() + c + 1));
    }
    for (const auto &t : items(q.col_text(7)))
        s.recoveries.push_back(std::atoll(t.c_str()));
    s.last_failure_at = q.col_num(8);
    s.last_failure_reason = q.col_text(9);
    s.changed_at = q.col_num(10);
    if (!valid_state(s.state))
        s.state = state_offline;
    return s;
}

void exec(sqlite3 *db, const char *sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(db, "registry upgrade");
}

}  // namespace

bool valid_state(std::string_view s) {
    for (const char *v : {state_offline, state_starting, state_online, state_stopping,
                          state_recovering, state_faulted})
        if (s == v)
            return true;
    return false;
}

bool valid_managed_by(std::string_view s) { return s.empty() || s == "pacemaker"; }

void upgrade_schema_to_2(sqlite3 *db) {
    exec(db, R"sql(
CREATE TABLE resource_state(
  resource TEXT PRIMARY KEY REFERENCES resources(name) ON DELETE CASCADE,
  state TEXT NOT NULL,
  operation TEXT NOT NULL DEFAULT '',
  op_pid INTEGER NOT NULL DEFAULT 0,
  op_pid_start INTEGER NOT NULL DEFAULT 0,
  managed_by TEXT NOT NULL DEFAULT '',
  partials TEXT NOT NULL DEFAULT '',
  recoveries TEXT NOT NULL DEFAULT '',
  last_failure_at INTEGER NOT NULL DEFAULT 0,
  last_failure_reason TEXT NOT NULL DEFAULT '',
  changed_at INTEGER NOT NULL DEFAULT 0);
INSERT INTO resource_state(resource, state, changed_at)
  SELECT name, CASE status WHEN 0 THEN 'online' ELSE 'offline' END, status_at FROM resources;
PRAGMA user_version=2;
)sql");
}

void upgrade_registry_file(const std::string &file) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        std::string msg = "cannot upgrade " + file + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        throw Error(TQDS_EREGISTRY, msg);
    }
    sqlite3_busy_timeout(db, 5000);
    try {
        exec(db, "PRAGMA foreign_keys=ON; BEGIN IMMEDIATE");
        Query v(db, "PRAGMA user_version");
        int64_t version = v.step() ? v.col_num(0) : 0;
        if (version == 1)
            upgrade_schema_to_2(db);
        exec(db, "COMMIT");
    } catch (...) {
        (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
}

ResourceState StateStore::get(std::string_view resource) {
    Query q(reg_.db(), (std::string(columns) + "WHERE resource=?").c_str());
    q.text(1, resource);
    if (q.step())
        return row(q);
    ResourceState s;
    s.resource = resource;
    return s;
}

std::vector<ResourceState> StateStore::all() {
    std::vector<ResourceState> out;
    Query q(reg_.db(), (std::string(columns) + "ORDER BY resource").c_str());
    while (q.step())
        out.push_back(row(q));
    return out;
}

void StateStore::put(const ResourceState &s) {
    if (!valid_state(s.state) || !valid_managed_by(s.managed_by))
        throw Error(TQDS_EINVAL, "invalid state " + s.state + " of " + s.resource);
    reg_.transaction([&] {
        if (!reg_.find_resource(s.resource))
            throw Error(TQDS_ENORESOURCE, "no resource " + s.resource);
        Query(reg_.db(), "INSERT OR REPLACE INTO resource_state VALUES(?,?,?,?,?,?,?,?,?,?,?)")
            .text(1, s.resource)
            .text(2, s.state)
            .text(3, s.operation)
            .num(4, s.op_pid)
            .num(5, s.op_pid_start)
            .text(6, s.managed_by)
            .text(7, partials_text(s.partials))
            .text(8, times_text(s.recoveries))
            .num(9, s.last_failure_at)
            .text(10, s.last_failure_reason)
            .num(11, s.changed_at ? s.changed_at : now_ms())
            .step();
    });
}

void StateStore::set_managed_by(std::string_view resource, std::string_view managed_by) {
    if (!valid_managed_by(managed_by))
        throw Error(TQDS_EINVAL, "--managed-by takes pacemaker or none, not '" +
                                     std::string(managed_by) + "'");
    reg_.transaction([&] {
        ResourceState s = get(resource);
        if (s.managed_by == managed_by)
            return;
        s.managed_by = managed_by;
        put(s);
        reg_.add_event(resource, "managed_by", managed_by.empty() ? "none" : managed_by);
    });
}

}  // namespace tqc
