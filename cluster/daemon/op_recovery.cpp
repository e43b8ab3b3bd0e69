// SPDX-License-Identifier: GPL-2.0-or-later
// The recovery restart after a complete failure: monitor stop, stop,
// start, monitor start; a failure on the way faults the resource.
#include <syslog.h>

#include "daemon.h"
#include "error.h"
#include "lifecycle/core.h"
#include "lifecycle_internal.h"
#include "recovery_policy.h"
#include "state.h"

namespace tqc::daemon {

// Whether the core still lets the daemon's own operation op begin; when
// not, the operation ends having done nothing, with the reason logged.
bool Daemon::own_op_allowed(const std::string &resource, LifecycleOp &op) {
    if (op.resumed)
        return true;  // carried on by a restarted daemon: its state is the operation's
    lifecycle::Life idle = life_of(resource);
    idle.running = Op::none;
    lifecycle::Event ev = lifecycle::event(lifecycle::Ev::request);
    ev.op = op.kind;
    ev.own = true;
    const ResourceEntry *e = table_.find(resource);
    const lifecycle::Transition t =
        lifecycle::step(idle, ev, procs_of(resource), e ? e->limits : RecoveryLimits{}, tqc::now_ms());
    if (t.life.running != Op::none)
        return true;
    say(LOG_NOTICE, resource, t.actions.empty() ? std::string(op_name(op.kind)) + " dropped" : t.actions.front().why);
    end_op(resource, op, 0, 0, {}, {});
    return false;
}

void Daemon::begin_recovery(const std::string &resource, LifecycleOp &op) {
    // A recovery carried on by a restarted daemon is the same recovery:
    // counted once, when it began.
    if (!set_state(resource, state_recovering, op.reason))
        return end_op(resource, op, TQDS_ENORESOURCE, -1, {}, {});
    if (!op.resumed) {
        ++life_[resource].recoveries_total;
        say(LOG_WARNING, resource, "recovery restart begun: " + op.reason);
        pub_.alert("recovery", resource, op.reason);
    }
    pub_.publish();
    if (op.preempted)
        return end_op(resource, op, TQDS_EFAILED, -1, {}, "recovery of " + resource + " pre-empted by offline");
    // A resumed recovery whose broker runs again only starts its monitor.
    proto::RunMethodReq q{resource, op.q.methods.empty() ? lifecycle::methods_of(Op::recovery) : op.q.methods, 0, {},
                          0, "recovery"};
    int rc = runner_.begin(0, q, [this, resource](int code, int exit_status, const std::string &method) {
        ResourceLife &l = life_[resource];
        if (l.current.preempted)
            return end_op(resource, l.current, TQDS_EFAILED, -1, method,
                          "recovery of " + resource + " pre-empted by offline");
        const ResourceEntry *e = entry(resource);
        lifecycle::Event ev = lifecycle::event(lifecycle::Ev::method_ended);
        ev.ok = code == 0 && exit_status == 0;
        const lifecycle::Transition t = lifecycle::step(life_of(resource), ev, procs_of(resource),
                                                        e ? e->limits : RecoveryLimits{}, tqc::now_ms());
        if (t.life.state == lifecycle::State::online) {
            settle_state(resource, state_online, "recovery restart succeeded");
            say(LOG_NOTICE, resource, "recovery restart succeeded");
            pub_.story(resource, "recovery", "recovery restart succeeded");
            return end_op(resource, l.current, 0, 0, method, {});
        }
        // The resource stays in this operation's hands from recovery to
        // fault: no other operation runs in between.
        // The core's reason names what is missing when the methods
        // succeeded; a failed method is named here.
        std::string how = ev.ok ? t.why.substr(t.why.find(": ") + 2) : outcome(code, exit_status, method);
        say(LOG_ERR, resource, "recovery restart failed: " + how);
        pub_.story(resource, "recovery", "recovery restart failed: " + how);
        l.current.kind = l.running = Op::fault;
        l.current.reason = "recovery failed: " + how;
        begin_fault(resource, l.current);
    });
    if (rc != 0) {
        ResourceLife &l = life_[resource];
        l.current.kind = l.running = Op::fault;
        l.current.reason = "recovery failed: " + code_text(rc);
        begin_fault(resource, l.current);
    }
}

}  // namespace tqc::daemon
