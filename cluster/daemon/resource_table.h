// SPDX-License-Identifier: GPL-2.0-or-later
// resource_table.h - what the daemon knows of each resource: the authority
// for its state while the daemon runs. The registry is written behind it
// (state_writer.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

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
    bool stale = false;  // group, type and limits to be read again
};

class ResourceTable {
public:
    // The entry of name, read from reg when it is not known yet or stale;
    // null when the registry has no such resource (a stale entry then goes).
    // reread_state: a stale entry takes the stored state row too (nothing
    // of the daemon's is unwritten and no operation of it runs).
    ResourceEntry *get(Registry &reg, const std::string &name, bool reread_state = false);
    // The entry when known, without reading anything.
    ResourceEntry *find(const std::string &name);
    // Loads every resource and its state row.
    void load(Registry &reg);
    // Another process changed the registry: properties are read again at
    // next use.
    void mark_stale();
    void forget(const std::string &name) { rows_.erase(name); }
    std::map<std::string, ResourceEntry> &rows() { return rows_; }

private:
    std::map<std::string, ResourceEntry> rows_;
};

// The retry limits of a resource from its properties.
RecoveryLimits limits_of(Registry &reg, const Resource &r);

}  // namespace tqc::daemon
