// SPDX-License-Identifier: GPL-2.0-or-later
// Offline and restart (monitor stop, stop; then the online methods for a
// restart), and the fault the daemon takes a resource to.
#include <syslog.h>

#include "daemon.h"
#include "error.h"
#include "lifecycle/core.h"
#include "lifecycle_internal.h"
#include "state.h"
#include "tqds.h"

namespace tqc::daemon {

// Serves both offline and restart. The core's step decides from the resource's state and processes
// which methods run, or whether the request is refused. The operation stays current until an
// end_op, so each way out has to reach one, directly or through online_ended or start_online.
void Daemon::begin_offline(const std::string &resource, LifecycleOp &op) {
    const Op kind = op.kind;
    ResourceEntry *e = entry(resource);
    if (!e)
        return end_op(resource, op, TQDS_ENORESOURCE, -1, {}, {});
    // Kept from before the move to stopping: the ending and the refusal path below both choose the
    // final state by it.
    const std::string was = e->st.state;
    // The request being judged is already the running operation in life_, so the core is given a
    // copy with nothing running.
    lifecycle::Life idle = life_of(resource);
    idle.running = Op::none;
    lifecycle::Event ev = lifecycle::event(lifecycle::Ev::request);
    ev.op = kind;
    const lifecycle::Transition t = lifecycle::step(idle, ev, procs_of(resource), e->limits, tqc::now_ms());
    const lifecycle::Action &a = t.actions.front();
    if (a.kind == lifecycle::Act::reply && !a.ok)
        return end_op(resource, op, TQDS_EFAILED, -1, {},
                      resource + " is faulted; 'tqcluster resource clear " + resource + "' first");
    if (kind == Op::restart && a.methods == lifecycle::methods_of(Op::online)) {
        // Nothing runs to be stopped: the restart is an online.
        say(LOG_NOTICE, resource, "restart of an offline resource: online, nothing to stop");
        return start_online(resource, op);
    }
    // A faulted resource keeps its state while its offline methods run; going through stopping
    // would lose the fault that only a clear should lift.
    if (was != state_faulted && !set_state(resource, state_stopping, std::string(op_name(kind))))
        return end_op(resource, op, TQDS_ENORESOURCE, -1, {}, {});
    proto::RunMethodReq q = op.q;
    q.methods = a.methods;
    // The callback can run after this function has returned, so it holds copies and looks the
    // operation up in life_ again instead of keeping op or e.
    int rc = runner_.begin(op.conn, q, [this, resource, kind, was](int code, int exit_status, const std::string &method) {
        ResourceLife &l = life_[resource];
        // A restart's run finishes with the online methods, so success and failure are both judged
        // where an online's are.
        if (kind == Op::restart)
            return online_ended(resource, code, exit_status, method);
        if (code == 0 && exit_status == 0) {
            // An online resource ends offline here, but one that was faulted ends faulted again,
            // though its methods succeeded.
            const char *goal = was == state_faulted ? state_faulted : state_offline;
            settle_state(resource, goal, std::string(op_name(kind)) + " succeeded");
            if (!procs_of(resource).any)
                return end_op(resource, l.current, 0, 0, method, {});
            // Offline means nothing runs, whatever the methods left.
            say(LOG_WARNING, resource, "processes of it outlived its offline methods; they are ended");
            return end_trees(resource, [this, resource, method] {
                end_op(resource, life_[resource].current, 0, 0, method, {});
            });
        }
        // Nothing of a resource whose stop or start failed is left running.
        std::string why = std::string(op_name(kind)) + " failed: " + outcome(code, exit_status, method);
        end_trees(resource, [this, resource, code, exit_status, method, why, was] {
            keep_state(
                resource,
                [&](ResourceState &s) {
                    // The state is offline even after a failed stop, because end_trees has
                    // finished by now. With exit status 1 from a method, an online resource
                    // becomes offline with the failure recorded, and the requester still gets the
                    // 1.
                    s.state = was == state_faulted ? state_faulted : state_offline;
                    s.last_failure_at = tqc::now_ms();
                    s.last_failure_reason = why;
                },
                why);
            say(LOG_ERR, resource, why + "; its processes were ended");
            end_op(resource, life_[resource].current, code, exit_status, method, {});
        });
    });
    // Nothing was run, so the earlier state is put back, for example stopping to online. A faulted
    // one never left its state.
    if (rc != 0) {
        if (was != state_faulted)
            keep_state(
                resource, [&](ResourceState &s) { s.state = was; },
                std::string(op_name(kind)) + " refused: " + code_text(rc));
        end_op(resource, op, rc, -1, {}, {});
    }
}

void Daemon::begin_fault(const std::string &resource, LifecycleOp &op) {
    std::string reason = op.reason;
    std::string managed;
    // A failed read does not hold up the fault: managed stays empty, and the Pacemaker steps below
    // are skipped.
    try {
        managed = StateStore(kept_registry()).managed_by(resource);
    } catch (const std::exception &) {
        writer_.drop_connection();
    }
    if (!set_state(resource, state_stopping, "fault: " + reason))
        return end_op(resource, op, TQDS_ENORESOURCE, -1, {}, {});
    proto::RunMethodReq q{resource, lifecycle::methods_of(Op::fault), 0, {}, 0, "fault"};
    // The methods' outcome is ignored, since the process trees are ended either way.
    auto finish = [this, resource, reason, managed](int, int, const std::string &) {
        end_trees(resource, [this, resource, reason, managed] {
            std::string message = "Faulted: " + reason;
            if (managed == "pacemaker")
                message += "; reported to Pacemaker";
            int64_t now = tqc::now_ms();
            // Faulted is recorded only once the processes are ended. The recoveries list is left
            // alone, unlike in a clear.
            keep_state(
                resource,
                [&](ResourceState &s) {
                    s.state = state_faulted;
                    s.partials.clear();
                    s.last_failure_at = now;
                    s.last_failure_reason = reason;
                },
                reason);
            writer_.status(resource, status_faulted, message);
            say(LOG_ERR, resource, "faulted, taken offline: " + reason);
            pub_.alert("give_up", resource, reason);
            if (managed == "pacemaker")
                escalate(resource);
            // Last, so that no other operation on the resource starts before its state, status and
            // alerts are out.
            end_op(resource, life_[resource].current, 0, 0, {}, {});
        });
    };
    // If the methods cannot be started, the same ending runs at once, so the resource still
    // becomes faulted.
    if (runner_.begin(0, q, finish) != 0)
        finish(0, 0, {});
}

}  // namespace tqc::daemon
