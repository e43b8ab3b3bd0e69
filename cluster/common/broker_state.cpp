// SPDX-License-Identifier: GPL-2.0-or-later
#include "broker_state.h"

#include "state.h"

namespace tqc {

namespace {

// Joins pids with commas for a verdict's line and stops once the text has passed 60 characters.
// The length is tested before each append: with five-digit pids ten make 59 characters, the
// eleventh still goes in (65), and a twelfth becomes ",...". An empty list gives "".
std::string pid_list(const std::vector<int> &pids) {
    std::string s;
    for (int p : pids) {
        if (s.size() > 60) {
            s += ",...";
            break;
        }
        s += (s.empty() ? "" : ",") + std::to_string(p);
    }
    return s;
}

// Ties the exit code to the state in one place. The deep-check fields start out clear;
// running_checked and recovering_checked set them afterwards on the verdict they are handed.
BrokerVerdict verdict(BrokerState s, std::string line) {
    int code = 1;
    switch (s) {
    case BrokerState::running:
    // A start or a local recovery in progress answers 0 like a running broker, so a caller that
    // looks only at the code does not act on it.
    case BrokerState::starting:
    case BrokerState::recovering:
        code = 0;
        break;
    case BrokerState::stopped:
        code = 7;
        break;
    case BrokerState::faulted:
        code = 8;
        break;
    case BrokerState::failed:
    // Unknown shares code 1 with failed, so it cannot be mistaken for a proven stop (7).
    case BrokerState::unknown:
        code = 1;
        break;
    }
    // Filled by position: the order of the fields in BrokerVerdict matters here.
    return {s, code, std::move(line), false, {}};
}

// Without a recorded failure the colon goes too, giving just "faulted: mq1 faulted".
std::string faulted_line(const BrokerFacts &f) {
    return "faulted: " + f.name + " faulted" + (f.last_failure.empty() ? "" : ": " + f.last_failure);
}

std::string restarts_left(int n) {
    return std::to_string(n) + " local restart" + (n == 1 ? "" : "s") + " left";
}

// A running answer, with the deep check where it was asked: run it, and a
// failed one fails the broker. While the daemon answers, manages the
// resource and has local restarts left, its own fault monitor (whose probe
// sees whatever the deep check sees) recovers the broker first: the failed
// deep check is only logged, so that one fault has one owner.
BrokerVerdict running_checked(const BrokerFacts &f, BrokerVerdict v) {
    // Below level 10 the verdict passes through untouched, whatever f.deep holds.
    if (f.check_level < 10)
        return v;
    // First pass: there is no outcome yet, so the caller is asked to run the check. It then calls
    // decide_broker_state again with f.deep filled in, and that second pass reaches the tests
    // below.
    if (f.deep == BrokerFacts::Deep::not_run) {
        v.run_deep_check = true;
        return v;
    }
    if (f.deep != BrokerFacts::Deep::failed)
        return v;
    // budget_left > 0 shuts out both 0 (spent) and -1 (unknown). With either, or with a daemon
    // that is silent, the failed deep check decides the answer.
    if (f.daemon == BrokerFacts::Daemon::answered && !f.unmanaged && f.budget_left > 0) {
        v.deep_skipped = "deep check of " + f.name + ": " + f.deep_why + "; answered as the shallow check (" + v.line +
                         "): the node daemon's fault monitor recovers it locally (" + restarts_left(f.budget_left) +
                         ")";
        return v;
    }
    // Replaces the shallow verdict altogether, so the code turns from 0 to 1.
    return verdict(BrokerState::failed, "failed: " + f.name + " is online but " + f.deep_why);
}

// A local recovery (or a restarted broker's start) the daemon carries out:
// the deep check still runs, for the log, but answers as the shallow one.
BrokerVerdict recovering_checked(const BrokerFacts &f, BrokerVerdict v) {
    if (f.check_level < 10)
        return v;
    // Unlike running_checked, this never swaps the verdict: a deep check that fails while the
    // broker is still coming up leaves code 0 and only fills deep_skipped.
    if (f.deep == BrokerFacts::Deep::not_run)
        v.run_deep_check = true;
    else if (f.deep == BrokerFacts::Deep::failed)
        v.deep_skipped = "deep check of " + f.name + ": " + f.deep_why + "; answered as the shallow check (" +
                         v.line + ")";
    return v;
}

// The two states in which no process of the resource may exist. They also keep their answer across
// a reboot, see decide_broker_state.
bool at_rest(const std::string &state) { return state == state_offline || state == state_faulted; }

// Offline or faulted: nothing may run.
BrokerVerdict at_rest_verdict(const BrokerFacts &f, const std::string &tail = {}) {
    // Processes come before the state: one leftover pid turns even a faulted resource into failed
    // (1) instead of 8.
    if (!f.processes.empty())
        return verdict(BrokerState::failed, "failed: " + f.name + " is " + f.state + " but its processes still run (" +
                                                pid_list(f.processes) + ")");
    if (f.state == state_faulted)
        return verdict(BrokerState::faulted, faulted_line(f) + tail);
    return verdict(BrokerState::stopped, "stopped: " + f.name + " is offline");
}

// Decides from disk and the process list alone. The order matters: first what makes the list
// unreliable, then live processes, and only then the registry's row, which may be stale.
BrokerVerdict without_daemon(const BrokerFacts &f) {
    // An unreadable file may name live processes, so an empty list proves nothing here and
    // "stopped" would be a guess.
    if (f.unreadable > 0)
        return verdict(BrokerState::unknown, "failed: " + std::to_string(f.unreadable) +
                                                 " process state file(s) cannot be read; the processes of " + f.name +
                                                 " cannot be ruled out");
    // Live processes without a daemon count as failed whatever the row says, an online one
    // included, because nothing supervises them.
    if (!f.processes.empty())
        return verdict(BrokerState::failed, "failed: the node daemon is not running but processes of " + f.name +
                                                " run (" + pid_list(f.processes) + ")");
    if (!f.known)
        return verdict(BrokerState::stopped, "stopped: no resource " + f.name + (f.registry ? "" : " (no registry)"));
    if (f.state == state_faulted)
        return verdict(BrokerState::faulted, faulted_line(f) + "; nothing of it runs");
    if (f.state == state_offline)
        return verdict(BrokerState::stopped, "stopped: " + f.name + " is offline");
    // Offline and faulted have been answered above, so this concerns rows such as online or
    // starting. The saved pids may be out of date, and finding none of them alive does not show
    // that the broker stopped.
    if (f.unwritten)
        return verdict(BrokerState::unknown,
                       "failed: cannot tell: the registry says " + f.state + ", no node daemon runs and it could not "
                       "write the process state of " + f.name + " (its processes may run under other pids)");
    // The registry still says what the node did before it went down.
    return verdict(BrokerState::stopped, "stopped: the registry says " + f.state + " (boot " + f.this_boot +
                                             "), but no node daemon and no process of " + f.name + " runs");
}

// A name the registry does not know: stopped, unless processes still run
// under it.
BrokerVerdict unknown_resource(const BrokerFacts &f) {
    if (!f.processes.empty())
        return verdict(BrokerState::failed, "failed: no resource " + f.name + ", but processes run under its name (" +
                                                pid_list(f.processes) + ")");
    return verdict(BrokerState::stopped, "stopped: no resource " + f.name);
}

// A daemon exists but gave no picture, so the registry's row and the saved process state stand in
// for it. Restart budget, grace time and reports come only from an answer and are not consulted.
BrokerVerdict silent_daemon(const BrokerFacts &f) {
    const std::string silent =
        "the node daemon does not answer within " + std::to_string(f.silent_limit_s) + " s";
    if (f.unreadable > 0)
        return verdict(BrokerState::unknown, "failed: cannot tell: " + silent + " and " +
                                                 std::to_string(f.unreadable) + " process state file(s) cannot be read");
    if (!f.known)
        return unknown_resource(f);
    if (at_rest(f.state))
        return at_rest_verdict(f);
    // Running needs three things to agree: an online or recovering row, live broker pids, and a
    // process state that was written completely. Anything less, a starting row for one, ends as
    // unknown below.
    if ((f.state == state_online || f.state == state_recovering) && !f.broker.empty() && !f.unwritten)
        return running_checked(f, verdict(BrokerState::running, "running: " + silent + "; its saved state shows the broker of " +
                                                                    f.name + " running (" + pid_list(f.broker) + ")"));
    return verdict(BrokerState::unknown, "failed: cannot tell: " + silent + "; the registry says " + f.state +
                                             (f.broker.empty() ? ", and no broker of " + f.name + " is seen running"
                                                               : ", and its saved process state is out of date"));
}

// Works from the passing situations to the steady one: recovery and start are tested before the
// broker's processes, because a broker may rightly be absent during either. Only an online
// resource with nothing pending gets as far as the broker, grace and report tests.
BrokerVerdict answered(const BrokerFacts &f) {
    if (!f.known)
        return unknown_resource(f);
    if (at_rest(f.state))
        return at_rest_verdict(f);
    // A pending recovery counts in any state not at rest, so an online resource whose recovery
    // still waits is not reported as failed for lacking a broker.
    if (f.state == state_recovering || f.recovery_pending)
        return recovering_checked(
            f, verdict(BrokerState::recovering,
                       "running: the node daemon recovers " + f.name + " locally" +
                           (f.budget_left >= 0 ? " (" + restarts_left(f.budget_left) + ")" : "")));
    if (f.state == state_starting)
        return verdict(BrokerState::starting, "starting: " + f.name + " is starting (" +
                                                  (f.operation.empty() ? "online" : f.operation) + " runs)");
    // What is left besides online, a stop in progress for example, counts as failed.
    if (f.state != state_online)
        return verdict(BrokerState::failed, "failed: " + f.name + " is " + f.state +
                                                (f.operation.empty() ? "" : " (" + f.operation + " runs)"));
    // The process monitor's word outranks the fault monitor's: without a broker the latest report
    // no longer matters.
    if (f.broker.empty() || f.broker_failed)
        return verdict(BrokerState::failed, "failed: the process monitor holds no running broker of " + f.name);
    // The broker the process monitor restarted may take Start_timeout to
    // answer; the daemon ignores failing reports until then.
    if (f.grace_left_ms > 0)
        return recovering_checked(
            f, verdict(BrokerState::starting, "starting: the process monitor restarted the broker of " + f.name +
                                                  " (" + pid_list(f.broker) + "), which has " +
                                                  std::to_string((f.grace_left_ms + 999) / 1000) +
                                                  " s of Start_timeout left to answer"));
    // A complete failure has three outcomes: failed when unmanaged, recovering (code 0) with
    // restarts left, failed otherwise.
    if (f.report_failed) {
        const std::string report = "the fault monitor's latest report of " + f.name + " is a complete failure (sum " +
                                   std::to_string(f.report_sum) + ")";
        // Tested before the budget, since restarts left are of no use while the daemon does not
        // act.
        if (f.unmanaged)
            return verdict(BrokerState::failed, "failed: " + report + "; unmanaged, the node daemon does not recover it");
        if (f.budget_left > 0)
            return recovering_checked(f, verdict(BrokerState::recovering, "running: " + report + "; the node daemon "
                                                                          "recovers it locally (" +
                                                                          restarts_left(f.budget_left) + ")"));
        // Reached with a budget of 0 or -1; only 0 lets the line say that the restarts are spent.
        return verdict(BrokerState::failed,
                       "failed: " + report + (f.budget_left == 0 ? "; its local restarts are spent" : ""));
    }
    return running_checked(f, verdict(BrokerState::running,
                                      "running: " + f.name + " is online, broker " + pid_list(f.broker)));
}

}  // namespace

// There is no default case, so a compiler can warn when a new state lacks a name; the return after
// the switch serves values outside the enum.
const char *broker_state_name(BrokerState s) {
    switch (s) {
    case BrokerState::running:
        return "running";
    case BrokerState::starting:
        return "starting";
    case BrokerState::recovering:
        return "recovering";
    case BrokerState::failed:
        return "failed";
    case BrokerState::stopped:
        return "stopped";
    case BrokerState::faulted:
        return "faulted";
    case BrokerState::unknown:
        return "unknown";
    }
    return "unknown";
}

// Reads nothing but f, so the same facts give the same verdict and the second call after a deep
// check retraces the first one's path. The earlier-boot test comes first because it holds
// whichever way the daemon could be asked.
BrokerVerdict decide_broker_state(const BrokerFacts &f) {
    // A state from an earlier boot of the machine says nothing about what
    // runs now; the processes found still decide that nothing does. Offline
    // and faulted keep their answers (faulted stays until it is cleared).
    if (f.known && f.earlier_boot && f.unreadable == 0 && f.processes.empty() && !at_rest(f.state))
        return verdict(BrokerState::stopped, "stopped: " + f.name + " was " + f.state + " in an earlier boot (" +
                                                 f.row_boot + "); nothing of it runs in this one (" + f.this_boot + ")");
    switch (f.daemon) {
    case BrokerFacts::Daemon::answered:
        return answered(f);
    case BrokerFacts::Daemon::silent:
        return silent_daemon(f);
    case BrokerFacts::Daemon::absent:
        break;
    }
    return without_daemon(f);
}

}  // namespace tqc
