// SPDX-License-Identifier: GPL-2.0-or-later
// status_source.h - where `tqcluster status` takes the daemon's part of a
// resource: one status-snapshot request answers with every resource's
// state as the daemon holds it and every process-monitor tag.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto.h"
#include "status_layout.h"

namespace tqcli {

struct DaemonSnapshot {
    // Set when a daemon answered; code says why not otherwise (TQDS_EDAEMON
    // when none runs).
    std::optional<std::vector<tqc::proto::TagInfo>> tags;
    std::unordered_map<std::string, tqc::proto::ResourceSnapshot> resources;
    int code = 0;
    // False for a daemon from before the snapshot, which answered with its
    // tags only.
    bool has_states = false;
};

// The snapshot of one resource (name not empty) or of all. A daemon that
// does not run is not started. asker "agent" marks a resource agent's
// state query of one resource.
DaemonSnapshot daemon_snapshot(const std::string &root, const std::string &name, const std::string &asker = {});

// Replaces the lifecycle columns of row (state, operation, step,
// recoveries, retry_count, last_failure, last_probe) with the daemon's.
void apply_snapshot(const tqc::proto::ResourceSnapshot &s, StatusRow &row);

}  // namespace tqcli
