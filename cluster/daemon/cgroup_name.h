// SPDX-License-Identifier: GPL-2.0-or-later
// cgroup_name.h - how the node daemon names its cgroup subtree: one subtree
// per cluster root under <cgroup2 mount>/tqcluster/, so that daemons of
// different roots on one machine keep apart.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tqc::daemon {

// The subtree's name for root: its FNV-1a hash in hex.
inline std::string cgroup_root_id(std::string_view root) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : root) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

}  // namespace tqc::daemon
