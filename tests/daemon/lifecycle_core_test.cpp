// SPDX-License-Identifier: GPL-2.0-or-later
// The lifecycle core as a table: one row per (state, event, what runs), the
// state, the running operation and the actions that follow. No daemon, no
// clock, no processes: each row runs in microseconds.
#include <gtest/gtest.h>

#include "lifecycle/core.h"

namespace {

using namespace tqc::daemon;
using namespace tqc::daemon::lifecycle;

// The time handed to step in each row, in milliseconds. Rows place their own times relative to it,
// so no row depends on when it runs.
constexpr int64_t kNow = 1'000'000'000;
// The 2 is the budget behind "recovery 1 of 2". The 300 is in seconds: an interrupted online that
// began 10'000 ms before kNow still waits, one that began 301'000 ms before is rolled back.
const RecoveryLimits kLimits{2, 370, 300};

// Sets the state and the running operation and leaves the rest of Life at its defaults. The three
// helpers below each take such a Life by value, change one field and return it, so they wrap
// around this call and can be nested.
Life in(State s, Op running = Op::none) {
    Life l;
    l.state = s;
    l.running = running;
    return l;
}
Life unmanaged(Life l) {
    l.unmanaged = true;
    return l;
}
// Marks the running operation as one that an offline has pushed aside. When it ends, even with a
// failure, the row expects only a reply: no failure is recorded and the state stays recovering,
// for the queued offline to settle.
Life preempted(Life l) {
    l.preempted = true;
    return l;
}
// The deadline is an absolute time on the clock of kNow, not a duration: kNow + 5000 is still
// ahead, while kNow - 1 has just passed and makes the timer event give up on the broker.
Life adopted(Life l, int64_t by) {
    l.answer_by = by;
    return l;
}

Event request(Op op) {
    Event e = event(Ev::request);
    e.op = op;
    return e;
}
// A request with the own mark set. The table uses it for a recovery, an operation that
// read_request turns down when a request names it.
Event own(Op op) {
    Event e = request(op);
    e.own = true;
    return e;
}
// Only tells how the methods ended. Whether that makes the resource online is decided together
// with the Procs of the row.
Event ended(bool ok) {
    Event e = event(Ev::method_ended);
    e.ok = ok;
    return e;
}
// A sum of 0 counts as an answer from the service, 30 as a partial failure that is only logged,
// and 100 as a complete failure. The second argument is the number of process-monitor restarts,
// which use up the same budget as recoveries.
Event report(int sum, int pmf = 0) {
    Event e = event(Ev::report);
    e.sum = sum;
    e.pmf_restarts = pmf;
    return e;
}
// Tells whose tree the event is about: the service's by default, the fault monitor's when service
// is false. The kind is given_up or tree_ended.
Event lost(Ev kind, bool service = true) {
    Event e = event(kind);
    e.service = service;
    return e;
}
// What a starting daemon finds on record. The age is turned into a start time, so 301'000 becomes
// kNow - 301'000. In these rows the Life beside it mostly says offline while the expected state
// follows from the record: a stored online with a dead, managed broker stays online and submits a
// recovery.
Event found(State s, Op op, int64_t since_ago_ms = 1000, const char *step = "", bool new_boot = false) {
    Event e = event(Ev::daemon_start);
    e.stored = {s, op, step, kNow - since_ago_ms, new_boot};
    return e;
}

// The argument is the new value of the flag, so the row's Life holds the old one: flagged(false)
// goes with an unmanaged Life.
Event flagged(bool unmanaged) {
    Event e = event(Ev::flag_changed);
    e.unmanaged = unmanaged;
    return e;
}

// What runs.
const Procs kNothing{};
// The values are positional. Comparing the sets below shows which is which: the second is the
// running service, the third the running fault monitor, the last the give-up. The first and fourth
// are true in each set that is not empty.
const Procs kRunning{true, true, true, true, false};     // service and fault monitor
const Procs kNoMonitor{true, true, false, true, false};  // the broker without its fault monitor
const Procs kGivenUp{true, false, true, true, true};     // the process monitor gave up on the service
const Procs kSvcGone{true, false, true, true, false};    // the service tree ended, the probe runs
const Procs kNoTags{};                                   // a type that runs no processes

// Rows are filled by position, so a new field in the middle shifts the values of the whole table.
// The first four members are the name and the input to step, the others what must come out.
// Leaving out the last one skips the text check.
struct Row {
    const char *name;
    Life life;
    Event ev;
    Procs procs;
    State want;
    Op want_running;
    std::vector<Act> acts;  // the kinds of the actions, in order
    const char *why = "";   // a part of the reply's, failure's or log's text
};

// Used for failure messages only. Each action appears as the number of its kind, followed by its
// operation and reason, because the kinds have no name function here.
std::string show(const std::vector<lifecycle::Action> &acts) {
    std::string s;
    for (const auto &a : acts)
        s += std::to_string(static_cast<int>(a.kind)) + "(" + std::string(op_name(a.op)) + "," + a.why + ") ";
    return s;
}

class CoreTable : public ::testing::TestWithParam<Row> {};

TEST_P(CoreTable, StateAndActions) {
    const Row &r = GetParam();
    // Limits and time are the same for each row, so a different result can come only from the
    // Life, the event or the Procs.
    const Transition t = step(r.life, r.ev, r.procs, kLimits, kNow);
    // States and operations are compared by name, so that a failing row prints words instead of
    // enum numbers.
    EXPECT_EQ(state_name(t.life.state), std::string(state_name(r.want)));
    EXPECT_EQ(op_name(t.life.running), op_name(r.want_running));
    std::vector<Act> kinds;
    for (const auto &a : t.actions)
        kinds.push_back(a.kind);
    // The vectors are compared whole: a missing action, an extra one or a changed order fails the
    // row. With end_trees before reply, for instance, the order is part of what is expected.
    EXPECT_EQ(kinds, r.acts) << show(t.actions);
    // The text may stand in the transition's own reason or in that of one of its actions; the row
    // does not say which. An empty text would be found in any string, so it is not looked for.
    if (*r.why) {
        bool seen = t.why.find(r.why) != std::string::npos;
        for (const auto &a : t.actions)
            seen = seen || a.why.find(r.why) != std::string::npos;
        EXPECT_TRUE(seen) << show(t.actions) << " / " << t.why;
    }
}

using A = Act;
// Rows that share an event differ in what runs or where they began. A successful end of an online
// gives online with kRunning, but with kGivenUp it ends the trees, records a failure and replies
// from offline. Had the resource been online already, the same end keeps it online and submits a
// recovery. So a method's success alone does not settle the state, and a change to one row usually
// concerns its neighbours.
const Row kRows[] = {
    // ---- online is reached only with the service and its fault monitor running ----
    {"online_of_offline_runs_the_online_methods", in(State::offline), request(Op::online), kNothing,
     State::starting, Op::online, {A::run}},
    {"online_methods_ok_with_both_running", in(State::starting, Op::online), ended(true), kRunning, State::online,
     Op::none, {A::reply}},
    {"give_up_while_monitor_start_ran_fails_the_online", in(State::starting, Op::online), ended(true), kGivenUp,
     State::offline, Op::none, {A::end_trees, A::record_failure, A::reply}, "gave up on its service tree"},
    {"service_tree_ended_during_the_online_fails_it", in(State::starting, Op::online), ended(true), kSvcGone,
     State::offline, Op::none, {A::end_trees, A::record_failure, A::reply}, "does not run under the process monitor"},
    {"online_without_fault_monitor_fails", in(State::starting, Op::online), ended(true), kNoMonitor,
     State::offline, Op::none, {A::end_trees, A::record_failure, A::reply}, "fault monitor does not run"},
    {"failed_start_ends_offline", in(State::starting, Op::online), ended(false), kNoMonitor, State::offline,
     Op::none, {A::end_trees, A::record_failure, A::reply}},
    {"type_without_processes_is_what_its_methods_say", in(State::starting, Op::online), ended(true), kNoTags,
     State::online, Op::none, {A::reply}},
    {"online_of_online_with_both_running_is_already_online", in(State::online), request(Op::online), kRunning,
     State::online, Op::none, {A::reply}, "already online"},
    {"online_of_online_without_monitor_starts_it", in(State::online), request(Op::online), kNoMonitor,
     State::online, Op::online, {A::run}},
    // The broker was online already: a failure goes to the recovery policy.
    {"monitor_start_of_a_running_broker_finds_it_gone", in(State::online, Op::online), ended(true), kGivenUp,
     State::online, Op::none, {A::reply, A::record_failure, A::submit}, "recovery 1 of 2"},
    {"recovery_methods_ok_with_both_running", in(State::recovering, Op::recovery), ended(true), kRunning,
     State::online, Op::none, {A::log}},
    {"recovery_whose_service_was_given_up_faults", in(State::recovering, Op::recovery), ended(true), kGivenUp,
     State::stopping, Op::fault, {A::record_failure, A::run}, "recovery failed"},
    {"faulted_is_not_brought_online", in(State::faulted), request(Op::online), kNothing, State::faulted, Op::none,
     {A::reply}, "clear it first"},

    // ---- clear ----
    {"clear_of_online_touches_no_process", in(State::online), request(Op::clear), kRunning, State::online,
     Op::none, {A::reset_history, A::reply}},
    {"clear_of_offline_touches_no_process", in(State::offline), request(Op::clear), kNothing, State::offline,
     Op::none, {A::reset_history, A::reply}},
    {"clear_of_faulted_ends_what_is_left", in(State::faulted), request(Op::clear), kGivenUp, State::offline,
     Op::none, {A::reset_history, A::end_trees, A::reply}, "cleared: offline"},

    // ---- unmanaged: nothing automatic ----
    {"unmanaged_broker_dead_after_daemon_restart_is_left", unmanaged(in(State::offline)),
     found(State::online, Op::none), kSvcGone, State::online, Op::none, {A::log}},
    {"managed_broker_dead_after_daemon_restart_recovers", in(State::offline), found(State::online, Op::none),
     kSvcGone, State::online, Op::none, {A::record_failure, A::submit}, "recovery 1 of 2"},
    {"unmanaged_interrupted_online_is_not_finished", unmanaged(in(State::offline)),
     found(State::starting, Op::online), kNoMonitor, State::online, Op::none, {A::log}},
    {"unmanaged_interrupted_offline_is_not_finished", unmanaged(in(State::offline)),
     found(State::stopping, Op::offline), kNothing, State::offline, Op::none, {A::log}},
    {"unmanaged_failing_report_is_ignored", unmanaged(in(State::online)), report(100), kRunning, State::online,
     Op::none, {A::log}, "unmanaged"},
    {"unmanaged_give_up_is_recorded_only", unmanaged(in(State::online)), lost(Ev::given_up), kGivenUp,
     State::online, Op::none, {A::record_failure}, "unmanaged"},
    {"unmanaged_queued_recovery_is_dropped", unmanaged(in(State::online)), own(Op::recovery), kRunning,
     State::online, Op::none, {A::log}, "unmanaged"},
    {"unmanaged_enabled_after_boot_stays_offline",
     [] {
         // No helper sets enabled, hence the lambda. The last argument of found says that the
         // machine has booted since, so the recorded online no longer holds and the state becomes
         // offline. Being unmanaged, the resource gets no action at all.
         Life l = unmanaged(in(State::online));
         l.enabled = true;
         return l;
     }(),
     found(State::online, Op::none, 1000, "", true), kNothing, State::offline, Op::none, {}},
    {"enabled_after_boot_comes_online",
     [] {
         // The same boot with a managed resource. This step also ends offline with no operation
         // running; its one action is a submit, so the online itself has to come from a later
         // event.
         Life l = in(State::online);
         l.enabled = true;
         return l;
     }(),
     found(State::online, Op::none, 1000, "", true), kNothing, State::offline, Op::none, {A::submit}},

    // ---- offline pre-empts ----
    {"offline_preempts_a_recovery", in(State::recovering, Op::recovery), request(Op::offline), kRunning,
     State::recovering, Op::recovery, {A::preempt, A::queue}},
    {"offline_preempts_an_online", in(State::starting, Op::online), request(Op::offline), kNoMonitor,
     State::starting, Op::online, {A::preempt, A::queue}},
    {"offline_waits_for_an_update", in(State::online, Op::update), request(Op::offline), kRunning, State::online,
     Op::update, {A::queue}},
    {"preempted_operation_ends_leaving_the_state_to_the_offline", preempted(in(State::recovering, Op::recovery)),
     ended(false), kRunning, State::recovering, Op::none, {A::reply}, "pre-empted by offline"},
    {"offline_of_online", in(State::online), request(Op::offline), kRunning, State::stopping, Op::offline,
     {A::run}},
    {"offline_ok_with_a_leftover_ends_it", in(State::stopping, Op::offline), ended(true), kSvcGone, State::offline,
     Op::none, {A::end_trees, A::reply}},
    {"offline_of_faulted_stays_faulted", in(State::faulted, Op::offline), ended(true), kNothing, State::faulted,
     Op::none, {A::reply}},

    // ---- an interrupted online after a daemon restart ----
    {"interrupted_online_waits_for_an_answer", in(State::offline), found(State::starting, Op::online, 10'000),
     kNoMonitor, State::starting, Op::online, {A::run}},
    {"interrupted_online_with_probe_running_waits", in(State::offline), found(State::starting, Op::online, 10'000),
     kRunning, State::starting, Op::online, {A::await_answer}},
    {"interrupted_online_past_its_start_time_is_rolled_back", in(State::offline),
     found(State::starting, Op::online, 301'000), kRunning, State::offline, Op::none,
     {A::end_trees, A::record_failure}, "did not answer within Start_timeout"},
    {"interrupted_online_without_broker_is_rolled_back", in(State::offline), found(State::starting, Op::online),
     kNothing, State::offline, Op::none, {A::end_trees}},
    {"adopted_monitor_started_waits", adopted(in(State::starting, Op::online), kNow + 5000), ended(true), kRunning,
     State::starting, Op::online, {A::await_answer}},
    {"adopted_broker_answers", adopted(in(State::starting, Op::online), kNow + 5000), report(0), kRunning,
     State::online, Op::none, {A::reply}, "answered"},
    {"adopted_broker_failing_probe_is_no_answer", adopted(in(State::starting, Op::online), kNow + 5000),
     report(100), kRunning, State::starting, Op::online, {A::log}},
    {"adopted_broker_silent_past_the_deadline", adopted(in(State::starting, Op::online), kNow - 1), event(Ev::timer),
     kRunning, State::offline, Op::none, {A::end_trees, A::record_failure, A::reply}},
    {"interrupted_recovery_with_broker_started_only_starts_the_monitor", in(State::offline),
     found(State::recovering, Op::recovery, 1000, "monitor_start"), kNoMonitor, State::recovering, Op::recovery,
     {A::run}},
    // Found by the walk (seed 2): an online whose record a full disk held
    // back, and a daemon killed before the registry took it. What runs is
    // left, and told of.
    {"processes_of_an_offline_resource_after_a_daemon_restart_are_left", in(State::offline),
     found(State::offline, Op::none), kRunning, State::offline, Op::none, {A::log}, "left as they are"},
    {"interrupted_offline_with_nothing_left", in(State::offline), found(State::stopping, Op::offline), kNothing,
     State::offline, Op::none, {}},

    // ---- restart ----
    {"restart_of_offline_is_an_online", in(State::offline), request(Op::restart), kNothing, State::starting,
     Op::restart, {A::run}},
    {"restart_of_online_stops_first", in(State::online), request(Op::restart), kRunning, State::stopping,
     Op::restart, {A::run}},
    {"restart_of_faulted_is_refused", in(State::faulted), request(Op::restart), kNothing, State::faulted, Op::none,
     {A::reply}, "clear it first"},

    // ---- reports and the process monitor ----
    {"complete_failure_recovers", in(State::online), report(100), kRunning, State::online, Op::none,
     {A::record_failure, A::submit}, "recovery 1 of 2"},
    {"process_monitor_restarts_spend_the_budget", in(State::online), report(100, 2), kRunning, State::online,
     Op::none, {A::record_failure, A::submit}, "besides 2 process-monitor restarts"},
    {"partial_failure_is_counted", in(State::online), report(30), kRunning, State::online, Op::none, {A::log},
     "30 of 100"},
    {"report_during_an_operation_is_ignored", in(State::stopping, Op::offline), report(100), kRunning,
     State::stopping, Op::offline, {A::log}, "operation offline runs"},
    {"give_up_of_an_idle_online_faults", in(State::online), lost(Ev::given_up), kGivenUp, State::online, Op::none,
     {A::record_failure, A::submit}, "process-monitor restarts exhausted"},
    {"give_up_during_an_operation_is_left_to_its_end", in(State::starting, Op::online), lost(Ev::given_up),
     kGivenUp, State::starting, Op::online, {A::record_failure}},
    {"fault_monitor_tree_ended_recovers", in(State::online), lost(Ev::tree_ended, false), kNoMonitor,
     State::online, Op::none, {A::record_failure, A::submit}},

    // ---- flags ----
    {"unmanage_of_online_touches_no_process", in(State::online), flagged(true), kRunning, State::online, Op::none,
     {A::log}, "nothing automatic"},
    {"manage_leaves_the_decision_to_the_next_probe", unmanaged(in(State::online)), flagged(false), kSvcGone,
     State::online, Op::none, {A::log}, "next probe decides"},

    // ---- trees and writes ----
    {"tree_started_decides_nothing", in(State::starting, Op::online), event(Ev::tree_started), kNoMonitor,
     State::starting, Op::online, {}},
    {"failed_write_keeps_the_state", in(State::online), event(Ev::write_failed), kRunning, State::online, Op::none,
     {}},
    {"write_taken_later_keeps_the_state", in(State::faulted), event(Ev::write_succeeded), kNothing, State::faulted,
     Op::none, {}},
};

// The row's name becomes the last part of the test's name. GoogleTest accepts only letters, digits
// and underscores there and needs each name to be unique, so a new row has to keep to that.
INSTANTIATE_TEST_SUITE_P(Rows, CoreTable, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

// What a request may name: the daemon defines the methods.
TEST(CoreRequest, AnOperationIsNamedAndItsMethodsAreTheDaemons) {
    // An empty operation means that the request names methods only. Op::none as the wanted result
    // means that the request is refused.
    struct R {
        const char *operation;
        std::vector<std::string> methods;
        Op want;
    };
    // An operation may come with no methods or with its full list, but not with a part: online
    // with start alone is refused. Without an operation, the list must match one as a whole, so
    // monitor_stop with stop is an offline while stop alone is nothing. Recovery and fault exist
    // as operations of the core but cannot be requested.
    const R rows[] = {
        {"online", {}, Op::online},
        {"online", {"validate", "start", "monitor_start"}, Op::online},
        {"online", {"stop"}, Op::none},
        {"online", {"start"}, Op::none},
        {"restart", {}, Op::restart},
        {"clear", {}, Op::clear},
        {"recovery", {}, Op::none},
        {"fault", {}, Op::none},
        {"methods", {"stop"}, Op::none},
        {"validate", {}, Op::methods},
        {"validate", {"validate"}, Op::methods},
        {"validate", {"stop"}, Op::none},
        {"", {"monitor_stop", "stop"}, Op::offline},
        {"", {"update"}, Op::update},
        {"", {"validate"}, Op::methods},
        {"", {"stop"}, Op::none},
        {"", {"start", "monitor_start"}, Op::none},
        {"", {}, Op::none},
    };
    for (const R &r : rows) {
        Request q = read_request(r.operation, r.methods);
        EXPECT_EQ(op_name(q.op), op_name(r.want)) << r.operation << " " << r.methods.size();
        // A refusal has a text and an accepted request has none, so a caller can rely on either
        // sign.
        EXPECT_EQ(q.refusal.empty(), r.want != Op::none) << q.refusal;
    }
    // The order matters: the two methods of an offline come first, then the three of an online, so
    // the old service is stopped before the new one is validated and started.
    EXPECT_EQ(methods_of(Op::restart),
              (std::vector<std::string>{"monitor_stop", "stop", "validate", "start", "monitor_start"}));
    // Clear works without methods. In the table above it resets the history and, for a faulted
    // resource, ends the trees that are left.
    EXPECT_TRUE(methods_of(Op::clear).empty());
}

// The audit sets the recorded state against what runs. An online lacking its service or fault
// monitor is a difference and a failure; an offline with processes, or a starting with no
// operation behind it, is a difference only.
TEST(CoreAudit, EachDifferenceOnceWithBothSides) {
    struct R {
        const char *name;
        AuditRow row;
        // The second flag is read only for rows that differ, so its value in the others has no
        // effect.
        bool differs, failure;
    };
    // The last argument says that an operation is under way. It silences the audit: online with
    // kSvcGone is a failure when idle and no difference when busy, since state and processes may
    // disagree in the middle of an operation.
    auto row = [](State s, Procs p, bool busy = false) { return AuditRow{"mq1", in(s), p, busy}; };
    const R rows[] = {
        {"online_and_running", row(State::online, kRunning), false, false},
        {"online_with_no_broker", row(State::online, kSvcGone), true, true},
        {"online_after_a_give_up", row(State::online, kGivenUp), true, true},
        {"online_without_fault_monitor", row(State::online, kNoMonitor), true, true},
        {"online_type_without_processes", row(State::online, kNoTags), false, false},
        {"offline_with_processes", row(State::offline, kSvcGone), true, false},
        {"faulted_with_nothing", row(State::faulted, kNothing), false, false},
        {"starting_with_no_operation", row(State::starting, kNothing), true, false},
        {"an_operation_runs", row(State::online, kSvcGone, true), false, false},
    };
    for (const R &r : rows) {
        auto d = audit({r.row});
        // This has to be an ASSERT: the checks below read d[0], which does not exist when the
        // audit returned nothing.
        ASSERT_EQ(d.size(), r.differs ? 1u : 0u) << r.name;
        if (!r.differs)
            continue;
        EXPECT_EQ(d[0].failure, r.failure) << r.name;
        EXPECT_EQ(d[0].recorded, state_name(r.row.life.state)) << r.name;
        // Only the presence of the text is checked, so its wording can change without touching
        // this test.
        EXPECT_FALSE(d[0].found.empty()) << r.name;
    }
}

// Delete leaves nothing running behind it.
TEST(CoreDelete, OnlyAnIdleOfflineOrFaultedResourceWithNothingRunning) {
    // The first three inputs after the name are separate reasons to refuse: the state or its
    // operation, what runs, and a method run that is not part of an operation.
    struct R {
        const char *name;
        Life life;
        Procs procs;
        bool method_runs;
        const char *refusal;  // a part of it; empty: deleted
    };
    // The rows also fix which reason is told. A faulted resource with an offline running and
    // kGivenUp has a live probe as well, yet the text names the operation. The last row refuses
    // with kSvcGone, where the service has ended and only the probe runs, so one remaining tree is
    // enough. Being unmanaged does not lift the refusal for an online resource.
    const R rows[] = {
        {"offline", in(State::offline), kNothing, false, ""},
        {"faulted", in(State::faulted), kNothing, false, ""},
        {"online", in(State::online), kRunning, false, "mq1 is online: take it offline first"},
        {"unmanaged_online", unmanaged(in(State::online)), kRunning, false, "mq1 is online"},
        {"starting", in(State::starting), kNoMonitor, false, "mq1 is starting"},
        {"recovering", in(State::recovering), kRunning, false, "mq1 is recovering"},
        {"offline_in_an_operation", in(State::offline, Op::online), kNothing, false,
         "operation online of mq1 is under way"},
        {"faulted_being_cleared_of_what_is_left", in(State::faulted, Op::offline), kGivenUp, false,
         "operation offline of mq1 is under way"},
        {"offline_with_a_method_run", in(State::offline), kNothing, true, "a method of mq1 runs"},
        {"offline_with_a_broker_started_by_hand", in(State::offline), kSvcGone, false,
         "processes of mq1 run under the process monitor"},
    };
    for (const R &r : rows) {
        const std::string why = delete_refused_by("mq1", r.life, r.procs, r.method_runs);
        // The empty case needs its own comparison: find with an empty text succeeds at position 0
        // of any string, so a wrong refusal would pass unnoticed.
        if (!*r.refusal)
            EXPECT_EQ(why, "") << r.name;
        else
            EXPECT_NE(why.find(r.refusal), std::string::npos) << r.name << ": " << why;
    }
}

// explain and the daemon share the decision: with the process monitor's
// restarts spending Retry_count, the next complete failure faults.
TEST(CoreNextFailure, CountsProcessMonitorRestarts) {
    // With an empty history only the third argument, the process-monitor restarts, counts against
    // the budget of 2: at 0 and 1 a recovery is left, at 2 none is and the answer is fault.
    EXPECT_EQ(next_failure({}, kLimits, 0, kNow).action, tqc::daemon::Action::recover);
    EXPECT_EQ(next_failure({}, kLimits, 1, kNow).action, tqc::daemon::Action::recover);
    EXPECT_EQ(next_failure({}, kLimits, 2, kNow).action, tqc::daemon::Action::fault);
    // Both sources add up: one entry in the history from 10 seconds ago and one restart make 2,
    // which is the whole budget. Either of them alone would still leave a recovery.
    EXPECT_EQ(next_failure({{}, {kNow - 10'000}}, kLimits, 1, kNow).action, tqc::daemon::Action::fault);
}

}  // namespace
