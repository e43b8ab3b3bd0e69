// SPDX-License-Identifier: GPL-2.0-or-later
// recovery_policy.h - what the daemon does about a failure event of a
// resource: a pure decision from the resource's failure history, its retry
// limits, the event and the time. The caller carries the decision out and
// stores the history the decision returns.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tqc::daemon {

// Probe sums at or above this are complete failures.
inline constexpr int kCompleteFailure = 100;

struct FailureHistory {
    // Partial failures (at, sum) since the last recovery restart, at in ms
    // since the epoch.
    std::vector<std::pair<int64_t, int>> partials;
    // Times of the recovery restarts begun.
    std::vector<int64_t> recoveries;
    bool operator==(const FailureHistory &) const = default;
};

struct RecoveryLimits {
    int retry_count = 2;         // recovery restarts allowed within the interval
    int retry_interval_s = 370;  // the sliding window, seconds
    // Start_timeout: how long a broker the process monitor restarted may
    // take to answer before a failing probe of it is acted on.
    int start_timeout_s = 300;
};

enum class EventKind {
    report,           // a fault-monitor report: sum
    recovery_failed,  // a recovery restart's stop or start failed: detail says how
    pmf_exhausted,    // the process monitor gave up on the service tree: detail
};

struct FailureEvent {
    EventKind kind = EventKind::report;
    int sum = 0;
    std::string detail;
    // Non-empty while the resource cannot be recovered (a lifecycle operation
    // runs, or it is not online): what it is doing instead. Reports are then
    // ignored.
    std::string busy;
    // Restarts of the service tree by the process monitor within the
    // window. They draw on the same Retry_count as recoveries: one budget
    // of restarts per resource.
    int pmf_restarts = 0;
};

enum class Action {
    none,     // nothing to do or log above debug
    counted,  // a partial failure was added to the history
    recover,  // begin a recovery restart
    fault,    // take the resource offline and mark it faulted
};

struct Decision {
    Action action = Action::none;
    std::string reason;      // one line; empty for a healthy report
    FailureHistory history;  // the history after the event
};

// Partial failures add up within the window of retry_interval_s; a sum or a
// running total of kCompleteFailure or more is a complete failure, which
// recovers while fewer than retry_count recoveries began within the window,
// and faults past that; the process monitor's restarts in the window
// (event.pmf_restarts) count against retry_count as recoveries do. A
// recovery empties the partial failures.
Decision decide(const FailureHistory &history, const RecoveryLimits &limits,
                const FailureEvent &event, int64_t now_ms);

const char *action_name(Action a);

}  // namespace tqc::daemon
