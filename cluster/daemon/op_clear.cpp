// SPDX-License-Identifier: GPL-2.0-or-later
// Clear: every resource's failure history reset; a faulted one back to
// offline with nothing of it left running. A resource that is not faulted
// keeps its state and its processes.
#include <syslog.h>

#include <algorithm>

#include "lifecycle.h"
#include "lifecycle/core.h"
#include "lifecycle_internal.h"
#include "state.h"
#include "tqds.h"

namespace tqc::daemon {

void Lifecycle::begin_clear(const std::string &resource, LifecycleOp &) {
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
    lifecycle::Life before = life_of(resource);
    before.running = Op::none;
    before.state = lifecycle::state_from(was).value_or(lifecycle::State::offline);
    lifecycle::Event ev = lifecycle::event(lifecycle::Ev::request);
    ev.op = Op::clear;
    const lifecycle::Transition t = lifecycle::step(before, ev, procs_of(resource), {}, tqc::now_ms());
    const bool ends = std::any_of(t.actions.begin(), t.actions.end(),
                                  [](const lifecycle::Action &a) { return a.kind == lifecycle::Act::end_trees; });
    pm_.forget_restarts(resource);
    if (!ends) {
        // Not faulted: only its history goes. The process monitor's tags
        // it gave up on, with no process left, go too, so that a new start
        // begins afresh; nothing that runs is touched.
        pm_.forget_spent(resource);
        return end_op(resource, life_[resource].current, 0, 0, {}, resource + " cleared: state " + was);
    }
    // Faulted: nothing of it may run; what the process monitor gave up on goes.
    pm_.end_trees(resource, [this, resource] {
        pm_.forget_restarts(resource);
        writer_.status(resource, status_offline, "Cleared");
        end_op(resource, life_[resource].current, 0, 0, {}, resource + " cleared: offline");
    });
}

}  // namespace tqc::daemon
