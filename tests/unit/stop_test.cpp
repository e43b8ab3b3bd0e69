// SPDX-License-Identifier: GPL-2.0-or-later
// Broker stop against the recording fake: every path to the final kill with
// its exact calls, limits and messages, and the password in no log line.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_ops.h"
#include "fake.h"
#include "unit_util.h"

namespace {

using unit::cat;
using unit::Lines;

// Serves as the broker password in the configuration file and in the expected command. It is
// distinctive enough that finding it in a log line can only mean that the password was logged.
const std::string canary = "Zq9canaryPW";

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since it would match at every position
// and the loop would not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Calls.
const Lines head = {"tqds_get_rs_stop_timeout()", "tqds_pmf_stop_monitoring(0, 0)"};
const std::string smooth_call = "tqds_get_ext_property(Smooth_shutdown, 2)";
const std::string confdir_call = "tqds_get_ext_confdir_list()";
const std::string name_call = "tqds_get_ext_property(Broker_Name, 0)";
const std::string user_call = "tqds_get_ext_property(Broker_User, 0)";
const std::string list_call = "tqds_get_netaddr_list()";
// The real command with the real password, as the broker tool must receive it. 240 is 80 % of a
// stop timeout of 300, and 9 is the signal number of SIGKILL.
const std::string timerun_call =
    "tqds_timerun(/usr/bin/orvcmd shutdown bkr -s -b mqhost:7676 -u admin -p " + canary +
    " -f, 240, 9)";
// Signal 15 is SIGTERM, under the same limit of 240 as the shutdown command.
const std::string term_call = "tqds_pmf_stop(0, 0, 15, 240)";
// Signal 9 is SIGKILL. The limit is the largest 32-bit signed value, so the 80 % rule does not
// apply to the last attempt.
const std::string kill_call = "tqds_pmf_stop(0, 0, 9, 2147483647)";
const std::string free_call = "tqds_free_netaddr_list()";
// The order in which a smooth stop gathers its inputs. A missing input ends the sequence at that
// point: with Broker_Name unset, neither the user nor the address list is requested.
const Lines smooth_inputs = {smooth_call, confdir_call, name_call, user_call, list_call};

// Log lines; {dir} stands for the configuration directory.
const std::string stopping = "P5 Stopping Orvant Message Queue.";
const std::string stopped = "P5 Successfully stopped the application";
const std::string smooth_on = "P6 Extension property <Smooth_shutdown> has a value of <B_TRUE>";
const std::string name_b1 = "P6 Extension property <Broker_Name> has a value of <b1>";
const std::string user_admin = "P6 Extension property <Broker_User> has a value of <admin>";
const std::string found = "D9 Found the value of Password in {dir}/tqovmqconfig";
// The command as the log may show it. It differs from the one that is run only in [pass], which
// stands where the password was.
const std::string masked =
    "/usr/bin/orvcmd shutdown bkr -s -b mqhost:7676 -u admin -p [pass] -f";
const std::string shutting = "D9 Shutting down OVMQ with the command: " + masked;
const std::string command_failed =
    "P3 The stop command <" + masked +
    "> failed to stop the application. Will now use SIGKILL to stop the application.";
const std::string kill_failed =
    "P3 Failed to stop the application with SIGKILL. Returning with failure from stop "
    "method.";
const Lines smooth_logs = {stopping, smooth_on, name_b1, user_admin};

// One path through svc_stop(): how it departs from the default setup, and the result, calls and
// log lines that must follow.
struct StopCase {
    const char *what;
    // Runs after arrange_default(), so a case states only its difference; an empty function means
    // the default itself.
    std::function<void()> arrange;
    // This follows the final kill alone. A failed command or SIGTERM still gives 0 when the kill
    // succeeds.
    int result;
    Lines calls;
    Lines logs;
};

// Holds the configuration directory and the default setup that the tests share. The fake keeps its
// state between stops, so each stop must be preceded by arrange_default().
class SvcStop : public testing::Test {
protected:
    // Smooth shutdown with every input present.
    void arrange_default()
    {
        fake::reset();
        fake::State &s = fake::state();
        s.props["Smooth_shutdown"].boolean = 1;
        s.props["Broker_Name"].text = "b1";
        s.props["Broker_User"].text = "admin";
        s.confdir = std::vector<std::string>{dir_.path()};
        s.netaddrs = fake::NetAddrs{{"mqhost", 7676}};
        // Written anew each time because a case may have replaced the file. The comment line in
        // front shows that Password need not come first.
        dir_.write("tqovmqconfig", "# broker administration\nPassword " + canary + "\n", 0600);
    }

