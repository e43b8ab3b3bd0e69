// SPDX-License-Identifier: GPL-2.0-or-later
// status_floor ROOT: the floor of `tqcluster status` as a whole process:
// open the registry read-only and read, with one prepared statement each,
// every row status shows (resources, their properties, their state rows and
// their latest reports), printing one line per resource.
#include <sqlite3.h>

#include <cstdio>
#include <string>

namespace {

int read_all(sqlite3 *db, const char *sql, size_t &rows) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
        return 1;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        ++rows;
        const unsigned char *name = sqlite3_column_text(st, 0);
        std::printf("%s\n", name ? reinterpret_cast<const char *>(name) : "");
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: status_floor ROOT\n");
        return 64;
    }
    std::string file = std::string(argv[1]) + "/registry.db";
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return 1;
    size_t rows = 0;
    int rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK;
    rc |= read_all(db,
                   "SELECT r.name, r.grp, r.type, r.status, r.status_message, r.status_at, s.state, s.operation, "
                   "s.recoveries, s.last_failure_at, s.last_failure_reason, s.managed_by, "
                   "(SELECT sum FROM fm_reports f WHERE f.resource=r.name ORDER BY id DESC LIMIT 1) "
                   "FROM resources r LEFT JOIN resource_state s ON s.resource=r.name ORDER BY r.name",
                   rows);
    rc |= read_all(db, "SELECT resource, name, value FROM resource_props ORDER BY resource", rows);
    (void)sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc != 0 || rows == 0;
}
