// SPDX-License-Identifier: GPL-2.0-or-later
// The lifecycle table: no state of its own, no clock, no I/O.
#include "lifecycle/core.h"

#include <algorithm>
#include <array>

namespace tqc::daemon::lifecycle {

namespace {

// Decides what follows from each event in a resource's life, as a pure function. step() takes the
// present Life, one Event, the processes found and the time, lets one handler per group of events
// work on a copy, and returns the new Life with an ordered list of actions for the caller to carry
// out. Failures go through decide(), whose history travels in the Life and so has to be handed
// back on the next call. The end of an operation's methods comes back as another event, and what
// runs by then, not the methods' success alone, settles the state. The remaining functions answer
// questions from the same data: request parsing, audit, deletion and failure previews.
constexpr std::array<std::pair<State, const char *>, 6> kStates{{
    {State::offline, "offline"},
    {State::starting, "starting"},
    {State::online, "online"},
    {State::stopping, "stopping"},
    {State::recovering, "recovering"},
    {State::faulted, "faulted"},
}};


// The short list for a service that already runs: an online resource lacking only its fault
// monitor, an adopted broker, or a recovery that had got past its start. Running the full list
// there would start the service a second time.
const std::vector<std::string> kMonitorStart = {"monitor_start"};

// Declared ahead because step(), outside the unnamed namespace, calls it before its definition
// near the end of the file.
Transition step_one(const Life &life, const Event &ev, const Procs &procs, const RecoveryLimits &limits,
                    int64_t now);

// These four build an Action in its field order: kind, operation, methods, ok, text. The ok flag
// carries meaning for a reply; the others leave it true.
Action run(Op op, std::vector<std::string> methods) { return {Act::run, op, std::move(methods), true, {}}; }
Action reply(bool ok, std::string why = {}) { return {Act::reply, Op::none, {}, ok, std::move(why)}; }
Action submit(Op op, std::string why) { return {Act::submit, op, {}, true, std::move(why)}; }
Action simple(Act k, std::string why = {}) { return {k, Op::none, {}, true, std::move(why)}; }

// Offline and fault are missing because they already stop the resource; an update or validation is
// left to finish, and a waiting offline gets its turn after it.
bool preemptible(Op op) { return op == Op::online || op == Op::restart || op == Op::recovery; }

std::string opname(Op op) { return std::string(op_name(op)); }

// A decision of the recovery policy carried into the transition.
Transition apply(Transition t, const Decision &d) {
    // The history is taken over whatever the action, since a failure that is merely counted now
    // must weigh in the next decision.
    t.life.history = d.history;
    // The qualified name is needed: Action alone means this namespace's struct, while
    // daemon::Action is the recovery policy's verdict.
    switch (d.action) {
    case daemon::Action::none:
        if (!d.reason.empty())
            t.actions.push_back(simple(Act::log, d.reason));
        break;
    case daemon::Action::counted:
        t.actions.push_back(simple(Act::log, d.reason));
        break;
    case daemon::Action::recover:
    case daemon::Action::fault:
        t.actions.push_back(simple(Act::record_failure, d.reason));
        // Submitted, not run: the operation comes back as a request of the daemon's own, and
        // on_request() checks once more that the resource is still online and managed.
        t.actions.push_back(submit(d.action == daemon::Action::recover ? Op::recovery : Op::fault, d.reason));
        break;
    }
    return t;
}

// The recovery policy's answer to a failure event, its history kept.
Transition policy(Transition t, const FailureEvent &fe, int64_t now, const RecoveryLimits &limits) {
    // A statement of its own, because the history has to be read before t is moved into apply().
    const Decision d = decide(t.life.history, limits, fe, now);
    return apply(std::move(t), d);
}

// An operation that failed on its way online: nothing of it stays, and the
// requester hears why.
Transition failed_online(Transition t, const std::string &why) {
    // The trees are ended before the reply, so a requester told of the failure does not find
    // remains running. The reply must stay the last action: on_daemon_start() removes it with
    // pop_back().
    t.actions.push_back(simple(Act::end_trees));
    t.actions.push_back(simple(Act::record_failure, why));
    t.actions.push_back(reply(false, why));
    t.life.state = State::offline;
    t.life.running = Op::none;
    t.life.answer_by = 0;
    t.why = why;
    return t;
}

// Works in three stages: refuse what may not be asked for, queue behind a running operation, and
// only then start. The first action that runs methods sets running, so a second request cannot
// start beside it; a clear runs none and is finished here.
Transition on_request(Transition t, const Event &ev, const Procs &p) {
    Life &l = t.life;
    const Op op = ev.op;
    // Recovery and fault are accepted only when the daemon itself raised the event, so a client
    // cannot send a resource into either.
    const bool own = ev.own && (op == Op::recovery || op == Op::fault);
    if (!requestable(op) && !own) {
        t.actions.push_back(reply(false, "operation " + opname(op) + " cannot be asked for"));
        return t;
    }
    if (l.running != Op::none) {
        // Offline is the one request that does not wait: what runs is ended
        // and the stop comes at once.
        if (op == Op::offline && preemptible(l.running) && !l.preempted) {
            // Marked so that a second offline, arriving before the methods have ended, is just
            // queued and does not end them again. The state stays as it is until the queued
            // offline has its turn.
            l.preempted = true;
            t.actions.push_back(simple(Act::preempt, "offline pre-empts " + opname(l.running)));
        }
        t.actions.push_back({Act::queue, op, {}, true, {}});
        return t;
    }
    switch (op) {
    case Op::recovery:
    case Op::fault:
        // Decided while the resource was online and managed; by its turn
        // either may have changed.
        if (l.unmanaged || l.state == State::offline || l.state == State::faulted) {
            // No reply is made, since no requester waits for one of the daemon's own operations.
            t.actions.push_back(simple(Act::log, opname(op) + " dropped: the resource is " +
                                                     (l.unmanaged ? std::string("unmanaged") : state_name(l.state))));
            return t;
        }
        l.running = op;
        // A fault shows as stopping while its methods run and becomes faulted only at their end,
        // in on_method_ended().
        l.state = op == Op::recovery ? State::recovering : State::stopping;
        t.why = opname(op);
        t.actions.push_back(run(op, methods_of(op)));
        return t;
    case Op::online:
        if (l.state == State::faulted) {
            t.actions.push_back(reply(false, "faulted; clear it first"));
            return t;
        }
        // The state stays online here, and on_method_ended() relies on that: if the monitor then
        // fails to start, the failure goes to the recovery policy and the running broker is not
        // torn down.
        if (l.state == State::online && p.svc && !p.fm) {
            // Its broker runs: only its fault monitor is started.
            l.running = Op::online;
            t.actions.push_back(run(Op::online, kMonitorStart));
            return t;
        }
        // The record alone is not believed. A resource marked online whose service tree is gone
        // falls through to a full start; only one whose processes agree is answered at once.
        if (l.state == State::online && online_refused_by(p).empty()) {
            t.actions.push_back(reply(true, "already online"));
            return t;
        }
        l.running = Op::online;
        l.state = State::starting;
        t.why = "online";
        t.actions.push_back(run(Op::online, methods_of(Op::online)));
        return t;
    case Op::restart:
        if (l.state == State::faulted) {
            t.actions.push_back(reply(false, "faulted; clear it first"));
            return t;
        }
        l.running = Op::restart;
        // Both conditions count: an offline resource with processes left over takes the full list,
        // so that they are stopped before a new start.
        if (l.state == State::offline && !p.any) {
            // Nothing to stop: the restart is an online.
            l.state = State::starting;
            t.why = "restart of an offline resource: online";
            t.actions.push_back(run(Op::restart, methods_of(Op::online)));
            return t;
        }
        l.state = State::stopping;
        t.why = "restart";
        // The state is stopping for the whole run, so a failure at any step leads to
        // failed_online() and never to the branch for a broker that was online already.
        t.actions.push_back(run(Op::restart, methods_of(Op::restart)));
        return t;
    case Op::offline:
        l.running = Op::offline;
        // A faulted resource keeps its state even while its remains are stopped; otherwise an
        // offline would lift the fault without a clear.
        if (l.state != State::faulted)
            l.state = State::stopping;
        t.why = "offline";
        t.actions.push_back(run(Op::offline, methods_of(Op::offline)));
        return t;
    case Op::clear:
        // A faulted resource goes back to offline; any other keeps its
        // state and its processes, only its failure history goes.
        t.actions.push_back(simple(Act::reset_history));
        l.history = {};
        if (l.state == State::faulted) {
            l.state = State::offline;
            t.why = "cleared";
            t.actions.push_back(simple(Act::end_trees));
            t.actions.push_back(reply(true, "cleared: offline"));
        } else {
            t.actions.push_back(reply(true, "cleared: state " + std::string(state_name(l.state))));
        }
        return t;
    // Neither changes the state: an update of an online resource leaves it online, and the default
    // branch of on_method_ended() just passes on the outcome.
    case Op::update:
    case Op::methods:
        l.running = op;
        t.actions.push_back(run(op, methods_of(op)));
        return t;
    default:
        break;
    }
    return t;
}

// Closes or carries on the running operation. With none running the event is ignored, so a late or
// repeated end changes nothing. Requesters are answered here, at the true end, except for an
// adopted broker, whose answer comes later through a report or the timer.
Transition on_method_ended(Transition t, const Event &ev, const Procs &p, const RecoveryLimits &limits,
                           int64_t now) {
    Life &l = t.life;
    const Op op = l.running;
    if (op == Op::none)
        return t;
    l.methods_running = false;
    // Comes before the success check: methods ended on purpose look like a failure, and treating
    // them as one would record it and could start a recovery just before the offline.
    if (l.preempted) {
        l.preempted = false;
        l.running = Op::none;
        l.answer_by = 0;
        t.actions.push_back(reply(false, opname(op) + " pre-empted by offline"));
        return t;
    }
    switch (op) {
    case Op::online:
    case Op::restart: {
        // Successful methods are not enough. For example, a start that returned well but whose
        // service tree has since ended yields a reason here, and the online fails.
        std::string why = ev.ok ? online_refused_by(p) : opname(op) + " failed";
        if (why.empty()) {
            // The operation stays running with its deadline kept. A healthy report or the timer
            // event ends it, and requests made meanwhile are queued.
            if (l.answer_by != 0 && !l.answered) {
                // Adopted: online once the broker answers.
                t.actions.push_back(simple(Act::await_answer));
                return t;
            }
            l.answer_by = 0;
            l.answered = false;
            l.state = State::online;
            l.running = Op::none;
            // Only the partial failures are forgotten. The rest of the history stays, so a
            // resource that keeps failing after each successful start still moves towards the
            // policy's limits.
            l.history.partials.clear();
            t.why = opname(op) + " succeeded";
            t.actions.push_back(reply(true));
            return t;
        }
        if (ev.ok)
            why = opname(op) + " failed: " + why;
        if (l.state == State::online) {
            // The broker was online already (only its fault monitor was to
            // be started): a failure for the recovery policy.
            l.running = Op::none;
            t.actions.push_back(reply(false, why));
            return policy(t, {EventKind::report, kCompleteFailure, {}, {}, ev.pmf_restarts}, now, limits);
        }
        return failed_online(t, why);
    }
    case Op::recovery: {
        // The same process check as for an online: a recovery whose fault monitor does not run
        // counts as failed, even if each method returned well.
        std::string why = ev.ok ? online_refused_by(p) : "its methods failed";
        if (why.empty()) {
            l.state = State::online;
            l.running = Op::none;
            l.history.partials.clear();
            t.why = "recovery restart succeeded";
            t.actions.push_back(simple(Act::log, t.why));
            return t;
        }
        // The resource stays in the operation's hands from recovery to
        // fault: nothing else runs in between.
        Decision d = decide(l.history, limits, {EventKind::recovery_failed, 0, why, {}}, now);
        // From recovery straight to fault, without passing through none, which would let a queued
        // request start between the two. The resource is stopped now and becomes faulted when
        // these methods end.
        l.running = Op::fault;
        l.state = State::stopping;
        t.why = d.reason;
        t.actions.push_back(simple(Act::record_failure, d.reason));
        t.actions.push_back(run(Op::fault, methods_of(Op::fault)));
        return t;
    }
    case Op::offline: {
        // Read before the state is overwritten: a faulted resource ends faulted again, any other
        // ends offline. This holds for a failed offline too, whose trees are then ended directly.
        const State goal = l.state == State::faulted ? State::faulted : State::offline;
        l.state = goal;
        l.running = Op::none;
        if (!ev.ok) {
            t.why = "offline failed";
            t.actions.push_back(simple(Act::end_trees));
            t.actions.push_back(simple(Act::record_failure, t.why));
            t.actions.push_back(reply(false, t.why));
            return t;
        }
        // Offline means nothing runs, whatever its methods left behind.
        if (p.any)
            t.actions.push_back(simple(Act::end_trees));
        l.history.partials.clear();
        t.why = "offline succeeded";
        t.actions.push_back(reply(true));
        return t;
    }
    case Op::fault:
        // Reached whether or not the stop methods succeeded, since ending the trees takes care of
        // what they left. Only a clear leads out of this state.
        l.state = State::faulted;
        l.running = Op::none;
        l.history.partials.clear();
        t.actions.push_back(simple(Act::end_trees));
        t.actions.push_back(simple(Act::log, "faulted, taken offline"));
        return t;
    default:
        l.running = Op::none;
        t.actions.push_back(reply(ev.ok));
        return t;
    }
}

// Acts only on an online, managed resource with no operation running. During an operation the loss
// is just recorded, because a recovery started then would work against the methods;
// on_method_ended() sees the missing tree anyway.
Transition on_tree_lost(Transition t, const Event &ev, const RecoveryLimits &limits, int64_t now) {
    Life &l = t.life;
    const std::string which = ev.service ? "service" : "fault monitor";
    const std::string what =
        ev.kind == Ev::given_up ? "the process monitor gave up on the " + which + " tree" : "the " + which + " tree ended";
    if (l.running != Op::none) {
        // The operation's end looks at what runs and decides.
        t.actions.push_back(simple(Act::record_failure, what));
        return t;
    }
    if (l.state != State::online)
        return t;
    if (l.unmanaged) {
        t.actions.push_back(simple(Act::record_failure, what + "; nothing done: the resource is unmanaged"));
        return t;
    }
    // A tree given up on is a different kind of event from one that ended: the policy is told that
    // restarts are exhausted, with the monitor's own detail when there is one. An ended tree
    // counts as a complete failure.
    if (ev.kind == Ev::given_up)
        return policy(t, {EventKind::pmf_exhausted, 0, ev.detail.empty() ? what : ev.detail, {}}, now, limits);
    return policy(t, {EventKind::report, kCompleteFailure, {}, {}, ev.pmf_restarts}, now, limits);
}

Transition on_report(Transition t, const Event &ev, const RecoveryLimits &limits, int64_t now) {
    Life &l = t.life;
    // Tested ahead of the policy, since this one healthy report completes an adopted online. A
    // failing report does not cut the wait short; the deadline decides.
    if (ev.sum == 0 && l.answer_by != 0 && l.running == Op::online && !l.preempted) {
        // The operation may not end while a method still runs, so the answer is only noted, and
        // on_method_ended() reads it when the method returns.
        if (l.methods_running) {
            // Its fault monitor answered before its start method returned.
            l.answered = true;
            return t;
        }
        l.answered = false;
        l.state = State::online;
        l.running = Op::none;
        l.answer_by = 0;
        t.why = "the adopted broker answered";
        t.actions.push_back(reply(true, t.why));
        return t;
    }
    Decision d = report_decision(l, ev, limits, now);
    return apply(t, d);
}

// Settles a stored record against what runs, from the strongest fact down: a new boot, then the
// unmanaged flag, then an interrupted operation, then the plain state. Each earlier case returns,
// so the later ones may assume the same boot and a managed resource.
Transition on_daemon_start(Transition t, const Event &ev, const Procs &p, const RecoveryLimits &limits,
                           int64_t now) {
    Life &l = t.life;
    const Stored &s = ev.stored;
    l.state = s.state;
    // An operation in the record belonged to the earlier daemon process. It counts as running
    // again only where a branch below takes it up.
    l.running = Op::none;
    // No process outlives a reboot, so the stored state and operation say nothing of the present.
    // This applies to unmanaged resources as well, which are set offline but not started.
    if (s.new_boot) {
        l.state = State::offline;
        t.why = "the machine was restarted";
        if (l.enabled && !l.unmanaged && !l.pacemaker)
            t.actions.push_back(submit(Op::online, "enabled: online after the boot"));
        return t;
    }
    if (l.unmanaged) {
        // Nothing is started, stopped or recovered: the state says what
        // runs, and the audit tells of the rest.
        if (s.op != Op::none || (s.state != State::online && s.state != State::offline && s.state != State::faulted)) {
            // An interrupted step is resolved by observation: a running service means online;
            // without one a stored fault is kept, and anything else becomes offline.
            l.state = p.svc ? State::online : s.state == State::faulted ? State::faulted : State::offline;
            t.why = "the daemon stopped during " + opname(s.op) + "; unmanaged: nothing is started or stopped";
        }
        t.actions.push_back(simple(Act::log, "unmanaged: left as found"));
        return t;
    }
    const std::string during = "the daemon stopped during " + opname(s.op);
    switch (s.op) {
    case Op::recovery: {
        // Both parts are needed. A service running at step "stop" is still the old one and must be
        // stopped, so the whole list runs; at "start" or "monitor_start" the old one is gone and
        // only the monitor is due.
        const bool started = p.svc && (s.step == "start" || s.step == "monitor_start");
        l.running = Op::recovery;
        l.state = State::recovering;
        t.why = during + "; the recovery is carried on";
        t.actions.push_back(run(Op::recovery, started ? kMonitorStart : methods_of(Op::recovery)));
        return t;
    }
    case Op::offline:
    case Op::fault:
        if (!p.any) {
            l.state = s.op == Op::fault ? State::faulted : State::offline;
            t.why = during + "; nothing of it runs";
            return t;
        }
        l.running = s.op;
        if (s.state != State::faulted)
            l.state = State::stopping;
        t.why = during + "; it is taken offline as asked";
        t.actions.push_back(run(s.op, methods_of(Op::offline)));
        return t;
    case Op::online:
    case Op::restart: {
        if (!p.svc) {
            l.state = State::offline;
            t.why = during + "; nothing of it runs";
            t.actions.push_back(simple(Act::end_trees));
            return t;
        }
        // The broker runs, but nobody saw it answer: online once it does,
        // within what is left of its start time.
        const int64_t by = s.since + static_cast<int64_t>(limits.start_timeout_s) * 1000;
        if (by <= now) {
            t = failed_online(t, during + "; its broker did not answer within Start_timeout");
            t.actions.pop_back();  // nobody waits for an answer
            return t;
        }
        l.state = State::starting;
        l.running = Op::online;
        l.answer_by = by;
        t.why = during + "; the broker runs and is adopted once it answers";
        // Without a monitor nobody would report that the broker is healthy, so it is started
        // first. Its answer may come before monitor_start returns; on_report() allows for that.
        if (!p.fm)
            t.actions.push_back(run(Op::online, kMonitorStart));
        else
            t.actions.push_back(simple(Act::await_answer));
        return t;
    }
    default:
        break;
    }
    if ((s.state == State::offline || s.state == State::faulted) && p.any) {
        // Started by hand (a method program run outside an operation), or
        // by an operation whose record did not reach the registry before
        // the daemon stopped: not the daemon's to stop. The audit keeps
        // telling of it.
        t.actions.push_back(simple(Act::log, std::string("processes of the resource run while its state is ") +
                                                 state_name(s.state) + "; left as they are"));
        return t;
    }
    if (s.state == State::online && p.svc && !p.fm) {
        l.running = Op::online;
        t.actions.push_back(run(Op::online, kMonitorStart));
        return t;
    }
    // The tags test keeps out resources whose type runs no processes, for which a missing service
    // is normal and no failure.
    if (s.state == State::online && p.tags && !p.svc) {
        // Its broker died while no daemon watched: a complete failure.
        return policy(t, {EventKind::report, kCompleteFailure, {}, {}, ev.pmf_restarts}, now, limits);
    }
    return t;
}

}  // namespace

// The names come from the one table that state_from() searches too, so a name written by one is
// read back by the other.
const char *state_name(State s) {
    for (const auto &[st, n] : kStates)
        if (st == s)
            return n;
    return "?";
}

// The match is exact: "online" is found, "Online" gives nullopt, and the caller has to handle a
// name it does not know.
std::optional<State> state_from(std::string_view name) {
    for (const auto &[st, n] : kStates)
        if (name == n)
            return st;
    return std::nullopt;
}

const std::vector<std::string> &methods_of(Op op) {
    // Function statics: the daemon's other files take references at their
    // own start-up.
    static const std::vector<std::string> kOnlineSteps = {"validate", "start", "monitor_start"};
    // The monitor goes first when stopping and comes last when starting, so that it does not watch
    // a service on its way down or not yet up. The same order holds in the longer lists.
    static const std::vector<std::string> kOfflineSteps = {"monitor_stop", "stop"};
    static const std::vector<std::string> kRestartSteps = {"monitor_stop", "stop", "validate", "start",
                                                           "monitor_start"};
    // Unlike a restart, a recovery does not validate between stop and start.
    static const std::vector<std::string> kRecoverySteps = {"monitor_stop", "stop", "start", "monitor_start"};
    static const std::vector<std::string> kUpdateSteps = {"update"};
    static const std::vector<std::string> kValidateSteps = {"validate"};
    static const std::vector<std::string> kNone;
    switch (op) {
    case Op::online: return kOnlineSteps;
    case Op::offline:
    case Op::fault: return kOfflineSteps;
    case Op::restart: return kRestartSteps;
    case Op::recovery: return kRecoverySteps;
    case Op::update: return kUpdateSteps;
    case Op::methods: return kValidateSteps;
    default: return kNone;
    }
}

// Turns a client's words into one operation, or Op::none with the reason for refusal. A method
// list is only compared, in order and in full, and never passed on: online with validate, start,
// monitor_start is accepted, while online with start alone is refused.
Request read_request(std::string_view operation, const std::vector<std::string> &methods) {
    if (operation == "validate") {
        // A validation of proposed values: no operation of the resource's
        // lifecycle, and it touches no process.
        if (!methods.empty() && methods != methods_of(Op::methods))
            return {Op::none, "the daemon runs the methods of validate itself; a request names it only"};
        return {Op::methods, {}};
    }
    if (!operation.empty()) {
        auto op = op_from_name(operation);
        // Op::methods is turned away here because a validation is asked for as "validate", handled
        // above.
        if (!op || !requestable(*op) || *op == Op::methods)
            return {Op::none, "no operation " + std::string(operation) + " can be asked for"};
        if (!methods.empty() && methods != methods_of(*op))
            return {Op::none, "the daemon runs the methods of " + std::string(operation) +
                                  " itself; a request names the operation only"};
        return {*op, {}};
    }
    // An older client names none: its list must be one operation's.
    for (Op op : {Op::online, Op::offline, Op::restart, Op::update})
        if (methods == methods_of(op))
            return {op, {}};
    // An empty list with no operation matches none of these and is refused. Clear is left out of
    // the loop for that reason: it has no methods, so an empty request would be taken for it.
    if (methods == methods_of(Op::methods))
        return {Op::methods, {}};
    return {Op::none, "a request names an operation (online, offline, restart, update, clear), not methods"};
}

// Empty means that nothing speaks against online. The service is checked before the monitor, so
// when both are missing the reason names the service.
std::string online_refused_by(const Procs &p) {
    if (!p.tags)
        return {};  // its type runs no processes: its methods say
    if (!p.svc)
        return p.svc_failed ? "the process monitor gave up on its service tree"
                            : "its service tree does not run under the process monitor";
    if (!p.fm)
        return "its fault monitor does not run";
    return {};
}

// Sets methods_running in one place for every handler, so a new branch that runs methods cannot
// forget it. on_report() depends on it to tell a method still at work from a bare wait for the
// broker.
Transition step(const Life &life, const Event &ev, const Procs &procs, const RecoveryLimits &limits, int64_t now) {
    Transition t = step_one(life, ev, procs, limits, now);
    for (const auto &a : t.actions)
        if (a.kind == Act::run)
            t.life.methods_running = true;
    return t;
}

namespace {

Transition step_one(const Life &life, const Event &ev, const Procs &procs, const RecoveryLimits &limits,
                    int64_t now) {
    // Starts from an unchanged copy without actions or reason, so a handler that returns early
    // leaves the resource as it was.
    Transition t{life, {}, {}};
    switch (ev.kind) {
    case Ev::request: return on_request(std::move(t), ev, procs);
    case Ev::method_ended: return on_method_ended(std::move(t), ev, procs, limits, now);
    case Ev::tree_started: return t;
    case Ev::tree_ended:
    case Ev::given_up: return on_tree_lost(std::move(t), ev, limits, now);
    case Ev::report: return on_report(std::move(t), ev, limits, now);
    case Ev::timer:
        // Everything is checked again because the timer may fire late: once the broker has
        // answered, answer_by is 0 and nothing happens. After a pre-emption the coming offline
        // deals with the processes.
        if (t.life.answer_by != 0 && now >= t.life.answer_by && t.life.running == Op::online && !t.life.preempted)
            return failed_online(std::move(t), "the adopted broker did not answer within Start_timeout");
        return t;
    case Ev::daemon_start: return on_daemon_start(std::move(t), ev, procs, limits, now);
    case Ev::flag_changed:
        // Only the flag changes; a running operation goes on, and state and history are kept for
        // the time when the resource is managed again.
        t.life.unmanaged = ev.unmanaged;
        t.actions.push_back(simple(Act::log, ev.unmanaged ? "unmanaged: nothing automatic"
                                                          : "managed: the next probe decides again"));
        return t;
    case Ev::write_failed:
        // The state stands in memory: it is written when the registry
        // takes it.
        t.life.write_pending = true;
        return t;
    case Ev::write_succeeded:
        t.life.write_pending = false;
        return t;
    }
    return t;
}

}  // namespace

std::vector<Difference> audit(const std::vector<AuditRow> &rows) {
    std::vector<Difference> out;
    for (const auto &r : rows) {
        // With an operation under way, state and processes differ for good reason, so the row is
        // passed over.
        if (r.busy)
            continue;
        const State s = r.life.state;
        const std::string recorded = state_name(s);
        if (s == State::online) {
            // The final true marks a failure, as opposed to a mere disagreement. An online
            // resource without its service is one; an offline resource with processes is only told
            // of.
            if (std::string why = online_refused_by(r.procs); !why.empty())
                out.push_back({r.resource, recorded, why, true});
        } else if (s == State::offline || s == State::faulted) {
            if (r.procs.any)
                out.push_back({r.resource, recorded, "processes of it run", false});
        } else {
            // Starting, stopping and recovering exist only during an operation, so finding one in
            // a row that is not busy is itself a difference.
            out.push_back({r.resource, recorded, "no operation runs", false});
        }
    }
    return out;
}

// Empty when the resource may be deleted. An offline state alone does not suffice, since processes
// started by hand can run beside it; hence the separate checks for a running method and for
// processes.
std::string delete_refused_by(const std::string &resource, const Life &l, const Procs &p, bool method_runs) {
    if (l.running != Op::none)
        return "operation " + opname(l.running) + " of " + resource + " is under way: wait for it to end";
    if (l.state != State::offline && l.state != State::faulted)
        return resource + " is " + state_name(l.state) + ": take it offline first";
    if (method_runs)
        return "a method of " + resource + " runs: wait for it to end";
    if (p.any)
        return "processes of " + resource + " run under the process monitor: take it offline first";
    return {};
}

// Gives the policy a reason not to act on a failing report. Unmanaged wins over a running
// operation, that over the state, and a stale report comes last. A healthy report (sum 0) never
// carries such a reason.
Decision report_decision(const Life &l, const Event &ev, const RecoveryLimits &limits, int64_t now) {
    std::string busy;
    if (ev.sum > 0) {
        if (l.unmanaged)
            busy = "the resource is unmanaged";
        else if (l.running != Op::none)
            busy = "operation " + opname(l.running) + " runs";
        else if (l.state != State::online)
            busy = std::string("the resource is ") + state_name(l.state);
        else
            busy = ev.stale;
    }
    return decide(l.history, limits, {EventKind::report, ev.sum, {}, busy, ev.pmf_restarts}, now);
}

// Shows what one more complete failure would lead to. The history is const and the new one comes
// back only inside the Decision, so asking counts nothing. A negative restart count is taken as 0.
Decision next_failure(const FailureHistory &h, const RecoveryLimits &limits, int pmf_restarts, int64_t now) {
    return decide(h, limits, {EventKind::report, kCompleteFailure, {}, {}, std::max(pmf_restarts, 0)}, now);
}

}  // namespace tqc::daemon::lifecycle
