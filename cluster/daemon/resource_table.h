// SPDX-License-Identifier: GPL-2.0-or-later
// resource_table.h - what the daemon knows of each resource: the authority
// for its state while the daemon runs. The registry is written behind it
// (state_writer.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "recovery_policy.h"
#include "registry.h"
#include "state.h"

namespace tqc::daemon {

struct ResourceEntry {
    ResourceState st;  // state, operation and its step, failure history
    std::string group, type;
    RecoveryLimits limits;
    std::optional<FmReport> report;  // the latest fault-monitor report
    // The sum of the latest report in the registry; none when there is none.
    std::optional<int64_t> stored_sum;
    bool stale = false;  // another process changed it: its rows to be read again at next use
};

class ResourceTable {
public:
    ResourceTable() = default;
    ResourceTable(const ResourceTable &) = delete;
    ResourceTable &operator=(const ResourceTable &) = delete;

    // The entry of name, read from reg when it is not known yet or stale;
    // null when the registry has no such resource (a stale entry then goes).
    // reread_state: a stale entry takes the stored state row too (nothing
    // of the daemon's is unwritten and no operation of it runs).
    ResourceEntry *get(Registry &reg, const std::string &name, bool reread_state = false);
    // The entry when known, without reading anything.
    ResourceEntry *find(const std::string &name);
    // Loads every resource and its state row.
    void load(Registry &reg);
    // Another process committed to the registry: reads the resources it
    // added or changed since the last load or sync (each marked stale, so
    // that its next use reads its state row when the daemon may), and drops
    // the ones it removed. The cost follows what changed, not what is
    // registered. Returns how many rows it read or dropped.
    size_t sync(Registry &reg);
    void forget(const std::string &name);
    // By name, for listings; entries are changed through get() and find().
    const std::map<std::string, ResourceEntry> &rows() const { return rows_; }
    size_t size() const { return rows_.size(); }

private:
    ResourceEntry *insert(Registry &reg, const Resource &r);
    void fill(Registry &reg, const Resource &r, ResourceEntry &e);
    const TypeDecl *type_of(Registry &reg, const std::string &name);

    std::map<std::string, ResourceEntry> rows_;
    // The same entries hashed (a map's nodes stay put): a report finds its
    // resource without comparing names along a tree.
    std::unordered_map<std::string, ResourceEntry *> index_;
    // Types as read during one load or sync: a thousand resources of one
    // type read it once.
    std::unordered_map<std::string, std::optional<TypeDecl>> types_;
    int64_t rev_ = -1;  // the registry's revision as last read; -1: never
};

// The retry limits of a resource from its properties.
RecoveryLimits limits_of(Registry &reg, const Resource &r);
RecoveryLimits limits_of(const TypeDecl *type, const Resource &r);

}  // namespace tqc::daemon
