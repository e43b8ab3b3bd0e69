// SPDX-License-Identifier: GPL-2.0-or-later
// dependencies.h - whether the resources a resource depends on are online
// on this node, before the daemon brings it online.
#pragma once

#include <string>
#include <vector>

#include "registry.h"

namespace tqc::daemon {

struct DependencyCheck {
    // Dependencies of this node that are not online but can be brought
    // online (not faulted), in Resource_dependencies order.
    std::vector<std::string> to_start;
    // Set when the resource cannot go online: one line naming the dependency.
    std::string refusal;
};

// A dependency is online here when its status is online and, for storage
// (ORVT.Volwarden), every one of its Mount_points is mounted in this
// daemon's mount namespace. faulted(name) tells whether a dependency is in
// the faulted state.
DependencyCheck check_dependencies(Registry &reg, const Resource &r,
                                   bool (*faulted)(Registry &, const std::string &));

}  // namespace tqc::daemon
