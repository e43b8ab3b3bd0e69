// SPDX-License-Identifier: GPL-2.0-or-later
// lifecycle/core.h - the lifecycle core: the one place that decides a
// resource's state. It owns
//   - the meaning of each operation (which methods it runs: a client names
//     the operation, never its methods),
//   - the table of (state, event, what runs) -> next state and actions,
//   - the invariant and its audit: online only while the service tree runs
//     under the process monitor and the fault monitor runs,
//   - the next step of a failure, from the recovery policy
//     (recovery_policy.h) and the same inputs the daemon acts on.
// Nothing here does I/O or reads a clock: time comes in as an argument
// (Clock, for the code that asks for it), what runs as Procs, and the
// daemon carries the actions out. Tests drive it with fakes (tests/daemon).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operation.h"
#include "recovery_policy.h"

namespace tqc::daemon::lifecycle {

enum class State { offline, starting, online, stopping, recovering, faulted };

const char *state_name(State s);
// The state stored under that name; nullopt for an unknown one.
std::optional<State> state_from(std::string_view name);

// ---- operations ----

// The methods the daemon runs for op, in order. Clear runs none; fault
// runs offline's; update runs update.
const std::vector<std::string> &methods_of(Op op);

// A run-of-methods request read as an operation. refusal is non-empty when
// it is refused (op is then none).
struct Request {
    Op op = Op::none;
    std::string refusal;
};
// operation: the name the client gave ("validate" for a validation of
// proposed values; may be empty for an older client, which then must list
// exactly the methods of one operation, or validate alone); methods: the
// list it sent. A named operation with a method list
// other than its own is refused: the daemon would not run what the client
// expects.
Request read_request(std::string_view operation, const std::vector<std::string> &methods);

// ---- what runs ----

// What the process monitor tracks of a resource, as the core needs it.
struct Procs {
    bool tags = false;  // the process monitor holds any tag of it: its type runs processes
    bool svc = false;   // the service tree is alive, watched and not given up
    bool fm = false;    // the fault monitor's tree is alive
    bool any = false;   // any tree of it has processes, watched or not
    bool svc_failed = false;  // the process monitor gave up on the service tree
};

// Why online does not hold with these processes; empty when it does.
std::string online_refused_by(const Procs &p);

// ---- the core's view of one resource ----

struct Life {
    State state = State::offline;
    Op running = Op::none;  // the operation in progress
    bool preempted = false; // an offline ends the running operation
    // An online adopted by a restarted daemon: the broker must answer (a
    // healthy probe) by this time, ms since the epoch; 0: not waiting.
    int64_t answer_by = 0;
    bool answered = false;    // a healthy report came while its methods still ran
    bool methods_running = false;  // the running operation's methods are in progress
    bool unmanaged = false;   // nothing automatic: no start, stop or recovery
    bool enabled = false;     // brought online after a boot
    bool pacemaker = false;   // managed by Pacemaker
    bool write_pending = false;  // the registry has not taken the latest state yet
    FailureHistory history;
};

enum class Ev {
    request,          // an operation asked for: op
    method_ended,     // the running operation's methods ended: ok
    tree_started,     // the process monitor started a tree: service
    tree_ended,       // a tree ended and was not restarted: service
    given_up,         // the process monitor exhausted its restarts: service
    report,           // a fault-monitor report: sum, elapsed_ms
    timer,            // the answer deadline of an adopted online passed
    daemon_start,     // a restarted daemon finds the stored row: stored
    flag_changed,     // unmanage / manage: unmanaged
    write_failed,     // the registry did not take a state
    write_succeeded,  // it took everything pending
};

// The row a restarted daemon finds.
struct Stored {
    State state = State::offline;
    Op op = Op::none;      // the operation it was in
    std::string step;      // the method of it that ran
    int64_t since = 0;     // when the state was entered, ms since the epoch
    bool new_boot = false; // written in an earlier boot of the machine
};

struct Event {
    Ev kind = Ev::report;
    Op op = Op::none;
    bool ok = false;
    bool service = true;
    int sum = 0;
    int elapsed_ms = 0;
    // The process monitor's restarts of the service within the window:
    // they draw on the same Retry_count as recoveries.
    int pmf_restarts = 0;
    // Non-empty when a failing report says nothing of the broker that runs
    // now: the probe began before the process monitor's latest restart of
    // the service, or that restarted broker is still within Start_timeout.
    std::string stale;
    bool unmanaged = false;
    bool own = false;    // request: the daemon's own operation (recovery, fault)
    std::string detail;  // given_up: what the process monitor says of it
    Stored stored;
};

inline Event event(Ev kind) {
    Event e;
    e.kind = kind;
    return e;
}

enum class Act {
    run,          // run methods (of op) as the operation's next part
    end_trees,    // end every process of the resource and forget its tags
    preempt,      // end the running operation's method now and drop its other steps
    queue,        // the request waits for the running operation
    reply,        // answer the requester: ok, why
    submit,       // queue the daemon's own operation op (why: its reason)
    reset_history,// forget failures, reports and the process monitor's given-up tags
    await_answer, // arm the answer deadline (Life::answer_by)
    record_failure,  // the failure why is the resource's last failure
    log,          // a line for the framework log (why)
};

struct Action {
    Act kind;
    Op op = Op::none;
    std::vector<std::string> methods;
    bool ok = true;
    std::string why;
    bool operator==(const Action &) const = default;
};

struct Transition {
    Life life;  // the resource after the event (state, running, history)
    std::vector<Action> actions;
    std::string why;  // why the state is what it is now (for the history)
};

// The table. now: ms since the epoch. limits: the resource's retry limits.
Transition step(const Life &life, const Event &ev, const Procs &procs, const RecoveryLimits &limits,
                int64_t now);

// ---- the audit ----

// A difference between a resource's state and what runs. failure: it is a
// failure for the recovery policy (a resource recorded online whose broker
// or fault monitor does not run); otherwise it is logged only.
struct Difference {
    std::string resource;
    std::string recorded;  // what the state says
    std::string found;     // what runs
    bool failure = false;
    bool operator==(const Difference &) const = default;
};

struct AuditRow {
    std::string resource;
    Life life;
    Procs procs;
    bool busy = false;  // an operation runs or waits: its end decides
};

// Every resource whose state and processes disagree. Rows in an operation
// are passed over: an operation moves through states the processes follow.
std::vector<Difference> audit(const std::vector<AuditRow> &rows);

// ---- delete ----

// Why a delete of resource is refused now; empty when it may go. A delete
// leaves nothing running behind it: only an offline or faulted resource,
// with no operation running or waiting (life.running), no method of it
// running (method_runs) and no process of it tracked, is deleted.
std::string delete_refused_by(const std::string &resource, const Life &life, const Procs &procs, bool method_runs);

// ---- what one more failure does ----

// The recovery policy's decision on a report (ev.sum, ev.stale,
// ev.pmf_restarts) of a resource in life: a failing report is ignored
// while the resource is unmanaged, in an operation or not online.
Decision report_decision(const Life &life, const Event &ev, const RecoveryLimits &limits, int64_t now);

// The decision a complete failure would get now, from the same inputs the
// daemon uses when it happens (process-monitor restarts included).
Decision next_failure(const FailureHistory &h, const RecoveryLimits &limits, int pmf_restarts, int64_t now);

// The daemon's clock, injected: ms since the epoch.
using Clock = std::function<int64_t()>;

}  // namespace tqc::daemon::lifecycle
