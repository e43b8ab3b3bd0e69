// SPDX-License-Identifier: GPL-2.0-or-later
// What the daemon ends itself when a resource's stop method could not.
#include <signal.h>

#include "daemon.h"

namespace tqc::daemon {

int Daemon::kill_resource_trees(const std::string &resource) {
    int n = 0;
    for (auto &[name, t] : tags_) {
        if (t->tag.resource != resource)
            continue;
        // No restart may bring it back; the tag goes with a later start.
        t->monitored = false;
        save(*t);
        if (!tree_alive(*t))
            continue;
        signal_tag(*t, SIGKILL);
        log("tag %s: killed by the daemon", name.c_str());
        ++n;
    }
    return n;
}

}  // namespace tqc::daemon
