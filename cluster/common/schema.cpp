// SPDX-License-Identifier: GPL-2.0-or-later
// The registry's schema and its upgrades.
#include "schema.h"

#include <sqlite3.h>

#include "error.h"
#include "registry.h"
#include "stmt.h"

namespace tqc {

namespace {

// Version 1 of the schema, and the base a new registry starts from as well: later columns and
// tables belong in a new upgrade, since existing registries never run this text again. It sets no
// user_version, which the upgrades do. Deleting a type takes its methods and properties with it,
// but resources refer to groups and types without a cascade, so one still in use cannot be deleted
// while foreign keys are enforced. events.resource has no foreign key, so a resource's events
// outlive it.
constexpr const char *schema_v1 = R"sql(
CREATE TABLE types(
  name TEXT PRIMARY KEY,
  method_dir TEXT NOT NULL,
  debug_level INTEGER NOT NULL DEFAULT 0);
CREATE TABLE type_methods(
  type TEXT NOT NULL REFERENCES types(name) ON DELETE CASCADE,
  method TEXT NOT NULL,
  program TEXT NOT NULL,
  PRIMARY KEY(type, method));
CREATE TABLE type_props(
  type TEXT NOT NULL REFERENCES types(name) ON DELETE CASCADE,
  name TEXT NOT NULL,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL,
  standard INTEGER NOT NULL,
  default_value TEXT,
  min INTEGER,
  max INTEGER,
  enum_values TEXT NOT NULL,
  tunable TEXT NOT NULL,
  format TEXT NOT NULL,
  description TEXT NOT NULL,
  PRIMARY KEY(type, name));
CREATE TABLE groups(name TEXT PRIMARY KEY);
CREATE TABLE resources(
  name TEXT PRIMARY KEY,
  grp TEXT NOT NULL REFERENCES groups(name),
  type TEXT NOT NULL REFERENCES types(name),
  status INTEGER NOT NULL,
  status_message TEXT NOT NULL,
  status_at INTEGER NOT NULL);
CREATE TABLE resource_props(
  resource TEXT NOT NULL REFERENCES resources(name) ON DELETE CASCADE,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(resource, name));
CREATE TABLE fm_reports(
  id INTEGER PRIMARY KEY,
  resource TEXT NOT NULL REFERENCES resources(name) ON DELETE CASCADE,
  sum INTEGER NOT NULL,
  elapsed_ms INTEGER NOT NULL,
  at INTEGER NOT NULL);
CREATE INDEX fm_reports_by_resource ON fm_reports(resource, id);
CREATE TABLE events(
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  resource TEXT NOT NULL,
  kind TEXT NOT NULL,
  detail TEXT NOT NULL);
)sql";

// Each resource already registered gets a state row here: status 0 becomes online, any other value
// offline, and status_at carries over as changed_at. In a new registry resources is still empty,
// so the INSERT copies nothing. user_version is part of the caller's transaction, so a rollback
// takes the version back together with the tables.
constexpr const char *upgrade_to_2 = R"sql(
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
)sql";

// SQLite adds a NOT NULL column only with a default that is not null; existing state rows read as
// the empty string. IF NOT EXISTS matters because a version 2 registry may already hold
// resource_flags, and its rows must survive.
constexpr const char *upgrade_to_3 = R"sql(
ALTER TABLE resource_state ADD COLUMN op_step TEXT NOT NULL DEFAULT '';
ALTER TABLE resource_state ADD COLUMN boot_id TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS resource_flags(
  resource TEXT PRIMARY KEY REFERENCES resources(name) ON DELETE CASCADE,
  unmanaged INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 0);
PRAGMA user_version=3;
)sql";

// Every change to a resource's row, its properties or its state row gives
// the row the registry's next revision, and a removal leaves the name with
// its revision, so that a reader that saw revision N reads only what
// changed since instead of every row. Triggers keep it whoever writes.
// Removals older than the last 10000 revisions are forgotten: a reader that
// far behind reads everything again. Resources are indexed by group too: a
// removal checks whether its group is left empty, and the foreign key of
// a group's removal looks for resources in it.
constexpr const char *upgrade_to_4 = R"sql(
CREATE INDEX resources_by_group ON resources(grp);
ALTER TABLE resources ADD COLUMN rev INTEGER NOT NULL DEFAULT 0;
CREATE INDEX resources_by_rev ON resources(rev);
CREATE TABLE registry_rev(id INTEGER PRIMARY KEY CHECK(id = 1), n INTEGER NOT NULL);
INSERT INTO registry_rev VALUES(1, 0);
CREATE TABLE removed_resources(name TEXT PRIMARY KEY, rev INTEGER NOT NULL);
CREATE INDEX removed_resources_by_rev ON removed_resources(rev);
CREATE TRIGGER resources_rev_insert AFTER INSERT ON resources BEGIN
  UPDATE registry_rev SET n = n + 1;
  UPDATE resources SET rev = (SELECT n FROM registry_rev) WHERE name = NEW.name;
  DELETE FROM removed_resources WHERE name = NEW.name;
