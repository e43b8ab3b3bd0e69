// SPDX-License-Identifier: GPL-2.0-or-later
// Clear: a faulted resource back to offline and every resource's failure
// history reset; the process monitor's given-up tags go.
#include <syslog.h>

#include "daemon.h"
#include "lifecycle_internal.h"
#include "state.h"

namespace tqc::daemon {

void Daemon::begin_clear(const std::string &resource, LifecycleOp &) {
    std::string was;
    keep_state(
        resource,
        [&](ResourceState &s) {
            was = s.state;
            if (s.state == state_faulted)
                s.state = state_offline;
            s.partials.clear();
            s.recoveries.clear();
            s.last_failure_at = 0;
            s.last_failure_reason.clear();
        },
        "cleared");
    // The reports that led here are history too: status shows none until
    // the fault monitor reports again.
    writer_.clear_reports(resource);
    if (ResourceEntry *e = table_.find(resource)) {
        e->report.reset();
        e->stored_sum.reset();
    }
    life_[resource].failures_total = 0;
    say(LOG_NOTICE, resource, was == state_faulted ? "cleared: faulted -> offline" : "cleared: failure history reset");
    // Tags the process monitor gave up on go, so a new start begins afresh.
    end_trees(resource, [this, resource, was] {
        svc_restarts_.erase(resource);
        if (was == state_faulted)
            writer_.status(resource, status_offline, "Cleared");
        end_op(resource, life_[resource].current, 0, 0, {},
               was == state_faulted ? resource + " cleared: offline" : resource + " cleared: state " + was);
    });
}

}  // namespace tqc::daemon
