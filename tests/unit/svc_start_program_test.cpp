// SPDX-License-Identifier: GPL-2.0-or-later
// The start program against the recording fake: validation, start and wait,
// the resource status, and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "broker_ops.h"
#include "fake.h"
#include "private_mounts.h"
#include "validate_fixture.h"

// Runs the start program's main in-process against the recording fake and checks its exit status,
// the resource status it sets and the framework calls it makes. Each test first arranges the fake,
// then run_start() runs the program once, and the assertions read back the calls and log lines the
// fake kept. The fixture begins from the valid configuration, and the failure table spoils it at a
// later stage row by row: validation, process monitor, wait for the broker.
int ovmq_svc_start_main(int argc, char *argv[]);

namespace {

using namespace validate_fixture;

// A recorded call is its name with the arguments in parentheses, so one string comparison covers
// the resource and group names, the status number and the message. Success goes with 0, failure
// with 2.
const std::string started =
    "tqha_resource_setstatus(mq-rs, mq-rg, 0, Successfully started the "
    "Orvant Message Queue.)";
const std::string failed =
    "tqha_resource_setstatus(mq-rs, mq-rg, 2, Failed to start the Orvant "
    "Message Queue.)";

int run_start()
{
    // The strings own the bytes that argv points into, so this vector must stay alive and
    // unchanged until the program has returned.
    std::vector<std::string> args = {"ovmq_svc_start", "-R", "mq-rs", "-G",
                                     "mq-rg", "-T", "ORVT.ovmq"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // As for a real main, argv ends in a null pointer that argc leaves out: seven arguments, eight
    // entries.
    argv.push_back(nullptr);
    fake::StderrCapture err;
    int status = ovmq_svc_start_main(static_cast<int>(args.size()), argv.data());
    EXPECT_EQ(err.text(), "") << "the start program prints nothing";
    return status;
}

bool called(const std::string &name)
{
    std::vector<std::string> names = fake::call_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

class StartProgramTest : public validate_fixture::ValidConfigTest {
protected:
    void SetUp() override
    {
        ValidConfigTest::SetUp();
        // A skip or fatal failure in the base SetUp() only returns from that function, so it must
        // be tested before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Set after the base SetUp(), whose arrange_valid() resets the fake.
        fake::state().netaddrs = fake::NetAddrs{{"127.0.0.1", 7676}};
    }

    // Holds after success and after failures past initialisation. A failed initialisation is
    // followed by no close, so InitialisationFails does not use it.
    static void expect_closed()
    {
        EXPECT_EQ(fake::calls_named("tqds_close").size(), 1u);
        EXPECT_EQ(fake::state().handles_open, 0);
        EXPECT_EQ(fake::state().netaddr_lists_out, 0);
    }
};

TEST_F(StartProgramTest, BrokerAnswersFirstProbe)
{
    fake::script("tqds_fm_tcp_read", {0, 16, 0}); // the broker's greeting
    EXPECT_EQ(run_start(), 0);
    EXPECT_EQ(fake::calls_named("tqha_resource_setstatus"),
              std::vector<std::string>{started});
    EXPECT_TRUE(fake::logged("Returned from svc_wait"));
    // The names are read right after initialisation, before validation.
    std::vector<std::string> names = fake::call_names();
    // Fatal, because the next check forms begin() + 4.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"tqds_initialize",
                                        "tqds_get_resource_name",
                                        "tqds_get_resource_group_name",
                                        "tqds_volw_check"}));
    expect_closed();
}

TEST_F(StartProgramTest, FailedStatusCallChangesNothing)
{
    fake::script("tqds_fm_tcp_read", {0, 16, 0});
    // The status call fails, yet the exit status stays 0 and the call is made just once, without a
    // retry.
    fake::script("tqha_resource_setstatus", {TQDS_EDAEMON, 0, 0});
    EXPECT_EQ(run_start(), 0);
    EXPECT_EQ(fake::calls_named("tqha_resource_setstatus"),
              std::vector<std::string>{started});
    expect_closed();
}

struct FailureCase {
    const char *name;
    void (*arrange)();
    int status;
    bool start_attempted;
    bool waited; // "Returned from svc_wait" logged
};

// Test listings name a row by its name, not by its bytes.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

const FailureCase failure_cases[] = {
    {"ValidationFails", [] { fake::state().ports = std::vector<int>{}; }, 1,
     false, false},
    {"ValidationPassesFrameworkCode",
     [] { fake::state().port_status = TQDS_EINVAL; }, TQDS_EINVAL, false,
     false},
    {"ProcessMonitorRefuses",
     [] { fake::script("tqds_pmf_start", {TQDS_EEXEC, 0, 0}); }, TQDS_EEXEC,
     true, false},
    {"BrokerFailsToStayUp",
     [] {
         fake::script("tqds_fm_tcp_connect", {TQDS_ECONNECT, 0, 0});
         fake::script("tqds_pmf_get_status", {0, 1, 0}); // tree gone
     },
     1, true, true},
};

class StartFailureTest : public StartProgramTest,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailureTest, FailureStatusAndExitStatus)
{
    const FailureCase &c = GetParam();
    // Runs after SetUp(), so the row's change lands on top of the valid configuration.
    c.arrange();
    EXPECT_EQ(run_start(), c.status);
    EXPECT_EQ(fake::calls_named("tqha_resource_setstatus"),
              std::vector<std::string>{failed});
    EXPECT_EQ(called("tqds_pmf_start"), c.start_attempted);
    // Exactly one of the two must happen: either the process monitor is asked to start the broker
    // or the validation failure is logged.
    EXPECT_EQ(fake::logged("Failed to validate configuration."),
              !c.start_attempted);
    EXPECT_EQ(fake::logged("Returned from svc_wait"), c.waited);
    expect_closed();
}

INSTANTIATE_TEST_SUITE_P(Failures, StartFailureTest,
                         ::testing::ValuesIn(failure_cases),
                         [](const auto &info) { return info.param.name; });

TEST_F(StartProgramTest, InitialisationFails)
{
    fake::state().init_result = TQDS_EINVAL;
    EXPECT_EQ(run_start(), 1);
    // Without a handle the program sets no status, closes nothing and logs nothing.
    EXPECT_EQ(fake::call_names(), std::vector<std::string>{"tqds_initialize"});
    EXPECT_TRUE(fake::log_lines().empty());
}

}  // namespace
