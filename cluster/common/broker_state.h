// SPDX-License-Identifier: GPL-2.0-or-later
// broker_state.h - what a resource's broker is doing on this node, decided
// from facts alone: the node daemon's picture of it when the daemon
// answered (its status snapshot), else what the daemon left on disk and the
// processes that still run. `tqcluster agent state` and the node daemon
// decide with this one function; neither keeps rules of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tqc {

enum class BrokerState {
    running,     // online with a live broker
    starting,    // an online runs, or the broker the process monitor restarted has time left to answer
    recovering,  // the daemon recovers it locally, within its restart budget
    failed,      // failed past the local budget, or processes where none should be
    stopped,     // nothing of it runs and nothing says it failed
    faulted,     // stopped after a failure: the daemon gave up on it
    unknown,     // cannot tell whether it runs
};

const char *broker_state_name(BrokerState s);

struct BrokerFacts {
    std::string name;
    // How the daemon could be asked: it answered, none runs, or one runs
    // but did not answer within the time limit.
    enum class Daemon { answered, absent, silent } daemon = Daemon::absent;
    int silent_limit_s = 0;  // that limit, for the line
    bool registry = true;    // the node has a registry
    bool known = false;      // the resource exists
    std::string state;       // the daemon's state, else the registry's row
    std::string operation;   // the operation running, "" for none
    std::string last_failure;
    bool unmanaged = false;
    // The row was written in an earlier boot of the machine; the two boot
    // ids' prefixes for the line.
    bool earlier_boot = false;
    std::string row_boot, this_boot;

    // Processes. With a daemon that answered: what its process monitor
    // holds. Otherwise: those the saved state names whose start time and
    // namespace still match, the members of their sessions or cgroups, a
    // method process recorded with the row, and whatever a scan found
    // running the resource's saved commands.
    std::vector<int> processes;  // every live process of the resource
    std::vector<int> broker;     // of them, the broker's (service tree)
    bool broker_failed = false;  // the process monitor gave up on the broker
    int unreadable = 0;          // saved state files that cannot be read
    // A saved process state the daemon could not write (left half
    // written): the pids it names may be out of date.
    bool unwritten = false;

    // The daemon's picture (answered only).
    bool report_failed = false;  // the latest report since it came online is a complete failure
    int report_sum = 0;
    int64_t grace_left_ms = 0;     // > 0: the restarted broker still has this long to answer
    bool recovery_pending = false;  // a local recovery waits or runs
    int budget_left = -1;           // restarts left within Retry_interval; -1 unknown

    // The deep check (check level 10): whether it was asked, and once run,
    // its outcome.
    int check_level = 0;
    enum class Deep { not_run, passed, failed } deep = Deep::not_run;
    std::string deep_why;
};

struct BrokerVerdict {
    BrokerState state = BrokerState::unknown;
    int code = 1;  // 0 running, 1 failed or cannot tell, 7 stopped, 8 stopped after a failure
    std::string line;
    // The deep check applies to this answer: run it and decide again with
    // its outcome in the facts.
    bool run_deep_check = false;
    // A deep check asked for but answered as the shallow one (a local
    // recovery within budget): what was seen instead, for the caller's log.
    std::string deep_skipped;
};

BrokerVerdict decide_broker_state(const BrokerFacts &f);

}  // namespace tqc