END;
CREATE TRIGGER resources_rev_update AFTER UPDATE OF grp, type ON resources
    WHEN OLD.grp IS NOT NEW.grp OR OLD.type IS NOT NEW.type BEGIN
  UPDATE registry_rev SET n = n + 1;
  UPDATE resources SET rev = (SELECT n FROM registry_rev) WHERE name = NEW.name;
END;
CREATE TRIGGER resources_rev_delete AFTER DELETE ON resources BEGIN
  UPDATE registry_rev SET n = n + 1;
  INSERT OR REPLACE INTO removed_resources(name, rev) SELECT OLD.name, n FROM registry_rev;
  DELETE FROM removed_resources WHERE rev <= (SELECT n FROM registry_rev) - 10000;
END;
CREATE TRIGGER resource_props_rev_insert AFTER INSERT ON resource_props BEGIN
  UPDATE registry_rev SET n = n + 1;
  UPDATE resources SET rev = (SELECT n FROM registry_rev) WHERE name = NEW.resource;
END;
CREATE TRIGGER resource_props_rev_update AFTER UPDATE ON resource_props
    WHEN OLD.value IS NOT NEW.value BEGIN
  UPDATE registry_rev SET n = n + 1;
  UPDATE resources SET rev = (SELECT n FROM registry_rev) WHERE name = NEW.resource;
END;
CREATE TRIGGER resource_props_rev_delete AFTER DELETE ON resource_props BEGIN
  UPDATE registry_rev SET n = n + 1;
  UPDATE resources SET rev = (SELECT n FROM registry_rev) WHERE name = OLD.resource;
END;
CREATE TRIGGER resource_state_rev_insert AFTER INSERT ON resource_state BEGIN
  UPDATE registry_rev SET n = n + 1;
  UPDATE resources SET rev = (SELECT n FROM registry_rev) WHERE name = NEW.resource;
END;
CREATE TRIGGER resource_state_rev_update AFTER UPDATE ON resource_state BEGIN
  UPDATE registry_rev SET n = n + 1;
  UPDATE resources SET rev = (SELECT n FROM registry_rev) WHERE name = NEW.resource;
END;
PRAGMA user_version=4;
)sql";

}  // namespace

// The plain CREATE TABLE statements fail on a database that already has these tables, and the
// caller's transaction then has to undo whatever part was made.
void create_schema(sqlite3 *db)
{
    exec_sql(db, schema_v1, "registry schema");
    // Starts at 1 because schema_v1 has just laid down that version; the last upgrade leaves the
    // final user_version.
    upgrade_schema(db, 1);
}

// The tests are independent, not else branches, so an old registry passes through each later step
// in order: from 2 it runs the upgrades to 3 and 4, from 4 none. from_version must be at least 1,
// as the upgrade to 2 reads and refers to resources. A new step goes last, sets its own
// user_version, and needs schema_version raised with it, or upgrade_registry_file() will not start
// it.
void upgrade_schema(sqlite3 *db, int from_version)
{
    if (from_version < 2)
        exec_sql(db, upgrade_to_2, "registry upgrade");
    if (from_version < 3)
        exec_sql(db, upgrade_to_3, "registry upgrade");
    // Existing resources begin at rev 0 and the counter at 0, so the first change after the
    // upgrade gets revision 1. Each trigger raises the counter before copying it to the row.
    // Writing rev does not set off resources_rev_update, which watches grp and type only. A
    // removal that takes revision 10005 forgets removed names with rev 5 or lower.
    if (from_version < 4)
        exec_sql(db, upgrade_to_4, "registry upgrade");
}

void upgrade_registry_file(const std::string &file)
{
    sqlite3 *db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database.
    // NOMUTEX suits a connection that stays within this call.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the error text and must be
        // closed; the text is copied first because it goes away with the handle. The handle is
        // null only when memory ran out, and closing null does nothing.
        std::string msg = "cannot upgrade " + file + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        throw Error(TQDS_EREGISTRY, msg);
    }
    // Set before BEGIN, so that a lock held by another process is waited for, up to five seconds,
    // before the upgrade fails.
    sqlite3_busy_timeout(db, 5000);
    try {
        exec_sql(db, "PRAGMA foreign_keys=ON; BEGIN IMMEDIATE", "registry upgrade");
        int64_t version = 0;
        {
            // The inner scope finalizes this query before the schema changes and before the
            // connection is closed.
            Stmt v(db, "PRAGMA user_version");
            version = v.step() ? v.i64(0) : 0;
        }
        // Version 0, a file in which no schema was recorded, is left alone, and so is one at or
        // beyond schema_version.
        if (version >= 1 && version < schema_version)
            upgrade_schema(db, static_cast<int>(version));
        // Runs even when there was nothing to upgrade, to end the transaction and release the
        // write lock.
        exec_sql(db, "COMMIT", "registry upgrade");
    } catch (...) {
        (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        // The rollback's result is ignored because SQLite may already have rolled back by itself
        // after some errors. The exception holds its own copy of the message, so the connection
        // can go before it is rethrown.
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
}

}  // namespace tqc
