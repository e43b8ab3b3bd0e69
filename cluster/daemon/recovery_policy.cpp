// SPDX-License-Identifier: GPL-2.0-or-later
// The recovery decision: no state, no clock, no I/O.
#include "recovery_policy.h"

#include <algorithm>

namespace tqc::daemon {

namespace {

std::string seconds(int s) { return std::to_string(s) + " s"; }

std::string plural(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

const char *action_name(Action a) {
    switch (a) {
    case Action::none: return "none";
    case Action::counted: return "counted";
    case Action::recover: return "recover";
    case Action::fault: return "fault";
    }
    return "?";
}

// Works on a copy of the history, and each return hands the pruned copy back, even when the action
// is none or a report is ignored.
Decision decide(const FailureHistory &history, const RecoveryLimits &limits,
                const FailureEvent &event, int64_t now_ms) {
    Decision d;
    d.history = history;
    // A negative interval is taken as 0, which keeps only entries stamped in this very
    // millisecond. The widening comes before the multiplication, so a large interval cannot
    // overflow int.
    const int64_t window = static_cast<int64_t>(std::max(limits.retry_interval_s, 0)) * 1000;
    // Entries older than the window no longer count.
    auto old = [&](int64_t at) { return at < now_ms - window || at > now_ms; };
    // Both ends of the window count: with 370 s and now_ms 1000000, entries from 630000 through
    // 1000000 stay. One dated later, as after a clock set back, is dropped.
    std::erase_if(d.history.partials, [&](const auto &p) { return old(p.first); });
    std::erase_if(d.history.recoveries, old);

    // This kind and the next fault at once, whatever sum, busy or the remaining retries say, so
    // they must come before those checks.
    if (event.kind == EventKind::recovery_failed) {
        d.action = Action::fault;
        d.reason = "recovery failed: " + event.detail;
        return d;
    }
    if (event.kind == EventKind::pmf_exhausted) {
        d.action = Action::fault;
        d.reason = "process-monitor restarts exhausted" +
                   (event.detail.empty() ? std::string() : ": " + event.detail);
        return d;
    }
    if (event.sum <= 0)
        return d;
    // An ignored report is not added to the partial failures either, so it cannot count later.
    if (!event.busy.empty()) {
        d.reason = "report of sum " + std::to_string(event.sum) + " ignored while " + event.busy;
        return d;
    }

    const std::string within = " within " + seconds(limits.retry_interval_s);
    std::string failure;
    if (event.sum >= kCompleteFailure) {
        failure = "complete failure (probe sum " + std::to_string(event.sum) + ")";
    } else {
        d.history.partials.emplace_back(now_ms, event.sum);
        // The new report is already in the list: stored sums 40 and 25 with a new 30 make 95 and
        // are counted, while a new 35 makes 100 and goes on as a complete failure. The cap keeps a
        // long list from overflowing the total.
        int total = 0;
        for (const auto &p : d.history.partials)
            total = std::min(total + p.second, 1 << 20);
        if (total < kCompleteFailure) {
            d.action = Action::counted;
            d.reason = "partial failure (probe sum " + std::to_string(event.sum) + "): " +
                       std::to_string(total) + " of " + std::to_string(kCompleteFailure) + within;
            return d;
        }
        failure = "partial failures add up to " + std::to_string(total) + within;
    }

    const size_t recoveries = d.history.recoveries.size();
    const size_t pmf = static_cast<size_t>(std::max(event.pmf_restarts, 0));
    const size_t done = recoveries + pmf;
    const std::string besides =
        pmf == 0 ? std::string() : " (besides " + plural(pmf, "process-monitor restart", "process-monitor restarts") + ")";
    // A negative retry_count sets no limit, and 0 faults on the first complete failure. With 2,
    // one earlier recovery and one process-monitor restart make done 2, so this failure faults.
    if (limits.retry_count < 0 || done < static_cast<size_t>(limits.retry_count)) {
        d.action = Action::recover;
        // Emptied so that the failures which led to this restart do not count towards the next
        // one.
        d.history.partials.clear();
        d.history.recoveries.push_back(now_ms);
        d.reason = failure + "; recovery " + std::to_string(done + 1) + " of " +
                   std::to_string(limits.retry_count) + within + besides;
        return d;
    }
    d.action = Action::fault;
    d.reason = failure + " after " + plural(recoveries, "recovery", "recoveries") + besides + within +
               " (Retry_count " + std::to_string(limits.retry_count) + ")";
    return d;
}

}  // namespace tqc::daemon
