// SPDX-License-Identifier: GPL-2.0-or-later
// Fault-monitor control and the monitor-start, monitor-stop and update
// programs against the fake: calls and arguments, messages, exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker_ops.h"
#include "fake.h"

// The programs run inside the test process through these entry points, so their signatures must
// stay equal to Program for the table below to hold them.
int ovmq_monitor_start_main(int argc, char *argv[]);
int ovmq_monitor_stop_main(int argc, char *argv[]);
int ovmq_update_main(int argc, char *argv[]);

namespace {

using Program = int (*)(int, char *[]);

// Expected calls are compared as whole strings, so these arguments must agree with the argv the
// test builds. program_cases copies the strings while it is initialized, so they have to stay
// defined above it.
const std::string init_call =
    "tqds_initialize(prog, -R, mq-rs, -G, mq-rg, -T, ORVT.ovmq)";
const std::string start_call = "tqds_pmf_start(1, 0, ovmq_probe, 0)";
const std::string stop_call = "tqds_pmf_stop(1, 0, 9, 2147483647)";
const std::string restart_call = "tqds_pmf_restart_fm(0)";

struct ProgramCase {
    const char *name;
    Program program;
    // A nonzero value makes tqds_initialize fail; those rows expect exit status 1, no message and
    // no further listed call, not even tqds_close().
    int init_result;
    const char *framework_call; // the call whose answer is scripted
    // Scripted in the rows with a failing initialize too, where the call is not expected.
    int framework_result;
    // Start and stop return the framework's code unchanged, while update turns a refusal into 1,
    // as with TQDS_ENOTAG.
    int exit_status;
    std::vector<std::string> calls; // without tqds_get_resource_name
    std::vector<std::string> logs;
};

// Test listings name a row by its name, not by its bytes.
void PrintTo(const ProgramCase &c, std::ostream *os) { *os << c.name; }

const ProgramCase program_cases[] = {
    {"MonitorStartStarts", ovmq_monitor_start_main, 0, "tqds_pmf_start", 0, 0,
     {init_call, start_call, "tqds_close()"},
     {"D9 Calling MONITOR_START method for resource <mq-rs>.",
      "P6 Started the fault monitor."}},
    {"MonitorStartRefusedPassesTheCodeThrough", ovmq_monitor_start_main, 0,
     "tqds_pmf_start", TQDS_EDAEMON, TQDS_EDAEMON,
     {init_call, start_call, "tqds_close()"},
     {"D9 Calling MONITOR_START method for resource <mq-rs>.",
      "P3 Failed to start fault monitor."}},
    {"MonitorStartInitializeFails", ovmq_monitor_start_main, TQDS_ENORESOURCE,
     "tqds_pmf_start", 0, 1, {init_call}, {}},

    {"MonitorStopKills", ovmq_monitor_stop_main, 0, "tqds_pmf_stop", 0, 0,
     {init_call, stop_call, "tqds_close()"},
     {"D9 Calling tqds_pmf_stop method", "P6 Stopped the fault monitor."}},
    {"MonitorStopRefusedPassesTheCodeThrough", ovmq_monitor_stop_main, 0,
     "tqds_pmf_stop", TQDS_ETIMEDOUT, TQDS_ETIMEDOUT,
     {init_call, stop_call, "tqds_close()"},
     {"D9 Calling tqds_pmf_stop method", "P3 Failed to stop fault monitor."}},
    {"MonitorStopInitializeFails", ovmq_monitor_stop_main, TQDS_EREGISTRY,
     "tqds_pmf_stop", 0, 1, {init_call}, {}},

    {"UpdateRestarts", ovmq_update_main, 0, "tqds_pmf_restart_fm", 0, 0,
     {init_call, restart_call, "tqds_close()"},
     {"P6 Completed successfully."}},
    {"UpdateRefusedEndsWithOne", ovmq_update_main, 0, "tqds_pmf_restart_fm",
     TQDS_ENOTAG, 1, {init_call, restart_call, "tqds_close()"},
     {"P3 Failed to restart fault monitor."}},
    {"UpdateInitializeFails", ovmq_update_main, TQDS_EINVAL,
     "tqds_pmf_restart_fm", 0, 1, {init_call}, {}},
};

class MonitorProgram : public testing::TestWithParam<ProgramCase> {};

TEST_P(MonitorProgram, CallsMessagesAndExitStatus)
{
    const ProgramCase &c = GetParam();
    // The fake's state is shared by the rows, so what an earlier one recorded or scripted has to
    // go before this one is set up.
    fake::reset();
    fake::state().init_result = c.init_result;
    fake::script(c.framework_call, {c.framework_result, 0, 0});

    char a0[] = "prog", a1[] = "-R", a2[] = "mq-rs", a3[] = "-G",
         a4[] = "mq-rg", a5[] = "-T", a6[] = "ORVT.ovmq";
    // argc is 7 and does not count the closing null pointer; the arguments are writable arrays
    // because the programs take char *.
    char *argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
    EXPECT_EQ(c.program(7, argv), c.exit_status);

    std::vector<std::string> calls;
    // Name lookups are dropped, so a row does not depend on how often a program asks for the
    // resource name; the order of the other calls still counts.
    for (const fake::Call &call : fake::state().calls)
        if (call.name != "tqds_get_resource_name")
            calls.push_back(call.str());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(fake::log_lines(), c.logs);
    // Holds after a failed initialize as well, which must leave no handle open because no close
    // follows it.
    EXPECT_EQ(fake::state().handles_open, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, MonitorProgram,
                         testing::ValuesIn(program_cases),
                         [](const testing::TestParamInfo<ProgramCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
