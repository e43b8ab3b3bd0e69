// SPDX-License-Identifier: GPL-2.0-or-later
// The recovery restart after a complete failure: monitor stop, stop,
// start, monitor start; a failure on the way faults the resource.
#include <syslog.h>

#include "daemon.h"
#include "error.h"
#include "lifecycle_internal.h"
#include "recovery_policy.h"
#include "state.h"

namespace tqc::daemon {

void Daemon::begin_recovery(const std::string &resource, LifecycleOp &op) {
    // A recovery carried on by a restarted daemon is the same recovery:
    // counted once, when it began.
    if (!set_state(resource, state_recovering, op.reason))
        return end_op(resource, op, TQDS_ENORESOURCE, -1, {}, {});
    if (!op.resumed) {
        ++life_[resource].recoveries_total;
        say(LOG_WARNING, resource, "recovery restart begun: " + op.reason);
        story_alert("recovery", resource, op.reason);
    }
    publish();
    proto::RunMethodReq q{resource, op.q.methods.empty() ? kRecovery : op.q.methods, 0, {}, 0, "recovery"};
    int rc = begin_run(0, q, [this, resource](int code, int exit_status, const std::string &method) {
        ResourceLife &l = life_[resource];
        if (code == 0 && exit_status == 0) {
            settle_state(resource, state_online, "recovery restart succeeded");
            say(LOG_NOTICE, resource, "recovery restart succeeded");
            story(resource, "recovery", "recovery restart succeeded");
            return end_op(resource, l.current, 0, 0, method, {});
        }
        // The resource stays in this operation's hands from recovery to
        // fault: no other operation runs in between.
        std::string how = outcome(code, exit_status, method);
        say(LOG_ERR, resource, "recovery restart failed: " + how);
        story(resource, "recovery", "recovery restart failed: " + how);
        Decision d = decide({}, {}, {EventKind::recovery_failed, 0, how, {}}, tqc::now_ms());
        l.current.kind = l.running = Op::fault;
        l.current.reason = d.reason;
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