    // Sets up one case, runs a single stop and compares calls and log lines in full, order
    // included.
    void check(const StopCase &c)
    {
        SCOPED_TRACE(c.what);
        arrange_default();
        c.arrange();
        EXPECT_EQ(svc_stop(nullptr), c.result);
        Lines calls;
        for (const fake::Call &call : fake::state().calls)
            calls.push_back(call.str());
        EXPECT_EQ(calls, c.calls);
        Lines logs;
        // The directory name is known only at run time, so the expected lines carry {dir} until
        // this point.
        for (const std::string &l : c.logs)
            logs.push_back(replace_all(l, "{dir}", dir_.path()));
        EXPECT_EQ(fake::log_lines(), logs);
        // Each address list handed out must have been given back. A failed call or an absent list
        // hands out none, which is why those cases expect no free_call, while a list without
        // entries must still be freed.
        EXPECT_EQ(fake::state().netaddr_lists_out, 0);
        EXPECT_FALSE(fake::any_log_contains(canary));
    }

    unit::TempDir dir_;
};

TEST_F(SvcStop, EveryPathEndsInTheFinalKill)
{
    // The table is built inside the test because one of its functions needs this fixture's
    // directory to rewrite the password file.
    const std::vector<StopCase> cases = {
        {"monitoring refused",
         [] { fake::script("tqds_pmf_stop_monitoring", {TQDS_ENOTAG}); }, 0,
         cat({head, {kill_call}}),
         {stopping,
          "P3 Failed to take the resource out of PMF control. Sending SIGKILL now.",
          stopped}},
        {"smooth shutdown off", [] { fake::state().props["Smooth_shutdown"].boolean = 0; },
         0, cat({head, {smooth_call, term_call, kill_call}}),
         {stopping, "P6 Extension property <Smooth_shutdown> has a value of <B_FALSE>",
          stopped}},
        {"smooth shutdown unreadable counts as off",
         [] { fake::state().props.erase("Smooth_shutdown"); }, 0,
         cat({head, {smooth_call, term_call, kill_call}}),
         {stopping,
          "P3 Failed to retrieve the property Smooth_shutdown: no such property.",
          stopped}},
        {"SIGTERM fails",
         [] {
             fake::state().props["Smooth_shutdown"].boolean = 0;
             // Only one failure is scripted and SIGTERM uses it up, so the SIGKILL that follows
             // succeeds and the expected result stays 0.
             fake::script("tqds_pmf_stop", {TQDS_ETIMEDOUT});
         },
         0, cat({head, {smooth_call, term_call, kill_call}}),
         {stopping, "P6 Extension property <Smooth_shutdown> has a value of <B_FALSE>",
          "P3 Failed to stop Orvant Message Queue.", stopped}},
        {"command shuts the broker down", [] {}, 0,
         cat({head, smooth_inputs, {timerun_call, kill_call, free_call}}),
         cat({smooth_logs, {found, shutting, stopped}})},
        {"command exits non-zero", [] { fake::script("tqds_timerun", {0, 3}); }, 0,
         cat({head, smooth_inputs, {timerun_call, kill_call, free_call}}),
         cat({smooth_logs, {found, shutting, command_failed, stopped}})},
        {"command outlives the limit",
         [] { fake::script("tqds_timerun", {TQDS_ETIMEDOUT, 137, 240000}); }, 0,
         cat({head, smooth_inputs, {timerun_call, kill_call, free_call}}),
         cat({smooth_logs, {found, shutting, command_failed, stopped}})},
        {"configuration directory list absent",
         [] { fake::state().confdir.reset(); }, 0,
         cat({head, {smooth_call, confdir_call, kill_call}}),
         {stopping, smooth_on, "P3 Property Confdir_list is not set.", stopped}},
        {"configuration directory list empty",
         [] { fake::state().confdir = std::vector<std::string>{}; }, 0,
         cat({head, {smooth_call, confdir_call, kill_call}}),
         {stopping, smooth_on, "P3 Property Confdir_list is not set.", stopped}},
        {"broker name unset", [] { fake::state().props["Broker_Name"].null_text = true; },
         0, cat({head, {smooth_call, confdir_call, name_call, kill_call}}),
         {stopping, smooth_on, "P6 Extension property <Broker_Name> has a value of <NULL>",
          stopped}},
        {"broker user unset", [] { fake::state().props["Broker_User"].null_text = true; },
         0, cat({head, {smooth_call, confdir_call, name_call, user_call, kill_call}}),
         {stopping, smooth_on, name_b1,
          "P6 Extension property <Broker_User> has a value of <NULL>", stopped}},
        {"broker user unreadable", [] { fake::state().props.erase("Broker_User"); }, 0,
         cat({head, {smooth_call, confdir_call, name_call, user_call, kill_call}}),
         {stopping, smooth_on, name_b1,
          "P3 Failed to retrieve the property Broker_User: no such property.", stopped}},
        {"address list call fails",
         [] { fake::state().netaddr_status = TQDS_EREGISTRY; }, 0,
         cat({head, smooth_inputs, {kill_call}}),
         cat({smooth_logs, {"P3 No network address resource in resource group.", stopped}})},
        {"no address list", [] { fake::state().netaddrs.reset(); }, 0,
         cat({head, smooth_inputs, {kill_call}}),
         cat({smooth_logs, {"P3 No network address resource in resource group.", stopped}})},
        {"address list without entries",
         [] { fake::state().netaddrs = fake::NetAddrs{}; }, 0,
         cat({head, smooth_inputs, {kill_call, free_call}}),
         cat({smooth_logs, {"P3 No network address resource in resource group.", stopped}})},
        {"password file without a password",
         [this] { dir_.write("tqovmqconfig", "User admin\n", 0600); }, 0,
         cat({head, smooth_inputs, {kill_call, free_call}}),
         cat({smooth_logs,
              {"P3 Configuration file <{dir}/tqovmqconfig> does not configure Password.",
               "P3 Unable to determine password for broker b1. Sending SIGKILL now.",
               stopped}})},
        {"final kill fails after the command",
         [] {
             // A smooth stop sends no SIGTERM, so here the scripted failure meets the SIGKILL and
             // becomes the result.
             fake::script("tqds_pmf_stop", {TQDS_ETIMEDOUT});
         },
         TQDS_ETIMEDOUT, cat({head, smooth_inputs, {timerun_call, kill_call, free_call}}),
         cat({smooth_logs, {found, shutting, kill_failed}})},
        {"final kill fails after a refused monitoring stop",
         [] {
             // The two calls fail with different codes to show which one is returned: the kill's,
             // not that of the refused monitoring stop.
             fake::script("tqds_pmf_stop_monitoring", {TQDS_ENOTAG});
             fake::script("tqds_pmf_stop", {TQDS_EDAEMON});
         },
         TQDS_EDAEMON, cat({head, {kill_call}}),
         {stopping,
          "P3 Failed to take the resource out of PMF control. Sending SIGKILL now.",
          kill_failed}},
    };
    for (const StopCase &c : cases)
        check(c);
}

// 80 % of the stop timeout, truncated but at least 1 second, bounds the
// command and SIGTERM alike.
TEST_F(SvcStop, GracefulLimitIsEightyPercentOfTheStopTimeout)
{
    // Pairs of stop timeout and expected limit. 99 gives 79.2 and is cut to 79, 2 gives 1.6 and is
    // cut to 1, and 1 would be cut to 0 and is raised to 1.
    const std::vector<std::pair<int, int>> table = {{1, 1}, {2, 1}, {99, 79}, {300, 240}};
    for (auto [timeout, limit] : table) {
        SCOPED_TRACE(timeout);
        for (int smooth : {0, 1}) {
            arrange_default();
            fake::state().stop_timeout = timeout;
            fake::state().props["Smooth_shutdown"].boolean = smooth;
            EXPECT_EQ(svc_stop(nullptr), 0);
            // The position follows from the call order. Without smooth shutdown, the two calls of
            // head and the property read come before SIGTERM at index 3. With it, head and the
            // five inputs come before the command at index 7.
            const fake::Call &graceful = fake::state().calls.at(smooth ? 7 : 3);
            EXPECT_EQ(graceful.name, smooth ? "tqds_timerun" : "tqds_pmf_stop");
            // The limit is the second argument of tqds_timerun but the fourth of tqds_pmf_stop,
            // after two zeros and the signal.
            EXPECT_EQ(graceful.args.at(smooth ? 1 : 3), std::to_string(limit));
            // The final kill keeps its own limit whatever the timeout is.
            EXPECT_EQ(fake::calls_named("tqds_pmf_stop").back(), kill_call);
        }
    }
}

// Each allocation of a smooth stop failing in turn: the final kill still
// runs and decides, nothing stays allocated, and a lost masked command shows
// the placeholder, never the password.
TEST_F(SvcStop, AllocationFailuresStillKillAndLeakNothing)
{
    // The undisturbed run yields the number of allocations to fail one by one. If it were zero,
    // the counters checked at the end would stay at zero and fail the test.
    arrange_default();
    fake::watch_alloc();
    ASSERT_EQ(svc_stop(nullptr), 0);
    fake::unwatch_alloc();
    const int allocations = fake::alloc().count;
    int command_lost = 0, masked_lost = 0;
    for (int n = 1; n <= allocations; n++) {
        SCOPED_TRACE(n);
        arrange_default();
        // The command is made to exit with 1 so that, whenever it runs, the stop logs the failure
        // message that quotes the command. That message is where the placeholder must show.
        fake::script("tqds_timerun", {0, 1});
        fake::watch_alloc(n);
        int result = svc_stop(nullptr);
        fake::unwatch_alloc();
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(fake::alloc().live.empty());
        EXPECT_EQ(fake::state().netaddr_lists_out, 0);
        // Comparing with a one-element list also proves that a lost allocation does not make the
        // stop fall back to SIGTERM.
        EXPECT_EQ(fake::calls_named("tqds_pmf_stop"), Lines{kill_call});
        // The copy of the password fails silently, then the stop says so.
        EXPECT_TRUE(fake::logged("Out of memory.") ||
                    fake::logged("Unable to determine password for broker b1. Sending "
                                 "SIGKILL now."));
        EXPECT_FALSE(fake::any_log_contains(canary));
        EXPECT_TRUE(fake::logged("Successfully stopped the application"));
        if (fake::logged("Unable to compose orvcmd path. Sending SIGKILL now."))
            command_lost++;
        // The command ran although an allocation failed, so what was lost is its masked copy. The
        // stop must then leave out the line announcing the command and name it in the failure
        // message without its arguments.
        if (!fake::calls_named("tqds_timerun").empty()) {
            // Only the masked command can fail with the command still run.
            masked_lost++;
            EXPECT_FALSE(fake::any_log_contains("Shutting down OVMQ"));
            EXPECT_TRUE(fake::logged(
                "The stop command </usr/bin/orvcmd shutdown bkr ...> failed to stop the "
                "application. Will now use SIGKILL to stop the application."));
        }
    }
    // These counters prove that the loop reached both cases. Without them, the checks inside the
    // branch could be skipped in every round unnoticed.
    EXPECT_GE(command_lost, 1);
    // Exactly one allocation may fail and still let the command run. A second one would mean that
    // another lost string no longer stops the command.
    EXPECT_EQ(masked_lost, 1);
}

}  // namespace
