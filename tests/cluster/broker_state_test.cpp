// SPDX-License-Identifier: GPL-2.0-or-later
// The broker state decision as a table: one row per situation the agent and
// the daemon meet, from the facts to the state, exit code and line.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_state.h"

namespace {

using tqc::BrokerFacts;
using tqc::BrokerState;

// An online resource with a live broker, as a daemon that answered sees it.
BrokerFacts healthy() {
    BrokerFacts f;
    f.name = "mq";
    f.daemon = BrokerFacts::Daemon::answered;
    f.known = true;
    f.state = "online";
    // 200 is a process of the resource outside the broker, so a row's expected text shows which
    // list it prints: "broker 100,101" comes from the second list, "(100,101,200)" from the first.
    f.processes = {100, 101, 200};
    f.broker = {100, 101};
    // Must stay above zero: the first deep check case changes nothing and counts on restarts being
    // left.
    f.budget_left = 2;
    f.silent_limit_s = 5;
    f.this_boot = "bbbbbbbb";
    return f;
}

// The same node with no daemon: the registry row and what the saved state
// shows running.
BrokerFacts no_daemon() {
    // Starting from healthy() keeps the name, the online state, the 5 s limit and this_boot, so
    // rows built on this one expect "boot bbbbbbbb" and "within 5 s" without setting them.
    BrokerFacts f = healthy();
    f.daemon = BrokerFacts::Daemon::absent;
    f.processes.clear();
    f.broker.clear();
    // -1 stands for an unknown budget, unlike 0, which means the restarts are spent.
    f.budget_left = -1;
    return f;
}

// Rows fill this by position, so the member order matters. The flag stays last with a default, so
// only rows about the deep check need to give it.
struct Row {
    const char *what;
    // A function rather than a value: each row builds its own facts when the test calls it, so no
    // row sees another's changes, and healthy or no_daemon can be named directly.
    std::function<BrokerFacts()> facts;
    BrokerState state;
    int code;
    const char *line;  // a part of the line
    bool deep = false;  // a deep check is asked of the caller
};

const std::vector<Row> rows = {
    // The daemon answered.
    {"online with a broker", healthy, BrokerState::running, 0, "running: mq is online, broker 100,101"},
    {"no broker held",
     [] {
         auto f = healthy();
         f.broker.clear();
         return f;
     },
     BrokerState::failed, 1, "holds no running broker"},
    {"process monitor gave up",
     [] {
         auto f = healthy();
         // The broker's process ids stay listed here, yet the expected text is that of the row
         // with an empty list: this flag outweighs them.
         f.broker_failed = true;
         return f;
     },
     BrokerState::failed, 1, "holds no running broker"},
    {"a restarted broker within its grace, its reports failing",
     [] {
         auto f = healthy();
         // 4200 ms is expected as "5 s", so the remaining time is rounded up to whole seconds. The
         // failing report and budget of 1 set below equal those of the next row, which expects
         // recovering: the grace period has to win over them.
         f.grace_left_ms = 4200;
         f.report_failed = true;
         f.report_sum = 100;
         f.budget_left = 1;
         return f;
     },
     BrokerState::starting, 0, "which has 5 s of Start_timeout left"},
    {"a complete failure with restarts left",
     [] {
         auto f = healthy();
         f.report_failed = true;
         f.report_sum = 100;
         // One restart left also pins the singular wording, "1 local restart left".
         f.budget_left = 1;
         return f;
     },
     BrokerState::recovering, 0, "recovers it locally (1 local restart left)"},
    {"a complete failure past the budget",
     [] {
         auto f = healthy();
         f.report_failed = true;
         f.report_sum = 100;
         f.budget_left = 0;
         return f;
     },
     BrokerState::failed, 1, "its local restarts are spent"},
    {"a complete failure of an unmanaged resource",
     [] {
         auto f = healthy();
         f.report_failed = true;
         f.report_sum = 100;
         // The budget stays at 2 from healthy(), so the expected failure can only come from the
         // resource being unmanaged.
         f.unmanaged = true;
         return f;
     },
     BrokerState::failed, 1, "does not recover it"},
    {"a complete failure, budget unknown (an older daemon)",
     [] {
         auto f = healthy();
         f.report_failed = true;
         // Differs from the 100 of the other rows, which shows that the sum in the line is taken
         // from the facts.
         f.report_sum = 120;
         f.budget_left = -1;
         return f;
     },
     BrokerState::failed, 1, "complete failure (sum 120)"},
    {"a recovery runs",
     [] {
         auto f = healthy();
         f.state = "recovering";
         // With the state online an empty broker list is a failure, as an earlier row shows;
         // during a recovery it is expected and must not turn the result into failed.
         f.broker.clear();
         f.budget_left = 1;
         return f;
     },
     BrokerState::recovering, 0, "recovers mq locally (1 local restart left)"},
    {"a recovery waits behind the report",
     [] {
         auto f = healthy();
         // The state is still online and the broker still listed, so this flag alone has to change
         // the answer from running to recovering.
         f.recovery_pending = true;
         return f;
     },
     BrokerState::recovering, 0, "recovers mq locally"},
    {"an online runs",
     [] {
         auto f = healthy();
         f.state = "starting";
         f.operation = "online";
         return f;
     },
     BrokerState::starting, 0, "starting: mq is starting (online runs)"},
    {"an offline runs",
     [] {
         auto f = healthy();
         f.state = "stopping";
         f.operation = "offline";
         return f;
     },
     BrokerState::failed, 1, "mq is stopping (offline runs)"},
    {"offline, nothing runs",
     [] {
         auto f = healthy();
         f.state = "offline";
         f.processes.clear();
         f.broker.clear();
         return f;
     },
     BrokerState::stopped, 7, "stopped: mq is offline"},
    {"offline, processes left",
     [] {
         auto f = healthy();
         // The process lists are kept from healthy(), the only difference from the row before.
         // That turns code 7 into 1, and the line names all three processes, not just the broker's
         // two.
         f.state = "offline";
         return f;
     },
     BrokerState::failed, 1, "is offline but its processes still run (100,101,200)"},
    {"faulted",
     [] {
         auto f = healthy();
         f.state = "faulted";
         f.last_failure = "complete failure";
         f.processes.clear();
         return f;
     },
     BrokerState::faulted, 8, "faulted: mq faulted: complete failure"},
    {"no such resource",
     [] {
         auto f = healthy();
         f.known = false;
         f.processes.clear();
         return f;
     },
     BrokerState::stopped, 7, "stopped: no resource mq"},
    {"no such resource, processes under its name",
     [] {
         auto f = healthy();
         f.known = false;
         return f;
     },
     BrokerState::failed, 1, "processes run under its name"},
    {"a row of an earlier boot, nothing runs",
     [] {
         auto f = no_daemon();
         f.earlier_boot = true;
         // Differs from this_boot so that the expected text proves which of the two is printed:
         // the boot of the row, not the current one.
         f.row_boot = "aaaaaaaa";
         return f;
     },
     BrokerState::stopped, 7, "was online in an earlier boot (aaaaaaaa)"},
    {"a row of an earlier boot, the broker runs",
     [] {
         auto f = healthy();
         // The earlier boot matters only when nothing runs: with a broker held by a daemon that
         // answers, the result is plain running.
         f.earlier_boot = true;
         return f;
     },
     BrokerState::running, 0, "running:"},

    // No daemon runs.
    {"online row, nothing runs", no_daemon, BrokerState::stopped, 7,
     "the registry says online (boot bbbbbbbb), but no node daemon and no process of mq runs"},
    {"online row, a state file left half written",
     [] {
         auto f = no_daemon();
         // The previous row has the same facts without this flag and expects stopped, code 7. With
         // a half-written file, finding no process proves nothing, so the answer has to be
         // unknown.
         f.unwritten = true;
         return f;
     },
     BrokerState::unknown, 1, "cannot tell"},
    {"processes found without a daemon",
     [] {
         auto f = no_daemon();
         f.processes = {300, 301};
         // Processes that were found outweigh the doubt this flag raises: the row expects failed,
         // not unknown.
         f.unwritten = true;
         return f;
     },
     BrokerState::failed, 1, "not running but processes of mq run (300,301)"},
    {"a state file cannot be read",
     [] {
         auto f = no_daemon();
         f.unreadable = 1;
         return f;
     },
     BrokerState::unknown, 1, "cannot be ruled out"},
    {"faulted row without a daemon",
     [] {
         auto f = no_daemon();
         f.state = "faulted";
         return f;
     },
     BrokerState::faulted, 8, "nothing of it runs"},
    {"no registry",
     [] {
         auto f = no_daemon();
         f.known = false;
         // Separates a missing registry from a registry without the resource; the line must name
         // the former.
         f.registry = false;
         return f;
     },
     BrokerState::stopped, 7, "no resource mq (no registry)"},

    // A daemon that does not answer in time.
    {"silent daemon, the saved state shows the broker",
     [] {
         auto f = no_daemon();
         f.daemon = BrokerFacts::Daemon::silent;
         f.processes = {100, 200};
         f.broker = {100};
         return f;
     },
     BrokerState::running, 0, "does not answer within 5 s; its saved state shows the broker of mq running (100)"},
    {"silent daemon, no broker seen",
     [] {
         auto f = no_daemon();
         f.daemon = BrokerFacts::Daemon::silent;
         return f;
     },
     BrokerState::unknown, 1, "cannot tell: the node daemon does not answer within 5 s"},
    {"silent daemon, saved state out of date",
     [] {
         auto f = no_daemon();
         f.daemon = BrokerFacts::Daemon::silent;
         f.broker = {100};
         f.processes = {100};
         // Without this flag, a silent daemon with a saved broker gives running, as two rows
         // above. Here the same kind of saved state may no longer be believed.
         f.unwritten = true;
         return f;
     },
     BrokerState::unknown, 1, "out of date"},
    {"silent daemon, offline and nothing runs",
     [] {
         auto f = no_daemon();
         f.daemon = BrokerFacts::Daemon::silent;
         // An online resource with a silent daemon and no process seen is unknown; recorded as
         // offline, the same silence is enough for stopped.
         f.state = "offline";
         return f;
     },
     BrokerState::stopped, 7, "is offline"},

    // The deep check is asked of the caller where it applies.
    {"deep check asked when running",
     [] {
         auto f = healthy();
         // The outcome of a deep check is left unset, so the decision has to ask the caller for
         // one.
         f.check_level = 10;
         return f;
     },
     BrokerState::running, 0, "running:", true},
    {"deep check asked during a recovery too (for the log)",
     [] {
         auto f = healthy();
         f.check_level = 10;
         f.state = "recovering";
         return f;
     },
     BrokerState::recovering, 0, "recovers mq locally", true},
    {"deep check not asked past the budget",
     [] {
         auto f = healthy();
         f.check_level = 10;
         f.report_failed = true;
         f.budget_left = 0;
         return f;
     },
     BrokerState::failed, 1, "spent", false},
};

TEST(BrokerState, Table) {
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        tqc::BrokerVerdict v = tqc::decide_broker_state(r.facts());
        // Both sides are compared as names, so a mismatch prints readable words, and the
        // std::string makes it a comparison of text.
        EXPECT_EQ(tqc::broker_state_name(v.state), std::string(tqc::broker_state_name(r.state)));
        EXPECT_EQ(v.code, r.code);
        EXPECT_NE(v.line.find(r.line), std::string::npos) << v.line;
        EXPECT_EQ(v.run_deep_check, r.deep);
        // No row supplies a deep check outcome, so there is never one to report as skipped.
        EXPECT_TRUE(v.deep_skipped.empty());
    }
}

