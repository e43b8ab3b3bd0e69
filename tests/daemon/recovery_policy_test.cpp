// SPDX-License-Identifier: GPL-2.0-or-later
// The recovery decision as a table: a sequence of events at given times in,
// the action of each event out; the history carries from one row's event to
// the next.
#include <gtest/gtest.h>

#include "recovery_policy.h"

namespace {

using tqc::daemon::Action;
using tqc::daemon::decide;
using tqc::daemon::EventKind;
using tqc::daemon::FailureEvent;
using tqc::daemon::FailureHistory;
using tqc::daemon::RecoveryLimits;

// Replays timed failure events through decide() and checks the action and part of the reason after
// each one. The history returned for one step is the input of the next, so the order of the steps
// and their times decide the outcome. Times are offsets from a fixed start, which keeps the
// results independent of the clock. A new policy rule is covered by adding a row to the table; the
// test body stays as it is.
struct Step {
    int64_t at_s;  // seconds from the start of the sequence
    FailureEvent event;
    Action expect;
    const char *reason_has = "";  // a part of the reason
};

// The helpers fill FailureEvent by position: kind, probe sum, failure text, running operation,
// process-monitor restarts. Reordering its fields would silently change what the rows mean
// wherever the types still fit.
FailureEvent report(int sum) { return {EventKind::report, sum, {}, {}}; }
FailureEvent busy_report(int sum) { return {EventKind::report, sum, {}, "online runs"}; }
// A report while the process monitor restarted the broker n times within
// the window.
FailureEvent report_after_pmf(int sum, int n) { return {EventKind::report, sum, {}, {}, n}; }

struct Case {
    const char *name;
    RecoveryLimits limits;
    std::vector<Step> steps;
};

// Limits are Retry_count and the window in seconds. With {3, 60}, one process-monitor restart and
// no earlier recovery leave room, so the report becomes recovery 2 of 3; ten seconds later two
// restarts plus that recovery make 3 and the next report faults. Partial sums work alike: 30 at 0
// s, 30 at 20 s and 40 at 40 s reach 100 inside the window, while 50 at 0 s has expired by 61 s.
const Case cases[] = {
    {"healthy reports do nothing and say nothing",
     {2, 60},
     {{0, report(0), Action::none}, {1, report(0), Action::none}}},
    {"a complete failure recovers, up to Retry_count, then faults",
     {2, 60},
     {{0, report(100), Action::recover, "complete failure (probe sum 100); recovery 1 of 2 within 60 s"},
      {10, report(100), Action::recover, "recovery 2 of 2"},
      {20, report(100), Action::fault, "after 2 recoveries within 60 s (Retry_count 2)"}}},
    {"recoveries older than the window no longer count",
     {1, 60},
     {{0, report(100), Action::recover},
      {61, report(100), Action::recover},
      {62, report(100), Action::fault, "after 1 recovery"}}},
    {"Retry_count 0 faults at the first complete failure",
     {0, 60},
     {{0, report(150), Action::fault, "after 0 recoveries"}}},
    {"partial failures add up within the window",
     {2, 60},
     {{0, report(30), Action::counted, "partial failure (probe sum 30): 30 of 100 within 60 s"},
      {20, report(30), Action::counted, "60 of 100"},
      {40, report(40), Action::recover, "partial failures add up to 100 within 60 s; recovery 1 of 2"},
      // The recovery emptied the partial failures.
      {41, report(50), Action::counted, "50 of 100"}}},
    {"partial failures spread wider than the window do not add up",
     {2, 60},
     {{0, report(50), Action::counted},
      {61, report(50), Action::counted, "50 of 100"},
      {122, report(50), Action::counted, "50 of 100"}}},
    {"a healthy report between partial failures does not reset them",
     {2, 60},
     {{0, report(60), Action::counted}, {1, report(0), Action::none}, {2, report(40), Action::recover}}},
    {"reports while an operation runs start nothing and leave the history",
     {2, 60},
     {{0, report(60), Action::counted},
      {1, busy_report(100), Action::none, "report of sum 100 ignored while online runs"},
      {2, busy_report(60), Action::none},
      {3, report(30), Action::counted, "90 of 100"}}},
    {"a failed recovery faults",
     {2, 60},
     {{0, report(100), Action::recover},
      {5, {EventKind::recovery_failed, 0, "method start exited with status 1", {}}, Action::fault,
       "recovery failed: method start exited with status 1"}}},
    {"process-monitor restarts and recoveries share Retry_count",
     {3, 60},
     {{0, report_after_pmf(100, 1), Action::recover,
       "recovery 2 of 3 within 60 s (besides 1 process-monitor restart)"},
      {10, report_after_pmf(100, 2), Action::fault,
       "after 1 recovery (besides 2 process-monitor restarts) within 60 s (Retry_count 3)"}}},
    {"process-monitor restarts alone can spend the budget",
     {2, 60},
     {{0, report_after_pmf(100, 2), Action::fault, "after 0 recoveries (besides 2 process-monitor restarts)"}}},
    {"exhausted process-monitor restarts fault, even with recoveries left",
     {5, 60},
     {{0, {EventKind::pmf_exhausted, 0, "2 restarts within 60 s", {}}, Action::fault,
       "process-monitor restarts exhausted: 2 restarts within 60 s"}}},
};

class RecoveryPolicy : public ::testing::TestWithParam<Case> {};

TEST_P(RecoveryPolicy, Decides) {
    const Case &c = GetParam();
    // A fixed time in milliseconds, to which the steps add their seconds times 1000; a step at 61
    // is judged at t0 + 61000.
    const int64_t t0 = 1'700'000'000'000;
    FailureHistory h;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step &s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        auto d = decide(h, c.limits, s.event, t0 + s.at_s * 1000);
        // Comparing the names makes a failure print words instead of enum values.
        EXPECT_EQ(tqc::daemon::action_name(d.action), tqc::daemon::action_name(s.expect)) << d.reason;
        // The default empty reason_has is found in every string, so rows without a text check the
        // action alone.
        EXPECT_NE(d.reason.find(s.reason_has), std::string::npos) << d.reason;
        // A healthy report must stay silent, whereas a report ignored because of a running
        // operation has the same action but does give a reason.
        if (s.expect == Action::none && s.event.busy.empty()) {
            EXPECT_EQ(d.reason, "");
        }
        // A report during an operation must neither add nor clear partial failures: 60 before two
        // busy reports plus 30 after them gives the 90 that the row expects.
        if (!s.event.busy.empty()) {
            EXPECT_EQ(d.history.partials.size(), h.partials.size());
        }
        // Taken over last, because the check above still needs the history from before the event.
        h = d.history;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RecoveryPolicy, ::testing::ValuesIn(cases),
                         [](const auto &info) {
                             std::string n;
                             // Test names may hold only letters, digits and underscores, so
                             // "Retry_count 0 faults" becomes Retry_count_0_faults. Row names must
                             // stay distinct after this replacement. The cast is needed because
                             // isalnum is undefined for negative char values.
                             for (const char *p = info.param.name; *p; ++p)
                                 n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

}  // namespace
