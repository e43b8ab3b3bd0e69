// SPDX-License-Identifier: GPL-2.0-or-later
#include "explain.h"

#include <algorithm>

#include "lifecycle/core.h"
#include "registry.h"

namespace tqc {

namespace {

using daemon::Action;
using daemon::Decision;
using daemon::EventKind;
using daemon::FailureEvent;
using daemon::kCompleteFailure;

// Whole seconds, rounded down: 1999 ms ago shows as "1 s ago". A time later than now, as after the
// clock was set back, shows as 0 and not as a negative age.
std::string ago(int64_t at, int64_t now)
{
    int64_t s = (now - at) / 1000;
    return format_time_ms(at) + " (" + std::to_string(std::max<int64_t>(s, 0)) + " s ago)";
}

std::string times(int n) { return std::to_string(n) + (n == 1 ? " time" : " times"); }

// The history as the policy sees it at s.now: entries past the window gone.
daemon::FailureHistory in_window(const ExplainSnapshot &s)
{
    // Feeds the daemon's own policy a report event of value 0 and keeps only the history it
    // returns; the action is dropped. The screen thus uses the policy's window rule and has none
    // of its own.
    Decision d = daemon::decide(s.history, s.limits, FailureEvent{EventKind::report, 0, {}, {}}, s.now);
    return d.history;
}

// Expects a history that in_window has already trimmed, or expired partial failures would be added
// in.
int partial_total(const daemon::FailureHistory &h)
{
    int sum = 0;
    for (const auto &p : h.partials)
        sum += p.second;
    return sum;
}

}  // namespace

// The tests run from what overrides everything to what needs the policy: unmanaged, a running
// operation, then the state. Only a managed, online resource with no operation reaches the
// forecast at the end.
std::string explain_next_step(const ExplainSnapshot &s)
{
    const std::string &n = s.resource;
    if (s.unmanaged)
        return "nothing automatic: " + n + " is unmanaged (probes are recorded, no recovery, no restart); "
               "'tqcluster resource manage " + n + "' returns it to normal after a fresh probe";
    if (!s.operation.empty())
        return "operation " + s.operation + " runs; its outcome decides the state";
    if (s.state == "faulted")
        return "nothing: " + n + " stays faulted until 'tqcluster resource clear " + n + "'";
    if (s.state == "offline") {
        // Enabled alone is not enough: a resource managed by Pacemaker gets the other sentence and
        // waits for an explicit online.
        if (s.enabled && s.managed_by != "pacemaker")
            return "nothing until the node boots: " + n + " is enabled and then comes online";
        return "nothing: " + n + " stays offline until 'tqcluster resource online " + n + "'";
    }
    if (s.state != "online")
        return "the " + s.state + " in progress decides the state";

    // What one more complete failure would do, decided by the same policy
    // as the daemon's.
    const int pmf = std::max(s.pmf_restarts, 0);
    // pmf has the -1 of "no daemon asked" raised to 0, so an unknown count takes nothing from the
    // budget.
    Decision d = daemon::lifecycle::next_failure(s.history, s.limits, pmf, s.now);
    daemon::FailureHistory h = in_window(s);
    const std::string besides =
        pmf == 0 ? std::string() : ", besides " + std::to_string(pmf) + " process-monitor restart" + (pmf == 1 ? "" : "s");
    std::string partial;
    // With partial failures of 30 and 20 in the window, a report of kCompleteFailure - 50 is
    // enough to count as complete.
    if (int total = partial_total(h); total > 0)
        partial = "; partial failures add up to " + std::to_string(total) + " of " +
                  std::to_string(kCompleteFailure) + ", so a report of sum " +
                  std::to_string(kCompleteFailure - total) + " or more counts as complete";
    // Only a fault is worded for Pacemaker; while a local recovery is still allowed, its resources
    // get the same sentence as others.
    if (s.managed_by == "pacemaker" && d.action == Action::fault)
        return "one more complete failure makes it faulted and is reported to Pacemaker" + partial;
    if (d.action == Action::recover) {
        // The process monitor's restarts draw on the same budget.
        int left = s.limits.retry_count - static_cast<int>(h.recoveries.size()) - pmf;
        // The number includes the restart being announced: with Retry_count 3, one recovery and
        // one process-monitor restart in the window, 3 - 1 - 1 gives "1 time left".
        return "one more complete failure restarts it (recovery; " + times(left) + " left within " +
               std::to_string(s.limits.retry_interval_s) + " s" + besides + ")" + partial;
    }
    // With no recovery in the window there is none whose expiry could be counted down to, so no
    // time is given.
    if (h.recoveries.empty())
        return "any complete failure makes it faulted (Retry_count " + std::to_string(s.limits.retry_count) +
               besides + ")" + partial;
    // The oldest recovery is the first to leave the window and free a place. It is searched for,
    // so the history need not be in order.
    int64_t oldest = *std::min_element(h.recoveries.begin(), h.recoveries.end());
    int64_t left_ms = oldest + static_cast<int64_t>(s.limits.retry_interval_s) * 1000 - s.now;
    // Rounded up and never below 1: 500 ms left shows as "1 s", not "0 s".
    int64_t left_s = std::max<int64_t>((left_ms + 999) / 1000, 1);
    return "one more complete failure within " + std::to_string(left_s) + " s makes it faulted; after that a "
           "recovery is allowed again" + partial;
}

std::string explain_text(const ExplainSnapshot &s)
{
    std::string out;
    auto line = [&](const std::string &label, const std::string &text) {
        out += label;
        // Values start in column 15. A label of 14 characters or more still gets one space, and an
        // empty label makes an indented continuation line.
        out.append(label.size() < 14 ? 14 - label.size() : 1, ' ');
        out += text;
        out += '\n';
    };
    line("resource", s.resource + " (group " + s.group + ", type " + s.type + ")");
    std::string state = s.state;
    if (s.state_since > 0)
        state += " since " + ago(s.state_since, s.now);
    line("state", state);
    std::string mgmt = s.unmanaged ? "unmanaged (maintenance)" : "managed";
    if (s.managed_by == "pacemaker")
        mgmt += ", by Pacemaker";
    mgmt += s.enabled ? ", enabled after boot" : ", not enabled after boot";
    line("management", mgmt);
    if (!s.status_message.empty())
        line("status", s.status_message);
    line("last failure", s.last_failure_at > 0 ? ago(s.last_failure_at, s.now) + ": " + s.last_failure_reason
                                               : "none");

    daemon::FailureHistory h = in_window(s);
    const std::string window = " within " + std::to_string(s.limits.retry_interval_s) + " s";
    int used = static_cast<int>(h.recoveries.size());
    // Clamped at 0, as recoveries and process-monitor restarts together can exceed Retry_count: 2
    // - 1 - 2 shows "0 left".
    line("recoveries", std::to_string(used) + " of Retry_count " + std::to_string(s.limits.retry_count) + window +
                           " (" + std::to_string(std::max(s.limits.retry_count - used - std::max(s.pmf_restarts, 0), 0)) +
                           " left)");
    std::vector<int64_t> recs = h.recoveries;
    std::sort(recs.begin(), recs.end());
    for (int64_t at : recs)
        line("", "recovery at " + ago(at, s.now));
    line("partials", h.partials.empty() ? "none" + window
                                        : std::to_string(partial_total(h)) + " of " +
                                              std::to_string(kCompleteFailure) + window + " from " +
                                              std::to_string(h.partials.size()) + " report(s)");
    // 0 is printed as a count, while -1 leaves the line out because nobody was asked.
    if (s.pmf_restarts >= 0)
        line("pmf restarts", std::to_string(s.pmf_restarts) + window);

    if (!s.has_report) {
        line("last probe", "none");
    } else {
        line("last probe", "sum " + std::to_string(s.report_sum) + ", " + std::to_string(s.report_elapsed_ms) +
                               " ms, at " + ago(s.report_at, s.now));
    }
    // A report is one sum for the whole cycle: what each address did is
    // known only when the sum says all of them answered or none did.
    for (const auto &a : s.addresses) {
        std::string what = !s.has_report                   ? "not probed yet"
                           : s.report_sum == 0             ? "answered"
                           : s.report_sum >= kCompleteFailure && s.addresses.size() == 1 ? "failed"
                                                                                         : "unknown (the sum covers all addresses)";
        line("", a + ": " + what);
    }
    line("next", explain_next_step(s));
    return out;
}

}  // namespace tqc