// The deep check's outcome, fed back: it fails a running broker the daemon
// will not recover (restarts spent or unknown, unmanaged, daemon silent),
// and is only logged while the daemon can recover locally or a restarted
// broker starts.
TEST(BrokerState, DeepCheckOutcome) {
    struct Case {
        const char *what;
        // Changes the prepared facts in place, so a case states only how it differs from a healthy
        // resource whose deep check failed.
        std::function<void(BrokerFacts &)> arrange;
        BrokerState state;
        bool skipped;
    };
    // A skipped outcome keeps the state the facts give by themselves; otherwise the result is
    // failed. The silent daemon case keeps a budget of 2 and still expects failed, so restarts
    // left do not help when the daemon does not answer.
    const std::vector<Case> cases = {
        {"running, restarts left: the daemon's fault monitor acts first", [](BrokerFacts &) {},
         BrokerState::running, true},
        {"running, restarts spent", [](BrokerFacts &f) { f.budget_left = 0; }, BrokerState::failed, false},
        {"running, restarts unknown", [](BrokerFacts &f) { f.budget_left = -1; }, BrokerState::failed, false},
        {"running, unmanaged: nobody recovers it", [](BrokerFacts &f) { f.unmanaged = true; }, BrokerState::failed,
         false},
        {"recovery runs", [](BrokerFacts &f) { f.state = "recovering"; }, BrokerState::recovering, true},
        {"restarted broker in its grace", [](BrokerFacts &f) { f.grace_left_ms = 1000; }, BrokerState::starting,
         true},
        {"complete failure, restarts left",
         [](BrokerFacts &f) {
             f.report_failed = true;
             f.budget_left = 1;
         },
         BrokerState::recovering, true},
        {"silent daemon, saved broker alive",
         [](BrokerFacts &f) { f.daemon = BrokerFacts::Daemon::silent; }, BrokerState::failed, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BrokerFacts f = healthy();
        f.check_level = 10;
        f.deep = BrokerFacts::Deep::failed;
        f.deep_why = "no answer on 192.0.2.100:7676 (Connection refused)";
        // Runs after the defaults above so that a case can override them, for instance the budget
        // of 2 with 0.
        c.arrange(f);
        tqc::BrokerVerdict v = tqc::decide_broker_state(f);
        EXPECT_EQ(tqc::broker_state_name(v.state), std::string(tqc::broker_state_name(c.state)));
        // The outcome is already in the facts; asking again would send the caller round in a
        // circle.
        EXPECT_FALSE(v.run_deep_check);
        EXPECT_EQ(!v.deep_skipped.empty(), c.skipped) << v.deep_skipped;
        // The reason for the failure must reach the user either way: in deep_skipped when it is
        // only logged, in the verdict's line when it decides the state.
        if (c.skipped)
            EXPECT_NE(v.deep_skipped.find("Connection refused"), std::string::npos);
        else
            EXPECT_NE(v.line.find("Connection refused"), std::string::npos) << v.line;
        // The case's other facts stay as arranged, so this shows that the failed check alone
        // caused code 1: with restarts spent, for example, a passed check must no longer give it.
        f.deep = BrokerFacts::Deep::passed;
        EXPECT_NE(tqc::decide_broker_state(f).code, 1);
    }
}

}  // namespace
