// SPDX-License-Identifier: GPL-2.0-or-later
// schema.h - the registry's tables and their upgrades from earlier
// schema versions (PRAGMA user_version).
#pragma once

#include <string>

struct sqlite3;

namespace tqc {

// Creates every table of the current schema in an empty database, inside
// the caller's transaction: the first schema, then each upgrade in turn, so
// new and upgraded registries take one path.
void create_schema(sqlite3 *db);

// Brings the schema from its version to the current one, inside the
// caller's transaction. Version 2 added the resource state table (a row per
// resource, online where its status is online), version 3 the operation's
// step, the boot id each state row was written in and the operator's flags
// (maintenance, start after boot; earlier registries made that table on
// their first flag).
void upgrade_schema(sqlite3 *db, int from_version);

// Upgrades the registry file to the current version over a connection of
// its own (so a read-only opener can upgrade too); one that another process
// upgraded first is left alone.
void upgrade_registry_file(const std::string &file);

}  // namespace tqc
